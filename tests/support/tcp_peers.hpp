// Plain TCP peers on 127.0.0.1 for tests and benchmarks: a blocking
// connection with time-outs, a listener that hands accepted connections to
// the test, and echo and sink servers on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

namespace vtn::testing {

using namespace std::chrono_literals;

// One connected socket; every call is bounded by its time-out.
class TcpPeer {
public:
    explicit TcpPeer(int fd = -1) : fd_(fd) {}
    ~TcpPeer();
    TcpPeer(TcpPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TcpPeer& operator=(TcpPeer&& other) noexcept;

    // Connects to 127.0.0.1:port; nullopt when nothing listens.
    static std::optional<TcpPeer> connect(std::uint16_t port);
    // The same from another loopback address ("127.0.0.7"): a peer of its own
    // to a server that counts its clients by address. `receive_buffer` (0:
    // the kernel's own) is set before the connect, so the window agrees.
    static std::optional<TcpPeer> connect_from(const std::string& from, std::uint16_t port, int receive_buffer = 0);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool write_all(std::string_view data, std::chrono::milliseconds timeout = 5s);
    // What arrives within the time-out (at most `max`); empty on end of file.
    // nullopt when nothing came in time or on an error.
    std::optional<std::string> read_some(std::size_t max = 65536, std::chrono::milliseconds timeout = 5s);
    // Exactly n bytes, or nullopt (time-out, end of file, error).
    std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds timeout = 5s);
    // Reads until end of file; nullopt when it does not come within the time-out.
    std::optional<std::string> read_to_eof(std::chrono::milliseconds timeout = 5s);
    // True when the peer's end of file (or a reset) arrives within the time-out.
    bool sees_eof(std::chrono::milliseconds timeout = 5s);
    void shutdown_send();
    void close();

private:
    int fd_;
};

// Listens on 127.0.0.1:0; the test accepts the connections itself.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    std::uint16_t port() const { return port_; }
    std::optional<TcpPeer> accept(std::chrono::milliseconds timeout = 5s);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Echoes every byte back; answers end of file with its own once all is written.
// `paused`: accepts but reads nothing until resumed (a slow local program).
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    std::uint16_t port() const;
    // Open connections right now.
    std::size_t open_connections() const;
    std::size_t accepted() const;
    void set_paused(bool paused);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads and discards everything; counts the bytes.
class SinkServer {
public:
    SinkServer();
    ~SinkServer();
    SinkServer(const SinkServer&) = delete;
    SinkServer& operator=(const SinkServer&) = delete;
    std::uint16_t port() const;
    std::uint64_t received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Passes every connection on to 127.0.0.1:upstream. The `reset_from`-th
// request of a connection (a request being what the client sends after an
// answer) still reaches the upstream server and is answered there, but the
// client gets a connection reset instead of the answer: a server that acted on
// a request and then lost the connection.
class ResettingProxy {
public:
    explicit ResettingProxy(std::uint16_t upstream, int reset_from = 2);
    ~ResettingProxy();
    ResettingProxy(const ResettingProxy&) = delete;
    ResettingProxy& operator=(const ResettingProxy&) = delete;
    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}"
    std::size_t resets() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on which nothing listens (bound once, then closed).
std::uint16_t closed_port();

}  // namespace vtn::testing
