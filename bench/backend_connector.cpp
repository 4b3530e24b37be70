// One backend connector cycle (health check and every sync request, history
// included) against a fake backend that answers each request after 50 ms.
// The cycle runs its requests one after another, so the anchor is the number
// of requests times the latency.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "backend/connector.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace velantrine::server;

void script(vtn::testing::FakeBackend& b) {
    b.reply("GET", "/api/health", 200, "ok");
    b.reply_json("GET", "/api/credits/balance", 200, {{"balance", "7.25"}});
    b.reply_json("GET", "/api/points/balance", 200, {{"points", 150}});
    b.reply_json("GET", "/api/credits/history", 200, {{"transactions", nlohmann::json::array()}});
    b.reply_json("GET", "/api/feeds/news/status", 200, {{"status", "Active"}, {"hourly_cost", "0.01"}});
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
        items.push_back({{"id", std::to_string(i)}, {"timestamp", 1}, {"category", "c"}, {"headline", "h"},
                         {"summary", "s"}, {"source", "src"}});
    b.reply_json("GET", "/api/feeds/news", 200, {{"items", items}});
    b.reply_json("GET", "/api/domains", 200, {{"domains", nlohmann::json::array()}, {"hourly_cost", "0"}});
    b.reply_json("GET", "/api/metrics/summary", 200,
                 {{"credits_balance", "1"}, {"burn_rate_per_hour", "0"}, {"runway_hours", 1.0},
                  {"total_tokens_24h", 0}, {"total_requests_24h", 0}, {"total_cost_24h", "0"},
                  {"active_services", {{"domains", 0}, {"feeds", 0}, {"tunnels", 0}, {"boxes", 0}}},
                  {"cost_by_service", nlohmann::json::array()}});
    b.reply_json("GET", "/api/metrics/history", 200, {{"period_hours", 1}, {"buckets", nlohmann::json::array()}});
}

void BM_ConnectorCycle50msLatency(benchmark::State& bench) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    script(backend);
    backend.set_delay(std::chrono::milliseconds(50));
    ::setenv("VELANTRINE_BACKEND_URL", backend.base_url().c_str(), 1);
    auto st = std::make_shared<state::StateLock>();
    st->write([](state::AppState& s) { s.master_key = "bench"; });
    backend::connector::ConnectorOptions options;
    std::uint64_t now = 1'000'000;
    options.now_seconds = [&now] { return now; };
    for (auto _ : bench) {
        now += 300;  // the hourly and daily history are due in every cycle
        const std::size_t before = backend.requests().size();
        vtn::testing::run_async(backend::connector::run_cycle(st, backend.base_url(), options));
        bench.counters["requests"] = static_cast<double>(backend.requests().size() - before);
    }
    bench.counters["anchor_ms"] = bench.counters["requests"] * 50;
    ::unsetenv("VELANTRINE_BACKEND_URL");
}
BENCHMARK(BM_ConnectorCycle50msLatency)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
