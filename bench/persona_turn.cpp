// The persona turn's own overhead, against the model call it wraps:
// - enqueue → idle of one turn on a session of 100, 1,000 and 10,000 stored
//   messages, against the same chat request sent straight to the same fake
//   model server and read to its end;
// - a held tool call's wake-up, from resolve_approval to the gate letting the
//   call start, against a bare Notify round trip on the same thread.
// Ratios (ours / anchor) are printed at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/http.hpp"
#include "local/tools/gate.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "median_reporter.hpp"
#include "support/fake_model_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace local = velantrine::server::local;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One io_context with one thread is handed to the runtime as its executor, while the benchmark
// thread feeds it and waits. The thread is declared last and started last, after the members it
// relies on.
struct World {
    vtn::testing::TempDir dir;
    vtn::testing::FakeModelServer model;
    std::shared_ptr<local::LocalStore> store;
    std::shared_ptr<local::LocalRuntime> runtime;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread;

    // The runtime gets the fake server's address, so its model calls go there. Its services are
    // set before the thread starts and before any turn can be enqueued.
    World() {
        store = vtn::testing::run_async(local::LocalStore::open(dir.path() / "local.db")).value();
        std::filesystem::create_directories(dir.path() / "ws" / "p1");
        runtime = std::make_shared<local::LocalRuntime>(store, model.base_url(), (dir.path() / "ws").string(),
                                                        (dir.path() / "blobs").string());
        local::TurnServices services;
        services.executor = ioc.get_executor();
        // Large enough that no session here is compacted.
        services.model_list = []() -> asio::awaitable<std::optional<json>> {
            co_return json{{"data", json::array({json{{"id", "m"}, {"context_length", 1000000}}})}};
        };
        runtime->set_services(std::move(services));
        thread = std::thread([this] { ioc.run(); });
    }
    // Joining in the destructor body makes sure that no handler is still running when the runtime,
    // store and model are destroyed after it.
    ~World() {
        work.reset();
        ioc.stop();
        thread.join();
    }
};

// Each message has 48 equal letters, chosen by its index modulo 26: message 0 is all "a", message
// 27 all "b". A session of 10,000 therefore holds 480,000 characters of content. message_count
// must agree with the list's length.
json session_of(std::size_t messages) {
    json list = json::array();
    for (std::size_t i = 0; i < messages; ++i)
        list.push_back(json{{"id", "m" + std::to_string(i)},
                            {"role", i % 2 ? "assistant" : "user"},
                            {"content", std::string(48, static_cast<char>('a' + i % 26))},
                            {"created_at", 1}});
    return json{{"id", "s1"}, {"persona_id", "p1"}, {"messages", std::move(list)}, {"message_count", messages}};
}

// Both the turn and the bare request are answered with this script, so the model's share is the
// same on each side.
const std::vector<json> kReply = {vtn::testing::FakeModelServer::text("Fine"),
                                  vtn::testing::FakeModelServer::usage(10, 1)};

