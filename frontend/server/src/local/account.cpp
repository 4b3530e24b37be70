#include "local/account.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>

#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::account {

namespace asio = boost::asio;

std::optional<std::string> signed_in() {
    const backend::proxy::WebSessionStore store(default_session_file());
    if (!store.token()) return std::nullopt;
    auto address = store.address();
    if (!address) return std::nullopt;
    return fennimar_utils::utf8::to_lower(*address);
}

asio::awaitable<Owner> owner_of(const LocalStore& store, const std::string& persona_id,
                                const std::optional<std::string>& account) {
    auto owner = co_await store.persona_owner(persona_id);
    if (!owner || !*owner) co_return Owner::Missing;
    co_return account && !account->empty() && **owner == *account ? Owner::Signed : Owner::Other;
}

asio::awaitable<bool> runs_now(const LocalStore& store, const std::string& persona_id) {
    auto owner = co_await store.persona_owner(persona_id);
    // Read after the store's answer: nothing is awaited between this and the
    // caller's next step, so another account signing in meanwhile is seen.
    const auto account = signed_in();
    co_return owner && *owner && account && !account->empty() && **owner == *account;
}

namespace {

constexpr std::chrono::minutes kTakenFor{5};

// The token the backend last took (as a digest, never the token) and when.
struct Taken {
    std::mutex mutex;
    std::string digest;
    std::chrono::steady_clock::time_point at;
};
Taken& taken() {
    static Taken t;
    return t;
}

std::string digest_of(const std::string& token) {
    const auto hash = fennimar_utils::crypto::sha256(
        fennimar_utils::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    return std::string(hash.begin(), hash.end());
}

// Signs out the session of `token`, in the server's own store when there is one.
void forget(const std::string& token) {
    auto shared = backend::proxy::shared_store();
    backend::proxy::WebSessionStore fresh(default_session_file());
    backend::proxy::WebSessionStore& store = shared ? *shared : fresh;
    if (store.token() == token) store.set_token(std::nullopt);
}

}  // namespace

asio::awaitable<bool> session_still_valid(bool again) {
    const auto token = backend::proxy::WebSessionStore(default_session_file()).token();
    if (!token) co_return false;
    const std::string digest = digest_of(*token);
    {
        std::lock_guard lock(taken().mutex);
        if (!again && taken().digest == digest && std::chrono::steady_clock::now() - taken().at < kTakenFor)
            co_return true;
    }
    auto reply = co_await cloud::get_json(fennimar_utils::http::JsonKind::Usage, "/api/web/dashboard");
    if (!reply) co_return true;
    if (reply->status == 401) {
        spdlog::warn("the web session is no longer valid: signed out");
        forget(*token);
        co_return false;
    }
    if (reply->status >= 200 && reply->status < 300) {
        std::lock_guard lock(taken().mutex);
        taken().digest = digest;
        taken().at = std::chrono::steady_clock::now();
    }
    co_return true;
}

}  // namespace velantrine::server::local::account
