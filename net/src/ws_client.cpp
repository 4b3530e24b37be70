/*
 * Opens client WebSocket connections. An address is split into host, port and target, the host is
 * resolved, and the endpoints go to the TLS connector or to the plain TCP one here. Failures come
 * back as error values that end the chain, each with a text naming its step. The plain path has a
 * fixed order: connect, socket options, buffer and headers, handshake, and only then the timeouts
 * of the open connection.
 */
#include "velantrine/net/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "cloexec.hpp"
#include "fennimar_utils/strand.hpp"
#include "ws_connect_detail.hpp"
#include "ws_stream.hpp"

namespace velantrine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using tcp = asio::ip::tcp;

namespace detail {

Result<WsTarget> parse_ws_url(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fennimar_utils::err("invalid WebSocket address");
    WsTarget t;
    const auto scheme = parsed->scheme();
    if (scheme == "wss" || scheme == "https") t.tls = true;
    else if (scheme != "ws" && scheme != "http") return fennimar_utils::err("unsupported WebSocket scheme");
    t.host = parsed->host_address();
    if (t.host.empty()) return fennimar_utils::err("WebSocket address has no host");
    t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
    // Path and query stay percent-encoded, as they go into the request line; a fragment is
    // dropped.
    t.target = std::string(parsed->encoded_path());
    if (t.target.empty()) t.target = "/";
    if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
    return t;
}

}  // namespace detail

namespace {

// Frames of a batch go out beside Beast through the gate below it.
using Ws = websocket::stream<detail::GatedStream<beast::tcp_stream>>;

template <class Stream>
void decorate(Stream& ws, const Headers& headers) {
    // The headers are captured by copy because Beast calls this later, while it builds the
    // handshake request. set() replaces a field of the same name instead of adding a second.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
}

asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect_plain(asio::any_io_executor ex,
                                                                  tcp::resolver::results_type endpoints,
                                                                  detail::WsTarget target, WsConnectOptions options) {
    beast::tcp_stream stream(detail::socket_strand(ex));
    // One deadline for connect and handshake together: with 10 s, a connect that takes 4 s leaves
    // 6 s for the handshake.
    stream.expires_after(options.timeout);
    auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(NetError::from_text("connect failed: " + cec.message()));
    detail::close_on_exec(stream.socket().native_handle());
    // Small frames must not wait for the peer's delayed ACK.
    boost::system::error_code nodelay_ec;
    // A failure here is ignored, since it costs only latency.
    stream.socket().set_option(tcp::no_delay(true), nodelay_ec);
    auto inner = std::make_shared<detail::WsInner<Ws>>(Ws(std::move(stream)));
    // Client frames are masked through this buffer: Beast's 4 KiB default cuts
    // every large frame into many small writes.
    inner->ws.write_buffer_bytes(64 * 1024);
    // Has to precede the handshake, which sends the request these headers belong to.
    decorate(inner->ws, options.headers);
    const std::string host = target.host + ":" + target.port;
    auto [hec] = co_await inner->ws.async_handshake(host, target.target, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(NetError::from_text("WebSocket handshake failed: " + hec.message()));
    // The connect deadline would otherwise still be running and end the open connection; from here
    // the WebSocket layer keeps its own timeouts.
    beast::get_lowest_layer(inner->ws).expires_never();
    inner->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::unique_ptr<WebSocket> out = std::make_unique<detail::BeastWebSocket<Ws>>(std::move(inner));
    co_return out;
}

}  // namespace

// The options are taken by value: the coroutine starts only when awaited, and a reference could be
// dangling by then.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> ws_connect(WsConnectOptions options) {
    auto ex = co_await asio::this_coro::executor;
    FU_CO_TRY(auto target, detail::parse_ws_url(options.url));
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(NetError::from_text("could not resolve " + target.host + ": " + rec.message()));
    if (target.tls) co_return co_await detail::connect_tls(ex, std::move(endpoints), std::move(target), std::move(options));
    co_return co_await connect_plain(ex, std::move(endpoints), std::move(target), std::move(options));
}

}  // namespace velantrine::net
