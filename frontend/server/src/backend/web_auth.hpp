// Web logins: the main wallet's `vtn_web` session, device linking, the
// web interface's session routes, and the external wallet login whose
// token becomes the master key.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"
#include "router.hpp"
#include "state/state.hpp"
#include "backend/web_session.hpp"

namespace velantrine::server::backend::web_auth {

// GET /api/native/auth
boost::asio::awaitable<net::Response> auth_status(Call& call);
// POST /api/native/session
boost::asio::awaitable<net::Response> set_session_address(Call& call);
fennimar_utils::Status check_session_body(std::string_view body);
// POST /api/native/sessions/approve-link (checks the bearer key itself, after the link)
boost::asio::awaitable<net::Response> approve_device_link(Call& call);
fennimar_utils::Status check_approve_body(std::string_view body);

// After an unlock or import: reuse or mint the main wallet's web session. A
// stored session of another account is dropped first. Never fails.
boost::asio::awaitable<void> mint_and_store_for_main(state::SharedState state,
                                                     std::shared_ptr<backend::proxy::WebSessionStore> store);

// When the next mint is due after one failed and left no session stored: 30 s
// after the first failure, the wait doubling to 10 minutes.
class MintPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFirst = std::chrono::seconds(30);
    static constexpr Clock::duration kLongest = std::chrono::minutes(10);
    void failed(Clock::time_point now);
    void minted();
    bool due(Clock::time_point now) const;

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> due_;
    Clock::duration delay_ = kFirst;
};
MintPace& mint_pace();
// The mint again when it is due, while the main wallet is unlocked and no session is stored.
boost::asio::awaitable<void> retry_mint_if_due(state::SharedState state,
                                               std::shared_ptr<backend::proxy::WebSessionStore> store,
                                               MintPace::Clock::time_point now);
// For the life of the process: retry_mint_if_due every few seconds.
boost::asio::awaitable<void> keep_minting(state::SharedState state,
                                          std::shared_ptr<backend::proxy::WebSessionStore> store);
// The webauth exchange for consumer "web": the `vtn_web` token.
boost::asio::awaitable<fennimar_utils::Result<std::string>> mint_web_session(
    std::string address, fennimar_utils::crypto::SecureBuffer key);
boost::asio::awaitable<bool> validate_web_session(std::string token);
std::optional<std::string> extract_session_cookie(std::string_view header_value);
std::optional<std::string> extract_webauth_nonce(std::string_view text);

// External wallet login routes under /api/native/webauth/.
boost::asio::awaitable<net::Response> external_challenge(Call& call);
boost::asio::awaitable<net::Response> external_status(Call& call);
boost::asio::awaitable<net::Response> external_complete(Call& call);
boost::asio::awaitable<net::Response> restore_external_session(Call& call);
boost::asio::awaitable<net::Response> clear_external_session_endpoint(Call& call);

// The stored external login: token in the credential store, address in
// {runtime_dir}/external_session.
struct ExternalSession {
    std::string token;
    std::string address;
};
std::optional<ExternalSession> load_external_session();
void save_external_session(const std::string& master_key, const std::string& address);
void clear_external_session();

}  // namespace velantrine::server::backend::web_auth
