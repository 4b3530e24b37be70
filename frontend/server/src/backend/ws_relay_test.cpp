#include "backend/ws_relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "config.hpp"
#include "fennimar_utils/log.hpp"
#include "log_capture_test.hpp"
#include "support/eventually.hpp"
#include "backend/proxy.hpp"
#include "backend/proxy_fixture_test.hpp"

namespace velantrine::server::backend::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using net::WebSocket;
using net::WsMessage;

// The browser: a plain Beast client whose every call is bounded, and which
// notes the control frames it receives.
class Browser {
public:
    std::vector<std::string> controls;  // "ping:{payload}", "pong:{payload}"
    websocket::response_type response;

    Browser() {
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) return;
            controls.push_back((kind == websocket::frame_type::ping ? "ping:" : "pong:") + std::string(payload));
        });
    }
    ~Browser() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    beast::error_code open(std::uint16_t port, const std::string& target, const net::Headers& headers) {
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        if (auto ec = run(5s, [&](auto done) { beast::get_lowest_layer(ws_).async_connect(ep, done); })) return ec;
        const std::string host = "127.0.0.1:" + std::to_string(port);
        return run(5s, [&](auto done) { ws_.async_handshake(response, host, target, done); });
    }

    struct Got {
        beast::error_code ec;
        std::string data;
        bool text = false;
    };
    Got read(std::chrono::milliseconds timeout = 5s) {
        beast::flat_buffer buf;
        Got got;
        got.ec = run(timeout, [&](auto done) {
            ws_.async_read(buf, [done](beast::error_code e, std::size_t) { done(e); });
        });
        got.data = beast::buffers_to_string(buf.data());
        got.text = ws_.got_text();
        return got;
    }
    websocket::close_reason close_reason() const { return ws_.reason(); }

    beast::error_code send(const std::string& data, bool text = true) { return send_parts({data}, text); }
    // One message in several frames.
    beast::error_code send_parts(const std::vector<std::string>& parts, bool text = true) {
        ws_.text(text);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool fin = i + 1 == parts.size();
            auto ec = run(5s, [&](auto done) {
                ws_.async_write_some(fin, asio::buffer(parts[i]),
                                     [done](beast::error_code e, std::size_t) { done(e); });
            });
            if (ec) return ec;
        }
        return {};
    }
    beast::error_code ping(const std::string& payload) {
        return run(5s, [&](auto done) { ws_.async_ping(websocket::ping_data(payload.c_str()), done); });
    }
    beast::error_code pong(const std::string& payload) {
        return run(5s, [&](auto done) { ws_.async_pong(websocket::ping_data(payload.c_str()), done); });
    }
    beast::error_code close(std::uint16_t code, const std::string& reason) {
        return run(5s, [&](auto done) {
            ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), done);
        });
    }

private:
    // Runs one operation until it completes or the time runs out (then the socket is cut).
    beast::error_code run(std::chrono::milliseconds timeout,
                          const std::function<void(std::function<void(beast::error_code)>)>& start) {
        bool finished = false;
        beast::error_code result;
        start([&](beast::error_code ec) {
            finished = true;
            result = ec;
        });
        ioc_.restart();
        ioc_.run_for(timeout);
        if (finished) return result;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
        ioc_.restart();
        ioc_.run();
        return asio::error::timed_out;
    }

    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// The backend's end: notes what arrives, and acts on a few text commands.
struct Peer {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
        changed.notify_all();
    }
    bool saw(const std::string& entry, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return std::find(log.begin(), log.end(), entry) != log.end(); });
    }
};

asio::awaitable<void> backend_peer(std::unique_ptr<WebSocket> socket, std::shared_ptr<Peer> peer) {
    std::shared_ptr<WebSocket> ws(std::move(socket));
    ws->on_control([peer](WsMessage m) {
        peer->add((m.kind == WsMessage::Kind::Ping ? "ping:" : "pong:") + m.data);
    });
    for (;;) {
        auto m = co_await ws->read();
        if (!m) {
            peer->add("error");
            co_return;
        }
        if (m->kind == WsMessage::Kind::Close) {
            peer->add("close:" + std::to_string(m->close_code) + ":" + m->data);
            co_return;
        }
        peer->add((m->kind == WsMessage::Kind::Text ? "text:" : "binary:") + m->data);
        if (m->data == "send-binary") {
            WsMessage out{WsMessage::Kind::Binary, std::string("\0\x01\xff", 3)};
            (void)co_await ws->write(std::move(out));
        } else if (m->data == "send-ping") {
            WsMessage out{WsMessage::Kind::Ping, "q"};
            (void)co_await ws->write(std::move(out));
        } else if (m->data == "send-pong") {
            WsMessage pong{WsMessage::Kind::Pong, "x"};
            (void)co_await ws->write(std::move(pong));
            WsMessage after{WsMessage::Kind::Text, "after-pong"};
            (void)co_await ws->write(std::move(after));
        } else if (m->data == "close-me") {
            std::string reason = "going away";
            (void)co_await ws->close(4000, std::move(reason));
        }
    }
}

