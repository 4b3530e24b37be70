/*
 * Runs the real client loop on a background thread against fake servers and checks what it sends,
 * what it shows and how long it waits. One fixture signs in through the session file and connects
 * straight to the fake cloud; the other leaves that file without a token and goes through a live
 * local server's relay. Callbacks record into vectors under a mutex, and the tests poll these with
 * eventually, since everything happens on other threads. Short periods and backoff units keep the
 * runs quick, and the expected waits follow from them.
 */
#include "notifications/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/proxy_fixture_test.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::notifications {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vtn::testing::eventually;

TEST(DeriveWsBase, PrefixOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.example//", "wss://api.example"},
        {"http://127.0.0.1:9400", "ws://127.0.0.1:9400"},
        {"api.example", "ws://api.example"},
        {"HTTPS://api.example", "ws://HTTPS://api.example"},
        {"", "ws://"},
    };
    for (const auto& [base, want] : cases) EXPECT_EQ(derive_ws_base(base), want) << base;
}

// The fake backend's notification socket: records what the client sends and
// pushes what the test queues.
struct Backend {
    vtn::testing::FakeHttpServer& server;
    std::mutex mutex;
    std::vector<std::string> received;  // text frames, in order
    int connections = 0;
    // Sockets are kept after their connection ends, so push always writes to the newest one.
    std::vector<std::shared_ptr<net::WebSocket>> sockets;

    explicit Backend(vtn::testing::FakeHttpServer& on) : server(on) {
        server.on_ws("/api/web/ws", [this](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
            // Made shared because both this handler and push use the socket.
            std::shared_ptr<net::WebSocket> socket = std::move(ws);
            {
                std::lock_guard lock(mutex);
                ++connections;
                sockets.push_back(socket);
            }
            for (;;) {
                auto msg = co_await socket->read();
                if (!msg || msg->kind == net::WsMessage::Kind::Close) co_return;
                // Taken only after the read has finished and released at the end of each round, so
                // the lock is not held across a suspension.
                std::lock_guard lock(mutex);
                received.push_back(msg->data);
            }
        });
    }
    // Returns a copy, so a test can compare it while the server thread goes on appending.
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex);
        return received;
    }
    int connected() {
        std::lock_guard lock(mutex);
        return connections;
    }
    // Writes on the calling thread with a context of its own: run returns once the write is over,
    // so several pushes go out in order. Needs at least one connection, as back() on an empty
    // vector is undefined.
    void push(const std::string& text) {
        std::shared_ptr<net::WebSocket> socket;
        {
            std::lock_guard lock(mutex);
            socket = sockets.back();
        }
        boost::asio::io_context ioc;
        boost::asio::co_spawn(
            ioc, [socket, text]() -> boost::asio::awaitable<void> {
                net::WsMessage msg;
                msg.data = text;
                (void)co_await socket->write(std::move(msg));
            },
            boost::asio::detached);
        ioc.run();
    }
};

// The client's own end: its session file, window flag and what it shows,
// its loop on a thread of its own.
struct ClientTest : ::testing::Test {
    vtn::testing::TempHome home;
    vtn::testing::FakeHttpServer cloud;
    Backend backend{cloud};
    fs::path session = home.data_dir() / "session";
    std::shared_ptr<std::atomic<bool>> focus = std::make_shared<std::atomic<bool>>(true);
    std::mutex mutex;
    std::vector<nlohmann::json> banners, notifications;
    std::vector<std::chrono::milliseconds> waits;
    boost::asio::io_context ioc{1};
    std::thread thread;

