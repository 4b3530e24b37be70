// The server's client of the cloud backend: base address, the shared HTTP
// client, requests that carry the master key, pass-through answers, the
// balance queries, the personal-message signature and the wallet login.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "state/records.hpp"
#include "state/state.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::backend {

// VELANTRINE_BACKEND_URL when set (unchanged, even empty), else the built-in origin.
std::string backend_url();
// The built-in origin of the cloud backend, whatever the environment says.
std::string_view default_origin();
// VELANTRINE_NATIVE_BACKEND when set and not blank, else backend_url().
std::string native_backend_url();
// `base` without its trailing "/"s, then `path` (which starts with "/").
std::string join_url(std::string_view base, std::string_view path);

// Overall limit of every backend request, connecting through reading the body.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The most of a backend reply kept in memory whatever its kind: at least the
// largest document the app itself sends the backend. A reply read as JSON
// names its kind instead (fennimar_utils/curl.hpp), whose ceiling is lower.
inline constexpr std::size_t kReplyLimit = fennimar_utils::http::kJsonReplyLimit;

// The module's shared client on the caller's runtime, built on first use.
boost::asio::awaitable<fennimar_utils::http::CurlClient*> http_client();
// A request to `url` with the module's time-out; no headers of its own.
fennimar_utils::http::HttpRequest make_request(std::string method, std::string url);

// A reply read whole. When the body breaks off after the head (time-out,
// dropped connection) or passes its kind's ceiling (never held past it)
// `body_read` is false and `body` empty.
struct BackendReply : fennimar_utils::http::HttpResponse {
    bool body_read = true;
};
// Sends `request` through the shared client, holding a reply of `kind`; an
// error only when no head arrived.
boost::asio::awaitable<fennimar_utils::Result<BackendReply>> fetch(fennimar_utils::http::HttpRequest request,
                                                                   fennimar_utils::http::JsonKind kind);

// An HTTP response of any status, or the reason none arrived.
using BackendResult = std::expected<BackendReply, std::string>;

// With the master key as bearer token; fails without a request when there is none.
boost::asio::awaitable<BackendResult> backend_get(state::SharedState state, std::string path,
                                                  fennimar_utils::http::JsonKind kind);
boost::asio::awaitable<BackendResult> backend_post(state::SharedState state, std::string path,
                                                   nlohmann::json body, fennimar_utils::http::JsonKind kind);

// The backend's status and body as a local JSON answer; 502 {"error"} when none
// arrived. The proxies hold a forwarded reply.
net::Response pass_through(const BackendResult& result);
boost::asio::awaitable<net::Response> proxy_get(state::SharedState state, std::string path);
boost::asio::awaitable<net::Response> proxy_post_json(state::SharedState state, std::string path,
                                                      nlohmann::json body);

// Body text of a reply, invalid UTF-8 replaced by U+FFFD.
std::string body_text(const fennimar_utils::http::HttpResponse& response);
// The body text for a local answer: "{}" when the body could not be read.
std::string reply_text(const BackendReply& reply);

boost::asio::awaitable<std::optional<std::pair<std::string, state::SpecialCredits>>> query_credits_balance(
    state::SharedState state);
boost::asio::awaitable<std::optional<std::int64_t>> query_points_balance(state::SharedState state);

// EIP-191 personal-message signature: "0x" + r, s, v (27 or 28) in hex.
fennimar_utils::Result<std::string> sign_personal_message(std::string_view message,
                                                          fennimar_utils::crypto::ByteView private_key);

// Whether a backend challenge is a text the login may sign: one line of
// printable UTF-8 of at most 1,024 bytes that names no other site (no URI or
// scheme, no chain, no sign-in form's words, no domain but the host of
// `backend_address` or a parent of it), so that the signature over it is
// good for our login and nothing else.
bool is_login_nonce(std::string_view text, std::string_view backend_address);

// A JSON string member that holds a secret (master key, token); a value of
// another type fails with a text that does not show the value.
fennimar_utils::Status read_secret_text(const fennimar_utils::json::Value& v, std::string& out);

// The main wallet's id, address and a copy of its key from an unlocked session.
struct MainWallet {
    std::string address;
    fennimar_utils::crypto::SecureBuffer key;
};
std::optional<MainWallet> main_wallet(const state::AppState& state);

// Challenge, signature and verify with the main wallet; stores the master key.
boost::asio::awaitable<fennimar_utils::Status> authenticate(state::SharedState state, std::string base_url);

// Nothing while a master key is held or a login gets one; else the 403 answer.
boost::asio::awaitable<std::optional<net::Response>> ensure_backend_connection(state::SharedState state);

}  // namespace velantrine::server::backend
