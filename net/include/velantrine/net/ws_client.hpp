// WebSocket client (ws:// and wss://) for the backend's node, device, relay
// and tunnel channels. TLS always verifies the peer and its host name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::net {

struct WsConnectOptions {
    std::string url;  // "ws://host:port/path?query" or "wss://..."
    Headers headers;  // added to the handshake request
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // connect, TLS and handshake
    std::string extra_ca_file;  // a further trust anchor (tests); the system store always counts
};

boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<WebSocket>>> ws_connect(WsConnectOptions options);

}  // namespace velantrine::net