    // Opening the stream truncates the file, so a second call replaces the token.
    void sign_in(const std::string& token) {
        fs::create_directories(session.parent_path());
        std::ofstream(session) << nlohmann::json{{"token", token}}.dump();
    }
    // The base URL gets an extra slash, so each connection also depends on the trailing slash
    // being removed. No local port is set, which rules out the relay.
    NotificationClient client(Timing timing) {
        return NotificationClient{
            .device_id = "dev-1",
            .window_id = "win-1",
            .session_file = session,
            .window_focused = focus,
            .message_banner = [this](const nlohmann::json& v) { std::lock_guard l(mutex); banners.push_back(v); },
            .show_notification = [this](const nlohmann::json& v) { std::lock_guard l(mutex); notifications.push_back(v); },
            .timing = timing,
            .backend_url = [this] { return backend.server.base_url() + "/"; },
            .on_wait = [this](std::chrono::milliseconds w) { std::lock_guard l(mutex); waits.push_back(w); },
        };
    }
    // Call it once per test: assigning to a thread that is still joinable terminates the process.
    void start(NotificationClient c) {
        boost::asio::co_spawn(ioc, run(std::move(c)), boost::asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    // The client's loop does not finish by itself, so the context has to be stopped before the
    // join. The join comes before the members go, because the callbacks write to them.
    ~ClientTest() override {
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
};

// Spelled out by hand, not built with the JSON library, so the tests pin the exact bytes and the
// member order.
std::string ping(bool foreground) {
    return std::string(R"({"device_id":"dev-1","foreground":)") + (foreground ? "true" : "false") +
           R"(,"kind":"native","type":"ping","window_id":"win-1"})";
}

TEST_F(ClientTest, CookieFirstPingFocusAndDelivery) {
    sign_in("tok-1");
    // The ping period is far longer than the focus period, so a second frame within a second can
    // only be the focus report.
    start(client({.ping_period = 2s, .focus_period = 50ms}));
    ASSERT_TRUE(eventually([&] { return !backend.frames().empty(); }));
    EXPECT_EQ(backend.frames().front(), ping(true));
    const auto reqs = backend.server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/api/web/ws?notifications_only=1");
    EXPECT_EQ(reqs.back().header("cookie").value_or(""), "vtn_web=tok-1");

    // A focus change is reported within a tick; no second periodic ping yet.
    focus->store(false);
    ASSERT_TRUE(eventually([&] { return backend.frames().size() >= 2; }, 1s));
    // Exactly two frames: the first ping and one report of the change, although several focus
    // ticks may have passed.
    EXPECT_EQ(backend.frames(), (std::vector<std::string>{ping(true), ping(false)}));

    // In the background a notification goes to the desktop; in front, to the page.
    backend.push(R"({"type":"notification","payload":{"title":"A"}})");
    ASSERT_TRUE(eventually([&] { std::lock_guard l(mutex); return notifications.size() == 1; }));
    focus->store(true);
    // The third frame shows that the client has noticed the window coming to the front.
    ASSERT_TRUE(eventually([&] { return backend.frames().size() >= 3; }, 1s));
    backend.push(R"({"type":"notification","payload":{"title":"B"}})");
    // In turn: a type in the wrong case, a null payload, no payload, and text that is not JSON.
    for (const char* ignored : {R"({"type":"Notification","payload":{}})", R"({"type":"notification","payload":null})",
                                R"({"type":"notification"})", "not json"})
        backend.push(ignored);
    ASSERT_TRUE(eventually([&] { std::lock_guard l(mutex); return banners.size() == 1; }));
    // The ignored frames were sent after "B", so its banner says nothing about them yet. The pause
    // gives a wrongly accepted one time to show up before the counts are checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(mutex);
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0], nlohmann::json({{"title", "B"}}));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0], nlohmann::json({{"title", "A"}}));
}

TEST_F(ClientTest, ATokenChangeReconnectsWithTheNewOne) {
    sign_in("tok-1");
    // The token is compared only on a ping tick, so the short ping period sets how soon the change
    // is seen.
    start(client({.ping_period = 200ms, .focus_period = 50ms, .backoff_unit = 10ms}));
    ASSERT_TRUE(eventually([&] { return backend.connected() == 1; }));
    sign_in("tok-2");
    ASSERT_TRUE(eventually([&] { return backend.connected() == 2; }));
    EXPECT_EQ(backend.server.requests().back().header("cookie").value_or(""), "vtn_web=tok-2");
    std::lock_guard l(mutex);
    ASSERT_FALSE(waits.empty());
    // The failure count was reset to 0, so the wait is 10 ms × 2^0; a failed pass would have given
    // 20 ms.
    EXPECT_EQ(waits.front(), 10ms);  // after a connection that had been open
}

TEST_F(ClientTest, BacksOffWithoutASession) {
    // With neither a token nor a local port, each pass ends without trying to connect and counts
    // as a failure.
    start(client({.backoff_unit = 1ms, .backoff_cap = 60ms}));
    ASSERT_TRUE(eventually([&] { std::lock_guard l(mutex); return waits.size() >= 8; }));
    std::lock_guard l(mutex);
    // 1 ms × 2^n for n from 1 to 5, then 64 ms cut to the 60 ms cap. The count stays at 6, so the
    // wait stays there too.
    const std::vector<std::chrono::milliseconds> want = {2ms, 4ms, 8ms, 16ms, 32ms, 60ms, 60ms, 60ms};
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin(), waits.begin() + 8), want);
    EXPECT_EQ(backend.connected(), 0);
}

// Without a system keyring the token lives only in the local server's
// memory: the client reaches the cloud through that server's relay.
struct RelayedClientTest : server::testing::LiveProxy {
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    std::optional<Backend> cloud;  // the cloud's notification socket, when it has one
    std::shared_ptr<std::atomic<bool>> focus = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::vector<nlohmann::json> notifications;
    std::vector<std::chrono::milliseconds> waits;
    boost::asio::io_context ioc{1};
    std::thread thread;

