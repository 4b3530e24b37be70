#include "listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cloexec.hpp"

namespace velantrine::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using fennimar_utils::NetError;

fennimar_utils::Result<Listeners> open_listeners(const asio::any_io_executor& ex, const std::string& host,
                                                 std::uint16_t port, bool single_threaded) {
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(NetError::from_io(ec));
    Listeners out;
    boost::system::error_code last;
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        // All listeners share one port: the first one may have chosen it.
        if (out.port != 0) ep.port(out.port);
        tcp::acceptor acc(single_threaded ? ex : asio::any_io_executor(asio::make_strand(ex)));
        acc.open(ep.protocol(), last);
        if (!last) close_on_exec(acc.native_handle());
        if (!last) acc.set_option(asio::socket_base::reuse_address(true), last);
        if (!last) acc.bind(ep, last);
        if (!last) acc.listen(1024, last);
        if (!last) acc.native_non_blocking(true, last);
        if (last) continue;
        out.port = acc.local_endpoint().port();
        out.acceptors.push_back(std::make_unique<tcp::acceptor>(std::move(acc)));
    }
    if (out.acceptors.empty()) {
        if (!last) last = asio::error::host_not_found;
        return std::unexpected(NetError::from_io(last));
    }
    return out;
}

namespace {

// One connection waiting on `listener` in one accept4, or would_block.
boost::system::error_code accept_waiting(tcp::acceptor& listener, const tcp& protocol, tcp::socket& accepted) {
    for (;;) {
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // As Asio's accept does: a connection reset before it was taken,
            // or a signal, and the next one is taken.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            return {errno, asio::error::get_system_category()};
        }
        boost::system::error_code ec;
        accepted.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return ec;
        }
        return {};
    }
}

}  // namespace

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_next(tcp::acceptor& listener,
                                                                               const tcp& protocol,
                                                                               const asio::any_io_executor& conn_ex) {
    for (;;) {
        tcp::socket sock(conn_ex);
        const auto ec = accept_waiting(listener, protocol, sock);
        if (ec != asio::error::would_block) co_return std::tuple{ec, std::move(sock)};
        auto [wec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return std::tuple{wec, std::move(sock)};
    }
}

}  // namespace velantrine::net::detail
