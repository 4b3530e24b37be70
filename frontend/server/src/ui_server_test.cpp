// The settings, theme and state routes and the UI WebSocket server over real
// sockets, and their wiring into the server's start-up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "config.hpp"
#include "fennimar_utils/curl.hpp"
#include "log_capture_test.hpp"
#include "rest_app.hpp"
#include "server.hpp"
#include "shutdown.hpp"
#include "support/deep_json.hpp"
#include "support/peer_rules.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"
#include "settings/themes.hpp"
#include "velantrine/net/http_server.hpp"
#include "websocket.hpp"

namespace velantrine::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;
using vtn::testing::WsClient;

// SetUp puts this value in admin_tokens, which is what lets api() and the socket URLs that carry
// it through the guard.
constexpr const char* kToken = "5f2b9c0d1e4a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e";

// Blocks until the reply is in. An HTTP error status comes back as a normal response for the test
// to check; only a failed transfer throws, and wait_up relies on that while the port is still
// closed.
HttpResponse fetch(const std::string& method, const std::string& url, fennimar_utils::http::Headers headers = {},
                   std::string body = {}) {
    // The lambda is a temporary and its coroutine reaches the arguments through its reference
    // captures, so the coroutine has to finish before this full expression ends.
    return vtn::testing::run_async([&]() -> asio::awaitable<HttpResponse> {
        CurlClient client(co_await asio::this_coro::executor);
        HttpRequest req;
        req.method = method;
        req.url = url;
        req.headers = headers;
        req.body = body;
        req.total_timeout = 10s;
        auto res = co_await client.send(req, fennimar_utils::http::kJsonReplyLimit);
        if (!res) throw std::runtime_error(res.error().to_string());
        co_return *res;
    }());
}

// A file that cannot be opened yields an empty string, which then fails in the JSON parse or the
// comparison of the caller.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The REST and UI WebSocket servers of a Tui server, on port 0, over one shared state.
struct LiveServers : ::testing::Test {
    // Declared first, so it is built before the servers and the state and destroyed after them.
    vtn::testing::TempHome home;
    asio::io_context ioc;
    // Keeps ioc.run() from returning while no handler is pending; TearDown drops it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    state::SharedState shared;
    // Both servers get this same object, so a test can wait on it to see that a socket client woke
    // the backend connector.
    std::shared_ptr<fennimar_utils::async::Notify> nudge = std::make_shared<fennimar_utils::async::Notify>();
    std::shared_ptr<net::HttpServer> rest, ws;

    // The state is loaded and the token inserted before either server starts, so the first request
    // already finds both. A failed ASSERT leaves SetUp early, with rest or ws still null.
    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        settings::write_default_themes();
        auto loaded = state::AppState::load_or_default();
        ASSERT_TRUE(loaded);
        shared = std::make_shared<state::StateLock>(std::move(*loaded));
        shared->write([](state::AppState& s) { s.admin_tokens.insert(kToken); });

        auto app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>(), .sync_nudge = nudge});
        // Port 0 lets the system pick a free port; base() reads the real one back from
        // rest->port().
        auto r = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(r);
        rest = *r;
        rest->start();
        auto ui = websocket::build_ui_ws_app(shared, nudge);
        auto w = net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0,
                                       vtn::testing::every_peer_local(),
                                       [ui](net::Request& req) { return ui->handle(req); });
        ASSERT_TRUE(w);
        ws = *w;
        ws->start();
        // Two threads run the handlers, so requests can be served in parallel with each other and
        // with the test thread. Tests therefore look at the state through shared->read and not
        // directly.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    // Runs even when SetUp failed, hence the null checks. The threads must be joined before the
    // members go: destroying a joinable std::thread ends the process, and ioc must outlive the
    // threads that run it.
    void TearDown() override {
        if (ws) ws->stop();
        if (rest) rest->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(rest->port()); }
    // Sends the request with the admin token; only a non-empty body gets the JSON content type.
    // The 401 cases call fetch directly to leave the token out.
    HttpResponse api(const std::string& method, const std::string& path, std::string body = {}) {
        fennimar_utils::http::Headers h{{"Authorization", std::string("Bearer ") + kToken}};
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        return fetch(method, base() + path, h, std::move(body));
    }
    // Takes the next snapshot from the socket in arrival order, so it may be one sent before the
    // change a test is looking for. Throws when none arrives within 3 s.
    nlohmann::json read_snapshot(WsClient& client) {
        auto text = client.read(3s);
        if (!text) throw std::runtime_error(text.error().to_string());
        return nlohmann::json::parse(*text);
    }
};

