// The two tools that read every session of a persona, memory_search and
// list_subagents, over 200 sessions of 500 messages each, against the bare
// list_sessions of that persona that both start with, in the same run. The
// cost above the bare read is the tools' own work.
#include <benchmark/benchmark.h>

#include "local/tools/memory_tools.hpp"
#include "local/tools/routine_tools.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace velantrine::server::local;
using vtn::testing::run_async;

constexpr int kSessions = 200;
// Over 200 sessions this makes 100,000 messages.
constexpr int kMessages = 500;

// The data is written once and then only read by the benchmarks, so all three measure the same
// store.
struct Setup {
    vtn::testing::TempDir dir;
    std::shared_ptr<LocalStore> store;
    tools::Catalogue catalogue;

    Setup() {
        store = run_async(LocalStore::open(dir.path() / "local.db")).value();
        for (int s = 0; s < kSessions; ++s) {
            // Every tenth session, 20 in all, is named "parent::child-N", with the prefix matching
            // the session_id "parent" in context(). The other 180 are ordinary chats.
            json doc{{"id", "s" + std::to_string(s)},
                     {"name", s % 10 == 0 ? "parent::child-" + std::to_string(s) : "Chat " + std::to_string(s)},
                     {"created_at", 1'700'000'000 + s},
                     {"message_count", kMessages},
                     {"messages", json::array()}};
            // Only message 250 of each session contains "heron", the word BM_MemorySearch looks
            // for, so there is one match per session, deep inside its list.
            for (int m = 0; m < kMessages; ++m)
                doc["messages"].push_back(json{{"id", "m" + std::to_string(m)},
                                               {"role", m % 2 ? "assistant" : "user"},
                                               {"created_at", 1'700'000'000 + m},
                                               {"content", "A message of ordinary length about the weather, travel "
                                                           "plans and the garden, number " +
                                                               std::to_string(m) + (m == 250 ? " heron" : "")}});
            run_async(store->upsert_session("p1", doc)).value();
        }
        // Both calls fill the same catalogue: memory_search is later taken from makers by name,
        // the routine tools from routine_tools as a list.
        tools::add_memory_tools(catalogue);
        routine_tools::add_routine_tools(catalogue);
    }
    tools::ToolContext context() const {
        return tools::ToolContext{.workspace = Workspace(store, "p1", dir.path() / "ws", dir.path() / "blobs"),
                                  .session_id = "parent"};
    }
};

// Built on the first call and shared from then on. The framework may call a benchmark function
// several times while it settles the iteration count, and the store must not be refilled each
// time.
Setup& setup() {
    static Setup s;
    return s;
}

// If this runs first, it builds the shared data, but before its loop and so outside the timing.
void BM_ListSessions(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(run_async(s.store->list_sessions("p1")).value().size());
}

void BM_MemorySearch(benchmark::State& state) {
    auto& s = setup();
    // The tool is made before the loop; only the handler's run is timed.
    auto tool = s.catalogue.makers.at("memory_search")(s.context());
    for (auto _ : state) {
        auto out = run_async(tool.handler(json{{"query", "heron"}}));
        if (!out) state.SkipWithError("memory_search failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_ListSubagents(benchmark::State& state) {
    auto& s = setup();
    auto set = s.catalogue.routine_tools(s.context()).value();
    // Chosen by position, so list_subagents must stay at index 9 of the routine tools. The
    // reference points into set, which has to outlive the loop.
    const auto& tool = set.at(9);
    for (auto _ : state) {
        auto out = run_async(tool.handler(json::object()));
        if (!out) state.SkipWithError("list_subagents failed");
        benchmark::DoNotOptimize(out);
    }
}

// All three use the same unit and wall time, so they can be subtracted directly: 900 ms for a tool
// against 700 ms here leaves 200 ms of its own work.
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSubagents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
