/*
 * Provides TCP endpoints for tests: sockets driven directly by the test thread, with deadlines on
 * reads and writes, and small servers that echo, swallow or reset. The direct ones poll before
 * each transfer and report failure by return value. Each server runs its coroutines on one thread
 * of its own through LoopServer, and shares atomic counters and switches with the test. Its Impl
 * declares the LoopServer last, so that it is destroyed first and the thread has ended before the
 * state it uses goes away.
 */
#include "support/tcp_peers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <stdexcept>

namespace vtn::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Port 0 is for binding and lets the kernel choose. Port and address are put in network byte order
// here, so callers pass plain numbers.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Waits for `events`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // The deadline is a fixed moment, so a wait restarted after a signal gets only the time left.
    // Less than 1 ms left counts as timed out even if the socket is ready; a time-out of 0 thus
    // fails. A hang-up or error counts as ready and shows in the next call on the socket.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Makes an awaited operation return its error code in a tuple with the result, where plain
// use_awaitable would throw.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

}  // namespace

TcpPeer::~TcpPeer() { close(); }

// Closes the descriptor held so far, then leaves the other peer with -1 so that just one of them
// closes the new one.
TcpPeer& TcpPeer::operator=(TcpPeer&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::optional<TcpPeer> TcpPeer::connect(std::uint16_t port) { return connect_from("127.0.0.1", port); }

std::optional<TcpPeer> TcpPeer::connect_from(const std::string& from, std::uint16_t port, int receive_buffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Set before connecting because the handshake settles how far the receive window can scale.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source = loopback(0);
    if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Small writes leave at once and do not wait for earlier ones to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TcpPeer(fd);
}

// One deadline covers the whole text, however many sends it takes. After false, an unknown part of
// it may have been sent.
bool TcpPeer::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        if (!wait_for(fd_, POLLOUT, deadline)) return false;
        // The socket is a blocking one; without MSG_DONTWAIT a send larger than the free buffer
        // space would hold the thread past the deadline.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Three outcomes: bytes, an empty string when the other side has ended its stream, or nullopt on
// time-out or error. `max` must be above 0, since a read of no bytes would look like the end.
std::optional<std::string> TcpPeer::read_some(std::size_t max, std::chrono::milliseconds timeout) {
    if (!wait_for(fd_, POLLIN, Clock::now() + timeout)) return std::nullopt;
    std::string buf(max, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Asks for no more than is still missing, so later bytes stay in the socket for the next call. An
// early end or the time-out gives nullopt, and what was read by then is dropped. With n = 0 the
// socket is not touched.
std::optional<std::string> TcpPeer::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // read_some() allocates its full `max`, so a large n is fetched in pieces of up to 1 MiB.
        auto piece = read_some(std::min<std::size_t>(n - out.size(), 1 << 20), left);
        if (!piece || piece->empty()) return std::nullopt;
        out += *piece;
    }
    return out;
}

// Succeeds only on an orderly end. A reset or the time-out gives nullopt even if bytes had
// arrived.
std::optional<std::string> TcpPeer::read_to_eof(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto piece = read_some(1 << 20, left);
        if (!piece) return std::nullopt;
        if (piece->empty()) return out;
        out += *piece;
    }
}

// Throws away data that comes before the end. A reset counts as the end here, unlike in
// read_to_eof().
bool TcpPeer::sees_eof(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!wait_for(fd_, POLLIN, deadline)) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

// The other side sees the end of our data, while we can still read its answer.
void TcpPeer::shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// fd_ becomes -1, so a second call, or the destructor after it, does nothing.
void TcpPeer::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

TcpListener::TcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    // From listen() on, the kernel completes connections by itself, so a client can connect before
    // the test calls accept().
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0)
        throw std::runtime_error("test listener failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<TcpPeer> TcpListener::accept(std::chrono::milliseconds timeout) {
    if (!wait_for(fd_, POLLIN, Clock::now() + timeout)) return std::nullopt;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return TcpPeer(fd);
}