// Changes settings and themes through their routes, then expects the same result in three places:
// the route's own reply, the /api/state snapshot and state.json on disk.
TEST_F(LiveServers, SettingsThemesAndStateOverHttp) {
    auto fresh = api("GET", "/api/settings");
    ASSERT_EQ(fresh.status, 200);
    // Compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(fresh.body, nlohmann::ordered_json(state::Settings::defaults()).dump());
    EXPECT_EQ(fennimar_utils::http::header_value(fresh.headers, "Content-Type"), "application/json");

    auto set = api("POST", "/api/settings", R"({"network": "solana", "metrics_window": "7D"})");
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"status":"ok"})");
    EXPECT_EQ(nlohmann::json::parse(api("GET", "/api/settings").body)["network"], "solana");

    EXPECT_EQ(api("GET", "/api/themes").body,
              R"({"active":"ayu","themes":["ayu","carbon","catppuccin-latte","catppuccin-mocha"]})");
    auto loaded = api("POST", "/api/themes/load", R"({"name": "carbon"})");
    ASSERT_EQ(loaded.status, 200);
    EXPECT_EQ(nlohmann::json::parse(loaded.body)["theme"]["background"], "#161616");
    auto mine = settings::Theme::default_theme();
    mine.accent = "#123456";
    // Saving adds a fifth theme to the four defaults and also makes it the active one, under the
    // name "custom", which the snapshot below shows in place of the "carbon" loaded before.
    ASSERT_EQ(api("POST", "/api/themes/save", nlohmann::ordered_json(mine).dump()).status, 200);
    EXPECT_EQ(nlohmann::json::parse(api("GET", "/api/themes").body)["themes"].size(), 5u);

    auto snapshot = api("GET", "/api/state");
    ASSERT_EQ(snapshot.status, 200);
    auto ui = nlohmann::ordered_json::parse(snapshot.body);
    EXPECT_EQ(ui.begin().key(), "credits_balance") << "a record: declaration order";
    EXPECT_EQ(ui["settings"]["active_theme"], "custom");
    EXPECT_EQ(ui["settings"]["theme"]["accent"], "#123456");
    EXPECT_EQ(ui["settings"]["metrics_window"], "7D");
    // The snapshot goes to the UI, so the admin token held in the same state must not appear
    // anywhere in its text.
    EXPECT_EQ(snapshot.body.find(kToken), std::string::npos);

    // Read without any wait: the changes must have reached the file by the time the requests above
    // were answered.
    auto file = nlohmann::json::parse(slurp(home.data_dir() / "state.json"));
    EXPECT_EQ(file["settings"]["active_theme"], "custom");
    EXPECT_EQ(file["settings"]["network"], "solana");

    EXPECT_EQ(fetch("GET", base() + "/api/state").status, 401);
    EXPECT_EQ(fetch("GET", base() + "/api/state", {{"Authorization", "Bearer revoked"}}).status, 401);
    // This request has no token either, yet the answer is 400 and not 401: the unreadable body is
    // refused before the token is looked at.
    EXPECT_EQ(fetch("POST", base() + "/api/settings", {{"Content-Type", "application/json"}}, "nope").status, 400);
}

