// A scriptable HTTP/WebSocket server on 127.0.0.1 (port chosen by the system)
// for tests: fake backends, fake engines, fake hubs. It runs on threads of its
// own and records every request it receives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velantrine/net/http_types.hpp"

namespace vtn::testing {

using velantrine::net::Request;
using velantrine::net::Response;

class FakeHttpServer {
public:
    using Handler = std::function<Response(const Request&)>;
    using AsyncHandler = std::function<boost::asio::awaitable<Response>(const Request&)>;
    using WsHandler = velantrine::net::WsHandler;

    explicit FakeHttpServer(int threads = 2);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}"

    // Routes are tried newest first, so a test can override an earlier one.
    // Method "*" takes any method; a path ending in "*" matches by prefix.
    void on(std::string method, std::string path, Handler handler);
    void on_async(std::string method, std::string path, AsyncHandler handler);
    void on_ws(std::string path, WsHandler handler);
    // Requests for which `rule` is true reach their handler with the body
    // left on the connection (Request::body_stream), not read whole.
    void stream_bodies(std::function<bool(const Request&)> rule);

    std::vector<Request> requests() const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A body source that yields the given pieces, waiting `delay` before each;
// with `abort_at_end` it then fails, which drops the connection mid-body.
std::shared_ptr<velantrine::net::BodySource> pieces_source(std::vector<std::string> pieces,
                                                           std::chrono::milliseconds delay,
                                                           bool abort_at_end = false);

// A body of `total` bytes of `filler`, made piece by piece (1 MiB) as the
// server asks for it, never held: a peer's huge answer.
std::shared_ptr<velantrine::net::BodySource> filler_source(std::uint64_t total, char filler = 'x');

// A body of `total` bytes where byte i is pattern_byte(i), made piece by
// piece (1 MiB) and never held: a large answer whose copy can be checked.
std::shared_ptr<velantrine::net::BodySource> pattern_source(std::uint64_t total);
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 31 + (i >> 20)) & 0xff); }
// Whether the file holds exactly pattern_source(total)'s bytes, read in pieces.
bool holds_pattern(const std::string& path, std::uint64_t total);
// A 200 answer of pattern_source(total), with its Content-Length or chunked.
Response pattern_response(std::uint64_t total, bool declared, std::string content_type = "application/octet-stream");

// A 200 answer of `total` filler bytes, with its Content-Length or chunked.
Response filler_response(std::uint64_t total, bool declared, std::string content_type = "application/octet-stream");

}  // namespace vtn::testing
