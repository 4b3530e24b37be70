// Whose self-started work may run. A persona's background work (routines,
// memory reviews, inbox items, room turns, its cloud mirror) goes out under
// the one web session of this device, so it runs only while that session is
// its owner's; otherwise it stays due.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velantrine::server::local {
class LocalStore;
}

namespace velantrine::server::local::account {

// The signed-in account, lower-cased as the persona store keeps owners.
// Absent while signed out, and while the session's address is not known (a
// session taken from a backend cookie until the page names its address).
std::optional<std::string> signed_in();

enum class Owner { Missing, Signed, Other };

// Whether the stored persona belongs to `account` (as signed_in gives it);
// Missing when no such persona is stored or the store cannot say.
boost::asio::awaitable<Owner> owner_of(const LocalStore& store, const std::string& persona_id,
                                       const std::optional<std::string>& account);

// The persona is stored and belongs to the signed-in account, as the session
// stands when the answer comes: asked right before work leaves.
boost::asio::awaitable<bool> runs_now(const LocalStore& store, const std::string& persona_id);

// Asked before self-started work stores or sends anything, and after a call
// of it was refused (`again`: the last answer is not taken): whether the
// backend still takes the session, its yes kept for a few minutes per token.
// A 401 marks the session as no longer valid, as a sign-out does, and gives
// false; no answer, or any other, leaves it to the work's own call.
boost::asio::awaitable<bool> session_still_valid(bool again = false);

}  // namespace velantrine::server::local::account
