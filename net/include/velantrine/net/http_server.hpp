// HTTP/1.1 + WebSocket server on Beast, one coroutine per connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/budget.hpp"
#include "velantrine/net/http_types.hpp"
#include "velantrine/net/listen.hpp"

namespace velantrine::net {

struct HttpServerOptions {
    std::chrono::seconds keep_alive{5};       // idle time between requests
    std::chrono::seconds request_timeout{5};  // to read a request's head and body
    std::size_t default_body_limit = 2u * 1024 * 1024;
    // What bodies read whole, WebSocket messages being joined and file answers'
    // pieces are charged to as they fill; none: the process's one budget. A
    // body past its share is refused (503, Retry-After).
    std::shared_ptr<Budget> budget;
    // Connections held at once; 0: 25,600 per worker, and no more than three
    // eighths of the open-file limit (a connection may hold two descriptors:
    // its socket and a file or upstream connection). At the cap a new
    // connection closes an idle one, else an answer whose reader stopped
    // taking it, else the one reading a head, then a body, that has gone
    // longest without a byte (HttpServer only). Upgraded sockets (WebSockets)
    // hold at most half the cap; an upgrade past that is answered 503.
    std::size_t max_connections = 0;
    // An answer, or an upgraded socket's write, that the peer does not take:
    // closed once nothing of it has been taken for this long (HttpServer only).
    std::chrono::seconds answer_stall{600};
    std::chrono::seconds upgraded_stall{60};
    // A reader's pace: an answer whose reader, with bytes waiting for it a
    // whole window, takes less than the floor in it is closed (a Range
    // answer only by the stall limit). The TLS server holds each answer to
    // the floor over its whole length.
    std::chrono::milliseconds answer_window{std::chrono::seconds(10)};
    std::size_t answer_floor = 64 * 1024;
    // Each accepted socket's send buffer; 0: the kernel's own, which grows
    // to megabytes on loopback (tests scale what a slow reader holds).
    std::size_t send_buffer = 0;
    // Single-threaded executors that take the accepted connections in turn
    // (the listeners run on the first); none: the listeners and each
    // connection run on strands of the bind executor. Their contexts are shut
    // down while the bind executor's lives: what runs there holds the server.
    std::vector<boost::asio::any_io_executor> workers;
};

// Worker threads with an io_context each. A connection served on one stays on
// its thread from accept to close: no hand-offs between threads per request.
class HttpWorkers {
public:
    explicit HttpWorkers(unsigned count);
    HttpWorkers(const HttpWorkers&) = delete;
    HttpWorkers& operator=(const HttpWorkers&) = delete;
    ~HttpWorkers();

    std::vector<boost::asio::any_io_executor> executors() const;
    // Stops the workers and waits for their threads.
    void stop();
    // After stop(): destroys the work still queued on the workers. Call it
    // while every other context that work refers to still exists.
    void shutdown();

private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
};

class HttpServer {
public:
    using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
    // Called once the head is read, first of the calls below: how many body
    // bytes this request may carry. It may leave what it found in the request.
    using BodyLimit = std::function<std::size_t(Request&)>;
    // The answer to a body above that limit; none for the plain 413.
    using TooLarge = std::function<std::optional<Response>(const Request&)>;
    // Called once the head is read: true leaves the body on the connection for
    // the handler to read through Request::body_stream (the body limit holds).
    using StreamBody = std::function<bool(const Request&)>;
    // Called once the head is read: an answer to send instead of reading the
    // body (the connection closes after it, what still comes of the body read
    // away); none lets the request go on. HttpServer asks it before the body
    // limit, the TLS server after.
    using HeadCheck = std::function<std::optional<Response>(const Request&)>;
    // Binds every address `host` resolves to; fails only when none binds.
    // Each connection is classified by `peers` before any byte is read, and
    // its request carries the origin found.
    static fennimar_utils::Result<std::shared_ptr<HttpServer>> bind(
        boost::asio::any_io_executor executor, const std::string& host, std::uint16_t port, PeerRule peers,
        Handler handler, HttpServerOptions options = {});

    virtual ~HttpServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual void set_body_limit(BodyLimit limit) = 0;
    virtual void set_too_large(TooLarge answer) = 0;
    virtual void set_stream_body(StreamBody rule) = 0;
    virtual void set_head_check(HeadCheck check) = 0;
    virtual void start() = 0;
    // Immediate stop: closes the listeners and every open connection.
    virtual void stop() = 0;
    // Completes once the server has stopped; an error if a listener failed.
    virtual boost::asio::awaitable<fennimar_utils::Status> wait() = 0;
};

}  // namespace velantrine::net
