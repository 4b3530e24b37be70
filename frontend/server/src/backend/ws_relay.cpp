#include "backend/ws_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <spdlog/spdlog.h>

#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/log.hpp"
#include "backend/proxy.hpp"
#include "velantrine/net/ws_client.hpp"
#include "backend/web_session.hpp"

namespace velantrine::server::backend::proxy {

namespace asio = boost::asio;
using fennimar_utils::async::Channel;
using net::Request;
using net::Response;
using net::WebSocket;
using net::WsMessage;

namespace {

// A ping or pong on its way to the other side.
struct ControlFrame {
    bool to_backend = false;
    WsMessage message;
};

// How often a relayed socket asks whether its session is still the store's.
constexpr auto kSessionCheck = std::chrono::seconds(1);

struct Relay {
    Relay(std::shared_ptr<WebSocket> b, std::shared_ptr<WebSocket> u, const asio::any_io_executor& ex)
        : browser(std::move(b)), upstream(std::move(u)), timer(ex) {}
    std::shared_ptr<WebSocket> browser;
    std::shared_ptr<WebSocket> upstream;
    // Control frames are small and advisory: when many pile up, later ones are dropped.
    Channel<ControlFrame> controls{64};
    Channel<bool> ended{4};
    asio::steady_timer timer;
    bool ending = false;
};

// Close codes and reasons never cross the relay.
WsMessage bare_close() {
    WsMessage m;
    m.kind = WsMessage::Kind::Close;
    return m;
}

asio::awaitable<void> browser_to_backend(std::shared_ptr<Relay> r) {
    for (;;) {
        auto message = co_await r->browser->read();
        if (!message) co_return;
        touch_activity();
        if (message->kind == WsMessage::Kind::Close) {
            WsMessage close = bare_close();
            (void)co_await r->upstream->write(std::move(close));
            co_return;
        }
        // Whole messages only: fragments arrive here already joined.
        if (!co_await r->upstream->write(std::move(*message))) co_return;
    }
}

asio::awaitable<void> backend_to_browser(std::shared_ptr<Relay> r) {
    for (;;) {
        auto message = co_await r->upstream->read();
        if (!message) co_return;
        touch_activity();
        if (message->kind == WsMessage::Kind::Close) {
            WsMessage close = bare_close();
            (void)co_await r->browser->write(std::move(close));
            co_return;
        }
        if (!co_await r->browser->write(std::move(*message))) co_return;
    }
}

asio::awaitable<void> pass_controls(std::shared_ptr<Relay> r) {
    for (;;) {
        auto frame = co_await r->controls.receive();
        if (!frame) co_return;
        touch_activity();
        auto& target = frame->to_backend ? r->upstream : r->browser;
        (void)co_await target->write(std::move(frame->message));
    }
}

// A socket opened under one account's session ends once the store holds
// another's (or none): the page opens a new one under the session of now.
asio::awaitable<void> watch_session(std::shared_ptr<Relay> r, std::function<bool()> session_held) {
    for (;;) {
        r->timer.expires_after(kSessionCheck);
        auto [ec] = co_await r->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || r->ending) co_return;
        if (!session_held()) {
            spdlog::info("websocket relay closed: the web session it was opened with has ended");
            co_return;
        }
    }
}

void spawn_branch(const asio::any_io_executor& ex, asio::awaitable<void> branch, const std::shared_ptr<Relay>& r) {
    asio::co_spawn(ex, std::move(branch), [r](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& what) {
                spdlog::error("websocket relay failed: {}", what.what());
            }
        }
        r->ended.try_send(true);
    });
}

asio::awaitable<void> connect_and_relay(std::unique_ptr<WebSocket> browser, net::WsConnectOptions options,
                                        std::function<bool()> session_held) {
    auto upstream = co_await net::ws_connect(std::move(options));
    if (!upstream) {
        // A backend that is down fails every socket the pages open.
        static fennimar_utils::log::RepeatedWarning failed({}, spdlog::level::err);
        const std::string text = upstream.error().message.value_or("unknown error");
        failed.warn("upstream connect", fmt::format("server ws upstream connect failed: {}", text));
        browser->abort();  // no close frame: the browser sees the connection drop
        co_return;
    }
    std::shared_ptr<WebSocket> b(std::move(browser));
    std::shared_ptr<WebSocket> u(std::move(*upstream));
    co_await relay_ws(b, u, std::move(session_held));
}

}  // namespace

std::string upstream_ws_url(std::string_view target) {
    const auto [scheme, rest] = backend_parts();
    return fmt::format("{}://{}{}", scheme == "https" ? "wss" : "ws", rest, target);
}

