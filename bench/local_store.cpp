// Latency of small persona store reads (get_setting, and get_session of a
// 2 KB document) with 1, 8 and 64 concurrent callers, through the store's
// connection thread against the same statements on a direct connection to the
// same file (shared by the callers behind a mutex, as one connection must be),
// in the same run; and again while 10 MB session upserts keep the queue busy.
// Counters: p50/p99 in microseconds and their ratios store/direct.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using velantrine::server::local::Doc;
using velantrine::server::local::LocalStore;
using Clock = std::chrono::steady_clock;

// The values travel through the benchmark's integer arguments and are cast back in
// BM_LocalStoreRead, so the enum stays unscoped to convert without a cast.
enum Op : int { kSetting = 0, kSession = 1 };

// Grows the message list by an estimated JSON size instead of dumping the whole document on each
// step. The estimate starts at 30 for the outer fields and adds one dumped message plus its comma
// per step: for 2048 it goes 30, 1059, 2088, so two messages are stored.
Doc session_of_bytes(std::size_t bytes, const char* id) {
    Doc doc = Doc::object();
    doc["id"] = id;
    doc["messages"] = Doc::array();
    const std::string text(1000, 'm');
    const Doc message = {{"role", "user"}, {"content", text}};
    const std::size_t each = message.dump().size() + 1;
    for (std::size_t size = 30; size < bytes; size += each) doc["messages"].push_back(message);
    return doc;
}

// Takes its own copy, since the sort would otherwise reorder the caller's samples. The rank is
// rounded down with no interpolation: for 2000 samples p50 is index 999 and p99 is index 1979. The
// vector must not be empty, as size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Member order matters: path is built from dir, and on destruction the store reference goes before
// the directory object does.
struct Setup {
    vtn::testing::TempDir dir;
    std::filesystem::path path = dir.path() / "local.db";
    std::shared_ptr<LocalStore> store;
    Doc big = session_of_bytes(10 << 20, "s-big");

    Setup() {
        store = vtn::testing::run_async(LocalStore::open(path)).value();
        vtn::testing::run_async(store->set_setting("k", "value")).value();
        vtn::testing::run_async(store->upsert_session("p", session_of_bytes(2048, "s"))).value();
    }
};

// Every coroutine is spawned before run() is called, because an io_context without work returns at
// once. They hold references to these locals, which stay valid since all threads are joined before
// the return.
std::vector<double> through_store(Setup& s, Op op, int callers, int per_caller, bool busy) {
    asio::io_context ioc;
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<int> left{callers};
    std::atomic<bool> stop{false};
    // The writer looks at stop only between upserts, so run() ends after the write in flight has
    // completed.
    if (busy) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
            while (!stop) {
                auto written = co_await s.store->upsert_session("p-big", s.big);
                if (!written) co_return;
            }
        }, asio::detached);
    }
    for (int c = 0; c < callers; ++c) {
        asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
            std::vector<double> mine;
            for (int i = 0; i < per_caller; ++i) {
                const auto start = Clock::now();
                if (op == kSetting) benchmark::DoNotOptimize(co_await s.store->get_setting("k"));
                else benchmark::DoNotOptimize(co_await s.store->get_session("p", "s"));
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            // Samples are merged once per caller, outside the timed section, and no co_await
            // happens while the lock is held. The last caller to finish releases the writer.
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            if (--left == 0) stop = true;
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    // Three extra threads plus the calling one make four that run the coroutines.
    for (int i = 1; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    return latencies;
}

// The same statements on one plain connection that the callers share.
std::vector<double> direct(Setup& s, Op op, int callers, int per_caller, bool busy) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so each use from several threads
    // must hold db_mutex. The timeout covers locks held by another connection, as the store has
    // the same file open.
    sqlite3_open_v2(s.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    std::mutex db_mutex;
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<bool> stop{false};
    auto read = [&](const char* sql, std::initializer_list<const char*> params) {
        std::string text;
        {
            // Held from prepare to finalize, so a caller's latency includes its wait for the other
            // callers and the writer. The text is copied out before finalize, which invalidates
            // the column pointer.
            std::lock_guard lock(db_mutex);
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
            int i = 1;
            for (const char* p : params) sqlite3_bind_text(stmt, i++, p, -1, SQLITE_STATIC);
            if (sqlite3_step(stmt) == SQLITE_ROW)
                text.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), sqlite3_column_bytes(stmt, 0));
            sqlite3_finalize(stmt);
        }
        return text;
    };
    std::thread writer;
    if (busy) {
        writer = std::thread([&] {
            while (!stop) {
                // Serialised before the lock is taken, so readers wait for the insert and not for
                // the dump. SQLITE_STATIC makes no copy, so text has to outlive the statement.
                const std::string text = s.big.dump();
                std::lock_guard lock(db_mutex);
                sqlite3_stmt* stmt = nullptr;
                sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO sessions (id, persona_id, doc) VALUES (?1, ?2, ?3)", -1,
                                   &stmt, nullptr);
                sqlite3_bind_text(stmt, 1, "s-big", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 2, "p-big", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
                sqlite3_step(stmt);
                sqlite3_finalize(stmt);
            }
        });
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            for (int i = 0; i < per_caller; ++i) {
                const auto start = Clock::now();
                if (op == kSetting) {
                    benchmark::DoNotOptimize(read("SELECT value FROM settings WHERE key = ?1", {"k"}));
                } else {
                    // The store parses the document on the caller; so does this.
                    auto text = read("SELECT doc FROM sessions WHERE persona_id = ?1 AND id = ?2", {"p", "s"});
                    benchmark::DoNotOptimize(Doc::parse(text));
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    // The order is fixed: readers finish under full load, then the writer is stopped and joined,
    // and only then can the connection be closed.
    stop = true;
    if (writer.joinable()) writer.join();
    sqlite3_close(db);
    return latencies;
}

// Runs the two sides one after the other, so they don't compete for the file. The timing column
// covers both together; the comparison is in the counters.
void BM_LocalStoreRead(benchmark::State& state) {
    const auto op = static_cast<Op>(state.range(0));
    const int callers = static_cast<int>(state.range(1));
    const bool busy = state.range(2) != 0;
    // Keeps about 2000 samples per side but at least 50 per caller: 1 caller makes 2000 reads, 8
    // make 250 each, and 64 make 50 each, 3200 in all.
    const int per_caller = std::max(50, 2000 / callers);
    // Built on the first call and shared by all argument combinations, so the big document is
    // generated once.
    static Setup setup;
    for (auto _ : state) {
        auto ours = through_store(setup, op, callers, per_caller, busy);
        auto anchor = direct(setup, op, callers, per_caller, busy);
        state.counters["p50_us"] = percentile(ours, 0.50);
        state.counters["p99_us"] = percentile(ours, 0.99);
        state.counters["direct_p50_us"] = percentile(anchor, 0.50);
        state.counters["direct_p99_us"] = percentile(anchor, 0.99);
        state.counters["ratio_p50"] = state.counters["p50_us"] / state.counters["direct_p50_us"];
        state.counters["ratio_p99"] = state.counters["p99_us"] / state.counters["direct_p99_us"];
    }
}
// One iteration per combination, as each pass overwrites the counters and already holds thousands
// of reads.
BENCHMARK(BM_LocalStoreRead)
    ->ArgNames({"op", "callers", "busy10mb"})
    ->ArgsProduct({{kSetting, kSession}, {1, 8, 64}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
