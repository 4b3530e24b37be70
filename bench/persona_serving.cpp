// A persona model call served on a local chat engine through the persona
// chat-completions route (loopback guard, persona lookup, plan, serving body,
// relay with its usage tail, the usage record stored before the reply ends)
// against the same engine served by the provider's own chat route, both read
// over loopback by one libcurl client, in the same run. The fake engine sends
// 2,000 SSE chunks ending in usage, as fast as they are read.
// Counters: time to the first body byte and to the end, per side, and the
// route's ratios to the provider route; and one persona read from the store,
// which the route makes before it decides.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/http.hpp"
#include "local/db.hpp"
#include "local/fake_chat_engine_test.hpp"
#include "local/routes/api.hpp"
#include "local/routes/stand_in_services_test.hpp"
#include "local/runtime/runtime.hpp"
#include "provider/engines/job_routes.hpp"
#include "rest_app.hpp"
#include "router.hpp"
#include "support/peer_rules.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = velantrine::server::provider::engine;
namespace local = velantrine::server::local;
using Clock = std::chrono::steady_clock;
using vtn::testing::run_async;

// The engine script asks sse_chunks for kChunks - 2 = 1998 pieces, and its usage reports the same
// 1998 as completion_tokens, so the two figures in the constructor move together when this
// changes.
constexpr std::size_t kChunks = 2000;

// Both servers and the client share one io_context run by a single thread, so the two sides are
// measured under the same scheduling. Members are built top to bottom: ioc has to stand above the
// work guard and the client, which take its executor, and it is destroyed after them.
struct Rig {
    vtn::testing::TempHome home;
    asio::io_context ioc;
    // Keeps ioc.run() from returning while no request is in flight. It is optional so that the
    // destructor can drop it by hand.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::thread thread;
    local::testing::Neighbourhood scene;
    std::shared_ptr<local::testing::FakeChatEngine> chat;
    std::shared_ptr<engine::EngineRegistry> registry = std::make_shared<engine::EngineRegistry>();
    std::shared_ptr<local::LocalStore> store;
    std::shared_ptr<local::LocalRuntime> rt;
    std::shared_ptr<velantrine::net::HttpServer> route_server;
    std::shared_ptr<velantrine::net::HttpServer> provider_server;
    std::shared_ptr<fennimar_utils::http::CurlClient> client =
        std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());

    // Everything is built on the calling thread first, and the io_context thread starts last.
    // Handlers queued by start() wait until then, so none of them can meet a half-built Rig.
    Rig() {
        ::setenv("VELANTRINE_NATIVE_BACKEND", vtn::testing::kNoBackend, 1);
        // This setting belongs to the whole process, not to the Rig, which is why the destructor
        // sets it back to null.
        velantrine::server::backend::credentials::set_credential_store(
            std::make_shared<velantrine::server::backend::credentials::MemoryCredentialStore>());
        std::filesystem::create_directories(home.data_dir());
        store = run_async(local::LocalStore::open(home.data_dir() / "local/local.db")).value();
        rt = std::make_shared<local::LocalRuntime>(store, "http://127.0.0.1:1", (home.data_dir() / "local/w").string(),
                                                   (home.data_dir() / "local/b").string());
        // The id "p" is the one in the route's path and in store_read; all three must agree.
        run_async(store->insert_persona(local::Doc{{"id", "p"}, {"user_address", "0xabc"}, {"name", "p"}})).value();
        // This one engine object serves both sides: the scene offers it to the persona route, and
        // the registry below offers it to the provider route. The name "org/m" must also match the
        // model in the request body.
        chat = scene.mount("org/m", 4);
        chat->chunks = local::testing::sse_chunks(kChunks - 2, {{"prompt_tokens", 12}, {"completion_tokens", 1998}});
        // The engine and the store are put into the scene before scene.env() is called for the
        // serving environment below.
        scene.store = store;
        auto api = std::make_shared<local::routes::Api>();
        // The closure holds its own shared_ptr, so it keeps the runtime alive for as long as the
        // route table's Api lives.
        api->runtime = [rt = rt] { return rt; };
        api->services = local::routes::testing::stand_in_services();
        api->serving = std::make_shared<const local::tunnel::Env>(scene.env());
        velantrine::server::RouteTable table;
        local::routes::configure(table, api, 1 << 20);
        auto app = std::make_shared<velantrine::server::Router>(std::move(table), velantrine::server::RestContext{});
        // Port 0 lets the system pick a free port, which the benchmark reads back with port(); a
        // fixed number could clash with another process.
        route_server = velantrine::server::bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app).value();
        route_server->start();
        registry->mount("org/m", chat);
        provider_server = velantrine::net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0,
                                                        vtn::testing::every_peer_local(),
                                                        [r = registry](velantrine::net::Request& request) {
                                                            // The body is moved out of the request, so the
                                                            // handler must not read it again after this call.
                                                            return velantrine::server::provider::engines::chat_completions(
                                                                r, std::move(request.body));
                                                        })
                          .value();
        provider_server->start();
        thread = std::thread([this] { ioc.run(); });
    }
    // The thread is joined here, before any member is destroyed, because it runs on ioc and
    // because destroying a joinable std::thread ends the process. stop() makes run() return even
    // if handlers are still pending.
    ~Rig() {
        route_server->stop();
        provider_server->stop();
        work.reset();
        ioc.stop();
        thread.join();
        velantrine::server::backend::credentials::set_credential_store(nullptr);
    }

    // Both times count from the same start, so total_us includes first_us. All fields stay 0 when
    // no body byte arrives.
    struct Timing {
        double first_us = 0;
        double total_us = 0;
        std::size_t bytes = 0;
    };

    // The path is taken by value because the coroutine body runs later, on the ioc thread, and
    // needs a copy in its own frame.
    asio::awaitable<Timing> one(std::uint16_t port, std::string path) {
        fennimar_utils::http::HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(port) + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"model":"org/m","messages":[{"role":"user","content":"hi"}]})";
        // The clock starts after the request is built, so opening the exchange is counted and
        // composing the JSON is not.
        const auto start = Clock::now();
        auto opening = client->open(std::move(request), fennimar_utils::http::ReplyCap::passed_on());
        auto stream = co_await std::move(opening);
        // The exception travels through the future and is thrown again by get() in run(), on the
        // benchmark thread.
        if (!stream) throw std::runtime_error(stream.error().to_string());
        Timing t;
        for (;;) {
            auto next = (*stream)->next();
            auto piece = co_await std::move(next);
            if (!piece || !*piece) break;
            // The stamp is rewritten until some bytes have been counted, so an empty leading piece
            // does not pass for the first byte.
            if (t.bytes == 0)
                t.first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            t.bytes += (*piece)->size();
        }
        t.total_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        co_return t;
    }
    // One read of the persona from the store, as the route makes per call.
    asio::awaitable<double> store_read() {
        // Both clock readings are taken inside the coroutine, so the hand-over between the
        // benchmark thread and the ioc thread is not part of the figure.
        const auto start = Clock::now();
        auto reading = store->get_persona("p");
        (void)co_await std::move(reading);
        co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    // Blocks until the coroutine is done. It must not be called from the ioc thread, which would
    // then wait for work only it can run.
    Timing run(std::uint16_t port, const std::string& path) {
        return asio::co_spawn(ioc, one(port, path), asio::use_future).get();
    }
};