// The port is read before the listener is destroyed on return. Connecting to it is then refused
// for as long as nothing else binds it.
std::uint16_t closed_port() {
    TcpListener l;
    return l.port();
}

namespace {

// A TCP server on its own thread; `serve` runs once per accepted connection.
class LoopServer {
public:
    using Serve = std::function<asio::awaitable<void>(tcp::socket)>;
    // The acceptor is already listening when the constructor returns, so port() can be used at
    // once. The accept loop is queued before the thread starts because run() returns immediately
    // when it has no work.
    explicit LoopServer(Serve serve)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), serve_(std::move(serve)) {
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    // Does not wait for open connections: run() returns and the coroutines stay suspended. They
    // are destroyed with ioc_, which is declared first and so goes last.
    ~LoopServer() {
        ioc_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTok);
            // A failed accept ends the loop; connections already made go on.
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true), ec);
            // Spawned and not awaited, so the loop accepts the next client at once. Connections
            // take turns on the one thread, switching where they await.
            asio::co_spawn(ioc_, serve_(std::move(socket)), asio::detached);
        }
    }
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    Serve serve_;
    std::thread thread_;
};

}  // namespace

// The atomics are written on one side and read on the other: the server thread counts, the test
// sets `paused`.
struct EchoServer::Impl {
    std::atomic<bool> paused{false};
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> accepted{0};
    std::unique_ptr<LoopServer> server;

    static asio::awaitable<void> echo(Impl* self, tcp::socket s) {
        ++self->accepted;
        ++self->open;
        std::vector<char> buf(65536);
        asio::steady_timer idle(s.get_executor());
        for (;;) {
            // While paused nothing is read, so a client's data fills the socket buffers until its
            // writes stall. A read already waiting when the pause begins still echoes one piece.
            if (self->paused) {
                idle.expires_after(std::chrono::milliseconds(5));
                co_await idle.async_wait(kTok);
                continue;
            }
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
            if (ec) break;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTok);
            if (wec) break;
        }
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        // Stays open until the other side closes too.
        char c;
        (void)co_await s.async_read_some(asio::buffer(&c, 1), kTok);
        // Reached by both ways out of the loop. The socket itself closes just after, when the
        // coroutine ends.
        --self->open;
    }
};

EchoServer::EchoServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<LoopServer>(
        [impl = impl_.get()](tcp::socket s) { return Impl::echo(impl, std::move(s)); });
}
EchoServer::~EchoServer() = default;
std::uint16_t EchoServer::port() const { return impl_->server->port(); }
std::size_t EchoServer::open_connections() const { return impl_->open; }
std::size_t EchoServer::accepted() const { return impl_->accepted; }
void EchoServer::set_paused(bool paused) { impl_->paused = paused; }

// Reads and discards up to 256 KiB at a time and sends nothing back. `received` adds up the bytes
// of all connections.
struct SinkServer::Impl {
    std::atomic<std::uint64_t> received{0};
    std::unique_ptr<LoopServer> server;

    static asio::awaitable<void> sink(Impl* self, tcp::socket s) {
        std::vector<char> buf(1 << 18);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTok);
            if (ec) break;
            self->received += n;
        }
    }
};

SinkServer::SinkServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<LoopServer>(
        [impl = impl_.get()](tcp::socket s) { return Impl::sink(impl, std::move(s)); });
}
SinkServer::~SinkServer() = default;
std::uint16_t SinkServer::port() const { return impl_->server->port(); }
std::uint64_t SinkServer::received() const { return impl_->received; }

// Forwards between a client and the upstream until a chosen request, then lets the upstream answer
// it but resets the client. The client thus loses the reply to a request that was really handled.
struct ResettingProxy::Impl {
    std::uint16_t upstream = 0;
    // Counted from 1 on each connection: with 2, the first request is answered and the second is
    // reset.
    int reset_from = 2;
    std::atomic<std::size_t> resets{0};
    std::unique_ptr<LoopServer> server;

