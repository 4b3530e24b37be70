#include "local/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <barrier>
#include <functional>
#include <thread>

#include "support/run_async.hpp"

namespace velantrine::server::local {
namespace {

namespace asio = boost::asio;
using fennimar_utils::async::Lagged;
using vtn::testing::run_async;

LocalRuntime make_runtime() { return LocalRuntime(nullptr, "http://127.0.0.1:1", "/ws", "/blobs"); }

TEST(LocalRuntime, RacingCallersGetOneSessionRuntime) {
    auto runtime = make_runtime();
    constexpr int kThreads = 16;
    std::vector<std::shared_ptr<SessionRuntime>> seen(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = runtime.session("p", "s");
        });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(runtime.session("p", "s"), seen[0]);
}

TEST(LocalRuntime, FlagsInterruptsAndModes) {
    struct Case {
        const char* name;
        std::function<void(LocalRuntime&)> run;
    };
    const std::vector<Case> cases = {
        {"reading flags of an unused session creates nothing",
         [](LocalRuntime& r) {
             EXPECT_FALSE(r.is_working("p", "s"));
             EXPECT_FALSE(r.is_interrupted("p", "s"));
             // An interrupt of an unused session is not kept for a later one.
             r.interrupt("p", "s");
             EXPECT_FALSE(r.is_interrupted("p", "s"));
             EXPECT_FALSE(r.session("p", "s")->interrupted->load());
         }},
        {"interrupt sets the flag of an existing session only",
         [](LocalRuntime& r) {
             auto s = r.session("p", "s");
             r.interrupt("p", "s");
             EXPECT_TRUE(r.is_interrupted("p", "s"));
             EXPECT_FALSE(r.is_interrupted("p", "other"));
             s->working->store(true);
             EXPECT_TRUE(r.is_working("p", "s"));
         }},
        {"subscribe creates the session runtime",
         [](LocalRuntime& r) {
             auto rx = r.subscribe("p", "new");
             EXPECT_FALSE(r.is_working("p", "new"));
             EXPECT_EQ(r.session("p", "new")->events->receiver_count(), 1u);
         }},
        {"workspace mode per session, mine by default",
         [](LocalRuntime& r) {
             EXPECT_EQ(r.workspace_mode("p", "s"), "mine");
             r.set_workspace_mode("p", "s", "group");
             EXPECT_EQ(r.workspace_mode("p", "s"), "group");
             EXPECT_EQ(r.workspace_mode("p", "other"), "mine");
             r.set_workspace_mode("p", "s", "anything");
             EXPECT_EQ(r.workspace_mode("p", "s"), "anything");
         }},
        {"keys that coincide share runtime and mode",
         [](LocalRuntime& r) {
             EXPECT_EQ(r.session("a::b", "c"), r.session("a", "b::c"));
             r.set_workspace_mode("a::b", "c", "group");
             EXPECT_EQ(r.workspace_mode("a", "b::c"), "group");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = make_runtime();
        c.run(runtime);
    }
}

TEST(LocalRuntime, ASlowSubscriberLearnsOfTheLagThenGetsTheNewest64) {
    auto runtime = make_runtime();
    auto rx = runtime.subscribe("p", "s");
    auto events = runtime.session("p", "s")->events;
    for (int i = 1; i <= 70; ++i) events->send(nlohmann::json{{"n", i}});
    run_async([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await rx.receive(), EventChannel::Received(Lagged{6}));
        for (int i = 7; i <= 70; ++i) {
            const EventChannel::Received expected(nlohmann::json{{"n", i}});
            EXPECT_EQ(co_await rx.receive(), expected);
        }
        EXPECT_FALSE(rx.try_receive());
    }());
}

TEST(LocalRuntime, TurnsOfASessionTakeTheLockInArrivalOrder) {
    auto runtime = make_runtime();
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto lock = runtime.session("p", "s")->turn_lock;
        auto running = co_await lock->acquire();
        std::vector<int> order;
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto turn = co_await runtime.session("p", "s")->turn_lock->acquire();
                order.push_back(i);
                co_await asio::post(ex, asio::use_awaitable);
            }, asio::detached);
        for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(order.empty()) << "one permit";
        running.release();
        for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    }());
}

}  // namespace
}  // namespace velantrine::server::local
