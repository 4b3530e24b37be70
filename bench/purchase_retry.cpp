// One retry pass over 10 queued credit purchases against a fake backend that
// answers each request after 50 ms, beside its anchor in the same run: 10 bare
// backend round trips. An accepted purchase costs two requests (the
// submission and the balance query of its confirmation), a refused one costs
// one. A reader probe beside the pass records its longest wait for the state
// lock, which bounds the longest write-lock hold (each hold writes state.json).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "backend/client.hpp"
#include "payments/confirmation.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace velantrine::server;
using Clock = std::chrono::steady_clock;
constexpr int kPurchases = 10;

state::SharedState filled_state() {
    auto st = std::make_shared<state::StateLock>();
    st->write([](state::AppState& s) {
        s.master_key = "bench";
        // A full history, as state.json holds after a while.
        for (int i = 0; i < 50; ++i)
            s.data.transactions.push_back({.amount = "1", .token = "USDT", .from_label = "Main Wallet",
                                           .to_label = "0x5290...9EE7", .transaction_hash = "0x" + std::to_string(i),
                                           .timestamp = 1700000000});
    });
    return st;
}

void queue(const state::SharedState& st) {
    st->write([](state::AppState& s) {
        s.data.pending_purchases.clear();
        for (int i = 0; i < kPurchases; ++i)
            s.data.pending_purchases.push_back({.transaction_hash = "0xbench" + std::to_string(i), .token = "USDT",
                                                .amount = "10", .chain_id = 8453, .timestamp = 1700000000});
    });
}

void run_pass(benchmark::State& bench, unsigned status) {
    vtn::testing::TempHome home;
    if (!state::verify_runtime()) bench.SkipWithError("no data directory");
    vtn::testing::FakeBackend backend(1);
    backend.use_credits("0xaa", "", {status});
    backend.reply_json("GET", "/api/credits/balance", 200, {{"balance", "7.25"}});
    backend.set_delay(std::chrono::milliseconds(50));
    ::setenv("VELANTRINE_BACKEND_URL", backend.base_url().c_str(), 1);
    auto st = filled_state();

    double pass_ms = 0, anchor_ms = 0, longest_wait_us = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        queue(st);
        // Anchor: the same number of round trips with nothing around them.
        const auto a0 = Clock::now();
        for (int i = 0; i < kPurchases; ++i)
            vtn::testing::run_async(backend::backend_get(st, "/api/credits/balance", fennimar_utils::http::JsonKind::Forwarded));
        anchor_ms += std::chrono::duration<double, std::milli>(Clock::now() - a0).count();
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> longest{0};
        std::thread probe([&] {
            while (!done) {
                const auto t0 = Clock::now();
                st->read([](const state::AppState&) {});
                const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
                if (waited > longest) longest = waited;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        bench.ResumeTiming();
        const auto p0 = Clock::now();
        vtn::testing::run_async(payments::credits::retry_pending_purchases(st));
        pass_ms += std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
        bench.PauseTiming();
        done = true;
        probe.join();
        longest_wait_us = std::max<double>(longest_wait_us, static_cast<double>(longest.load()));
        bench.ResumeTiming();
    }
    const double n = static_cast<double>(bench.iterations());
    bench.counters["pass_ms"] = pass_ms / n;
    bench.counters["anchor_ms"] = anchor_ms / n;
    bench.counters["ratio"] = pass_ms / anchor_ms;
    bench.counters["longest_lock_wait_us"] = longest_wait_us;
    ::unsetenv("VELANTRINE_BACKEND_URL");
}

void BM_RetryPassAccepted(benchmark::State& bench) { run_pass(bench, 200); }
void BM_RetryPassRefused(benchmark::State& bench) { run_pass(bench, 500); }
BENCHMARK(BM_RetryPassAccepted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RetryPassRefused)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
