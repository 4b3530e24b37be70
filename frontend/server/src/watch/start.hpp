// The watch start: when the TLS server runs, where it binds, its identity and
// the shared state it fills before accepting anyone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server::backend::proxy {
class WebSessionStore;
}
namespace velantrine::server::domains {
struct TunnelMap;
}
namespace velantrine::server {
class Router;
}

namespace velantrine::server::watch {

inline constexpr std::uint16_t kDefaultPort = 9310;

// Connections held at once from one address: room for what a paired watch
// opens together (chat, events, an upload) and a few more.
inline constexpr std::size_t kConnectionsPerAddress = 8;
// Body bytes a request without a paired watch's token may carry on any
// route: a pairing body is tens of bytes. Paired requests keep the routes'
// own limits; a route without a body takes none from anyone.
inline constexpr std::size_t kUnpairedBodyLimit = 4 * 1024;
std::size_t body_limit_for(const Router& app, const net::Request& request);

// Connections held at once in total: at most 64, and never more than an
// eighth of the process's descriptor limit, which the REST server shares.
std::size_t connection_cap();

// False only when VELANTRINE_WATCH is "" or "0".
bool enabled();
// True only when VELANTRINE_WATCH is set, valid UTF-8, not "" and not "0".
bool force_enabled();
// enabled() and listening.
bool available();
// VELANTRINE_WATCH_BIND (default "0.0.0.0") and VELANTRINE_WATCH_PORT (default 9310).
std::string bind_host();
std::uint16_t bind_port();

// The watch start. An error ends the server's start; none when the watch
// server is skipped or could not bind. `native`: the app's own server. Once
// it listens, its port joins the ports `tunnels` refuses to publish.
fennimar_utils::Result<std::shared_ptr<net::HttpServer>> spawn(
    boost::asio::any_io_executor executor, bool native,
    std::shared_ptr<backend::proxy::WebSessionStore> web_sessions, net::HttpServerOptions options = {},
    std::shared_ptr<domains::TunnelMap> tunnels = nullptr);

}  // namespace velantrine::server::watch
