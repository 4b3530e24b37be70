/*
 * Exercises the session registry, the event channel, the streamed message frames and the turn
 * lock, all in memory. Registry races use real threads, while channel and lock tests run
 * coroutines through run_async. Sessions are reached by the same ids throughout a test, so
 * repeated lookups must lead to the same shared objects.
 */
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

#include "fennimar_utils/utf8.hpp"
#include "local/history_gate.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::local {
namespace {

namespace asio = boost::asio;
using vtn::testing::run_async;

// A null store is enough because these tests touch only in-memory state. The runtime can be
// neither copied nor moved; returning it as a temporary builds it directly in the caller's
// variable.
LocalRuntime make_runtime() { return LocalRuntime(nullptr, "http://127.0.0.1:1", "/ws", "/blobs"); }

TEST(LocalRuntime, RacingCallersGetOneSessionRuntime) {
    auto runtime = make_runtime();
    constexpr int kThreads = 16;
    // Sized beforehand so that each thread writes only its own slot and the vector needs no lock.
    std::vector<std::shared_ptr<SessionRuntime>> seen(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds every thread until the last has started, so that the calls overlap while the
            // entry is still missing.
            start.arrive_and_wait();
            seen[i] = runtime.session("p", "s");
        });
    // Joining first makes the threads' writes visible to the comparisons below.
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
             // The receiver has to stay in scope, since the count below expects it to be still
             // connected.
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
             // Not a known mode on purpose: any string is kept and returned unchanged.
             r.set_workspace_mode("p", "s", "anything");
             EXPECT_EQ(r.workspace_mode("p", "s"), "anything");
         }},
        {"keys that coincide share runtime and mode",
         [](LocalRuntime& r) {
             // Both pairs join to the key "a::b::c".
             EXPECT_EQ(r.session("a::b", "c"), r.session("a", "b::c"));
             r.set_workspace_mode("a::b", "c", "group");
             EXPECT_EQ(r.workspace_mode("a", "b::c"), "group");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runtime for each case, because the cases reuse "p" and "s" and would otherwise see
        // each other's flags and modes.
        auto runtime = make_runtime();
        c.run(runtime);
    }
}

// A listener that falls behind loses nothing but the streaming snapshots it
// has not taken yet, each given way to the next of its message;
// every other event arrives in order, and every listener has its own queue.
TEST(LocalRuntime, ASlowListenerGetsEveryEventAndOnlyTheNewestSnapshot) {
    auto runtime = make_runtime();
    // Subscribed before anything is sent, as a receiver only gets events sent after it joined.
    auto slow = runtime.subscribe("p", "s");
    auto events = runtime.session("p", "s")->events;
    using nlohmann::json;
    // Small ones too: only the newest waits.
    events->send_snapshot("m0", json{{"text", "s"}});
    events->send_snapshot("m0", json{{"text", "sm"}});
    const EventChannel::Received s2(json{{"text", "sm"}});
    // The closure is a temporary that lasts until the end of this full expression. run_async
    // finishes the coroutine within it, so the captured references stay valid.
    run_async([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await slow.receive(), s2);
        EXPECT_FALSE(slow.try_receive());
    }());
    const std::string mib(1u << 20, 'a');
    // Left unread on purpose: a listener 200 events behind must still get all of them.
    for (int i = 1; i <= 200; ++i) events->send(json{{"n", i}});
    // Only the text ending in "a" is expected to vanish, replaced by "ab" right behind it. "ab"
    // stays because the tool call was queued before the next m1 snapshot, and "abc" stays because
    // m2's snapshot came in between. Merging across those would change the order a listener sees.
    events->send_snapshot("m1", json{{"text", mib + "a"}});
    events->send_snapshot("m1", json{{"text", mib + "ab"}});
    events->send(json{{"tool_call", 1}});
    events->send_snapshot("m1", json{{"text", mib + "abc"}});
    events->send_snapshot("m2", json{{"text", "x"}});
    events->send_snapshot("m1", json{{"text", mib + "abcd"}});
    events->send(json{{"final", "abcd"}});
    // Joins after the final event, so its queue must hold the idle event alone while the slow
    // listener still has its whole backlog.
    auto late = runtime.subscribe("p", "s");
    events->send(json{{"state", "idle"}});
    // Named first: g++ 12 cannot keep a braced list alive across co_await.
    std::vector<json> expected;
    for (int i = 1; i <= 200; ++i) expected.push_back(json{{"n", i}});
    for (const json& e : {json{{"text", mib + "ab"}}, json{{"tool_call", 1}}, json{{"text", mib + "abc"}},
                          json{{"text", "x"}}, json{{"text", mib + "abcd"}}, json{{"final", "abcd"}},
                          json{{"state", "idle"}}})
        expected.push_back(e);
    const EventChannel::Received idle(json{{"state", "idle"}});
    run_async([&]() -> asio::awaitable<void> {
        for (const auto& e : expected) EXPECT_EQ(co_await slow.receive(), EventChannel::Received(e));
        // An empty queue here shows that no replaced snapshot or duplicate was left behind.
        EXPECT_FALSE(slow.try_receive());
        EXPECT_EQ(co_await late.receive(), idle);
        EXPECT_FALSE(late.try_receive());
    }());
}

