// Our WebSocket interface over a Beast websocket stream (plain or TLS).
// Private to the net module's Beast translation units.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <list>
#include <memory>

#include "velantrine/net/http_types.hpp"

namespace velantrine::net::detail {

template <class Ws>
struct WsInner {
    explicit WsInner(Ws s) : ws(std::move(s)) {}
    Ws ws;
    bool writing = false;
    std::list<boost::asio::steady_timer*> write_waiters;
};

// Closes the lowest socket of a stream (plain or TLS).
template <class Ws>
void close_lowest(Ws& ws) {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws).socket().close(ec);
}

template <class Ws>
class BeastWebSocket final : public WebSocket {
    using Inner = WsInner<Ws>;

public:
    explicit BeastWebSocket(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    ~BeastWebSocket() override {
        // The socket must be touched on its strand only.
        boost::asio::post(inner_->ws.get_executor(), [inner = inner_] { close_lowest(inner->ws); });
    }

    // The work runs on the socket's strand; coroutine lambdas with captures
    // would dangle, so the bodies are plain functions taking their arguments.
    boost::asio::awaitable<fennimar_utils::Result<WsMessage>> read() override {
        co_return co_await boost::asio::co_spawn(inner_->ws.get_executor(), do_read(inner_),
                                                 boost::asio::use_awaitable);
    }

    boost::asio::awaitable<fennimar_utils::Status> write(WsMessage message) override {
        co_return co_await boost::asio::co_spawn(inner_->ws.get_executor(), do_write(inner_, std::move(message)),
                                                 boost::asio::use_awaitable);
    }

    boost::asio::awaitable<fennimar_utils::Status> close(std::uint16_t code, std::string reason) override {
        WsMessage m;
        m.kind = WsMessage::Kind::Close;
        m.close_code = code;
        m.data = std::move(reason);
        co_return co_await write(std::move(m));
    }

    void set_read_limit(std::size_t bytes) override {
        boost::asio::post(inner_->ws.get_executor(),
                          [inner = inner_, bytes] { inner->ws.read_message_max(bytes); });
    }

    void on_control(std::function<void(WsMessage)> callback) override {
        namespace websocket = boost::beast::websocket;
        boost::asio::post(inner_->ws.get_executor(), [inner = inner_, cb = std::move(callback)] {
            if (!cb) {
                inner->ws.control_callback();
                return;
            }
            inner->ws.control_callback([cb](websocket::frame_type kind, boost::beast::string_view payload) {
                if (kind == websocket::frame_type::close) return;  // read() reports it
                WsMessage m;
                m.kind = kind == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong;
                m.data = std::string(payload);
                cb(std::move(m));
            });
        });
    }

    void abort() override {
        boost::asio::post(inner_->ws.get_executor(), [inner = inner_] { close_lowest(inner->ws); });
    }

private:
    static constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

    static boost::asio::awaitable<fennimar_utils::Result<WsMessage>> do_read(std::shared_ptr<Inner> inner) {
        namespace websocket = boost::beast::websocket;
        boost::beast::flat_buffer buf;
        auto [ec, n] = co_await inner->ws.async_read(buf, kTok);
        if (ec == websocket::error::closed) {
            WsMessage m;
            m.kind = WsMessage::Kind::Close;
            m.close_code = static_cast<std::uint16_t>(inner->ws.reason().code);
            m.data = std::string(inner->ws.reason().reason.c_str());
            co_return m;
        }
        if (ec) co_return std::unexpected(fennimar_utils::NetError::from_text(ec.message()));
        WsMessage m;
        m.kind = inner->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        m.data = boost::beast::buffers_to_string(buf.data());
        co_return m;
    }

    static boost::asio::awaitable<fennimar_utils::Status> do_write(std::shared_ptr<Inner> inner, WsMessage message) {
        namespace websocket = boost::beast::websocket;
        co_await lock_writer(*inner);
        boost::beast::error_code ec;
        if (message.kind == WsMessage::Kind::Close) {
            std::tie(ec) = co_await inner->ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(message.close_code), message.data), kTok);
        } else if (message.kind == WsMessage::Kind::Ping || message.kind == WsMessage::Kind::Pong) {
            if (message.data.size() > websocket::ping_data::static_capacity) {
                unlock_writer(*inner);
                co_return std::unexpected(fennimar_utils::NetError::from_text("control frame payload too long"));
            }
            websocket::ping_data payload(message.data.data(), message.data.size());
            if (message.kind == WsMessage::Kind::Ping)
                std::tie(ec) = co_await inner->ws.async_ping(payload, kTok);
            else
                std::tie(ec) = co_await inner->ws.async_pong(payload, kTok);
        } else {
            inner->ws.text(message.kind == WsMessage::Kind::Text);
            std::size_t n = 0;
            std::tie(ec, n) = co_await inner->ws.async_write(boost::asio::buffer(message.data), kTok);
        }
        unlock_writer(*inner);
        if (ec) co_return std::unexpected(fennimar_utils::NetError::from_text(ec.message()));
        co_return fennimar_utils::Status{};
    }

    // Beast allows one write at a time; callers on the strand queue here.
    static boost::asio::awaitable<void> lock_writer(Inner& in) {
        while (in.writing) {
            boost::asio::steady_timer t(in.ws.get_executor(), boost::asio::steady_timer::time_point::max());
            auto it = in.write_waiters.insert(in.write_waiters.end(), &t);
            co_await t.async_wait(kTok);
            in.write_waiters.erase(it);
        }
        in.writing = true;
    }
    static void unlock_writer(Inner& in) {
        in.writing = false;
        for (auto* t : in.write_waiters) t->cancel();
    }

    std::shared_ptr<Inner> inner_;
};

}  // namespace velantrine::net::detail
