/*
 * Opens listening sockets for a host and hands out the connections that arrive on them.
 * open_listeners binds an acceptor to each resolved address that will take one, and accept_next
 * yields an Incoming, whose socket has not been judged yet. admit() puts both ends of the
 * connection to the peer rule and gives the socket up only if the policy lets it pass.
 */
#include "velantrine/net/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cloexec.hpp"
#include "request_head.hpp"

namespace velantrine::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using fennimar_utils::NetError;

Incoming::Incoming(tcp::socket socket, std::shared_ptr<const PeerRule> rule)
    : socket_(std::move(socket)), rule_(std::move(rule)) {}

void Incoming::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Called on an rvalue because it moves the socket out. Ends that cannot be read keep their
// defaults, and the classifier still decides on them.
std::optional<Admitted> Incoming::admit() && {
    ConnectionEnds ends;
    boost::system::error_code ec;
    const auto text = [](const asio::ip::address& a) {
        return a.is_v4() ? detail::ipv4_text(a.to_v4().to_bytes()) : a.to_string();
    };
    if (const auto peer = socket_.remote_endpoint(ec); !ec) {
        ends.peer_address = text(peer.address());
        ends.peer_port = peer.port();
    }
    if (const auto local = socket_.local_endpoint(ec); !ec) {
        ends.local_address = text(local.address());
        ends.local_port = local.port();
    }
    const ConnectionOrigin origin = rule_->classify(ends);
    // OwnAccount lets Local alone through; under any other policy the origin is just reported to
    // the caller.
    if (rule_->policy == PeerPolicy::OwnAccount && origin != ConnectionOrigin::Local) {
        // Another account's uid is logged once by the classifier.
        if (origin == ConnectionOrigin::VmGuest) spdlog::debug("refused a VM guest's connection on port {}", ends.local_port);
        close();
        return std::nullopt;
    }
    return Admitted{.socket = std::move(socket_), .ends = std::move(ends), .origin = origin};
}

fennimar_utils::Result<Listeners> open_listeners(const asio::any_io_executor& ex, const std::string& host,
                                                 std::uint16_t port, PeerRule rule, bool single_threaded) {
    // admit() calls the classifier without a check, and an empty function would throw there for
    // every connection.
    if (!rule.classify) return fennimar_utils::err("a listener needs a classifier of its peers");
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(NetError::from_io(ec));
    Listeners out;
    out.rule = std::make_shared<const PeerRule>(std::move(rule));
    boost::system::error_code last;
    // An address that fails is passed over, and an error is returned only if none worked. Asked
    // for port 0, the first listener may get 40001, and the others then bind to 40001 too.
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        // All listeners share one port: the first one may have chosen it.
        if (out.port != 0) ep.port(out.port);
        tcp::acceptor acc(single_threaded ? ex : asio::any_io_executor(asio::make_strand(ex)));
        acc.open(ep.protocol(), last);
        if (!last) detail::close_on_exec(acc.native_handle());
        if (!last) acc.set_option(asio::socket_base::reuse_address(true), last);
        if (!last) acc.bind(ep, last);
        if (!last) acc.listen(1024, last);
        // accept_next depends on this: with an empty queue accept4 has to return would_block, not
        // hold up the thread.
        if (!last) acc.native_non_blocking(true, last);
        if (last) continue;
        out.port = acc.local_endpoint().port();
        out.acceptors.push_back(std::make_unique<tcp::acceptor>(std::move(acc)));
    }
    if (out.acceptors.empty()) {
        // The resolver gave no entries, so no error was set; without this the failure would carry
        // a success code.
        if (!last) last = asio::error::host_not_found;
        return std::unexpected(NetError::from_io(last));
    }
    return out;
}

namespace {

// One connection waiting on `listener` in one accept4, or would_block.
boost::system::error_code accept_waiting(tcp::acceptor& listener, const tcp& protocol, tcp::socket& accepted) {
    for (;;) {
        // Setting the flags in the call itself leaves no moment in which another thread's fork and
        // exec could inherit the descriptor.
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // As Asio's accept does: a connection reset before it was taken,
            // or a signal, and the next one is taken.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            return {errno, asio::error::get_system_category()};
        }
        boost::system::error_code ec;
        accepted.assign(protocol, fd, ec);
        // A failed assign leaves the descriptor without an owner, so it is closed by hand.
        if (ec) {
            ::close(fd);
            return ec;
        }
        return {};
    }
}

}  // namespace

asio::awaitable<std::tuple<boost::system::error_code, Incoming>> accept_next(const Listeners& listeners,
                                                                            tcp::acceptor& listener,
                                                                            const tcp& protocol,
                                                                            const asio::any_io_executor& conn_ex) {
    // Accepts first and waits only when the queue is empty, so a burst is taken without a wait
    // between connections. On an error the Incoming holds an unopened socket, so the code is to be
    // checked first.
    for (;;) {
        tcp::socket sock(conn_ex);
        const auto ec = accept_waiting(listener, protocol, sock);
        if (ec != asio::error::would_block) co_return std::tuple{ec, Incoming(std::move(sock), listeners.rule)};
        auto [wec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return std::tuple{wec, Incoming(std::move(sock), listeners.rule)};
    }
}

}  // namespace velantrine::net
