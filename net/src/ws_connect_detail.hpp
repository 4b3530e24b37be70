// Shared by the plain and TLS WebSocket client translation units.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "fennimar_utils/strand.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::net::detail {

struct WsTarget {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;  // path and query
};

fennimar_utils::Result<WsTarget> parse_ws_url(const std::string& url);

// The socket's strand: the caller's own when it runs on one, so that its
// reads and writes from there run in place instead of a strand of a strand.
inline boost::asio::any_io_executor socket_strand(const boost::asio::any_io_executor& caller) {
    if (fennimar_utils::async::is_strand(caller)) return caller;
    return fennimar_utils::async::make_strand(caller);
}

boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<WebSocket>>> connect_tls(
    boost::asio::any_io_executor ex, boost::asio::ip::tcp::resolver::results_type endpoints, WsTarget target,
    WsConnectOptions options);

}  // namespace velantrine::net::detail
