// Which account a loopback peer belongs to, over real sockets: the user's own
// (or root's) is served; another account of this computer, including root of
// a user namespace another account made, is refused on every route and
// upgrade; a peer whose account cannot be established reaches keyed routes only.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <thread>
#include <vector>

#include "backend/web_session.hpp"
#include "boxes/vm/vm.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/as_account.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"
#include "websocket.hpp"

namespace velantrine::server {
namespace {

namespace asio = boost::asio;

// The status and body of a GET made as `uid` (or root of its user namespace);
// the failing step in the status when the request could not be made.
std::pair<std::string, std::string> get_as(std::optional<unsigned> uid, bool user_namespace, std::uint16_t port,
                                           const std::string& path, bool upgrade = false) {
    vtn::testing::AccountRequest req{.uid = uid.value_or(::geteuid()), .user_namespace = user_namespace,
                                     .port = port, .path = path};
    if (upgrade)
        req.headers = {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    auto reply = vtn::testing::request_as(req);
    if (!reply.error.empty()) return {"(no request: " + reply.error + ")", ""};
    return {reply.status, reply.body};
}

struct PeerAccount : ::testing::Test {
    vtn::testing::TempHome home;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<Router> app;
    std::shared_ptr<net::HttpServer> rest, ui;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();

    void SetUp() override {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
        ASSERT_TRUE(state::verify_runtime());
        auto shared = std::make_shared<state::StateLock>();
        app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
        auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(bound);
        rest = *bound;
        rest->start();
        // The UI socket server as the start-up binds it.
        auto ui_app = websocket::build_ui_ws_app(shared, std::make_shared<fennimar_utils::async::Notify>());
        auto ui_bound = net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0,
                                              local_peers(),
                                              [ui_app](net::Request& r) { return ui_app->handle(r); });
        ASSERT_TRUE(ui_bound);
        ui = *ui_bound;
        ui->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    void TearDown() override {
        if (rest) rest->stop();
        if (ui) ui->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        spdlog::set_default_logger(previous);
    }
    std::size_t logged(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& line : sink->last_formatted()) n += line.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(PeerAccount, OnlyTheUsersOwnAccountIsServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another account needs root here";
    // A fresh account each run: an account is logged once per process, and a
    // repeated run must see its own line.
    static unsigned runs = 0;
    const unsigned other = 65534 - runs++;
    const std::string refusal = vtn::testing::user_namespace_refusal(other);

    struct Case {
        std::string name;
        std::optional<unsigned> uid;  // none: the server's own account
        bool user_namespace;
        bool served;
    };
    std::vector<Case> cases = {
        // A child of the server, as a machine's QEMU is, under the server's own account (root here).
        {"the server's own account", std::nullopt, false, true},
        {"uid " + std::to_string(other), other, false, false},
    };
    if (refusal.empty()) cases.push_back({"root of a user namespace of uid " + std::to_string(other), other, true, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [status, body] = get_as(c.uid, c.user_namespace, rest->port(), "/api/wallet/exists");
        EXPECT_EQ(status, c.served ? "200" : "403") << body;
        if (!c.served) {
            EXPECT_EQ(body, R"({"error":"this server serves only its own user"})");
            EXPECT_EQ(get_as(c.uid, c.user_namespace, rest->port(), "/api/ping", true).first, "403");
            EXPECT_EQ(get_as(c.uid, c.user_namespace, rest->port(), "/api/v1/me").first, "403");
            EXPECT_EQ(get_as(c.uid, c.user_namespace, ui->port(), "/ws/ui?token=x", true).first, "403");
        } else {
            EXPECT_EQ(get_as(c.uid, c.user_namespace, rest->port(), "/api/v1/me").first, "401");
        }
    }
    // Each other account once in the log, however often it comes.
    EXPECT_EQ(logged("refusing connections of uid " + std::to_string(other) + ":"), 1u);
    if (!refusal.empty()) GTEST_SKIP() << "the kernel refuses a user namespace to another account here: " << refusal;
}

// A connection whose socket the kernel does not know (the peer gone): only
// what needs the key, answered as it always was.
TEST_F(PeerAccount, AnUnverifiedPeerReachesOnlyKeyedRoutes) {
    EXPECT_EQ(boxes::vm::classify_peer({"127.0.0.1", 1, "127.0.0.1", 2}), net::ConnectionOrigin::Unverified);
    struct Case {
        const char* path;
        unsigned status;
    };
    for (const auto& c : {Case{"/api/wallet/exists", 403u}, Case{"/api/ping", 403u}, Case{"/api/v1/me", 401u}}) {
        SCOPED_TRACE(c.path);
        net::Request r;
        r.method = "GET";
        r.path = r.target = c.path;
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        r.origin = net::ConnectionOrigin::Unverified;
        const auto res = vtn::testing::run_async(app->handle(r));
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status == 403u) {
            EXPECT_NE(res.body.find("could not be established"), std::string::npos) << res.body;
        }
    }
}

// The owner lookup finding none, as for a client that closed its socket right
// after its request: every route the web session or nothing at all admits is
// refused before its handler while a web session is held, and each
// web-session route still serves the user's own connection by the session, or
// an unknown peer with the key.
TEST(UnverifiedPeer, ActsOnlyWithTheKey) {
    vtn::testing::TempHome home;
    ASSERT_TRUE(state::verify_runtime());
    auto shared = std::make_shared<state::StateLock>();
    shared->write([](state::AppState& s) { s.admin_tokens.insert("own-key"); });
    const auto full = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>(), .native = true});
    RouteTable table = full->routes();
    std::vector<std::string> ran;
    for (auto& r : table) {
        r.handler = [&ran, at = r.method + " " + r.pattern](Call&) -> asio::awaitable<net::Response> {
            ran.push_back(at);
            co_return net::Response::text(200, "ran");
        };
        r.check_body = nullptr;
    }
    const Router router(table, RestContext{.state = shared, .web_session_serves = [] { return true; }});

    boxes::vm::owner_lookup_fails_for_tests(true);
    const auto unknown = boxes::vm::classify_peer({"127.0.0.1", 40000, "127.0.0.1", 5000});
    boxes::vm::owner_lookup_fails_for_tests(false);
    ASSERT_EQ(unknown, net::ConnectionOrigin::Unverified);

    const auto concrete = [](const std::string& pattern) {
        std::string out;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] != '{') {
                out.push_back(pattern[i]);
                continue;
            }
            i = pattern.find('}', i);
            out += "x";
        }
        return out;
    };
    const auto send = [&](const Route& route, const std::string& path, net::ConnectionOrigin origin,
                          bool with_key) {
        net::Request r;
        r.method = route.method == "*" ? "POST" : route.method;
        r.path = r.target = path;
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = "{}";
        if (with_key) r.headers.emplace_back("Authorization", "Bearer own-key");
        r.origin = origin;
        return vtn::testing::run_async(router.handle(r));
    };
    std::size_t by_session = 0, keyless = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Route& route = table[i];
        const bool session_rule = route.key == KeyRule::KeyOrWebSession;
        if (!session_rule && route.key != KeyRule::None && route.key != KeyRule::Issues) continue;
        const std::string path = concrete(route.pattern);
        const std::string method = route.method == "*" ? "POST" : route.method;
        // A path an earlier route takes is that route's case.
        std::size_t first = 0;
        while (first < table.size() && !((table[first].method == "*" || table[first].method == method) &&
                                         PathPattern(table[first].pattern).matches(path)))
            ++first;
        if (first != i) continue;
        SCOPED_TRACE(route.method + " " + route.pattern);
        ran.clear();
        const auto refused = send(route, path, unknown, false);
        EXPECT_TRUE(ran.empty());
        if (session_rule) {
            ++by_session;
            EXPECT_EQ(refused.status, 401u) << refused.body;
            EXPECT_EQ(send(route, path, net::ConnectionOrigin::Local, false).status, 200u);
            EXPECT_EQ(send(route, path, unknown, true).status, 200u);
            EXPECT_EQ(ran.size(), 2u);
        } else {
            ++keyless;
            EXPECT_EQ(refused.status, 403u) << refused.body;
            EXPECT_NE(refused.body.find("could not be established"), std::string::npos) << refused.body;
        }
    }
    // The box, image and mining routes, the pages, the catch-all proxy and the rest.
    EXPECT_GE(by_session, 10u);
    EXPECT_GE(keyless, 30u);
}