class Relay : public testing::LiveProxy {
protected:
    std::shared_ptr<Peer> peer = std::make_shared<Peer>();

    Relay() {
        backend.server().on_ws("/api/ws/*", [peer = peer](std::unique_ptr<WebSocket> ws) {
            return backend_peer(std::move(ws), peer);
        });
        sessions->set_token("tok");
    }
    std::optional<net::Request> handshake_seen() const {
        for (const auto& r : backend.requests())
            if (r.websocket_upgrade) return r;
        return std::nullopt;
    }
};

TEST_F(Relay, MessagesCrossWholeWithTheSessionAndSubprotocol) {
    sessions->set_token("tok");
    serve();
    Browser browser;
    ASSERT_FALSE(browser.open(port(), "/api/ws/chat?room=1",
                              {{"Sec-WebSocket-Protocol", "chat.v1, chat.v2"},
                               {"User-Agent", "browser-ua"},
                               {"Origin", "http://127.0.0.1:" + std::to_string(port())}}));
    EXPECT_EQ(browser.response.result_int(), 101u);
    EXPECT_EQ(browser.response.count("Sec-WebSocket-Protocol"), 0u);

    LAST_ACTIVITY = 0;
    ASSERT_FALSE(browser.send("hello"));
    EXPECT_TRUE(peer->saw("text:hello"));
    EXPECT_GT(LAST_ACTIVITY.load(), 0);
    ASSERT_FALSE(browser.send_parts({"frag", "men", "ted"}));
    EXPECT_TRUE(peer->saw("text:fragmented"));
    ASSERT_FALSE(browser.send_parts({std::string("\0b", 2), "in"}, false));
    EXPECT_TRUE(peer->saw("binary:" + std::string("\0bin", 4)));

    ASSERT_FALSE(browser.send("send-binary"));
    auto got = browser.read();
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_FALSE(got.text);
    EXPECT_EQ(got.data, std::string("\0\x01\xff", 3));

    auto seen = handshake_seen();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, "/api/ws/chat?room=1");
    EXPECT_EQ(seen->header("Cookie").value_or(""), "vtn_web=tok");
    EXPECT_EQ(seen->header("Sec-WebSocket-Protocol").value_or(""), "chat.v1, chat.v2");
    EXPECT_NE(seen->header("User-Agent").value_or(""), "browser-ua");
    EXPECT_FALSE(seen->header("Origin"));
}

TEST_F(Relay, LocalAdminTokenStaysOutOfTheBackendHandshake) {
    serve();
    Browser browser;
    ASSERT_FALSE(browser.open(port(), "/api/ws/chat?room=1&token=" + testing::kLocalToken,
                              {{"Sec-WebSocket-Protocol", testing::kLocalToken}}));
    ASSERT_FALSE(browser.send("hello"));
    EXPECT_TRUE(peer->saw("text:hello"));
    auto seen = handshake_seen();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, "/api/ws/chat?room=1");
    EXPECT_FALSE(seen->header("Sec-WebSocket-Protocol"));
}

TEST_F(Relay, ControlFramesTakeTheirMappedWay) {
    serve();
    Browser browser;
    ASSERT_FALSE(browser.open(port(), "/api/ws/live", {}));
    ASSERT_FALSE(browser.ping("p1"));
    ASSERT_FALSE(browser.pong("p2"));
    EXPECT_TRUE(peer->saw("ping:p1"));
    EXPECT_TRUE(peer->saw("pong:p2"));

    // The backend's ping reaches the browser as a pong; the backend's pong goes
    // nowhere. The relay's own client answers the ping, so once the backend has
    // that answer the pong to the browser is on its way ahead of what follows.
    ASSERT_FALSE(browser.send("send-ping"));
    ASSERT_TRUE(peer->saw("pong:q"));
    ASSERT_FALSE(browser.send("send-pong"));
    auto got = browser.read();  // control frames are seen during a read
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.data, "after-pong");
    EXPECT_EQ(std::count(browser.controls.begin(), browser.controls.end(), "pong:q"), 1);
    EXPECT_EQ(std::count(browser.controls.begin(), browser.controls.end(), "pong:x"), 0);
}

