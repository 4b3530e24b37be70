#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <list>

#include "beast_detail.hpp"

namespace velantrine::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;
using Ws = websocket::stream<beast::tcp_stream>;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

struct Inner {
    explicit Inner(Ws s) : ws(std::move(s)) {}
    Ws ws;
    bool writing = false;
    std::list<asio::steady_timer*> write_waiters;
};

class BeastWebSocket final : public WebSocket {
public:
    explicit BeastWebSocket(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    ~BeastWebSocket() override {
        // The socket must be touched on its strand only.
        asio::post(inner_->ws.get_executor(), [inner = inner_] {
            beast::error_code ec;
            beast::get_lowest_layer(inner->ws).socket().close(ec);
        });
    }

    // The work runs on the socket's strand; coroutine lambdas with captures
    // would dangle, so the bodies are plain functions taking their arguments.
    asio::awaitable<Result<WsMessage>> read() override {
        co_return co_await asio::co_spawn(inner_->ws.get_executor(), do_read(inner_), asio::use_awaitable);
    }

    asio::awaitable<Status> write(WsMessage message) override {
        co_return co_await asio::co_spawn(inner_->ws.get_executor(), do_write(inner_, std::move(message)),
                                          asio::use_awaitable);
    }

    asio::awaitable<Status> close(std::uint16_t code, std::string reason) override {
        WsMessage m;
        m.kind = WsMessage::Kind::Close;
        m.close_code = code;
        m.data = std::move(reason);
        co_return co_await write(std::move(m));
    }

    void set_read_limit(std::size_t bytes) override {
        asio::post(inner_->ws.get_executor(),
                   [inner = inner_, bytes] { inner->ws.read_message_max(bytes); });
    }

private:
    static asio::awaitable<Result<WsMessage>> do_read(std::shared_ptr<Inner> inner) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await inner->ws.async_read(buf, kTok);
        if (ec == websocket::error::closed) {
            WsMessage m;
            m.kind = WsMessage::Kind::Close;
            m.close_code = static_cast<std::uint16_t>(inner->ws.reason().code);
            m.data = std::string(inner->ws.reason().reason.c_str());
            co_return m;
        }
        if (ec) co_return std::unexpected(NetError::from_text(ec.message()));
        WsMessage m;
        m.kind = inner->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
        m.data = beast::buffers_to_string(buf.data());
        co_return m;
    }

    static asio::awaitable<Status> do_write(std::shared_ptr<Inner> inner, WsMessage message) {
        co_await lock_writer(*inner);
        beast::error_code ec;
        if (message.kind == WsMessage::Kind::Close) {
            std::tie(ec) = co_await inner->ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(message.close_code), message.data), kTok);
        } else {
            inner->ws.text(message.kind == WsMessage::Kind::Text);
            std::size_t n = 0;
            std::tie(ec, n) = co_await inner->ws.async_write(asio::buffer(message.data), kTok);
        }
        unlock_writer(*inner);
        if (ec) co_return std::unexpected(NetError::from_text(ec.message()));
        co_return Status{};
    }

    // Beast allows one write at a time; callers on the strand queue here.
    static asio::awaitable<void> lock_writer(Inner& in) {
        while (in.writing) {
            asio::steady_timer t(in.ws.get_executor(), asio::steady_timer::time_point::max());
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

}  // namespace

asio::awaitable<void> run_websocket(beast::tcp_stream stream, BeastRequest request,
                                    WsHandler handler, SetCloser set_closer) {
    stream.expires_never();
    auto inner = std::make_shared<Inner>(Ws(std::move(stream)));
    std::weak_ptr<Inner> weak = inner;
    set_closer([weak] {
        if (auto in = weak.lock()) {
            beast::error_code ec;
            beast::get_lowest_layer(in->ws).socket().close(ec);
        }
    });
    inner->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    inner->ws.read_message_max(16u * 1024 * 1024);
    auto [ec] = co_await inner->ws.async_accept(request, kTok);
    if (ec) {
        spdlog::debug("WebSocket handshake failed: {}", ec.message());
        co_return;
    }
    co_await handler(std::make_unique<BeastWebSocket>(std::move(inner)));
}

}  // namespace velantrine::net::detail
