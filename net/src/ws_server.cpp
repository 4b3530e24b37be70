/*
 * Answers an already parsed upgrade request, wraps the accepted stream as a WebSocket and awaits
 * the handler that takes ownership of it.
 */
#include <spdlog/spdlog.h>

#include "beast_detail.hpp"
#include "ws_stream.hpp"

namespace velantrine::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Ws = websocket::stream<beast::tcp_stream>;

asio::awaitable<void> run_websocket(beast::tcp_stream stream, BeastRequest request,
                                    WsHandler handler, SetCloser set_closer, std::shared_ptr<Budget> budget,
                                    Share share) {
    // A deadline still set on the TCP stream would cut off a live WebSocket, which has its own
    // timeouts below.
    stream.expires_never();
    auto inner = std::make_shared<WsInner<Ws>>(Ws(std::move(stream)), std::move(budget), share);
    // Weak, so a kept closer neither prolongs the stream's life nor touches it once gone.
    std::weak_ptr<WsInner<Ws>> weak = inner;
    set_closer([weak] {
        if (auto in = weak.lock()) close_lowest(in->ws);
    });
    inner->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    inner->ws.read_message_max(16u * 1024 * 1024);
    auto [ec] = co_await inner->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        spdlog::debug("WebSocket handshake failed: {}", ec.message());
        // The handler never runs; the stream ends with `inner`.
        co_return;
    }
    std::unique_ptr<WebSocket> socket = std::make_unique<BeastWebSocket<Ws>>(std::move(inner));
    co_await handler(std::move(socket));
}

}  // namespace velantrine::net::detail
