#include "boxes/host/vnc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include "boxes/host/host.hpp"
#include "boxes/host/views.hpp"
#include "boxes/vm/vm.hpp"
#include "fennimar_utils/async.hpp"
#include "router.hpp"

namespace velantrine::server::boxes::vnc {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using unix_socket = asio::local::stream_protocol::socket;
using nlohmann::json;

namespace {

asio::awaitable<void> browser_to_socket(std::string box_id, std::shared_ptr<net::WebSocket> ws,
                                        std::shared_ptr<unix_socket> sock) {
    std::uint64_t frames = 0, bytes = 0;
    for (;;) {
        auto msg = co_await ws->read();
        if (!msg) {
            spdlog::info("box-vnc: {} browser stream ended after {} frames/{} bytes", box_id, frames, bytes);
            break;
        }
        if (msg->kind == net::WsMessage::Kind::Close) {
            spdlog::info("box-vnc: {} browser closed after {} frames/{} bytes", box_id, frames, bytes);
            break;
        }
        if (msg->kind != net::WsMessage::Kind::Binary) continue;
        ++frames;
        bytes += msg->data.size();
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(msg->data), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            spdlog::info("box-vnc: {} unix write failed after {} frames/{} bytes: {}", box_id, frames, bytes, ec.message());
            break;
        }
    }
    boost::system::error_code ec;
    sock->shutdown(unix_socket::shutdown_send, ec);
}

asio::awaitable<void> socket_to_browser(std::string box_id, std::shared_ptr<net::WebSocket> ws,
                                        std::shared_ptr<unix_socket> sock) {
    std::vector<char> buf(65536, 0);
    std::uint64_t bytes = 0;
    for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            spdlog::info("box-vnc: {} unix EOF after {} bytes{}", box_id, bytes, bytes < 24 ? " (before ServerInit)" : "");
            break;
        }
        if (ec) {
            spdlog::info("box-vnc: {} unix read failed after {} bytes: {}", box_id, bytes, ec.message());
            break;
        }
        bytes += n;
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary, .data = std::string(buf.data(), n)};
        auto st = co_await ws->write(std::move(m));
        if (!st) {
            spdlog::info("box-vnc: {} ws send failed after {} bytes: {}", box_id, bytes, st.error().message.value_or(""));
            break;
        }
    }
    (void)co_await ws->close(1000, "");
}

asio::awaitable<void> bridge(std::string box_id, std::string socket_path, std::unique_ptr<net::WebSocket> socket,
                             std::shared_ptr<unix_socket> sock) {
    std::shared_ptr<net::WebSocket> ws = std::move(socket);
    spdlog::info("box-vnc: bridged {} to {}", box_id, socket_path);
    auto ex = co_await asio::this_coro::executor;
    fu::async::spawn(ex, browser_to_socket(box_id, ws, sock), "box vnc browser pump");
    co_await socket_to_browser(box_id, ws, sock);
}

}  // namespace

asio::awaitable<net::Response> handle(Call& call) {
    const std::string box_id = call.param("id");
    if (!host::origin_ok(call.request)) co_return net::Response::error(403, "origin not allowed");
    if (!cached_kind(box_id)) co_return net::Response::error(404, "box is not hosted on this device");
    auto path = vm::vnc_endpoint(box_id);
    if (!path) co_return net::Response::json(409, json{{"error", "the box is not running"}, {"reason", "not_running"}});
    auto sock = std::make_shared<unix_socket>(co_await asio::this_coro::executor);
    auto [ec] = co_await sock->async_connect(asio::local::stream_protocol::endpoint(path->string()),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return net::Response::json(503, json{{"error", "vnc socket unavailable: " + ec.message()}, {"reason", "offline"}});
    if (!call.request.websocket_upgrade) co_return net::Response::error(400, "expected a WebSocket upgrade");
    net::Response res = net::Response::empty(101);
    res.upgrade = [box_id, sock, socket_path = path->string()](std::unique_ptr<net::WebSocket> socket) {
        return bridge(box_id, socket_path, std::move(socket), sock);
    };
    // The browser's socket and the box's screen socket.
    res.upgrade_descriptors = 2;
    co_return res;
}

}  // namespace velantrine::server::boxes::vnc