TEST_F(Relay, CloseCodesNeverCrossTheRelay) {
    serve();
    {
        Browser browser;
        ASSERT_FALSE(browser.open(port(), "/api/ws/a", {}));
        ASSERT_FALSE(browser.send("hi"));
        ASSERT_TRUE(peer->saw("text:hi"));
        EXPECT_FALSE(browser.close(1000, "bye"));
        EXPECT_TRUE(peer->saw("close:0:"));
    }
    {
        Browser browser;
        ASSERT_FALSE(browser.open(port(), "/api/ws/b", {}));
        ASSERT_FALSE(browser.send("close-me"));
        auto got = browser.read();
        EXPECT_EQ(got.ec, websocket::error::closed) << got.ec.message();
        EXPECT_EQ(browser.close_reason().code, websocket::close_code::none);
        EXPECT_TRUE(browser.close_reason().reason.empty());
    }
}

TEST_F(Relay, UnreachableBackendDropsTheBrowserAfterItsHandshake) {
    // The line is a repeated warning: an earlier test's failure would fold it into a summary.
    fennimar_utils::log::RepeatedWarning::reset_all_for_testing();
    ::setenv("VELANTRINE_NATIVE_BACKEND", "http://127.0.0.1:1", 1);
    serve();
    testing::LogCapture log;
    Browser browser;
    ASSERT_FALSE(browser.open(port(), "/api/ws/a", {}));
    EXPECT_EQ(browser.response.result_int(), 101u);
    auto got = browser.read();
    EXPECT_TRUE(got.ec);
    EXPECT_NE(got.ec, websocket::error::closed) << "no close frame is expected";
    EXPECT_NE(got.ec, asio::error::timed_out);
    EXPECT_TRUE(log.contains("error server ws upstream connect failed: ")) << log.text();
}

