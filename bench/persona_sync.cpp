// A repeat push of a linked persona with 100 sessions of 500 messages each
// (nothing left to upload, so only the sync document goes, to a fake backend
// on loopback) against dump() of the same session documents, in the same run.
// Counters: milliseconds per push and per dump, and their ratio; beside them
// two parts of the push alone: reading the sessions from the store, and
// posting a document of the same size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/sync.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backend_sync.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

namespace local = velantrine::server::local;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 100;
// With 100 sessions this makes 50,000 messages in the store.
constexpr int kMessages = 500;

// Only the session id depends on index: the messages are the same in all sessions, ids included.
// Roles alternate from "user" at m = 0, so 500 messages give the turn_count of 250.
json session(int index) {
    json messages = json::array();
    for (int m = 0; m < kMessages; ++m) {
        messages.push_back({{"id", "m-" + std::to_string(m)},
                            {"role", m % 2 == 0 ? "user" : "assistant"},
                            {"content", "A message of an ordinary length, about one short paragraph of chat text, "
                                        "written by the user or the persona. " + std::to_string(m)},
                            {"created_at", 1700000000 + m}});
    }
    return json{{"id", "s-" + std::to_string(index)}, {"name", "Session"}, {"turn_count", kMessages / 2},
                {"messages", std::move(messages)}};
}

// The set-up, including one whole push, runs before the loop. The framework's own time per
// iteration covers all four stages inside it, so the separate costs are found in the counters.
void BM_SecondPushAgainstDump(benchmark::State& state) {
    vtn::testing::TempHome home;
    auto creds = std::make_shared<velantrine::server::backend::credentials::MemoryCredentialStore>();
    velantrine::server::backend::credentials::set_credential_store(creds);
    vtn::testing::FakeBackend backend(1);
    backend.use_as_backend();
    // Declared after the backend it is built on, so it is destroyed first.
    vtn::testing::FakePersonaCloud cloud(backend);
    // The signed-in address is the same "0xabc" that owns the persona inserted below.
    velantrine::server::backend::proxy::WebSessionStore(velantrine::server::default_session_file())
        .set_session(std::string("token"), std::string("0xabc"));

    auto store = vtn::testing::run_async(local::LocalStore::open(home.path() / "local.db")).value();
    vtn::testing::run_async(store->insert_persona(
                                json{{"id", "p"}, {"user_address", "0xabc"}, {"name", "P"}, {"cloud_identity", true},
                                     {"cloud_sync", true}}))
        .value();
    // The documents are kept in memory as well as stored, because the dump anchor and the posted
    // document both use them.
    std::vector<json> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(session(i));
        vtn::testing::run_async(store->upsert_session("p", sessions.back())).value();
    }
    const local::sync::PushContext context{home.path() / "blobs", "device"};
    // Kept outside the timing so that the pushes in the loop are all repeats, made with the same
    // context and device name.
    vtn::testing::run_async(local::sync::push(store, "p", context)).value();  // the first push

    // Assembled once, ahead of the loop, so copying the sessions into it does not count towards
    // post_ms.
    json document{{"device_id", "device"}, {"sessions", sessions}};
    double push_ms = 0;
    double dump_ms = 0;
    double read_ms = 0;
    double post_ms = 0;
    std::size_t bytes = 0;
    // Each stage ends at the reading where the next begins. With readings at 0, 60, 90, 110 and
    // 150 ms, the push took 60, the dump 30, the read 20 and the post 40.
    for (auto _ : state) {
        const auto start = Clock::now();
        // SkipWithError does not leave the loop body: the remaining stages of this pass still run,
        // and the loop ends at its next check.
        if (!vtn::testing::run_async(local::sync::push(store, "p", context))) state.SkipWithError("push failed");
        const auto pushed = Clock::now();
        // Summing the sizes, with DoNotOptimize on the sum after the loop, keeps the dumps from
        // being dropped as unused work.
        for (const auto& doc : sessions) bytes += doc.dump().size();
        const auto dumped = Clock::now();
        if (!vtn::testing::run_async(store->list_sessions("p"))) state.SkipWithError("read failed");
        const auto read = Clock::now();
        if (!vtn::testing::run_async(local::cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, "/api/web/personas/p/sync", document)))
            state.SkipWithError("post failed");
        const auto posted = Clock::now();
        push_ms += std::chrono::duration<double, std::milli>(pushed - start).count();
        dump_ms += std::chrono::duration<double, std::milli>(dumped - pushed).count();
        read_ms += std::chrono::duration<double, std::milli>(read - dumped).count();
        post_ms += std::chrono::duration<double, std::milli>(posted - read).count();
    }
    benchmark::DoNotOptimize(bytes);
    const auto n = static_cast<double>(state.iterations());
    state.counters["push_ms"] = push_ms / n;
    state.counters["dump_ms"] = dump_ms / n;
    state.counters["ratio"] = push_ms / dump_ms;
    state.counters["read_ms"] = read_ms / n;
    state.counters["post_ms"] = post_ms / n;
    // The store is set for the whole process and would otherwise hold creds beyond this function.
    velantrine::server::backend::credentials::set_credential_store(nullptr);
}

BENCHMARK(BM_SecondPushAgainstDump)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
