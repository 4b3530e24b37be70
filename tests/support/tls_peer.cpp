/*
 * Turns OpenSSL's non-blocking calls into blocking ones with a time limit, on top of a TCP peer's
 * socket. Connecting opens the socket, makes it non-blocking and performs the handshake; the
 * handshake, writes and reads all pass through one loop that repeats a step and polls in between.
 * The TLS state and the socket live together in one heap object that moves with the peer.
 */
#include "support/tls_peer.hpp"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <csignal>

namespace vtn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Runs one non-blocking TLS step until it completes; false on error or time-out.
template <class Step>
bool drive(SSL* ssl, int fd, Clock::time_point deadline, Step step) {
    for (;;) {
        const int r = step();
        if (r > 0) return true;
        // A TLS step can need either direction whatever its name, so OpenSSL's answer, not the
        // caller, picks the event to poll for.
        const int why = SSL_get_error(ssl, r);
        short events = 0;
        if (why == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return false;
        // Recomputed each round so that repeated waits share one deadline: with 5000 ms allowed
        // and 1200 ms used, the next poll gets 3800.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    }
}

}  // namespace

// One client context for every peer: it is the costly part.
SSL_CTX* client_context() {
    // Built on first use and kept until the program ends; a failed creation is kept as null too.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return ctx;
}

struct TlsPeer::Impl {
    // The destructor body runs before members are destroyed, so the TLS state is freed while its
    // descriptor is still open.
    TcpPeer tcp;
    SSL* ssl = nullptr;
    ~Impl() {
        if (ssl) SSL_free(ssl);
    }
};

TlsPeer::TlsPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsPeer::~TlsPeer() = default;
TlsPeer::TlsPeer(TlsPeer&&) noexcept = default;
TlsPeer& TlsPeer::operator=(TlsPeer&&) noexcept = default;

std::optional<TlsPeer> TlsPeer::connect_from(const std::string& from, std::uint16_t port,
                                             std::chrono::milliseconds timeout, int receive_buffer) {
    auto tcp = TcpPeer::connect_from(from, port, receive_buffer);
    if (!tcp) return std::nullopt;
    // A write to a peer that closed must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ::fcntl(tcp->fd(), F_SETFL, ::fcntl(tcp->fd(), F_GETFL) | O_NONBLOCK);
    auto impl = std::make_unique<Impl>();
    impl->tcp = std::move(*tcp);
    SSL_CTX* ctx = client_context();
    if (!ctx) return std::nullopt;
    impl->ssl = SSL_new(ctx);
    if (!impl->ssl) return std::nullopt;
    SSL_set_fd(impl->ssl, impl->tcp.fd());
    SSL* ssl = impl->ssl;
    if (!drive(ssl, impl->tcp.fd(), Clock::now() + timeout, [ssl] { return SSL_connect(ssl); })) return std::nullopt;
    return TlsPeer(std::move(impl));
}

bool TlsPeer::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    SSL* ssl = impl_->ssl;
    while (!data.empty()) {
        // 150000 bytes go out as 65536, 65536 and 18928. Without partial-write mode a successful
        // SSL_write has taken the whole piece, so n can be dropped; a retry repeats the same
        // pointer and length, as OpenSSL requires.
        const int n = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16));
        if (!drive(ssl, impl_->tcp.fd(), deadline, [&] { return SSL_write(ssl, data.data(), n); })) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> TlsPeer::read_some(std::chrono::milliseconds timeout) {
    std::string buf(65536, '\0');
    int got = 0;
    SSL* ssl = impl_->ssl;
    if (!drive(ssl, impl_->tcp.fd(), Clock::now() + timeout, [&] {
            got = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            return got;
        }))
        return std::nullopt;
    // Here got is at least 1: an orderly close makes SSL_read return 0, which the loop treats as
    // failure.
    buf.resize(static_cast<std::size_t>(got));
    return buf;
}

}  // namespace vtn::testing
