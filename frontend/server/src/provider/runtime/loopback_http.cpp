#include "provider/runtime/loopback_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velantrine::server::provider::runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using fennimar_utils::Result;

asio::awaitable<Result<LoopbackReply>> loopback_request(std::string method, std::uint16_t port, std::string target,
                                                        std::string body, std::string content_type,
                                                        std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    const bool bounded = timeout > std::chrono::steady_clock::duration::zero();
    // Set once and not renewed, so connecting, writing and reading share one deadline. Without
    // this call the stream has no timeout.
    if (bounded) stream.expires_after(timeout);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fennimar_utils::err("connecting to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());

    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    // prepare_payload sets the Content-Length. A POST with an empty body still gets
    // "Content-Length: 0", while a GET without a body carries no length at all.
    if (!body.empty() || method == "POST") {
        req.body() = std::move(body);
        req.prepare_payload();
    }
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fennimar_utils::err("sending to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Replaces Beast's much smaller default limit. A body above 256 MiB ends the read with an
    // error, reported as "reading from".
    parser.body_limit(256u * 1024 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fennimar_utils::err("reading from 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    auto res = parser.release();
    // The reply is complete by now and the peer may have closed first, so a failing shutdown does
    // not matter.
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return LoopbackReply{.status = static_cast<int>(res.result_int()),
                            .reason = std::string(res.reason()),
                            .body = std::move(res.body())};
}

}  // namespace velantrine::server::provider::runtime