TEST_F(Relay, UpgradeToAnotherProtocolIsRefused) {
    serve();
    testing::LogCapture log;
    auto res = fetch("GET", "/api/ws/a", {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "websocket upgrade failed");
    EXPECT_TRUE(log.contains("warning server ws upgrade failed: ")) << log.text();
    EXPECT_FALSE(handshake_seen());

    // Anyone may repeat it: the log keeps one line of the run, not one a request.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(fetch("POST", "/api/ws/a", {{"Connection", "Upgrade"}}).status, 400);
    const std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("server ws upgrade failed"); at != std::string::npos;
         at = text.find("server ws upgrade failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

TEST_F(Relay, WithoutAWebSessionTheUpgradeIsRefused) {
    sessions->set_token(std::nullopt);
    serve();
    for (const net::Headers& headers : {net::Headers{}, net::Headers{{"Cookie", "other=1; vtn_web="}}}) {
        Browser browser;
        EXPECT_TRUE(browser.open(port(), "/api/ws/a", headers));
        EXPECT_EQ(browser.response.result_int(), 401u);
    }
    EXPECT_FALSE(handshake_seen()) << "no socket to the backend";

    // A session of the browser's own is no session: it may be an earlier account's.
    Browser browser;
    EXPECT_TRUE(browser.open(port(), "/api/ws/a", {{"Cookie", "other=1; vtn_web=own"}}));
    EXPECT_EQ(browser.response.result_int(), 401u);
    EXPECT_FALSE(handshake_seen());
}

// The web session is the `vtn_web` cookie by that exact name; the stored one
// goes beside the browser's other cookies in place of any of its own.
TEST_F(Relay, TheWebSessionIsTheCookieOfThatExactName) {
    serve();
    struct Case {
        std::optional<std::string> cookie;
        std::optional<std::string> signed_in;   // the Cookie the backend sees
        std::optional<std::string> signed_out;  // none: refused 401
    };
    const Case cases[] = {
        {"vtn_web_pref=1", "vtn_web_pref=1; vtn_web=tok", std::nullopt},
        {"a=1; vtn_web=x", "a=1; vtn_web=tok", std::nullopt},
        {"vtn_web=", "vtn_web=tok", std::nullopt},
        {"VTN_WEB=x", "VTN_WEB=x; vtn_web=tok", std::nullopt},
        {std::nullopt, "vtn_web=tok", std::nullopt},
    };
    for (const bool in : {true, false}) {
        sessions->set_token(in ? std::optional<std::string>("tok") : std::nullopt);
        for (const auto& c : cases) {
            const auto& want = in ? c.signed_in : c.signed_out;
            const std::string what = c.cookie.value_or("<none>") + (in ? ", signed in" : ", signed out");
            net::Headers headers;
            if (c.cookie) headers.emplace_back("Cookie", *c.cookie);
            const auto before = backend.requests().size();
            Browser browser;
            (void)browser.open(port(), "/api/ws/a", headers);
            EXPECT_EQ(browser.response.result_int(), want ? 101u : 401u) << what;
            if (!want) continue;
            ASSERT_TRUE(vtn::testing::eventually([&] { return backend.requests().size() > before; })) << what;
            EXPECT_EQ(backend.requests().back().header("Cookie").value_or("<none>"), *want) << what;
        }
    }
}

// A browser whose jar keeps what the proxy hands it: a page's login and
// logout reach the store alone, and each request and relayed socket carries
// the store's session, also once the app signed in as another account.
TEST_F(Relay, TheBrowsersSessionIsTheStores) {
    sessions->set_session(std::nullopt, std::nullopt);
    backend.reply_with_headers("POST", "/api/web/login", 200, "{}",
                               {{"Set-Cookie", "vtn_web=tok-a; Path=/; Secure; HttpOnly; SameSite=None"},
                                {"Set-Cookie", "theme=dark; Path=/"}});
    backend.reply_with_headers("POST", "/api/web/logout", 200, "{}", {{"Set-Cookie", "vtn_web=; Path=/; Max-Age=0"}});
    backend.reply("GET", "/api/web/dashboard", 200, "{}");
    serve();
    std::map<std::string, std::string> jar;  // name to "name=value"
    const auto cookie = [&] {
        std::string out;
        for (const auto& [name, pair] : jar) out += (out.empty() ? "" : "; ") + pair;
        return out;
    };
    const auto browse = [&](const std::string& method, const std::string& target) {
        net::Headers headers;
        if (!jar.empty()) headers.emplace_back("Cookie", cookie());
        auto res = fetch(method, target, headers);
        for (const auto& [name, value] : res.headers) {
            if (!net::iequals(name, "set-cookie")) continue;
            const std::string pair = value.substr(0, value.find(';'));
            const auto eq = pair.find('=');
            if (eq + 1 >= pair.size()) jar.erase(pair.substr(0, eq));
            else jar[pair.substr(0, eq)] = pair;
        }
    };

    browse("POST", "/api/web/login");  // the page's own login as A
    EXPECT_EQ(jar, (std::map<std::string, std::string>{{"theme", "theme=dark"}}));
    EXPECT_EQ(sessions->token(), "tok-a");

    sessions->set_session("tok-b", std::string("0xb"));  // a wallet sign-in as B
    jar["vtn_web"] = "vtn_web=tok-a";  // as a jar from before this version holds it
    browse("GET", "/api/web/dashboard");
    EXPECT_EQ(last_backend_request().header("Cookie").value_or(""), "theme=dark; vtn_web=tok-b");
    Browser browser;
    ASSERT_FALSE(browser.open(port(), "/api/ws/a", {{"Cookie", cookie()}}));
    ASSERT_FALSE(browser.send("hello"));
    EXPECT_TRUE(peer->saw("text:hello"));
    ASSERT_TRUE(handshake_seen());
    EXPECT_EQ(handshake_seen()->header("Cookie").value_or(""), "theme=dark; vtn_web=tok-b");

    browse("POST", "/api/web/logout");  // the page's logout signs the store out
    EXPECT_FALSE(sessions->token());
}

// A socket opened as A is not A's once the app signs in as B: it ends, and
// the page opens a new one under B's session.
TEST_F(Relay, ASocketEndsWithTheSessionItWasOpenedWith) {
    serve();
    Browser browser;
    ASSERT_FALSE(browser.open(port(), "/api/ws/a", {}));
    ASSERT_FALSE(browser.send("hello"));
    ASSERT_TRUE(peer->saw("text:hello"));
    sessions->set_session("tok-b", std::string("0xb"));
    auto got = browser.read(10s);
    EXPECT_TRUE(got.ec);
    EXPECT_NE(got.ec, asio::error::timed_out);
    EXPECT_TRUE(peer->saw("error")) << "the backend's side is dropped too";

    // The same session held: the socket stays.
    Browser again;
    ASSERT_FALSE(again.open(port(), "/api/ws/a", {}));
    sessions->set_address(std::string("0xb2"));
    EXPECT_EQ(again.read(1500ms).ec, asio::error::timed_out);
}

TEST(RelayAddress, SchemeFollowsTheBackendAddress) {
    net::Request r;
    r.path = "/api/ws";
    r.target = "/api/ws?x=1";
    r.query = "x=1";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:9", "ws://127.0.0.1:9/api/ws?x=1"},
        {"https://cloud.example", "wss://cloud.example/api/ws?x=1"},
        {"cloud.example/", "wss://cloud.example//api/ws?x=1"},
    };
    for (const auto& [base, url] : cases) {
        ::setenv("VELANTRINE_NATIVE_BACKEND", base.c_str(), 1);
        EXPECT_EQ(upstream_ws_url(upstream_path(r)), url) << base;
    }
    ::unsetenv("VELANTRINE_NATIVE_BACKEND");
}

}  // namespace
}  // namespace velantrine::server::backend::proxy
