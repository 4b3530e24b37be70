// The reverse proxy to the cloud backend: every /api/ call that no local route
// claims goes on to the backend with the stored web session cookie added, and
// the reply streams back as it arrives. WebSocket upgrades go to ws_relay.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rest_context.hpp"
#include "router.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::backend::proxy {

class WebSessionStore;

// The admin tokens active when a request is forwarded. They are keys to this
// machine only: nothing that holds one is passed on to the backend.
class LocalTokens {
public:
    LocalTokens() = default;
    explicit LocalTokens(const state::SharedState& state);
    // True when `text` holds an active token, its hex digits in any case.
    bool held_in(std::string_view text) const;
    // Path and query without the query parameters that hold a token (as sent
    // or percent-decoded); unchanged when none does.
    std::string strip_from_target(std::string target) const;

private:
    std::vector<std::string> tokens_;
};

// Host, port and leading path of a plain-HTTP backend address.
struct PlainBase {
    std::string host;
    std::uint16_t port = 80;
    std::string path;
};

// Where the proxy sends requests, read from the environment when the
// application is built.
struct Upstream {
    std::string scheme;  // "https" | "http"
    std::string rest;    // the backend address after its scheme
    // A plain-HTTP backend that our own keep-alive client can reach: no proxy
    // named in the environment, no user info.
    std::optional<PlainBase> plain;
};
Upstream read_upstream();

// Largest request body the proxy takes into memory; larger ones get 413.
inline constexpr std::size_t kDefaultBodyLimit = 64u * 1024 * 1024;
// Connecting to the backend (TCP and TLS); a reply, once it streams, has no limit.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// The catch-all route "/api/{tail:.*}", any method, no local key.
Route catch_all_route(std::size_t body_limit = kDefaultBodyLimit);

// The catch-all's handler: api_with without extra headers or body.
boost::asio::awaitable<net::Response> api(Call& call);
// A WebSocket upgrade goes to ws_proxy, anything else to http_proxy.
boost::asio::awaitable<net::Response> api_with(Call& call, net::Headers extra_headers,
                                               std::optional<std::string> body);

// As api, the body read from `body_file` in pieces as it goes out, never
// held whole (a streamed upload waiting on disk).
boost::asio::awaitable<net::Response> api_from_file(Call& call, std::filesystem::path body_file);

// Forwards `request` (its own body unless `body` is given and not empty, or
// `body_file` is named) to the backend at `path` (default: the request's own
// path and query), and answers with the backend's status, headers and
// streamed body. The backend is the context's upstream, or read from the
// environment when it has none.
boost::asio::awaitable<net::Response> http_proxy(const net::Request& request, const RestContext& ctx,
                                                 std::optional<std::string> path, net::Headers extra_headers,
                                                 std::optional<std::string> body,
                                                 std::filesystem::path body_file = {});

// True when the Connection header lists "upgrade".
bool is_ws_upgrade(const net::Request& request);
// ("https" | "http", the backend address after its scheme), unchanged otherwise.
std::pair<std::string, std::string> backend_parts();
// The request's path, and "?" plus the query when it has one, both as sent.
std::string upstream_path(const net::Request& request);
bool is_loopback_host(std::string_view host);
// True when a Cookie header holds the web session: a `vtn_web` cookie, by
// that exact name, with a value.
bool carries_web_session(std::string_view cookie);
// The Cookie header to send on for a request's own (none: no header): the
// browser's other cookies as they came, then the store's session while it
// holds one; a `vtn_web` of the browser's never goes on.
std::optional<std::string> ensure_session_cookie(const WebSessionStore* store, std::optional<std::string_view> cookie);
// True for a Set-Cookie value of the `vtn_web` cookie, which the store keeps
// and the browser is never handed.
bool sets_web_session(std::string_view set_cookie);
// A `vtn_web` Set-Cookie made to stick on the plain-HTTP loopback origin.
std::string normalize_localhost_cookie(std::string_view set_cookie);
// `name` in lower case.
bool is_hop_header(std::string_view name);
// Only visible ASCII and tab.
bool is_printable_header(std::string_view value);

}  // namespace velantrine::server::backend::proxy
