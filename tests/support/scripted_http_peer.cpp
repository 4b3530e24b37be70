/*
 * Answers HTTP/1.1 requests on a loopback port with whatever a test's callback decides. The
 * constructor binds the port and starts one acceptor thread, which gives each connection a worker
 * thread of its own. A worker reads a request, records it, asks the callback and then replies,
 * closes or resets. Workers, acceptor and the test's queries share the record of requests and the
 * counters under one mutex, while an atomic flag tells the threads to end. TLS peers use a single
 * certificate made at first need.
 */
#include "support/scripted_http_peer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/temp_home.hpp"

namespace vtn::testing {

namespace {

using namespace std::chrono_literals;

// One self-signed certificate for every TLS peer of the process.
struct Identity {
    // Stands before the two paths because their initialisers read dir.path(), and members are
    // initialised in the order they are declared.
    TempDir dir;
    std::string cert_file = (dir.path() / "cert.pem").string();
    std::string key_file = (dir.path() / "key.pem").string();

    // Builds the key and certificate in memory and writes both as PEM, since the TLS context and
    // the client under test each load them from a path.
    Identity() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert) throw std::runtime_error("test certificate");
        X509_set_version(cert, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Offsets in seconds from now: valid from one hour ago to 24 hours ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        // Issuer and subject are the same name, and the certificate's own key signs it below,
        // which makes it self-signed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // Clients that connect by address compare it with the IP entry here. CA:TRUE lets the same
        // file serve as the trusted root that ca_file() hands out.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            // X509_add_ext stores a copy, so ext is still ours to free.
            if (ext) X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Comes after the names, dates and extensions because the signature covers them. The call
        // returns the signature's size, so zero or less is a failure.
        if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("test certificate signature");
        FILE* c = std::fopen(cert_file.c_str(), "w");
        FILE* k = std::fopen(key_file.c_str(), "w");
        if (!c || !k) throw std::runtime_error("test certificate files");
        PEM_write_X509(c, cert);
        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(c);
        std::fclose(k);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Built by the first caller, once even if several threads arrive together, and kept until the
// process exits.
const Identity& identity() {
    static const Identity id;
    return id;
}

// A connection's bytes, over TLS or not; every wait is bounded.
class Conn {
public:
    // Takes over fd. A null ctx means a plain connection, and ssl_ then stays null, which is what
    // the other methods test.
    Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (!ctx) return;
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
    }
    // SSL_free leaves a descriptor given by SSL_set_fd open, so it is closed here, unless reset()
    // has already done so.
    ~Conn() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // True at once for a plain connection. Only a wish to read or write more is retried; another
    // TLS error ends the attempt, and serve() drops the connection.
    bool handshake(const std::atomic<bool>& stop) {
        if (!ssl_) return true;
        for (int i = 0; i < 100 && !stop; ++i) {  // 10 s at most
            const int rc = SSL_accept(ssl_);
            if (rc == 1) return true;
            const int e = SSL_get_error(ssl_, rc);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            wait(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, 100);
        }
        return false;
    }

    // Some bytes; empty at the end, on an error or after 10 s of silence.
    std::string read_some(const std::atomic<bool>& stop) {
        char buf[16384];
        for (int i = 0; i < 100 && !stop; ++i) {
            // Decrypted bytes may already wait inside the SSL object while the socket itself is
            // silent. Polling then would wait for data that has already arrived, so the poll is
            // skipped while SSL_pending is above 0.
            if (ssl_ && SSL_pending(ssl_) == 0 && !wait(POLLIN, 100)) continue;
            if (!ssl_ && !wait(POLLIN, 100)) continue;
            if (ssl_) {
                const int n = SSL_read(ssl_, buf, sizeof buf);
                if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
                if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
                return {};
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // The end of the stream (0) and an error (-1) both become the empty string; callers
            // stop on either.
            return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        }
        return {};
    }

    // Loops because one call may take only part of the data. False can therefore mean that some of
    // it has gone out.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
                if (n <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            } else {
                // MSG_NOSIGNAL turns a write to a vanished client into an error return; the
                // default SIGPIPE would end the whole test process.
                const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // Lingering for zero seconds makes the close drop unsent data and send RST in place of a
    // normal end. fd_ becomes -1 so that the destructor does not close the number again, which
    // another thread may have been given meanwhile.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(std::exchange(fd_, -1));
    }
    // Ends both directions but keeps the descriptor, which the destructor closes. No TLS closing
    // message is sent first.
    void close() { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const { return fd_; }

private:
    // A hang-up or socket error also counts as ready, so the read that follows finds it. A
    // time-out and a failed poll both give false.
    bool wait(short events, int ms) {
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    int fd_;
    SSL* ssl_ = nullptr;
};

// The length is counted from the body: kStale has 10 characters, so its reply says
// "Content-Length: 10". No Connection header is sent, which in HTTP/1.1 means the connection stays
// open.
std::string reply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

}  // namespace

// The mutex guards seen, workers, accepted and late. The script, ctx, listen_fd and port are set
// before the acceptor starts and only read while threads run, so they need no lock.
struct ScriptedHttpPeer::Impl {
    Script script;
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Seen> seen;
    std::vector<std::thread> workers;
    int accepted = 0;
    std::size_t late = 0;

    // Body of one worker thread. Conn owns fd from the first line, so each return below also
    // closes the connection.
    void serve(int fd, int index) {
        Conn conn(fd, ctx);
        if (!conn.handshake(stop)) return;
        std::string buffer;
        for (int request = 0; !stop && request < 1000; ++request) {
            // Head, then a body of Content-Length bytes.
            std::size_t end = std::string::npos;
            // Looks in the buffer before reading, since the previous round may have left the start
            // of the next request there.
            for (int i = 0; i < 100 && (end = buffer.find("\r\n\r\n")) == std::string::npos; ++i) {
                auto more = conn.read_some(stop);
                if (more.empty()) return;
                buffer += more;
            }
            if (end == std::string::npos) return;
            const std::string head = buffer.substr(0, end);
            std::size_t length = 0;
            // Each step jumps past a line end, so the request line is skipped. For the last header
            // the inner find gives npos, and substr then runs to the end of head.
            for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
                at += 2;
                std::string line = head.substr(at, head.find("\r\n", at) - at);
                for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The prefix is 15 characters long, and stoul skips the blank after it. Without
                // this header the length stays 0 and the request has no body.
                if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
            }
            for (int i = 0; i < 1000 && buffer.size() < end + 4 + length; ++i) {
                auto more = conn.read_some(stop);
                if (more.empty()) return;
                buffer += more;
            }
            // The 4 is the blank line's "\r\n\r\n": a head of 60 bytes with a body of 5 needs 69
            // bytes in the buffer.
            if (buffer.size() < end + 4 + length) return;
            std::string request_body = buffer.substr(end + 4, length);
            // Removes just this request; bytes of a following one stay for the next round.
            buffer.erase(0, end + 4 + length);
            Seen s;
            s.body = std::move(request_body);
            // For "GET /a HTTP/1.1" the first blank is at 3, so the method is "GET"; the path
            // starts at 4 and ends before the blank at 6, giving "/a".
            s.method = head.substr(0, head.find(' '));
            const auto path_start = head.find(' ') + 1;
            s.path = head.substr(path_start, head.find(' ', path_start) - path_start);
            s.connection = index;
            s.index = request;
            {
                // Recorded before the script runs, so a client that has seen the reply, close or
                // reset already finds its request in count() and seen().
                std::lock_guard lock(mutex);
                seen.push_back(s);
            }
            // Called without the lock, so a script may use count() or seen(). Workers of different
            // connections can be in it at the same time.
            const Action action = script(s);
            if (action.then == Then::Close) return conn.close();
            if (action.then == Then::Reset) return conn.reset();
            // Corked, an extra reply at once goes out in the same segment as the
            // reply: the client has it the moment it has the reply.
            const int cork = action.then == Then::ExtraNow ? 1 : 0;
            if (cork) ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
            if (!conn.write_all(reply(action.body))) return;
            if (action.then == Then::ExtraNow) {
                if (!conn.write_all(reply(kStale))) return;
                // Lifting the cork sends what is still held back.
                const int uncork = 0;
                ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
            } else if (action.then == Then::ExtraLater || action.then == Then::RepeatLater) {
                std::this_thread::sleep_for(50ms);
                if (!conn.write_all(reply(action.then == Then::RepeatLater ? action.body : std::string(kStale))))
                    return;
                // Counted only after the write has succeeded, so a waiter in late_bytes_written()
                // wakes when the bytes are already with the kernel.
                std::lock_guard lock(mutex);
                ++late;
                changed.notify_all();
            }
        }
    }
};

ScriptedHttpPeer::ScriptedHttpPeer(Script script, bool tls) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    if (tls) {
        const auto& id = identity();
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, id.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->ctx, id.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("test TLS context");
    }
    // The zeroed address asks for port 0: the kernel picks a free port, and getsockname reads back
    // which one.
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0 ||
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("test listener");
    impl_->port = ntohs(addr.sin_port);
    // The thread holds a plain pointer to Impl, which stays valid because the destructor joins it
    // before impl_ goes.
    impl_->acceptor = std::thread([impl = impl_.get()] {
        while (!impl->stop) {
            pollfd p{impl->listen_fd, POLLIN, 0};
            // Wakes every 50 ms at the latest to look at stop, so the destructor needs no other
            // way to interrupt it.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // As servers do: a small TLS record must not wait for the client's delayed ACK.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(impl->mutex);
            // The index is taken under the lock as the thread is made, so numbers follow the order
            // of acceptance and connections() agrees with them.
            impl->workers.emplace_back([impl, fd, index = impl->accepted++] { impl->serve(fd, index); });
        }
    });
}

// The acceptor is joined first, so no worker can be added afterwards. The workers are joined
// without the mutex because serve() takes it, and holding it here could block both sides for good.
// The TLS context goes last since workers use it.
ScriptedHttpPeer::~ScriptedHttpPeer() {
    impl_->stop = true;
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        workers = std::move(impl_->workers);
    }
    for (auto& w : workers) w.join();
    ::close(impl_->listen_fd);
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::uint16_t ScriptedHttpPeer::port() const { return impl_->port; }

std::string ScriptedHttpPeer::base_url() const {
    return std::string(impl_->ctx ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

// Makes the certificate if none exists yet, so it can be called before a TLS peer is built.
std::string ScriptedHttpPeer::ca_file() { return identity().cert_file; }

// Exact comparison: the method's case matters, and a query string is part of the path.
std::size_t ScriptedHttpPeer::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& s : impl_->seen) n += s.method == method && s.path == path;
    return n;
}

std::vector<ScriptedHttpPeer::Seen> ScriptedHttpPeer::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Includes connections whose TLS handshake failed or that sent no request.
std::size_t ScriptedHttpPeer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(impl_->accepted);
}

// The count runs over the peer's whole life and is not reset, so a second wait for one more reply
// needs n = 2. Returns at once if n is already reached, false on time-out.
bool ScriptedHttpPeer::late_bytes_written(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->late >= n; });
}

}  // namespace vtn::testing