// Follows an action from the input socket through the shared state to a snapshot on the UI socket
// and to state.json, with a Lock in between that clears the admin tokens.
TEST_F(LiveServers, SnapshotFollowsAnActionFromTheInputSocket) {
    const auto ws_port = ws->port();
    const auto started = std::chrono::steady_clock::now();
    auto ui = WsClient::connect(ws_port, std::string("/ws/ui?token=") + kToken);
    ASSERT_TRUE(ui) << ui.error().to_string();
    auto first_text = (*ui)->read(3s);
    ASSERT_TRUE(first_text);
    // Snapshots come about 500 ms apart, so a server that waited one period before the first would
    // miss this 450 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 450ms) << "the first snapshot does not wait";
    EXPECT_TRUE(first_text->starts_with(R"({"type":"ui_state","timestamp":)")) << *first_text;
    auto first = nlohmann::ordered_json::parse(*first_text);
    EXPECT_EQ(first["payload"].begin().key(), "backend_connected") << "the payload is a built value: sorted";
    EXPECT_EQ(first["payload"]["settings"]["metrics_window"], "24H");
    // A new /ws/ui client wakes the backend connector.
    EXPECT_TRUE(vtn::testing::run_async(fennimar_utils::async::with_timeout(nudge->notified(), 2s)));

    auto input = WsClient::connect(ws_port, std::string("/ws/input?a=1&token=") + kToken);
    ASSERT_TRUE(input) << input.error().to_string();
    // Sent as a binary frame on purpose. The action itself is well formed, so metrics_view_open
    // staying false further down shows that the frame type alone made the server ignore it.
    ASSERT_TRUE((*input)->send_binary(R"({"type": "Navigate", "view": "Metrics"})"));
    // An unknown window and the broken text below must neither change the setting nor close the
    // socket. The frames also cover three accepted shapes: a bare object, an object wrapped in a
    // "ui" envelope, and a [name, value] array.
    ASSERT_TRUE((*input)->send_text(R"({"type": "SetMetricsWindow", "window": "nope"})"));
    ASSERT_TRUE((*input)->send_text(R"({"type": "ui", "timestamp": 0, "payload": {"type": "Lock"}})"));
    ASSERT_TRUE((*input)->send_text("not json"));
    // The input socket outlives the tokens the Lock cleared.
    ASSERT_TRUE((*input)->send_text(R"(["SetMetricsWindow", "30D"])"));

    // Snapshots sent before the action was applied still show the old window, so up to ten are
    // read, roughly 5 s worth. That they keep arriving also shows that the UI socket outlives the
    // Lock.
    bool seen = false;
    for (int i = 0; i < 10 && !seen; ++i) {
        auto snap = read_snapshot(**ui);
        seen = snap["payload"]["settings"]["metrics_window"] == "30D";
    }
    EXPECT_TRUE(seen) << "no snapshot showed the new window";
    // An empty token set proves that the Lock in the envelope was carried out, so the later window
    // change really came in on a socket whose token was gone.
    shared->read([](const state::AppState& s) {
        EXPECT_FALSE(s.metrics_view_open) << "binary frames carry no actions";
        EXPECT_TRUE(s.admin_tokens.empty());
    });
    EXPECT_EQ(nlohmann::json::parse(slurp(home.data_dir() / "state.json"))["settings"]["metrics_window"], "30D");
    EXPECT_TRUE(vtn::testing::run_async(fennimar_utils::async::with_timeout(nudge->notified(), 2s)));

    // Snapshots keep coming about every 500 ms; nothing is ever sent on the input socket.
    const auto a = std::chrono::steady_clock::now();
    // The first read ends on some tick, up to 500 ms away, and the second one a full period later.
    // The gap is therefore about 500 to 1000 ms, and the limits of 400 and 1500 leave room for
    // scheduling.
    read_snapshot(**ui);
    read_snapshot(**ui);
    const auto gap = std::chrono::steady_clock::now() - a;
    EXPECT_GT(gap, 400ms);
    EXPECT_LT(gap, 1500ms);
    // Here a failed read is the expected result: 300 ms pass without a message.
    EXPECT_FALSE((*input)->read(300ms));

    // A new socket needs a token issued after the lock.
    auto refused = WsClient::try_handshake(ws_port, std::string("/ws/input?token=") + kToken);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

// Actions carrying a deep member: applied within the reader's depth, dropped
// beyond it; the input socket and the server carry on either way.
TEST_F(LiveServers, DeepActionFramesAreDroppedAndTheSocketLives) {
    auto input = WsClient::connect(ws->port(), std::string("/ws/input?token=") + kToken);
    ASSERT_TRUE(input) << input.error().to_string();
    // Both arrays are indexed by the position in kDepths, so they need an entry for every depth
    // listed there.
    const char* windows[] = {"7D", "30D", "1H", "1H"};
    // Neighbouring markers must differ. With the same marker twice, the poll below would see the
    // value left by the round before and go on before the deep frame was handled.
    const char* markers[] = {"usage", "cost", "usage", "cost"};
    // Holds the last window that should have been applied, starting from the default. After a
    // frame beyond kMaxDepth it keeps its value, so the check proves that the setting was left
    // alone.
    std::string expected = "24H";
    for (std::size_t i = 0; i < std::size(vtn::testing::kDepths); ++i) {
        const std::size_t depth = vtn::testing::kDepths[i];
        SCOPED_TRACE(depth);
        ASSERT_TRUE((*input)->send_text(vtn::testing::object_of_depth(
            std::string(R"("type":"SetMetricsWindow","window":")") + windows[i] + '"', depth)));
        // Frames are applied in order: once the marker shows, the deep frame has been handled.
        ASSERT_TRUE((*input)->send_text(std::string(R"({"type":"SetMetricsChartPreset","preset":")") + markers[i] + R"("})"));
        bool marked = false;
        // Waits at most 200 times 10 ms, about 2 s, for the marker.
        for (int tries = 0; tries < 200 && !marked; ++tries) {
            marked = shared->read([&](const state::AppState& s) { return s.data.settings.metrics_chart_preset == markers[i]; });
            if (!marked) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(marked);
        if (depth <= fennimar_utils::json::kMaxDepth) expected = windows[i];
        EXPECT_EQ(shared->read([](const state::AppState& s) { return s.data.settings.metrics_window; }), expected);
    }
    EXPECT_EQ(api("GET", "/api/health").status, 200);
}

// Checks which requests the socket server admits, the order in which it refuses the others, and
// what it logs about them.
TEST_F(LiveServers, TokenGuardAndRoutesOfTheWebSocketServer) {
    // Created before the first request so that the refusals below are captured.
    testing::LogCapture log;
    const auto ws_port = ws->port();
    // The stored token contains the literal characters %2F. The table expects ab%2Fcd to match and
    // ab/cd to fail, which means the query value is compared as sent, without percent-decoding.
    shared->write([](state::AppState& s) { s.admin_tokens.insert("ab%2Fcd"); });
    const std::string refusal =
        R"({"error":{"code":"unauthorized","message":"missing or invalid admin token","type":"auth_error"}})";
    struct Case {
        std::string target;
        int status;
    };
    // Further rules in the table: the parameter name must be exactly "token", it may follow other
    // parameters, and when it appears twice the first one decides, so a bad value before a good
    // one is refused.
    for (const auto& c : std::vector<Case>{
             {"/ws/ui", 401},
             {"/ws/ui?token=", 401},
             {"/ws/ui?tok=" + std::string(kToken), 401},
             {std::string("/ws/ui?token=bad&token=") + kToken, 401},
             {std::string("/ws/ui?x=1&token=") + kToken, 101},
             {"/ws/input?token=ab%2Fcd", 101},
             {"/ws/input?token=ab/cd", 401},
             {"/ws/feeds/news", 401},
         }) {
        auto res = WsClient::try_handshake(ws_port, c.target);
        ASSERT_TRUE(res) << c.target << ": " << res.error().to_string();
        EXPECT_EQ(res->status, c.status) << c.target;
        if (c.status == 401) {
            EXPECT_EQ(res->body, refusal) << c.target;
        }
    }

    // With a valid token the handshake on the news path succeeds, but the server then closes the
    // connection itself.
    auto news = WsClient::connect(ws_port, std::string("/ws/feeds/news?token=") + kToken);
    ASSERT_TRUE(news) << news.error().to_string();
    EXPECT_TRUE((*news)->closed_by_peer(3s));

    const std::string ws_base = "http://127.0.0.1:" + std::to_string(ws_port);
    // No token is sent here and the answer is still 404, so an unknown path is settled before the
    // token. The REST routes do not exist on this port either.
    auto other = fetch("GET", ws_base + "/ws/other");
    EXPECT_EQ(other.status, 404);
    EXPECT_TRUE(other.body.empty());
    EXPECT_EQ(fetch("GET", ws_base + "/api/state").status, 404);
    EXPECT_EQ(fetch("GET", ws_base + "/ws/ui?token=" + kToken).status, 400) << "not an upgrade";
    auto foreign = WsClient::try_handshake(ws_port, std::string("/ws/ui?token=") + kToken, "evil.example:80");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // The same plain GET got 400 above. With a foreign Origin it gets 403, so the origin is
    // checked before the upgrade, and a valid token does not change that.
    EXPECT_EQ(fetch("GET", ws_base + "/ws/ui?token=" + std::string(kToken), {{"Origin", "http://evil.example"}}).status,
              403);
    // Refusals are logged by path only: the token in the query never reaches the log.
    EXPECT_TRUE(log.contains("Refused GET /ws/ui")) << log.text();
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << log.text();
}

// The start-up as `--serve` runs it, in Tui mode, on this thread's own runtime.
struct StartUp : ::testing::Test {
    vtn::testing::TempHome home;
    // The ports are chosen before the start, so the tests know where to connect and can replace
    // ws_port with a busy one.
    ServerConfig config = [] {
        ServerConfig c;
        c.port = *free_port();
        c.ws_port = *free_port();
        return c;
    }();

    // Copies config at the call, so a test must change it beforehand. The future comes from
    // std::async and its destructor waits for the run to end, so a test whose server comes up has
    // to shut it down.
    std::future<fennimar_utils::Status> start() {
        return std::async(std::launch::async, [c = config] { return run_on_own_runtime(c); });
    }
    // Polls /api/ping until it answers 200. Gives up at once when the run has already ended,
    // otherwise after 200 rounds of at least 50 ms, about 10 s. It only waits on the future, so
    // the caller can still take the result.
    bool wait_up(std::future<fennimar_utils::Status>& done) {
        for (int i = 0; i < 200; ++i) {
            if (done.wait_for(50ms) == std::future_status::ready) return false;
            try {
                if (fetch("GET", "http://127.0.0.1:" + std::to_string(config.port) + "/api/ping").status == 200)
                    return true;
            } catch (const std::exception&) {
            }
        }
        return false;
    }
};

TEST_F(StartUp, TuiServerWritesThemesAndServesTheWebSocketPort) {
    auto done = start();
    ASSERT_TRUE(wait_up(done));
    EXPECT_TRUE(fs::is_regular_file(home.data_dir() / "themes" / "catppuccin-latte.json"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "state.json")) << "the load writes nothing";
    // /api/ping answered without a token in wait_up, while the settings route asks for one.
    EXPECT_EQ(fetch("GET", "http://127.0.0.1:" + std::to_string(config.port) + "/api/settings").status, 401);
    auto ws = WsClient::try_handshake(config.ws_port, "/ws/ui?token=none");
    ASSERT_TRUE(ws) << ws.error().to_string();
    EXPECT_EQ(ws->status, 401);

    EXPECT_EQ(fetch("POST", "http://127.0.0.1:" + std::to_string(config.port) + "/api/shutdown").status, 200);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // A requested shutdown counts as success, so the status carries no error.
    auto st = done.get();
    EXPECT_TRUE(st) << st.error().to_string();
}

// A state file that cannot be loaded must end the start with an error and stay as it was, instead
// of being replaced by defaults.
TEST_F(StartUp, UnreadableStateFileStopsTheStart) {
    const auto path = home.data_dir() / "state.json";
    fs::create_directories(home.data_dir());
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // start() reads it.
    std::ofstream(path) << R"({"settings": {}, "settings": {}})";
    auto done = start();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto st = done.get();
    ASSERT_FALSE(st);
    // Each layer puts its own context in front, joined by " || ", so the message reads from the
    // outermost step down to the cause.
    EXPECT_TRUE(st.error().message->starts_with("loading state.json || could not parse JSON from file `" +
                                                 path.string() +
                                                 "` || could not parse JSON string || duplicate field `settings`"))
        << *st.error().message;
    EXPECT_EQ(slurp(path), R"({"settings": {}, "settings": {}})");
}

TEST_F(StartUp, BusyWebSocketPortEndsTheStart) {
    // This context is never run: the bound socket alone keeps the port busy, and the handler is
    // never called.
    asio::io_context ioc;
    auto blocker = net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0,
                                         vtn::testing::every_peer_local(),
                                         [](net::Request&) -> asio::awaitable<net::Response> {
                                             co_return net::Response::empty(204);
                                         });
    ASSERT_TRUE(blocker);
    config.ws_port = (*blocker)->port();
    auto done = start();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto st = done.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message->starts_with("failed to bind WebSocket server || ")) << *st.error().message;
}

// Run on a context that outlives it, as a host process would: a start that
// ends at the WebSocket bind has let go of the REST port it had bound.
TEST_F(StartUp, BusyWebSocketPortReleasesTheRestPort) {
    const auto no_content = [](net::Request&) -> asio::awaitable<net::Response> {
        co_return net::Response::empty(204);
    };
    asio::io_context blocker_ioc;
    auto blocker = net::HttpServer::bind(blocker_ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), no_content);
    ASSERT_TRUE(blocker);
    config.ws_port = (*blocker)->port();

    // The test owns this context and keeps it running after run() ends. Whatever run() left alive
    // on it would still hold the REST port at the second bind below.
    asio::io_context host;
    auto keep = asio::make_work_guard(host);
    std::thread runner([&] { host.run(); });
    std::promise<fennimar_utils::Status> result;
    auto done = result.get_future();
    asio::co_spawn(host, run(config), [&](std::exception_ptr e, fennimar_utils::Status st) {
        // An exception becomes a failed status, so the promise is always fulfilled; its text then
        // fails the prefix check instead of leaving the test to time out.
        if (e) st = std::unexpected(fennimar_utils::NetError::from_text("run threw"));
        result.set_value(std::move(st));
    });
    // Stored and not asserted here, because a failed ASSERT would leave the function before the
    // runner thread is joined.
    const bool ended = done.wait_for(30s) == std::future_status::ready;
    if (ended) {
        auto st = done.get();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message->starts_with("failed to bind WebSocket server || ")) << *st.error().message;
        auto again = net::HttpServer::bind(host.get_executor(), "127.0.0.1", config.port, vtn::testing::every_peer_local(), no_content);
        EXPECT_TRUE(again) << "the REST port is still bound: " << again.error().to_string();
    }
    keep.reset();
    host.stop();
    runner.join();
    ASSERT_TRUE(ended);
}

}  // namespace
}  // namespace velantrine::server
