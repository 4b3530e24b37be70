/*
 * Adds box routes to a FakeBackend: two scripted JSON answers and a WebSocket that is bridged to a
 * local TCP port. For each WebSocket connection bridge_to_tcp opens one TCP connection and runs
 * two copying loops side by side, one per direction. Both loops borrow the socket and the
 * WebSocket from bridge_to_tcp, and the bridge is over as soon as one of them ends.
 */
#include "support/fake_backend_boxes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>

namespace vtn::testing {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using velantrine::net::WebSocket;
using velantrine::net::WsMessage;

void serve_box_ssh_info(FakeBackend& backend, const std::string& box_id, const nlohmann::json& ssh, unsigned status) {
    backend.reply_json("GET", "/api/web/boxes/" + box_id + "/ssh", status, nlohmann::json{{"ssh", ssh}});
}

void serve_release(FakeBackend& backend, const nlohmann::json& release) {
    backend.reply_json("GET", "/api/version/latest", 200, release);
}

namespace {

asio::awaitable<void> ws_to_tcp(WebSocket& ws, asio::ip::tcp::socket& sock) {
    for (;;) {
        auto m = co_await ws.read();
        // A failed read and a Close message both end this direction; other messages that are not
        // binary are dropped.
        if (!m || m->kind == WsMessage::Kind::Close) break;
        if (m->kind != WsMessage::Kind::Binary) continue;
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(m->data), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    boost::system::error_code ec;
    // Closes only the sending side, which the TCP peer sees as end of input. The error is ignored,
    // as the connection may already be down.
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tcp_to_ws(asio::ip::tcp::socket& sock, WebSocket& ws, std::string text_first) {
    std::vector<char> buf(65536);
    bool first = true;
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        // Sent ahead of the first TCP bytes and only once. If the TCP side closes without sending
        // anything, the text is not sent at all.
        if (first && !text_first.empty()) {
            WsMessage t{.kind = WsMessage::Kind::Text, .data = text_first};
            (void)co_await ws.write(std::move(t));
        }
        first = false;
        // One message per read, holding just the n bytes received, so its boundaries follow the
        // TCP reads and not the peer's writes.
        WsMessage m{.kind = WsMessage::Kind::Binary, .data = std::string(buf.data(), n)};
        auto st = co_await ws.write(std::move(m));
        if (!st) break;
    }
    (void)co_await ws.close(1000, "");
}

// Owns the WebSocket in its coroutine frame, which keeps the references given to both loops valid
// until they have finished.
asio::awaitable<void> bridge_to_tcp(std::unique_ptr<WebSocket> ws, std::uint16_t port, std::string text_first) {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    auto [ec] = co_await sock.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                            asio::as_tuple(asio::use_awaitable));
    // When nothing accepts on the port, the WebSocket is dropped with no message sent.
    if (ec) co_return;
    // `||` waits for the first loop to finish and cancels the other, so neither is left waiting on
    // a peer that has gone.
    co_await (ws_to_tcp(*ws, sock) || tcp_to_ws(sock, *ws, std::move(text_first)));
}

}  // namespace

void bridge_box_ssh_ws(FakeBackend& backend, const std::string& box_id, std::uint16_t port, std::string text_first) {
    backend.server().on_ws("/api/boxes/" + box_id + "/ssh/ws", [port, text_first](std::unique_ptr<WebSocket> ws) {
        return bridge_to_tcp(std::move(ws), port, text_first);
    });
}

}  // namespace vtn::testing
