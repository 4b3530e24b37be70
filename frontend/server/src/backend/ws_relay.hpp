// The WebSocket relay of the reverse proxy: a browser's upgrade under /api/ is
// answered here at once, then its messages are relayed to a WebSocket of our
// own to the backend (with the web session cookie) and back, each direction on
// its own, until either side ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velantrine/net/http_types.hpp"

namespace velantrine::server::backend::proxy {

class WebSessionStore;
class LocalTokens;

// The 101 answer that starts the relay, or 400 when the upgrade cannot be made.
// Nothing that holds one of `tokens` goes on to the backend.
net::Response ws_proxy(const net::Request& request, std::shared_ptr<WebSessionStore> store,
                       const LocalTokens& tokens);

// Relays until either direction ends, or `session_held` (when given) turns
// false, then closes the browser's side (no close code) and drops the backend's.
boost::asio::awaitable<void> relay_ws(std::shared_ptr<net::WebSocket> browser,
                                      std::shared_ptr<net::WebSocket> upstream,
                                      std::function<bool()> session_held = {});

// "ws" or "wss" after the backend address, then `target` (path and query).
std::string upstream_ws_url(std::string_view target);
// Why the request is no WebSocket upgrade we can accept; nothing when it is one.
std::optional<std::string> upgrade_error(const net::Request& request);

}  // namespace velantrine::server::backend::proxy
