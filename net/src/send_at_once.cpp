/*
 * Sends a list of buffers with one direct sendmsg and leaves the remainder to Asio's async_write.
 * The byte count of the first call decides where the second takes up, so the two must not overlap
 * or leave a gap.
 */
#include "send_at_once.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <vector>

namespace velantrine::net::detail {

boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> send_at_once(
    boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers) {
    // The first buffers go in the one sendmsg; what does not fit in it or in
    // the socket goes out after it.
    constexpr std::size_t kAtOnce = 16;
    std::array<iovec, kAtOnce> pieces{};
    const std::size_t count = std::min(buffers.size(), kAtOnce);
    for (std::size_t i = 0; i < count; ++i) pieces[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    ssize_t sent = 0;
    // An interrupted call has sent nothing and is repeated. MSG_NOSIGNAL turns a closed peer into
    // an error code instead of SIGPIPE.
    do sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A full socket is no error: it counts as 0 bytes sent.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        co_return std::pair{boost::system::error_code(errno, boost::system::system_category()), std::size_t{0}};
    const auto first = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
    // With buffers of 5 and 7 bytes and 8 sent, done ends at 1 and left at 3, so the rest starts 3
    // bytes into the second.
    std::size_t left = first;
    std::size_t done = 0;  // buffers wholly sent
    while (done < buffers.size() && left >= buffers[done].size()) left -= buffers[done++].size();
    if (done == buffers.size()) co_return std::pair{boost::system::error_code{}, first};
    std::vector<boost::asio::const_buffer> rest(buffers.begin() + static_cast<std::ptrdiff_t>(done), buffers.end());
    rest.front() += left;
    auto [ec, n] = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::pair{ec, first + n};
}

}  // namespace velantrine::net::detail