// Over a real socket: a client that sends and closes before its connection
// is taken. Another account's request does nothing though a web session is
// held; the user's own, with the key, is served.
TEST_F(PeerAccount, ARequestWhosePeerIsGoneActsOnlyWithTheKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another account needs root here";
    vtn::testing::FakeHttpServer endpoint;
    endpoint.on("GET", "*", [](const net::Request&) { return net::Response::json_text(200, R"({"data":[]})"); });
    auto sessions = std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);
    sessions->set_token("device-session");
    auto shared = std::make_shared<state::StateLock>();
    shared->write([](state::AppState& s) { s.admin_tokens.insert("own-key"); });
    auto native = build_rest_app({.state = shared,
                                  .shutdown = std::make_shared<ShutdownHandles>(),
                                  .web_sessions = sessions,
                                  .native = true});
    auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, native);
    ASSERT_TRUE(bound);
    auto server = *bound;
    const auto send_and_close = [&](unsigned uid, const std::string& who, const std::string& key) {
        vtn::testing::AccountRequest req{.uid = uid, .port = server->port(), .method = "POST",
                                         .path = "/api/native/mining/probe",
                                         .headers = {"Content-Type: application/json"},
                                         .body = R"({"endpoint":")" + endpoint.base_url() + "/" + who + R"("})",
                                         .read_answer = false};
        if (!key.empty()) req.headers.push_back("Authorization: Bearer " + key);
        const auto sent = vtn::testing::request_as(req);
        ASSERT_TRUE(sent.error.empty()) << who << ": " << sent.error;
    };
    // Both wait in the listen queue, their clients gone, until the server takes them.
    send_and_close(65534, "nobody", "");
    send_and_close(::geteuid(), "own", "own-key");
    server->start();
    EXPECT_TRUE(vtn::testing::eventually([&] { return endpoint.count("GET", "/own/api/models") == 1; },
                                         std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(endpoint.count("GET", "/nobody/api/models"), 0u);
    server->stop();
}

}  // namespace
}  // namespace velantrine::server
