// One write of a whole message on a plain socket, written at once where it can.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <utility>

namespace velantrine::net::detail {

// What the socket takes now goes out in one non-blocking sendmsg (a write that
// completed at once would resume its caller only after every other handler
// queued on the thread), the rest once the socket has room. Gives the error,
// if any, and how much went out.
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> send_at_once(
    boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers);

}  // namespace velantrine::net::detail