// A streamed message's frame is written from the blocks of its texts: it
// says what the gated JSON of the same event says, escapes and characters
// that straddle a block included, and shows only its prefix of a text that
// has grown since.
TEST(StreamedMessage, ItsFrameIsTheGatedEventWrittenFromTheTextsBlocks) {
    using nlohmann::json;
    auto content = std::make_shared<GrowingText>();
    auto reasoning = std::make_shared<GrowingText>();
    // "é" and "…" fall across the first block's end; quotes, a backslash and
    // control characters need escapes.
    const std::string text = std::string(GrowingText::kFirstBlock - 1, 'a') + "é…\"q\"\\\n\t\x01\x1f end";
    // Cut by bytes without regard to characters, so a piece may end inside one; the blocks must
    // still hold whole characters.
    for (std::size_t at = 0; at < text.size(); at += 7) content->append(std::string_view(text).substr(at, 7));
    reasoning->append("naïve ");
    reasoning->append("thought");
    for (const auto piece : content->pieces(content->size()))
        EXPECT_TRUE(fennimar_utils::utf8::valid(piece)) << "a block holds whole characters";
    // Fatal on a mismatch, because every expectation below builds on this text.
    ASSERT_EQ(content->copy(content->size()), text);

    StreamedMessage message{json{{"id", "lm-1"}, {"role", "assistant"}, {"created_at", 5}},
                            TextPrefix{content, content->size()}, TextPrefix{reasoning, reasoning->size()}};
    const json event = message.to_json();
    EXPECT_EQ(event["messages"][0]["content"], text);
    EXPECT_EQ(event["messages"][0]["reasoning"], "naïve thought");
    // Two ways to shape the message: `stub` gives the gated form, and `whole` leaves it unchanged,
    // so that frame must match the full event.
    const auto stub = [](json m) { return gate::stub_message(m); };
    const auto whole = [](json m) { return m; };
    EXPECT_EQ(json::parse(message.frame(stub)), gate::apply_frame(event, false));
    // Characters are counted, not bytes: "naïve thought" has 13 characters but takes 14 bytes in
    // UTF-8.
    EXPECT_EQ(json::parse(message.frame(stub))["messages"][0]["reasoning_len"], 13);
    EXPECT_EQ(json::parse(message.frame(whole)), event);
    // Parsing hides differences in key order and escape style, so the raw text is compared as
    // well.
    EXPECT_EQ(message.frame(whole), event.dump()) << "the same text as the event's own";

    // Grown since: the event still shows its own length; no reasoning is null.
    content->append(" and more");
    // The length of 4 fixed in the prefix decides what is shown, not the size the shared text has
    // reached.
    StreamedMessage earlier{json{{"id", "lm-1"}, {"role", "assistant"}}, TextPrefix{content, 4}, std::nullopt};
    EXPECT_EQ(json::parse(earlier.frame(whole))["messages"][0], (json{{"content", "aaaa"}, {"id", "lm-1"}, {"reasoning", nullptr}, {"role", "assistant"}}));
}

TEST(LocalRuntime, TurnsOfASessionTakeTheLockInArrivalOrder) {
    auto runtime = make_runtime();
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto lock = runtime.session("p", "s")->turn_lock;
        // Takes the only permit first, so the three tasks below have to queue behind it.
        auto running = co_await lock->acquire();
        std::vector<int> order;
        // `i` is captured by value because the loop moves on before the tasks run. co_spawn keeps
        // its own copy of the lambda for as long as the task lives.
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto turn = co_await runtime.session("p", "s")->turn_lock->acquire();
                order.push_back(i);
                // Yields while still holding the turn, giving the other tasks a chance to run;
                // they must stay blocked until this one ends.
                co_await asio::post(ex, asio::use_awaitable);
            }, asio::detached);
        // Each post lets work already queued on the executor run, so the tasks get to their
        // acquire before the check.
        for (int i = 0; i < 5; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(order.empty()) << "one permit";
        // Released by hand because `running` would otherwise hold the permit until this coroutine
        // ends, after the check below.
        running.release();
        // A fixed number of rounds, so a lost wake-up fails the comparison instead of hanging the
        // test. The tasks refer to `order` in this frame and therefore have to finish before it
        // goes away.
        for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    }());
}

}  // namespace
}  // namespace velantrine::server::local
