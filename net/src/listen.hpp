// Opening the listeners of a server: shared by the plain and TLS servers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace velantrine::net::detail {

struct Listeners {
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    std::uint16_t port = 0;
};

// Binds every address `host` resolves to, all on one port (the first
// listener's when `port` is 0); fails only when none binds. Each listener
// runs on a strand of `ex`, or on `ex` itself when that is single-threaded,
// and is non-blocking: an accept with none waiting must not hold the thread.
fennimar_utils::Result<Listeners> open_listeners(const boost::asio::any_io_executor& ex, const std::string& host,
                                                 std::uint16_t port, bool single_threaded = false);

// The next connection on `listener` (of `protocol`), onto `conn_ex`: one
// accept4 takes each that waits, close-on-exec and non-blocking from the start
// (Asio's accept takes an fcntl pair more for the same), and the listener is
// waited on once none does. The wait re-arms the listener's readiness, so a
// connection that came meanwhile is not missed.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_next(
    boost::asio::ip::tcp::acceptor& listener, const boost::asio::ip::tcp& protocol,
    const boost::asio::any_io_executor& conn_ex);

}  // namespace velantrine::net::detail