    // One client connection and its upstream one; both pumps run on the
    // server's one thread.
    struct Link {
        // The upstream socket takes its executor from `client`, which must therefore be declared
        // first.
        explicit Link(tcp::socket c) : client(std::move(c)), upstream(client.get_executor()) {}
        tcp::socket client;
        tcp::socket upstream;
        int requests = 0;
        // True once reply bytes have gone to the client; the client's next bytes then start a new
        // request.
        bool answered = false;
        bool resetting = false;
        // Closing both sockets makes the other pump's pending read fail, so it ends as well. It
        // then calls this again, which does nothing to closed sockets.
        void close() {
            boost::system::error_code ignored;
            client.close(ignored);
            upstream.close(ignored);
        }
    };

    static asio::awaitable<void> to_upstream(Impl* self, std::shared_ptr<Link> link) {
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await link->client.async_read_some(asio::buffer(buf), kTok);
            if (ec) break;
            // Requests are told apart by the replies between them, not by parsing. One sent in two
            // pieces counts once, because `answered` is still false at the second piece; after a
            // reply the next piece makes it 2. This holds for clients that wait for an answer
            // before they send again.
            if (link->requests == 0 || link->answered) {
                ++link->requests;
                link->answered = false;
            }
            // Set before the bytes go upstream, so the flag is up by the time to_client() can see
            // an answer to them.
            if (link->requests >= self->reset_from) link->resetting = true;
            auto [wec, w] = co_await asio::async_write(link->upstream, asio::buffer(buf.data(), n), kTok);
            if (wec) break;
        }
        link->close();
    }

    static asio::awaitable<void> to_client(Impl* self, std::shared_ptr<Link> link) {
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await link->upstream.async_read_some(asio::buffer(buf), kTok);
            if (ec) break;
            if (link->resetting) {
                // The upstream answered: it has the request. The client gets a reset.
                boost::system::error_code ignored;
                // With zero linger, the close after the loop sends RST. The answer just read is
                // dropped, and the count rises first, so a test that sees the reset finds it
                // counted.
                link->client.set_option(asio::socket_base::linger(true, 0), ignored);
                ++self->resets;
                break;
            }
            auto [wec, w] = co_await asio::async_write(link->client, asio::buffer(buf.data(), n), kTok);
            if (wec) break;
            link->answered = true;
        }
        link->close();
    }

    // Connects upstream before reading from the client; if that fails, the client sees a plain
    // close that is not counted as a reset. Afterwards the two pumps alone keep the link alive.
    static asio::awaitable<void> serve(Impl* self, tcp::socket s) {
        auto link = std::make_shared<Link>(std::move(s));
        auto [ec] = co_await link->upstream.async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), self->upstream), kTok);
        if (ec) {
            link->close();
            co_return;
        }
        const auto ex = link->client.get_executor();
        asio::co_spawn(ex, to_upstream(self, link), asio::detached);
        asio::co_spawn(ex, to_client(self, link), asio::detached);
    }
};

ResettingProxy::ResettingProxy(std::uint16_t upstream, int reset_from) : impl_(std::make_unique<Impl>()) {
    // Both values are set before the LoopServer starts its thread, which reads them without a
    // lock.
    impl_->upstream = upstream;
    impl_->reset_from = reset_from;
    impl_->server = std::make_unique<LoopServer>(
        [impl = impl_.get()](tcp::socket s) { return Impl::serve(impl, std::move(s)); });
}
ResettingProxy::~ResettingProxy() = default;
std::uint16_t ResettingProxy::port() const { return impl_->server->port(); }
std::string ResettingProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::size_t ResettingProxy::resets() const { return impl_->resets; }

}  // namespace vtn::testing
