// The UI snapshot at its largest realistic size: building it, writing it as the
// /api/state body and as a /ws/ui frame; and saving state.json atomically,
// beside a plain in-place write of the same text as the anchor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/json.hpp"
#include "state/state.hpp"
#include "support/temp_home.hpp"
#include "state/ui_state.hpp"
#include "websocket.hpp"

namespace {

using namespace velantrine::server::state;

// Fills an AppState with fixed, repeatable data and times what the server does with it:
// converting, serialising, saving, and sharing it under a lock. The single-threaded benchmarks
// build the state once before their loop, so filling it is not part of the figures. The last
// benchmark hands the state to a lock, lets reader threads build frames from it and measures how
// long a writer waits. It runs once per lock type, so the two sets of counters can be compared
// directly.
HistoryBucket bucket(std::uint64_t i) {
    return HistoryBucket{.timestamp = 1'760'000'000 + i * 300,
                         .chat_tokens = 12'345 + static_cast<std::int64_t>(i),
                         .chat_cost = "0.01234567",
                         .stt_cost = "0.0021",
                         .tts_cost = "0.0009",
                         .feed_cost = "0.05",
                         .domain_cost = "0.01",
                         .web_search_cost = "0.002",
                         .video_cost = "0.3",
                         .image_cost = "0.04",
                         .vision_cost = "0.001",
                         .animation_render_cost = "0",
                         .storage_cost = "0.0001",
                         .requests = 42 + i,
                         .box_cost = "0.02"};
}

// 50 transactions, 5 pending purchases, 20 credit entries, 20 news items, 50
// domains, 10 wallets, 12 + 12 + 30 history buckets, 10 services.
AppState largest_state() {
    // Values depend only on the loop index, so every call returns an equal state and the
    // benchmarks work on the same amount of data.
    AppState s;
    // Hashes, addresses and signatures are filler of fixed length; what matters here is the number
    // of characters to copy and write, not their content.
    for (std::uint64_t i = 0; i < 50; ++i)
        s.data.transactions.push_back({.transaction_type = TransactionType::Transfer,
                                       .amount = "123.456789",
                                       .token = "USDT",
                                       .from_label = "Main Wallet",
                                       .to_label = "0x1234…abcd",
                                       .transaction_hash = "0x" + std::string(64, 'a'),
                                       .timestamp = 1'760'000'000 + i});
    for (std::uint64_t i = 0; i < 5; ++i)
        s.data.pending_purchases.push_back({.transaction_hash = "0x" + std::string(64, 'b'),
                                            .token = "USDT",
                                            .amount = "25",
                                            .chain = "base",
                                            .solana_address = std::string(44, 'S'),
                                            .solana_signature = std::string(88, 'G'),
                                            .timestamp = 1'760'000'000 + i,
                                            .retries = 2,
                                            .last_error = "backend returned 503 Service Unavailable"});
    // Credit entries and news items share one loop because both lists have 20 entries. The long
    // headline and summary make news a large part of the text: 20 x (90 + 400) = 9800 characters.
    for (std::uint64_t i = 0; i < 20; ++i) {
        s.credit_transactions.push_back({.tx_type = "usage", .amount = "1.5", .timestamp = i, .status = "settled"});
        s.news_items.push_back({.id = "news-" + std::to_string(i),
                                .timestamp = i,
                                .category = "markets",
                                .headline = std::string(90, 'h'),
                                .summary = std::string(400, 's'),
                                .source = "Example Wire",
                                .link = "https://news.example/articles/" + std::to_string(i)});
    }
    // Even indices have an active tunnel, so 25 of the 50 domains are active; the ports run from
    // 3000 to 3049.
    for (std::uint64_t i = 0; i < 50; ++i)
        s.domains.push_back({.id = "dom-" + std::to_string(i),
                             .subdomain = "app" + std::to_string(i),
                             .full_domain = "app" + std::to_string(i) + ".example.net",
                             .created_at = i,
                             .local_port = static_cast<std::uint16_t>(3000 + i),
                             .tunnel_active = i % 2 == 0,
                             .kind = "reserved",
                             .verified = true});
    // Only index 0 is the Main wallet, the other nine are Agent wallets.
    for (int i = 0; i < 10; ++i)
        s.wallets.push_back({.id = "wallet-" + std::to_string(i),
                             .wallet_type = i == 0 ? velantrine::server::wallet::WalletType::Main
                                                   : velantrine::server::wallet::WalletType::Agent,
                             .label = "Agent " + std::to_string(i),
                             .address = "0x" + std::string(40, 'c'),
                             .solana_address = std::string(44, 'D'),
                             .balances = {{"USDT", "1234.56"}, {"ETH", "0.123456"}}});
    // Each of the three lists starts again at bucket(0), so their timestamps overlap; bucket(3)
    // lies 900 after the first one.
    for (std::uint64_t i = 0; i < 12; ++i) s.metrics_time_series.hourly_buckets.push_back(bucket(i));
    for (std::uint64_t i = 0; i < 12; ++i) s.metrics_time_series.daily_buckets.push_back(bucket(i));
    for (std::uint64_t i = 0; i < 30; ++i) s.metrics_time_series.window_buckets.push_back(bucket(i));
    s.metrics_time_series.window = "30D";
    for (int i = 0; i < 10; ++i)
        s.metrics.cost_by_service.push_back({.service = "service-" + std::to_string(i), .cost = "1.25", .tokens = 999});
    s.credits_balance = "1234.5678";
    s.points_balance = 42;
    s.update_version = "3.6.0";
    s.update_release_notes = std::string(500, 'r');
    return s;
}

void BM_BuildUiState(benchmark::State& st) {
    const AppState s = largest_state();
    // DoNotOptimize keeps the compiler from dropping a result that nothing reads. Destroying the
    // returned snapshot is part of the timed iteration too.
    for (auto _ : st) benchmark::DoNotOptimize(s.to_ui_state());
}
BENCHMARK(BM_BuildUiState);

// The snapshot as a JSON tree in declaration order (no text yet).
void BM_UiStateJsonTree(benchmark::State& st) {
    // Converted once outside the loop, so the figure holds the tree building alone and can be set
    // against BM_BuildUiState.
    const UiState ui = largest_state().to_ui_state();
    for (auto _ : st) benchmark::DoNotOptimize(nlohmann::ordered_json(ui));
}
BENCHMARK(BM_UiStateJsonTree);

// GET /api/state: build plus compact record JSON.
void BM_StateRouteBody(benchmark::State& st) {
    const AppState s = largest_state();
    std::size_t bytes = 0;
    for (auto _ : st) {
        // Conversion, tree and text are all inside the loop, because a request pays for all three.
        auto body = fennimar_utils::json::to_compact(nlohmann::ordered_json(s.to_ui_state()));
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    // The state does not change between iterations, so the size of the last body stands for all of
    // them.
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateRouteBody);

// One /ws/ui frame: build, sorted generic value, envelope.
void BM_SnapshotFrame(benchmark::State& st) {
    const AppState s = largest_state();
    std::size_t bytes = 0;
    for (auto _ : st) {
        // Takes the AppState itself, so the conversion to the UI form is counted in the frame's
        // time.
        auto frame = velantrine::server::websocket::snapshot_frame(s);
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotFrame);

// AppState::save: pretty JSON, temp file, fsync, rename, fsync of the folder.
void BM_SaveStateAtomic(benchmark::State& st) {
    // Declared before the loop and kept until the function returns, so the temporary home outlives
    // every save.
    vtn::testing::TempHome home;
    const AppState s = largest_state();
    for (auto _ : st) {
        // A save that fails early would look fast, so it is reported as an error instead of a
        // time.
        if (!s.save()) st.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveStateAtomic)->Unit(benchmark::kMicrosecond);

// Anchor: the same text written in place, no fsync, no rename.
void BM_SaveStatePlainWrite(benchmark::State& st) {
    vtn::testing::TempDir dir;
    const AppState s = largest_state();
    const auto path = dir.path() / "state.json";
    for (auto _ : st) {
        // Serialising stays inside the loop because save() also produces its text on each call;
        // the difference between the two figures is then the way of writing.
        auto text = fennimar_utils::json::to_pretty_record(s.data);
        // The stream is a temporary: it is flushed and closed at the end of this statement, within
        // the iteration that opened it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *text;
    }
}
BENCHMARK(BM_SaveStatePlainWrite)->Unit(benchmark::kMicrosecond);

// A writer's wait for the state lock while 8 threads keep building /ws/ui
// frames under the read lock back to back (the worst case of many UI clients).
// Anchor: the same load on the platform's reader-writer lock. Readers stop
// after 10 s at the latest, so a starved writer still gets in; "starved"
// counts the writes that only got in then.
template <class Lock>
void BM_WriterWaitUnderSnapshotReaders(benchmark::State& st) {
    using Clock = std::chrono::steady_clock;
    // Any Lock used here must be constructible from an AppState and offer read() and write()
    // taking a callable.
    auto lock = std::make_shared<Lock>(largest_state());
    std::atomic<bool> stop{false};
    // Fixed before the readers start, so that they all give up at the same moment.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            // Relaxed order is enough: the flag only ends the loop and publishes no other data.
            // The frame is built inside the read callback, so the lock is held for the whole
            // serialisation, not just for a copy.
            while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline)
                benchmark::DoNotOptimize(
                    lock->read([](const AppState& s) { return velantrine::server::websocket::snapshot_frame(s); }));
        });
    std::vector<double> waits;
    int starved = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        // The write itself is one increment, so the measured time is nearly all waiting for the
        // lock.
        lock->write([](AppState& s) { ++s.points_balance; });
        const auto t1 = Clock::now();
        waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // Judged by the time the write finished. Once the deadline has passed, later writes count
        // as well: a first write held up for the full 10 s gives 200 out of 200.
        if (t1 >= deadline) ++starved;
        // Gives the readers time to take the lock again, so each write meets a busy lock. The
        // pause is part of the iteration time, which is why the waits are collected separately and
        // reported as counters.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // The readers use locals of this function by reference, so they must end before it returns.
    for (auto& t : readers) t.join();
    std::sort(waits.begin(), waits.end());
    // Guards back() and the indexing against an empty list. With 200 samples p50 is index 100, p99
    // index 198 and the maximum index 199.
    if (!waits.empty()) {
        st.counters["p50_us"] = waits[waits.size() / 2];
        st.counters["p99_us"] = waits[waits.size() * 99 / 100];
        st.counters["max_us"] = waits.back();
    }
    st.counters["starved"] = starved;
}
// A fixed count gives both locks the same number of samples and the percentiles the same meaning.
// Real time is needed because a blocked writer uses almost no CPU time.
BENCHMARK_TEMPLATE(BM_WriterWaitUnderSnapshotReaders, StateLock)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_WriterWaitUnderSnapshotReaders, fennimar_utils::async::RwLock<AppState>)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
