#include "send_at_once.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace velantrine::net::detail {

boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> send_at_once(
    boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers) {
    std::array<iovec, 2> pieces{};
    std::array<boost::asio::const_buffer, 2> rest{};
    if (buffers.size() > pieces.size()) throw std::invalid_argument("send_at_once: more than two buffers");
    for (std::size_t i = 0; i < buffers.size(); ++i)
        pieces[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = buffers.size();
    ssize_t sent = 0;
    do sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        co_return std::pair{boost::system::error_code(errno, boost::system::system_category()), std::size_t{0}};
    const auto first = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    std::size_t left = first;
    std::size_t kept = 0;
    for (const auto& piece : buffers) {
        const std::size_t taken = std::min(left, piece.size());
        left -= taken;
        if (piece.size() > taken) rest[kept++] = piece + taken;
    }
    if (kept == 0) co_return std::pair{boost::system::error_code{}, first};
    auto [ec, n] = co_await boost::asio::async_write(socket, std::span(rest.data(), kept),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::pair{ec, first + n};
}

}  // namespace velantrine::net::detail
