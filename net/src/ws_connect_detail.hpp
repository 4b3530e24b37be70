// Shared by the plain and TLS WebSocket client translation units.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "velantrine/net/ws_client.hpp"

namespace velantrine::net::detail {

struct WsTarget {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;  // path and query
};

fennimar_utils::Result<WsTarget> parse_ws_url(const std::string& url);

boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<WebSocket>>> connect_tls(
    boost::asio::any_io_executor ex, boost::asio::ip::tcp::resolver::results_type endpoints, WsTarget target,
    WsConnectOptions options);

}  // namespace velantrine::net::detail