    RelayedClientTest() { backend::credentials::set_credential_store(creds); }
    // The client thread is joined first, as its callbacks use the members here; only then is the
    // backend stopped.
    ~RelayedClientTest() override {
        ioc.stop();
        if (thread.joinable()) thread.join();
        backend.server().stop();  // before `cloud`, which its socket handler uses
        backend::credentials::set_credential_store(nullptr);
    }
    // Needs serve() first, since the local port is read here. There is no banner callback, and
    // focus starts false, so notifications land in the vector.
    void start(Timing timing) {
        NotificationClient c{
            .device_id = "dev-1",
            .window_id = "win-1",
            .session_file = home.data_dir() / "session",  // holds no token
            .window_focused = focus,
            .show_notification = [this](const nlohmann::json& v) { std::lock_guard l(mutex); notifications.push_back(v); },
            .timing = timing,
            .backend_url = [this] { return backend.base_url(); },
            .local_port = port(),
            .on_wait = [this](std::chrono::milliseconds w) { std::lock_guard l(mutex); waits.push_back(w); },
        };
        boost::asio::co_spawn(ioc, run(std::move(c)), boost::asio::detached);
        thread = std::thread([this] { ioc.run(); });
    }
    // A copy taken under the lock; the client thread may add more waits at any time.
    std::vector<std::chrono::milliseconds> waits_seen() {
        std::lock_guard l(mutex);
        return waits;
    }
};

TEST_F(RelayedClientTest, ConnectsThroughTheLocalRelayWhichAddsTheCookie) {
    cloud.emplace(backend.server());
    sessions->observe_set_cookie("vtn_web=server-tok");
    serve();
    start({.ping_period = 300ms, .focus_period = 50ms, .backoff_unit = 10ms});
    // Focus does not change here, so the second frame is the first periodic ping. Waiting for it
    // matters: only then does a relayed connection count as established, which the first wait
    // below relies on.
    ASSERT_TRUE(eventually([&] { return cloud->frames().size() >= 2; }));
    EXPECT_EQ(cloud->frames().front(), ping(false));
    std::optional<net::Request> upgrade;
    // Plain HTTP requests may be in the list too, so the last WebSocket upgrade is picked out.
    for (const auto& r : backend.requests())
        if (r.websocket_upgrade) upgrade = r;
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/api/web/ws?notifications_only=1");
    EXPECT_EQ(upgrade->header("cookie").value_or(""), "vtn_web=server-tok");

    cloud->push(R"({"type":"notification","payload":{"title":"A"}})");
    ASSERT_TRUE(eventually([&] { std::lock_guard l(mutex); return notifications.size() == 1; }));
    // Still the first connection: the periodic checks found the same identity and left it open.
    EXPECT_EQ(cloud->connected(), 1);

    // Signed out at the server: the next ping tick ends the connection and
    // the client waits for a session again.
    sessions->set_token(std::nullopt);
    ASSERT_TRUE(eventually([&] { return waits_seen().size() >= 3; }));
    const auto waits = waits_seen();
    EXPECT_EQ(waits[0], 10ms) << "after a connection that had been open";
    // The pass after the sign-out finds no target, which is failure 1: 10 ms × 2^1.
    EXPECT_EQ(waits[1], 20ms);
    EXPECT_EQ(cloud->connected(), 1);
}

TEST_F(RelayedClientTest, ARelayWhoseBackendRefusesCountsAsAFailure) {
    // Signed in at the server, but the cloud has no socket for it: the relay
    // answers the handshake and then drops the connection.
    sessions->observe_set_cookie("vtn_web=server-tok");
    serve();
    // The ping period is much longer than these connections last, so none reaches a periodic ping
    // and each pass is a failure. The waits are 2, 4 and 8 ms, then 16 ms cut to the 8 ms cap.
    start({.ping_period = 5s, .backoff_unit = 1ms, .backoff_cap = 8ms});
    ASSERT_TRUE(eventually([&] { return waits_seen().size() >= 4; }));
    const auto waits = waits_seen();
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(waits.begin(), waits.begin() + 4),
              (std::vector<std::chrono::milliseconds>{2ms, 4ms, 8ms, 8ms}));
    const auto upgrades = std::ranges::count_if(backend.requests(), [](const net::Request& r) { return r.websocket_upgrade; });
    EXPECT_GE(upgrades, 3) << "each pass went through the relay";
}

TEST_F(RelayedClientTest, BeforeTheServerHoldsATokenTheRelayRefusesAndTheClientTriesAgain) {
    // Right after a wallet unlock the server says signed in while the web
    // session's token is still on its way.
    cloud.emplace(backend.server());
    fs::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "seed.json") << "{}";
    // This is meant to make the status answer signed in while no token has been observed, so the
    // client picks the relay on each pass.
    state->write([](state::AppState& s) { s.session_active = true; });
    serve();
    start({.ping_period = 100ms, .focus_period = 50ms, .backoff_unit = 5ms, .backoff_cap = 20ms});
    ASSERT_TRUE(eventually([&] { return waits_seen().size() >= 3; }));
    // Three waits mean that three passes have ended, and none of them opened a socket at the
    // cloud.
    EXPECT_EQ(cloud->connected(), 0) << "no socket to the cloud without the session";

    sessions->observe_set_cookie("vtn_web=late-tok");
    // Nothing tells the client about the new token; it gets in by retrying, at most 20 ms after
    // the previous pass.
    ASSERT_TRUE(eventually([&] { return cloud->connected() == 1; }));
    std::optional<net::Request> upgrade;
    for (const auto& r : backend.requests())
        if (r.websocket_upgrade) upgrade = r;
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->header("cookie").value_or(""), "vtn_web=late-tok");
}

}  // namespace
}  // namespace velantrine::server::notifications
