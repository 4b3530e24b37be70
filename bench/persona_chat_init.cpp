// The first frame of a session chat WebSocket over a session of 5,000
// messages (user text, assistant replies with reasoning and tool calls, tool
// output), from the handshake through a real server on 127.0.0.1 to the init
// frame read by the client, against serialising the same messages once.
// Counters: milliseconds per init frame and per serialisation, their ratio.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/routes/api.hpp"
#include "local/routes/stand_in_services_test.hpp"
#include "local/runtime/runtime.hpp"
#include "rest_app.hpp"
#include "router.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
using velantrine::server::local::Doc;
using velantrine::server::local::LocalRuntime;
using velantrine::server::local::LocalStore;
using Clock = std::chrono::steady_clock;
using vtn::testing::run_async;
namespace routes = velantrine::server::local::routes;

// init_frame_ms looks for the last id, m4999, so this number and that text have to change
// together.
constexpr int kMessages = 5000;

// Repeats a group of three: a user message, an assistant reply with one tool call, and the tool's
// output. created_at grows with i, so the times follow the order of the messages.
Doc message(int i) {
    const std::string id = "m" + std::to_string(i);
    switch (i % 3) {
        case 0: return {{"id", id}, {"role", "user"}, {"content", std::string(160, 'u')}, {"created_at", 1000 + i}};
        case 1:
            return {{"id", id},
                    {"role", "assistant"},
                    {"content", std::string(400, 'a')},
                    {"reasoning", std::string(1200, 'r')},
                    {"tool_calls",
                     {{{"id", "call-" + id},
                       {"type", "function"},
                       {"function", {{"name", "file_read"}, {"arguments", R"({"path": "notes/)" + id + R"(.md"})"}}}}}},
                    {"created_at", 1000 + i}};
        default:
            // Answers the call of the message just before it: for i = 5 the id is "call-m4", which
            // message 4 gave its tool call.
            return {{"id", id},
                    {"role", "tool"},
                    {"tool_call_id", "call-m" + std::to_string(i - 1)},
                    {"content", std::string(2000, 't')},
                    {"created_at", 1000 + i}};
    }
}

// The home directory is declared first and so destroyed last, after the store and the runtime
// whose paths lie in it.
struct Setup {
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> rt;
    std::shared_ptr<velantrine::server::Router> app;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::shared_ptr<velantrine::net::HttpServer> server;
    std::thread thread;
    Doc messages = Doc::array();

    Setup() {
        ::setenv("VELANTRINE_NATIVE_BACKEND", vtn::testing::kNoBackend, 1);
        // Credentials are kept in memory for this process, and the store is in place before the
        // session is written below.
        velantrine::server::backend::credentials::set_credential_store(
            std::make_shared<velantrine::server::backend::credentials::MemoryCredentialStore>());
        std::filesystem::create_directories(home.data_dir());
        // The session's address, 0xabc, is the same as the user_address of the persona inserted
        // below.
        velantrine::server::backend::proxy::WebSessionStore(velantrine::server::default_session_file())
            .set_session(std::string("tok"), std::string("0xabc"));
        store = run_async(LocalStore::open(home.data_dir() / "local/local.db")).value();
        rt = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.data_dir() / "local/w").string(),
                                            (home.data_dir() / "local/b").string());
        run_async(store->insert_persona(Doc{{"id", "p"}, {"user_address", "0xabc"}, {"name", "p"}})).value();
        for (int i = 0; i < kMessages; ++i) messages.push_back(message(i));
        // Takes a copy of the messages; the member stays filled, so that serialise_ms dumps the
        // same data as the session holds.
        Doc session{{"id", "s"}, {"name", "Session"}, {"created_at", 1}, {"messages", messages}};
        run_async(store->upsert_session("p", session)).value();

        auto api = std::make_shared<routes::Api>();
        api->runtime = [rt = rt] { return rt; };
        api->services = routes::testing::stand_in_services();
        velantrine::server::RouteTable table;
        routes::configure(table, api, 1 << 20);
        app = std::make_shared<velantrine::server::Router>(std::move(table), velantrine::server::RestContext{});
        server = velantrine::server::bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app).value();
        server->start();
        // Started last, when the routes, the store and the server are ready; from here on the
        // server's work runs on this thread.
        thread = std::thread([this] { ioc.run(); });
    }
    // Stops the server, lets run() return and joins the thread before the members are destroyed.
    // Destroying a thread that is still joinable would end the program.
    ~Setup() {
        server->stop();
        work.reset();
        ioc.stop();
        thread.join();
    }
};

// Opens a new connection each time, so the figure covers connecting, the handshake, building the
// frame on the server and reading it. A failed connect or read throws through value().
double init_frame_ms(Setup& s) {
    const auto start = Clock::now();
    auto ws = vtn::testing::WsClient::connect(s.server->port(), "/api/web/personas/p/sessions/s/chat-ws").value();
    auto frame = ws->read(std::chrono::seconds(30)).value();
    // The clock is read before the checks below, so searching the large frame is not part of the
    // time.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (frame.find(R"("type":"init")") == std::string::npos || frame.find("m4999") == std::string::npos)
        throw std::runtime_error("unexpected first frame");
    benchmark::DoNotOptimize(frame);
    return ms;
}

// The anchor: one dump of the message array, without store, server or socket.
double serialise_ms(Setup& s) {
    const auto start = Clock::now();
    std::string text = s.messages.dump();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    benchmark::DoNotOptimize(text);
    return ms;
}

void BM_ChatInitFrame(benchmark::State& state) {
    // Static, so the 5,000 messages are stored once even if the library calls this function again.
    static Setup setup;
    double ours = 0, anchor = 0;
    int n = 0;
    for (auto _ : state) {
        ours += init_frame_ms(setup);
        // Runs inside the same loop, so the benchmark's own time holds both parts; the counters
        // below tell them apart.
        anchor += serialise_ms(setup);
        ++n;
    }
    state.counters["init_ms"] = ours / n;
    state.counters["dump_ms"] = anchor / n;
    // The ratio of the sums equals the ratio of the averages: 600 ms and 400 ms over 20 rounds
    // give 30, 20 and 1.5.
    state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_ChatInitFrame)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
