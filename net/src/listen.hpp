// Opening the listeners of a server: shared by the plain and TLS servers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace velantrine::net::detail {

struct Listeners {
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    std::uint16_t port = 0;
};

// Binds every address `host` resolves to, all on one port (the first
// listener's when `port` is 0); fails only when none binds. Each listener
// runs on a strand of `ex`, or on `ex` itself when that is single-threaded.
fennimar_utils::Result<Listeners> open_listeners(const boost::asio::any_io_executor& ex, const std::string& host,
                                                 std::uint16_t port, bool single_threaded = false);

// Takes a connection waiting on `listener` (non-blocking, of `protocol`) in one
// accept4 into `accepted` (closed, on the executor it is to run on),
// close-on-exec and non-blocking from the start (Asio's accept and then
// fcntl would leave a moment when a program started elsewhere in the process
// inherits it). would_block once none waits.
boost::system::error_code accept_waiting(boost::asio::ip::tcp::acceptor& listener,
                                         const boost::asio::ip::tcp& protocol,
                                         boost::asio::ip::tcp::socket& accepted);

}  // namespace velantrine::net::detail