// The timed part runs from enqueue to the idle event. Restoring the session, scripting the reply
// and subscribing are done with the timer paused.
void BM_TurnEnqueueToIdle(benchmark::State& state) {
    World world;
    const json persona{{"id", "p1"}, {"model", "m"}, {"name", "Ada"}};
    const json stored = session_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // The turn before this one has changed the session, so it is written back; otherwise the
        // history would no longer have the size given by the argument.
        vtn::testing::run_async(world.store->upsert_session("p1", stored)).value();
        world.model.push_stream(kReply);
        // Subscribing comes before enqueue, as the turn runs on another thread and could reach
        // idle before a later subscriber was there.
        auto receiver = world.runtime->subscribe("p1", "s1");
        state.ResumeTiming();
        if (!local::enqueue(world.runtime, persona, "s1", "hello", std::nullopt, {}, std::nullopt, true)) {
            state.SkipWithError("enqueue failed");
            break;
        }
        // Other events, and state events that are not idle, are passed over. The loop also ends on
        // a result that is not a JSON event, and after 1,000 events at the latest.
        vtn::testing::run_async([&]() -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i) {
                auto got = co_await receiver.receive();
                const auto* event = std::get_if<json>(&got);
                if (!event) co_return;
                if ((*event)["type"] == "state" && (*event)["state"] == "idle") co_return;
            }
        }());
    }
    // A failed turn is no measure.
    const auto after = vtn::testing::run_async(world.store->get_session("p1", "s1")).value();
    if (!after || !(*after)["last_turn_error"].is_null())
        state.SkipWithError(after ? (*after)["last_turn_error"].dump().c_str() : "session gone");
}
// The same three sizes are registered for the bare request and listed in main, which pairs the
// results by size.
BENCHMARK(BM_TurnEnqueueToIdle)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The request body a turn sent for this session size, straight to the fake.
void BM_SameRequestStraightToModel(benchmark::State& state) {
    // One real turn is run first, outside the loop, to obtain the request body that the loop then
    // replays.
    World world;
    const json persona{{"id", "p1"}, {"model", "m"}, {"name", "Ada"}};
    vtn::testing::run_async(world.store->upsert_session("p1", session_of(static_cast<std::size_t>(state.range(0))))).value();
    world.model.push_stream(kReply);
    auto receiver = world.runtime->subscribe("p1", "s1");
    local::enqueue(world.runtime, persona, "s1", "hello", std::nullopt, {}, std::nullopt, true).value();
    // enqueue returns before the turn has reached the model, so the request is polled for: at most
    // 3,000 waits of 10 ms, or about 30 seconds.
    for (int i = 0; i < 3000 && world.model.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (world.model.requests().empty()) {
        state.SkipWithError("the turn sent no request");
        return;
    }
    const std::string body = world.model.requests().at(0).dump();
    for (auto _ : state) {
        state.PauseTiming();
        // Each replay needs its own scripted reply, queued while the timer is paused.
        world.model.push_stream(kReply);
        state.ResumeTiming();
        vtn::testing::run_async([&]() -> asio::awaitable<void> {
            // The client is made inside the coroutine because it needs the executor that runs it.
            // Each iteration has a new client, whose set-up is part of the measured time.
            fennimar_utils::http::HttpClient http(co_await asio::this_coro::executor,
                                                  world.model.base_url() + "/api/web/personas/p1");
            auto stream = co_await http.post_stream("/chat/completions", body, fennimar_utils::http::ReplyCap::passed_on());
            if (!stream) co_return;
            for (int i = 0; i < 1000; ++i) {
                // The reply is read piece by piece to its end, so the anchor covers the whole
                // stream and not just its opening.
                auto piece = co_await (*stream)->next();
                if (!piece || !*piece) co_return;
            }
        }());
    }
}
BENCHMARK(BM_SameRequestStraightToModel)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the decision to the gated call going on.
void BM_ApprovalResolveToToolStart(benchmark::State& state) {
    // The session must exist before a tool call is checked against it; a bare id is all it is
    // given.
    World world;
    vtn::testing::run_async(world.store->upsert_session("p1", json{{"id", "s1"}})).value();
    for (auto _ : state) {
        // The check runs on the runtime's thread and waits there for a decision. The future
        // becomes ready once the call may go on.
        auto allowed = asio::co_spawn(
            world.ioc, local::tools::check_tool_permission(world.runtime, "p1", "s1", "file_delete", json::object()),
            asio::use_future);
        std::optional<local::PendingSummary> pending;
        // Spins until the check has registered its approval, as there is no id to resolve before
        // that. The assignment in the condition keeps the found entry, and the limit of 100,000
        // tries stops an endless wait.
        for (int i = 0; i < 100000 && !(pending = world.runtime->pending_for_session("p1", "s1")); ++i)
            std::this_thread::yield();
        if (!pending) {
            state.SkipWithError("no approval");
            break;
        }
        const auto start = Clock::now();
        // Resolving runs on the same thread as the waiting check. Its own completion is not
        // awaited, since the measure ends with the check's future. The loop relies on each pass
        // raising a new approval, so the decision covers this call alone.
        asio::co_spawn(world.ioc, world.runtime->resolve_approval(pending->id, local::ApprovalDecision::Once),
                       asio::detached);
        allowed.wait();
        // The framework expects seconds here: 50 µs is passed as 0.00005. The polling above lies
        // outside the interval.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
// UseManualTime makes the framework use the values from SetIterationTime; it also puts
// "/manual_time" in the reported name, which main looks up.
BENCHMARK(BM_ApprovalResolveToToolStart)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same hand-over with nothing but the notifier.
void BM_BareNotifyRoundTrip(benchmark::State& state) {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread thread([&] { ioc.run(); });
    fennimar_utils::async::Notify notify;
    for (auto _ : state) {
        // Atomic because the ioc thread sets it while the benchmark thread reads it. The coroutine
        // refers to it by reference, which holds because woke.wait() returns before the variable
        // goes out of scope.
        std::atomic<bool> waiting{false};
        auto woke = asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
            auto wait = notify.notified();
            waiting = true;
            co_await std::move(wait);
        }, asio::use_future);
        while (!waiting) std::this_thread::yield();
        // The waiter parks once the coroutine above suspends on the same thread.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto start = Clock::now();
        // Notifying from the ioc thread mirrors the approval benchmark: one hop onto that thread,
        // the wake-up there, and one future signalling back.
        asio::post(ioc, [&] { notify.notify_waiters(); });
        woke.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // With the guard gone and no coroutine left waiting, run() returns by itself and the thread
    // can be joined.
    work.reset();
    thread.join();
}
BENCHMARK(BM_BareNotifyRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    vtn::bench::MedianReporter reporter([](const benchmark::BenchmarkReporter::Run& run) -> std::optional<double> {
        return run.GetAdjustedRealTime();
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* size : {"100", "1000", "10000"}) {
        // The reported name is built from the function, the argument and the clock, as in
        // "BM_TurnEnqueueToIdle/1000/real_time". A size missing from either benchmark yields no
        // line.
        const double ours = reporter.figures[std::string("BM_TurnEnqueueToIdle/") + size + "/real_time"];
        const double anchor = reporter.figures[std::string("BM_SameRequestStraightToModel/") + size + "/real_time"];
        if (ours > 0 && anchor > 0) std::printf("turn of %s messages: %.2f x the bare model request\n", size, ours / anchor);
    }
    // Both figures are in microseconds per iteration, so 30 against 20 prints as 1.50.
    const double wake = reporter.figures["BM_ApprovalResolveToToolStart/manual_time"];
    const double bare = reporter.figures["BM_BareNotifyRoundTrip/manual_time"];
    if (wake > 0 && bare > 0) std::printf("approval wake-up: %.2f x a bare notifier round trip\n", wake / bare);
    benchmark::Shutdown();
    return 0;
}
