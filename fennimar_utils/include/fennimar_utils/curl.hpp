// Asynchronous HTTP client on libcurl's multi interface, driven from Asio:
// no thread per request. Buffered and streaming transfers, time-outs,
// optional redirects (never carrying credentials to another host), Range.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, compared case-insensitively.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Whole transfer. Unset: 30 s for send(), none for open() (streams may run long);
    // zero: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Abort when no byte arrives for this long (streams).
    std::optional<std::chrono::milliseconds> idle_timeout;
    bool follow_redirects = false;
    long max_redirects = 10;
    std::optional<std::uint64_t> range_start;  // "Range: bytes=N-"
    // Straight to the host, whatever proxy the environment names (our own
    // loopback services).
    bool no_proxy = false;
    // CURLOPT_RESOLVE entries, "host:port:address[,address...]": the host is
    // reached only at the addresses given, with no lookup of its own. They
    // stay in the client's address cache for later requests.
    std::vector<std::string> pinned_addresses;
    // On a connection of its own, never one from the pool: libcurl sends a
    // request again when a reused connection breaks before the reply, which a
    // request that must not reach the server twice cannot have.
    bool fresh_connection = false;
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;
    std::string effective_url;
};

// What became of a request sent once, on a connection of its own.
struct Delivery {
    Result<HttpResponse> response;
    // False only when the request cannot have reached the server: the name
    // lookup, the connect or the TLS handshake failed. After that, a failure
    // may come when the server already has all of it.
    bool reached = false;
};

// A response whose body arrives piece by piece. Dropping it aborts the transfer.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    virtual int status() const = 0;
    virtual const Headers& headers() const = 0;
    // Next piece of the body; std::nullopt at the end.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
    // The rest of the body at once when the transfer has already ended cleanly
    // (taking it; next() then ends), std::nullopt otherwise. Never waits.
    virtual std::optional<std::string> take_rest() { return std::nullopt; }
};

class CurlClient {
public:
    explicit CurlClient(boost::asio::any_io_executor executor);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Buffers the whole body. Any status is a success; transport failures,
    // time-outs and bodies above max_body are errors.
    boost::asio::awaitable<Result<HttpResponse>> send(
        HttpRequest request, std::size_t max_body = 64u * 1024 * 1024);

    // Like send(), on a fresh connection and never resent (a request that
    // changes something), telling whether it may have reached the server.
    boost::asio::awaitable<Delivery> send_once(HttpRequest request, std::size_t max_body = 64u * 1024 * 1024);

    // Returns once the status line and headers are in.
    boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open(HttpRequest request);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace fennimar_utils::http