void BM_PersonaServingVsProviderRoute(benchmark::State& state) {
    Rig rig;
    double route_first = 0, route_total = 0, provider_first = 0, provider_total = 0, store_read = 0;
    std::size_t route_bytes = 0, provider_bytes = 0;
    for (auto _ : state) {
        // The two calls and the store read follow one another, so they never compete for the
        // single ioc thread.
        const auto routed = rig.run(rig.route_server->port(), "/api/web/personas/p/chat/completions");
        const auto direct = rig.run(rig.provider_server->port(), "/v1/chat/completions");
        route_first += routed.first_us;
        route_total += routed.total_us;
        provider_first += direct.first_us;
        provider_total += direct.total_us;
        store_read += asio::co_spawn(rig.ioc, rig.store_read(), asio::use_future).get();
        route_bytes = routed.bytes;
        provider_bytes = direct.bytes;
    }
    if (route_bytes != provider_bytes) state.SkipWithError("the two sides sent different bodies");
    const double n = static_cast<double>(state.iterations());
    state.counters["route_first_us"] = route_first / n;
    state.counters["provider_first_us"] = provider_first / n;
    state.counters["route_total_us"] = route_total / n;
    state.counters["provider_total_us"] = provider_total / n;
    state.counters["store_read_us"] = store_read / n;
    // Both sums cover the same number of iterations, so their quotient equals the ratio of the
    // means: 600,000 over 400,000 µs in 200 iterations is 3,000 over 2,000, or 1.5.
    state.counters["first_ratio"] = route_first / provider_first;
    state.counters["total_ratio"] = route_total / provider_total;
}
// The work happens on the Rig's thread, so the CPU time of the benchmark thread would miss most of
// it; wall time is reported instead.
BENCHMARK(BM_PersonaServingVsProviderRoute)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
