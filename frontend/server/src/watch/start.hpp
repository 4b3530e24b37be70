// The watch start: when the TLS server runs, where it binds, its identity and
// the shared state it fills before accepting anyone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server::backend::proxy {
class WebSessionStore;
}

namespace velantrine::server::watch {

inline constexpr std::uint16_t kDefaultPort = 9310;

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
// server is skipped or could not bind. `native`: the app's own server.
fennimar_utils::Result<std::shared_ptr<net::HttpServer>> spawn(
    boost::asio::any_io_executor executor, bool native,
    std::shared_ptr<backend::proxy::WebSessionStore> web_sessions, net::HttpServerOptions options = {});

}  // namespace velantrine::server::watch
