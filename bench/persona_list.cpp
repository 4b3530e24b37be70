// The merged persona list (GET /api/web/personas) over 20 local personas with
// 20 sessions of 500 messages each, against reading and parsing the same
// documents from the persona store alone (the personas of the address, then
// each persona's sessions and canvases), in the same run. The cloud part
// fails at once (nothing listens), so both sides do the same store work and
// the list adds only its decoration and the answer's serialisation.
// Counters: milliseconds per list and per store pass, and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/routes/api.hpp"
#include "local/routes/stand_in_services_test.hpp"
#include "local/runtime/runtime.hpp"
#include "router.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using velantrine::server::local::Doc;
using velantrine::server::local::LocalRuntime;
using velantrine::server::local::LocalStore;
using Clock = std::chrono::steady_clock;
using vtn::testing::run_async;
namespace routes = velantrine::server::local::routes;

constexpr int kPersonas = 20;
constexpr int kSessions = 20;
constexpr int kMessages = 500;

struct Setup {
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> rt;
    std::shared_ptr<velantrine::server::Router> app;

    Setup() {
        ::setenv("VELANTRINE_NATIVE_BACKEND", vtn::testing::kNoBackend, 1);
        velantrine::server::backend::credentials::set_credential_store(
            std::make_shared<velantrine::server::backend::credentials::MemoryCredentialStore>());
        std::filesystem::create_directories(home.data_dir());
        velantrine::server::backend::proxy::WebSessionStore(velantrine::server::default_session_file())
            .set_session(std::string("tok"), std::string("0xabc"));
        store = run_async(LocalStore::open(home.data_dir() / "local/local.db")).value();
        rt = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.data_dir() / "local/w").string(),
                                            (home.data_dir() / "local/b").string());
        const std::string text(200, 'x');
        for (int p = 0; p < kPersonas; ++p) {
            const std::string pid = "persona-" + std::to_string(p);
            run_async(store->insert_persona(Doc{{"id", pid}, {"user_address", "0xabc"}, {"name", pid}})).value();
            for (int s = 0; s < kSessions; ++s) {
                Doc messages = Doc::array();
                for (int m = 0; m < kMessages; ++m)
                    messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", text}, {"created_at", 1000 + m}});
                // Session ids are keys of the whole store: one persona's never names another's.
                Doc session{{"id", pid + "-s" + std::to_string(s)}, {"name", "Session"}, {"read_upto", 400},
                            {"created_at", s}, {"messages", std::move(messages)}};
                run_async(store->upsert_session(pid, session)).value();
            }
        }
        auto api = std::make_shared<routes::Api>();
        api->runtime = [rt = rt] { return rt; };
        api->services = routes::testing::stand_in_services();
        velantrine::server::RouteTable table;
        routes::configure(table, api, 1 << 20);
        app = std::make_shared<velantrine::server::Router>(std::move(table), velantrine::server::RestContext{});
    }
};

double merged_list_ms(Setup& s) {
    velantrine::net::Request r;
    r.method = "GET";
    r.path = r.target = "/api/web/personas";
    r.local_port = 5000;
    r.headers.emplace_back("Host", "127.0.0.1:5000");
    const auto start = Clock::now();
    auto res = run_async(s.app->handle(r));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (res.status != 200 || res.body.size() < 100) throw std::runtime_error("unexpected list answer");
    benchmark::DoNotOptimize(res.body);
    return ms;
}

double store_only_ms(Setup& s) {
    const auto start = Clock::now();
    run_async([&]() -> asio::awaitable<void> {
        auto personas = (co_await s.store->list_personas("0xabc")).value();
        for (const auto& p : personas) {
            const std::string id = p["id"];
            benchmark::DoNotOptimize((co_await s.store->list_sessions(id)).value());
            benchmark::DoNotOptimize((co_await s.store->list_canvases(id)).value());
        }
    }());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_MergedPersonaList(benchmark::State& state) {
    static Setup setup;
    double ours = 0, anchor = 0;
    int n = 0;
    for (auto _ : state) {
        ours += merged_list_ms(setup);
        anchor += store_only_ms(setup);
        ++n;
    }
    state.counters["list_ms"] = ours / n;
    state.counters["store_ms"] = anchor / n;
    state.counters["ratio"] = ours / anchor;
}
BENCHMARK(BM_MergedPersonaList)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
