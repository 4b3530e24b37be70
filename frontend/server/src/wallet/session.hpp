// The wallet session: the key loaders that decrypt seed.json or key.json,
// installing an unlocked session with a new admin token, locking it again,
// and the unlock and lock routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/error.hpp"
#include "router.hpp"
#include "state/state.hpp"

namespace velantrine::server {
namespace backend::proxy {
class WebSessionStore;
}
}  // namespace velantrine::server

namespace velantrine::server::wallet {

using SessionKeys = state::WalletSession;

// key.json when it exists (as wallet-0's EVM key), else unlock_seed.
fennimar_utils::Result<SessionKeys> unlock_wallet(const std::string& passphrase);
// Every manifest wallet derived from seed.json; empty (not an error) without seed.json.
fennimar_utils::Result<SessionKeys> unlock_seed(const std::string& passphrase);

// The body reader of UnlockRequest and the other passphrase-only bodies.
fennimar_utils::Status check_passphrase_body(std::string_view body);

// Moves a secret text member out of the parsed body and wipes both copies
// the request still holds (the parsed member and the raw body).
std::string take_secret(Call& call, const char* key);

// Decrypts, installs the session, mints a token, signs in; a failed key load
// wipes the session and answers 400.
boost::asio::awaitable<net::Response> complete_unlock(std::string passphrase, state::SharedState state,
                                                      std::shared_ptr<fennimar_utils::async::Notify> wake,
                                                      std::shared_ptr<backend::proxy::WebSessionStore> web_sessions);

// The backend sign-in with wallet-0's key, bounded by 5 seconds; failures are only logged.
boost::asio::awaitable<void> inline_backend_auth(state::SharedState state);

// After a session was installed: the backend sign-in, then the web session of
// the main wallet. Neither outcome reaches the caller.
boost::asio::awaitable<void> sign_in_new_session(state::SharedState state,
                                                 std::shared_ptr<backend::proxy::WebSessionStore> web_sessions);

// Wipes an unlocked or external session, its admin tokens and the wallet list.
void lock_wallet_state(const state::SharedState& state);

// Installs a new session under the write lock (used by unlock, creation and import).
void install_session(state::AppState& s, SessionKeys keys, std::string passphrase);

// Wrong passphrases at the unlock route, whoever sends them: the first three
// are answered at once, then one attempt a second, the pause doubling with
// each further failure up to a minute; a success ends the pacing.
class UnlockPacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit UnlockPacer(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}
    // Seconds to wait before the next attempt, or none when it may go on; an
    // attempt let through must be ended with finish().
    std::optional<std::chrono::seconds> admit();
    void finish(bool unlocked);

private:
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    unsigned failures_ = 0;
    unsigned in_flight_ = 0;
    Clock::time_point next_{};
};

// POST /api/wallet/unlock
boost::asio::awaitable<net::Response> unlock(Call& call);
// POST /api/wallet/lock
boost::asio::awaitable<net::Response> lock(Call& call);

}  // namespace velantrine::server::wallet