std::optional<std::string> upgrade_error(const Request& request) {
    // The server has checked version, method, Connection and Upgrade.
    if (!request.websocket_upgrade) return "not a WebSocket upgrade (GET, HTTP/1.1, Upgrade: websocket)";
    if (!request.header("Host")) return "no Host header";
    const auto key = request.header("Sec-WebSocket-Key");
    if (!key) return "no Sec-WebSocket-Key header";
    if (key->size() > 24) return "bad Sec-WebSocket-Key header";
    const auto version = request.header("Sec-WebSocket-Version");
    if (!version) return "no Sec-WebSocket-Version header";
    if (*version != "13") return "unsupported Sec-WebSocket-Version";
    return std::nullopt;
}

Response ws_proxy(const Request& request, std::shared_ptr<WebSessionStore> store, const LocalTokens& tokens) {
    const std::string url = upstream_ws_url(tokens.strip_from_target(upstream_path(request)));
    if (auto why = upgrade_error(request)) {
        // Anyone can send a plain request here, as often as they like.
        static fennimar_utils::log::RepeatedWarning refused;
        refused.warn("upgrade", fmt::format("server ws upgrade failed: {}", *why));
        return Response::text(400, "websocket upgrade failed");
    }
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Response::text(400, "invalid request url");
    if (parsed->host().empty()) {
        spdlog::warn("invalid ws request: {}", "the backend address has no host");
        return Response::text(400, "invalid request");
    }

    net::WsConnectOptions options;
    options.url = url;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
    std::optional<std::string_view> cookie = request.header("Cookie");
    if (cookie && (!is_printable_header(*cookie) || tokens.held_in(*cookie))) cookie.reset();
    std::optional<std::string> sent_cookie = ensure_session_cookie(store.get(), cookie);
    // Without a web session the backend would take the socket as nobody's, and
    // the client would stay on it after signing in: refused, it tries again.
    if (!sent_cookie || !carries_web_session(*sent_cookie)) return Response::text(401, "not signed in");
    options.headers.emplace_back("cookie", std::move(*sent_cookie));
    std::function<bool()> session_held = [weak = std::weak_ptr<WebSessionStore>(store), token = store->token()] {
        const auto held = weak.lock();
        return held && held->token() == token;
    };
    if (auto protocol = request.header("Sec-WebSocket-Protocol");
        protocol && is_printable_header(*protocol) && !tokens.held_in(*protocol))
        options.headers.emplace_back("sec-websocket-protocol", std::string(*protocol));

    // The browser's handshake is answered before the backend is reached; what
    // it sends meanwhile waits in its socket.
    Response res = Response::empty(101);
    res.upgrade = [options, session_held](std::unique_ptr<WebSocket> browser) {
        return connect_and_relay(std::move(browser), options, session_held);
    };
    // The browser's socket and the backend's.
    res.upgrade_descriptors = 2;
    return res;
}

asio::awaitable<void> relay_ws(std::shared_ptr<WebSocket> browser, std::shared_ptr<WebSocket> upstream,
                               std::function<bool()> session_held) {
    auto ex = co_await asio::this_coro::executor;
    auto r = std::make_shared<Relay>(browser, upstream, ex);
    std::weak_ptr<Relay> weak = r;
    // A browser's ping and pong go on as they are; a backend's ping reaches the
    // browser as a pong; a backend's pong goes nowhere.
    browser->on_control([weak](WsMessage m) {
        if (auto relay = weak.lock()) relay->controls.try_send(ControlFrame{true, std::move(m)});
    });
    upstream->on_control([weak](WsMessage m) {
        if (m.kind != WsMessage::Kind::Ping) return;
        m.kind = WsMessage::Kind::Pong;
        if (auto relay = weak.lock()) relay->controls.try_send(ControlFrame{false, std::move(m)});
    });

    spawn_branch(ex, browser_to_backend(r), r);
    spawn_branch(ex, backend_to_browser(r), r);
    spawn_branch(ex, pass_controls(r), r);
    int branches = 3;
    if (session_held) {
        spawn_branch(ex, watch_session(r, std::move(session_held)), r);
        ++branches;
    }

    (void)co_await r->ended.receive();
    // One side is done: end the other so every branch finishes.
    r->ending = true;
    r->timer.cancel();
    r->controls.close();
    upstream->abort();
    WsMessage close = bare_close();
    (void)co_await browser->write(std::move(close));
    browser->abort();
    for (int left = branches - 1; left > 0; --left) (void)co_await r->ended.receive();
    browser->on_control(nullptr);
    upstream->on_control(nullptr);
}

}  // namespace velantrine::server::backend::proxy
