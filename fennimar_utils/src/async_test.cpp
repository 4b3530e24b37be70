/*
 * Checks the coroutine primitives of fennimar_utils::async by running small coroutines on real
 * Asio contexts and asserting what each observer saw. Most tests hand one coroutine to run_async,
 * spawn helpers on its executor, and alternate a step with settle(), so a helper can be seen first
 * parked and then resumed. Where something must not happen, the wait is wrapped in a short
 * with_timeout, so those tests also depend on a timed-out wait leaving no trace behind. Helpers
 * capture the test's locals by reference, so each body must let them finish, or end them, before
 * it returns. The tests of thread hand-over and of strands build their own contexts instead of
 * relying on settle().
 */
#include "fennimar_utils/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/run_async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fennimar_utils::async::Broadcast;
using fennimar_utils::async::BroadcastClosed;
using fennimar_utils::async::Channel;
using fennimar_utils::async::Lagged;
using fennimar_utils::async::Semaphore;
using fennimar_utils::async::Notify;
using fennimar_utils::async::sleep_for;
using fennimar_utils::async::Watch;
using fennimar_utils::async::with_timeout;
using vtn::testing::run_async;

// Lets tasks spawned on this (single-threaded) context run until they park.
asio::awaitable<void> settle() {
    // Each post goes behind the handlers already queued, so one round gives every ready task a
    // turn. Five rounds cover a wake-up that itself queues another, but prove nothing about tasks
    // running on other threads.
    for (int i = 0; i < 5; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A completion handler that records how a spawned wait ended.
auto outcome_into(std::optional<boost::system::error_code>& seen) {
    // The handler keeps a reference, so the optional must outlive the spawned task. Empty means
    // the wait has not ended, which differs from having ended without an error.
    return [&seen](std::exception_ptr e) {
        try {
            // A null exception_ptr is how co_spawn reports normal completion; it is stored as a
            // default error code.
            if (e) std::rethrow_exception(e);
            seen = boost::system::error_code{};
        } catch (const boost::system::system_error& error) {
            seen = error.code();
        }
    };
}

// Two notifications with nobody waiting collapse into one permit: the first wait consumes it, and
// the second finds nothing and times out after 30 ms.
TEST(Notify, OneStoredPermitAtMost) {
    run_async([]() -> asio::awaitable<void> {
        Notify notify;
        notify.notify_one();
        notify.notify_one();
        EXPECT_TRUE(co_await with_timeout(notify.notified(), 1s));
        EXPECT_FALSE(co_await with_timeout(notify.notified(), 30ms));
    }());
}

TEST(Notify, NotifyWaitersStoresNothing) {
    run_async([]() -> asio::awaitable<void> {
        Notify notify;
        notify.notify_waiters();
        EXPECT_FALSE(co_await with_timeout(notify.notified(), 30ms));
    }());
}

TEST(Notify, WakesOneOrAllWaiters) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Notify notify;
        int woken = 0;
        // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps the closure
        // and its captures alive for as long as the coroutine runs.
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                co_await notify.notified();
                ++woken;
            }, asio::detached);
        // The tasks must be parked before anything is notified, because notify_waiters reaches
        // only those already waiting. From here the count goes 0, then 1 after notify_one, then 3.
        co_await settle();
        notify.notify_one();
        co_await settle();
        EXPECT_EQ(woken, 1);
        notify.notify_waiters();
        co_await settle();
        EXPECT_EQ(woken, 3);
        // Everyone was waiting, so no permit is left behind.
        EXPECT_FALSE(co_await with_timeout(notify.notified(), 30ms));
    }());
}

TEST(Notify, DestructionAbortsWaiters) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto notify = std::make_unique<Notify>();
        std::optional<boost::system::error_code> seen;
        asio::co_spawn(ex, notify->notified(), outcome_into(seen));
        co_await settle();
        // Destroyed while the task is still parked on it. The wait must end with an error instead
        // of hanging, and the settle that follows lets that completion reach the handler.
        notify.reset();
        co_await settle();
        EXPECT_EQ(seen, asio::error::operation_aborted);
    }());
}

// A task that owns the primitive it waits on forms a cycle; the end of its
// context must still free it, or whatever the task holds lives forever.
struct OwnsItsNotify {
    Notify notify;
};

// Taking the pointer by value puts the strong reference in the coroutine frame. The frame then
// keeps alive the very object whose notification it waits for.
asio::awaitable<void> wait_on_own(std::shared_ptr<OwnsItsNotify> self) { co_await self->notify.notified(); }

TEST(Notify, ContextEndFreesATaskParkedOnWhatItOwns) {
    std::weak_ptr<OwnsItsNotify> seen;
    {
        asio::io_context ioc;
        auto owner = std::make_shared<OwnsItsNotify>();
        seen = owner;
        // Moved, so that the task holds the sole strong reference. If the test kept a copy, the
        // check that the pointer has not expired would pass even without a parked task.
        asio::co_spawn(ioc, wait_on_own(std::move(owner)), asio::detached);
        ioc.run_for(50ms);
        ASSERT_FALSE(seen.expired()) << "the task is parked";
    }
    // The io_context was destroyed at the end of the block, and the parked frame has to go with
    // it, releasing the reference.
    EXPECT_TRUE(seen.expired());
}

// A receiver tracks whether there is something newer than it last saw, not each value sent.
// Sending 1 and then 2 therefore gives one change, and get() reads 2.
TEST(Watch, ReportsNewestValueAndThenClose) {
    run_async([]() -> asio::awaitable<void> {
        Watch<int> watch(0);
        auto rx = watch.subscribe();
        EXPECT_FALSE(co_await with_timeout(rx.changed(), 20ms)) << "nothing new since subscribe";
        watch.send(1);
        watch.send(2);
        // The outer optional says whether the wait ended in time, and the bool inside is what
        // changed() returned: true for a new value, false for a closed sender.
        EXPECT_EQ(co_await with_timeout(rx.changed(), 1s), std::optional<bool>(true));
        EXPECT_EQ(rx.get(), 2);
        EXPECT_FALSE(co_await with_timeout(rx.changed(), 20ms)) << "both sends were one change";
        watch.send(3);
        watch.close();
        // A value sent before close is still reported, then the close.
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_FALSE(co_await rx.changed());
        EXPECT_EQ(rx.get(), 3);
    }());
}

TEST(Watch, DroppingTheSenderWakesWaitingReceivers) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto watch = std::make_unique<Watch<bool>>(false);
        auto rx = watch->subscribe();
        std::optional<bool> result;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { result = co_await rx.changed(); }, asio::detached);
        co_await settle();
        EXPECT_FALSE(result.has_value());
        // Destroying the sender counts as closing it, so the parked changed() returns false. The
        // receiver stays usable afterwards and still reads the last value, here the initial false.
        watch.reset();
        co_await settle();
        EXPECT_EQ(result, std::optional<bool>(false));
        EXPECT_FALSE(rx.get());
    }());
}

TEST(Channel, SendWaitsForRoomInOrder) {
    run_async([]() -> asio::awaitable<void> {
        // A move-only element type means the channel has to move values all the way through; a
        // copy anywhere would not compile.
        Channel<std::unique_ptr<int>> ch(2);
        EXPECT_TRUE(ch.try_send(std::make_unique<int>(1)));
        EXPECT_TRUE(co_await ch.send(std::make_unique<int>(2)));
        EXPECT_FALSE(ch.try_send(std::make_unique<int>(99)));
        // The send that gave up must not leave its value behind. The later receives yield 1, 2, 3
        // and then nothing, so neither 99 ever got in.
        EXPECT_FALSE(co_await with_timeout(ch.send(std::make_unique<int>(99)), 20ms)) << "full: send must wait";

        auto ex = co_await asio::this_coro::executor;
        bool sent = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { sent = co_await ch.send(std::make_unique<int>(3)); },
                       asio::detached);
        co_await settle();
        EXPECT_FALSE(sent);
        // The first dereference opens the optional, the second the pointer. Taking 1 frees a slot,
        // which lets the parked send of 3 finish, queued behind 2.
        EXPECT_EQ(**co_await ch.receive(), 1);
        co_await settle();
        EXPECT_TRUE(sent);
        EXPECT_EQ(**co_await ch.receive(), 2);
        EXPECT_EQ(**co_await ch.receive(), 3);
        EXPECT_FALSE(co_await with_timeout(ch.receive(), 20ms));

        // try_receive takes what is queued without waiting and makes room as receive does.
        EXPECT_FALSE(ch.try_receive());
        EXPECT_TRUE(ch.try_send(std::make_unique<int>(4)));
        EXPECT_TRUE(ch.try_send(std::make_unique<int>(5)));
        sent = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { sent = co_await ch.send(std::make_unique<int>(6)); },
                       asio::detached);
        co_await settle();
        EXPECT_FALSE(sent);
        EXPECT_EQ(**ch.try_receive(), 4);
        co_await settle();
        EXPECT_TRUE(sent);
        EXPECT_EQ(**ch.try_receive(), 5);
        EXPECT_EQ(**ch.try_receive(), 6);
    }());
}

// Closing ends waits on both sides but keeps what was already queued. The parked send of 2 returns
// false and its value is dropped, so the full channel yields 1 and then reports its end.
TEST(Channel, CloseDrainsThenEnds) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Channel<int> full(1);
        Channel<int> empty(1);
        EXPECT_TRUE(full.try_send(1));
        std::optional<bool> blocked_send;
        std::optional<std::optional<int>> blocked_receive;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { blocked_send = co_await full.send(2); }, asio::detached);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { blocked_receive = co_await empty.receive(); },
                       asio::detached);
        co_await settle();
        full.close();
        empty.close();
        co_await settle();
        EXPECT_EQ(blocked_send, std::optional<bool>(false));
        // The outer optional is set because receive() returned, and the inner one is empty because
        // the channel was closed. Comparing with a plain nullopt would instead mean that the
        // receiver is still waiting.
        EXPECT_EQ(blocked_receive, std::optional<std::optional<int>>(std::in_place, std::nullopt));
        EXPECT_EQ(co_await full.receive(), std::optional<int>(1)) << "queued before close";
        EXPECT_EQ(co_await full.receive(), std::nullopt);
        EXPECT_FALSE(full.try_send(3));
        EXPECT_FALSE(co_await full.send(3));
    }());
}

constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;
constexpr int kConsumers = 3;

TEST(Channel, ManyProducersAndConsumersAcrossThreads) {
    const long long total = run_async(
        []() -> asio::awaitable<long long> {
            auto ex = co_await asio::this_coro::executor;
            // The tasks share ownership because the body waits only for the consumers: the last
            // producer may still be returning from close() when the body ends. Eight slots for
            // 8000 values make full and empty channels likely.
            auto ch = std::make_shared<Channel<int>>(8);
            auto sum = std::make_shared<std::atomic<long long>>(0);
            auto producers_left = std::make_shared<std::atomic<int>>(kProducers);
            // There is room for one report per consumer, so no consumer has to wait to deliver its
            // own.
            auto consumers = std::make_shared<Channel<int>>(kConsumers);  // consumers report when done
            for (int p = 0; p < kProducers; ++p)
                asio::co_spawn(ex, [ch, producers_left]() -> asio::awaitable<void> {
                    for (int i = 1; i <= kPerProducer; ++i) co_await ch->send(i);
                    // The atomic decrement gives zero to exactly one producer, the last to finish.
                    // Closing any earlier would refuse values the others still have to send.
                    if (--*producers_left == 0) ch->close();
                }, asio::detached);
            for (int c = 0; c < kConsumers; ++c)
                asio::co_spawn(ex, [ch, sum, consumers]() -> asio::awaitable<void> {
                    while (auto v = co_await ch->receive()) *sum += *v;
                    co_await consumers->send(1);
                }, asio::detached);
            // A consumer reports only after adding its last value, so once all three reports are
            // in, the sum is complete.
            for (int c = 0; c < kConsumers; ++c) co_await consumers->receive();
            co_return sum->load();
        }(),
        4);
    // Each producer sends 1 to 2000, which adds up to 2001000, and four of them make 8004000. A
    // lost or repeated value would change the total.
    EXPECT_EQ(total, static_cast<long long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Semaphore, WaitersTakeThePermitInArrivalOrder) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Semaphore sem(1);
        auto held = co_await sem.acquire();
        std::vector<int> order;
        // Permits are stored outside the coroutines so that they outlive them. Otherwise each task
        // would give its permit back on ending, and the whole queue would drain at the first
        // release.
        std::vector<Semaphore::Permit> kept(3);
        for (int i = 0; i < 3; ++i) {
            // The index is captured by value, since the loop variable has moved on by the time the
            // task resumes.
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                kept[i] = co_await sem.acquire();
                order.push_back(i);
            }, asio::detached);
            // Settling inside the loop parks each task before the next is spawned, which fixes the
            // arrival order as 0, 1, 2.
            co_await settle();
        }
        EXPECT_TRUE(order.empty());
        // A newcomer may not overtake the queue, neither by try_acquire nor by acquire.
        held.release();
        // Nothing has settled since the release, so waiter 0 has not yet recorded its turn, but
        // the permit is already spoken for.
        EXPECT_FALSE(sem.try_acquire());
        bool late = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            // This permit lives only until the coroutine ends, which is why one is available again
            // at the end of the test.
            auto p = co_await sem.acquire();
            late = true;
        }, asio::detached);
        co_await settle();
        EXPECT_EQ(order, (std::vector<int>{0}));
        kept[0].release();
        co_await settle();
        EXPECT_EQ(order, (std::vector<int>{0, 1}));
        kept[1].release();
        co_await settle();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_FALSE(late);
        kept[2].release();
        co_await settle();
        EXPECT_TRUE(late);
        EXPECT_EQ(sem.available(), 1u);
    }());
}

TEST(Semaphore, ACancelledWaiterPassesItsTurnOn) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Semaphore sem(1);
        auto held = co_await sem.acquire();
        // Times out in the queue: its place must not swallow the permit.
        EXPECT_FALSE(co_await with_timeout(sem.acquire(), 20ms));
        bool got = false;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto p = co_await sem.acquire();
            got = true;
        }, asio::detached);
        co_await settle();
        held.release();
        co_await settle();
        EXPECT_TRUE(got);
        // Exactly one permit is back: the abandoned wait neither used one up nor added one.
        EXPECT_EQ(sem.available(), 1u);
    }());
}

TEST(Semaphore, DestructionAbortsWaiters) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sem = std::make_unique<Semaphore>(1);
        auto held = co_await sem->acquire();
        std::optional<boost::system::error_code> seen;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { auto p = co_await sem->acquire(); }, outcome_into(seen));
        co_await settle();
        // The held permit is still alive here and is destroyed only when the body ends, so this
        // also covers a permit that outlives its semaphore.
        sem.reset();
        co_await settle();
        EXPECT_EQ(seen, asio::error::operation_aborted);
    }());
}

TEST(Broadcast, ASlowReceiverLearnsOfTheLagThenGetsTheNewest) {
    run_async([]() -> asio::awaitable<void> {
        Broadcast<int> events(64);
        // send() returns how many receivers the value was for.
        EXPECT_EQ(events.send(0), 0u) << "nobody subscribed: dropped";
        auto rx = events.subscribe();
        // With 64 slots, 70 sends push out the oldest six. The receiver first gets one Lagged{6},
        // then 7 to 70 without a gap.
        for (int i = 1; i <= 70; ++i) EXPECT_EQ(events.send(i), 1u);
        EXPECT_EQ(co_await rx.receive(), Broadcast<int>::Received(Lagged{6}));
        for (int i = 7; i <= 70; ++i) EXPECT_EQ(co_await rx.receive(), Broadcast<int>::Received(i));
        EXPECT_FALSE(rx.try_receive());
        EXPECT_FALSE(co_await with_timeout(rx.receive(), 20ms));
    }());
}

// Held to a byte budget besides the latest value, however large that one is.
TEST(Broadcast, ABudgetInBytesKeepsTheNewestThatFitAndAlwaysTheLatest) {
    run_async([]() -> asio::awaitable<void> {
        // The third argument measures a value against the budget of ten. Beside the latest "dddd",
        // "cccc" and "bbbb" take eight; "aaaa" would make twelve, so it is dropped.
        Broadcast<std::string> events(64, 10, [](const std::string& s) { return s.size(); });
        auto rx = events.subscribe();
        for (const char* s : {"aaaa", "bbbb", "cccc", "dddd"}) events.send(s);
        // "bbbb" and "cccc" fit the ten bytes beside the latest.
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received(Lagged{1}));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received("bbbb"));
        // The long string is now the latest and exempt, leaving "dddd" and "cccc" to fill eight of
        // the ten. "bbbb" is pushed out but was already read, so no lag is reported.
        events.send(std::string(100, 'z'));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received("cccc"));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received("dddd"));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received(std::string(100, 'z')));
        events.send(std::string(100, 'y'));
        // Once "e" is the latest, the string of 100 before it counts against the budget and cannot
        // fit. It was never read, hence the lag of one.
        events.send("e");
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received(Lagged{1}));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received("e"));
    }());
}

// Kept besides the budget: the latest two (a large final value and a small
// one after it reach a slow receiver both).
TEST(Broadcast, TheLatestFewAreKeptBesidesTheBudget) {
    run_async([]() -> asio::awaitable<void> {
        // The last argument exempts the latest two values. "idle" and the 'f' string stay, and
        // only the 's' string is lost; with one exempt value, both long strings would be.
        Broadcast<std::string> events(64, 10, [](const std::string& s) { return s.size(); }, 2);
        auto rx = events.subscribe();
        events.send(std::string(100, 's'));
        events.send(std::string(100, 'f'));
        events.send("idle");
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received(Lagged{1}));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received(std::string(100, 'f')));
        EXPECT_EQ(co_await rx.receive(), Broadcast<std::string>::Received("idle"));
    }());
}

TEST(Broadcast, EveryReceiverSeesWhatCameAfterItsSubscription) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto events = std::make_unique<Broadcast<std::string>>(4);
        auto early = events->subscribe();
        events->send("a");
        auto late = events->subscribe();
        std::vector<std::string> waited;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto got = co_await late.receive();
                if (std::holds_alternative<BroadcastClosed>(got)) co_return;
                // std::get would throw on a Lagged result. Two sends into four slots cannot cause
                // one.
                waited.push_back(std::get<std::string>(got));
            }
        }, asio::detached);
        co_await settle();
        EXPECT_EQ(events->send("b"), 2u);
        co_await settle();
        EXPECT_EQ(waited, (std::vector<std::string>{"b"}));
        // Destroying the sender closes the stream without discarding unread values: the early
        // receiver still gets "a" and "b" before the close.
        events.reset();
        co_await settle();
        EXPECT_EQ(co_await early.receive(), Broadcast<std::string>::Received("a"));
        EXPECT_EQ(co_await early.receive(), Broadcast<std::string>::Received("b"));
        EXPECT_EQ(co_await early.receive(), Broadcast<std::string>::Received(BroadcastClosed{}));
        EXPECT_EQ(waited, (std::vector<std::string>{"b"})) << "the waiting receiver ended on close";
    }());
}

TEST(RunBlocking, ReturnsOnCallersThreadAndRethrows) {
    run_async([]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        // The work runs on another thread, yet the coroutine must resume on its own, so both
        // thread ids are compared with the caller's.
        const auto worker = co_await fennimar_utils::async::run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);

        auto moved = co_await fennimar_utils::async::run_blocking([] { return std::make_unique<int>(7); });
        EXPECT_EQ(*moved, 7);

        try {
            co_await fennimar_utils::async::run_blocking([] { throw std::runtime_error("disk on fire"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "disk on fire");
        }
    }());
}

// The caller's context may end as soon as the caller has its result: the
// pool thread keeps nothing of it afterwards.
TEST(RunBlocking, TheCallersContextMayEndRightAfterTheResult) {
    // The race is between the pool thread finishing its hand-over and the context being destroyed.
    // One pass would rarely hit it, so it is repeated 300 times.
    for (int i = 0; i < 300; ++i) {
        auto ioc = std::make_unique<asio::io_context>();
        bool done = false;
        asio::co_spawn(
            *ioc,
            [&done]() -> asio::awaitable<void> {
                co_await fennimar_utils::async::run_blocking([] { return 1; });
                done = true;
            },
            asio::detached);
        // Handlers run one at a time so that the loop stops as soon as the result has arrived,
        // leaving the destruction below as close behind it as possible. The poll limit caps a hang
        // at about 100 seconds.
        for (int polls = 0; polls < 10000 && !done; ++polls) ioc->run_one_for(std::chrono::milliseconds(10));
        ioc.reset();
        ASSERT_TRUE(done);
    }
}

TEST(WithTimeout, ResultOrNothingOrException) {
    run_async([]() -> asio::awaitable<void> {
        auto value_after = [](std::chrono::milliseconds d) -> asio::awaitable<int> {
            co_await sleep_for(d);
            co_return 42;
        };
        EXPECT_EQ(co_await with_timeout(value_after(1ms), 2s), std::optional<int>(42));

        auto start = std::chrono::steady_clock::now();
        // The operation would take 5 s and the limit is 30 ms. The elapsed time is checked too,
        // because an empty result alone would not show that the sleep was cut short.
        EXPECT_EQ(co_await with_timeout(value_after(5s), 30ms), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the slow operation was not cancelled";

        EXPECT_TRUE(co_await with_timeout(sleep_for(1ms), 2s));
        EXPECT_FALSE(co_await with_timeout(sleep_for(5s), 30ms));

        auto failing = []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        };
        start = std::chrono::steady_clock::now();
        // An exception from the operation must reach the caller as itself, not as an empty result,
        // and without waiting out the 5 s limit.
        EXPECT_THROW(co_await with_timeout(failing(), 5s), std::runtime_error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the error waited for the time-out";
    }());
}

// A caller on a strand of a context that several threads run waits in place:
// an operation that ends just as its timer fires gives its result or none,
// each time, and the strand stays the caller's.
TEST(WithTimeout, OnAStrandOfSeveralThreads) {
    // The strand comes from a factory because the contexts it is built on are created afresh for
    // each case.
    struct Case {
        std::string name;
        std::function<asio::any_io_executor(asio::io_context&, asio::thread_pool&)> strand;
    };
    const std::vector<Case> cases = {
        {"strand of an io_context", [](asio::io_context& io, asio::thread_pool&) {
             return fennimar_utils::async::make_strand(io.get_executor());
         }},
        {"strand of a thread pool", [](asio::io_context&, asio::thread_pool& pool) {
             return fennimar_utils::async::make_strand(pool.get_executor());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io(4);
        // Keeps the four threads inside run() before the task is spawned. In the thread pool case
        // the io_context gets no work of its own, so without the guard they would return at once.
        auto work = asio::make_work_guard(io);
        asio::thread_pool pool(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
        const auto strand = c.strand(io, pool);
        EXPECT_TRUE(fennimar_utils::async::is_strand(strand));
        std::atomic<int> done{0}, bad{0};
        auto racing = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                auto value_after = [](std::chrono::microseconds d) -> asio::awaitable<int> {
                    co_await sleep_for(d);
                    co_return 42;
                };
                // The delays cycle through 0, 100, 200, 300 and 400 microseconds against a limit
                // of 200, so operations end before, around and after the time-out. Either outcome
                // is accepted; only a wrong value or a changed executor counts as bad.
                auto got = co_await with_timeout(value_after(std::chrono::microseconds(i % 5 * 100)), 200us);
                if (got && *got != 42) ++bad;
                if ((co_await asio::this_coro::executor) != strand) ++bad;
            }
            ++done;
        };
        auto finished = asio::co_spawn(strand, racing(), asio::use_future);
        // A non-fatal check, because returning here would destroy joinable threads and terminate
        // the program.
        EXPECT_EQ(finished.wait_for(20s), std::future_status::ready);
        work.reset();
        for (auto& t : threads) t.join();
        pool.join();
        // The future also becomes ready when the coroutine throws, and its result is never
        // fetched. This counter shows that the loop really ran to its end.
        EXPECT_EQ(done, 1);
        EXPECT_EQ(bad, 0);
    }
}

// An operation that ends in time resumes its caller at once, ahead of what it
// queued on the way out (the next connection opened ahead, a close), and a
// caller that gives up ends the operation with it.
TEST(WithTimeout, TheCallerResumesAheadOfWhatTheOperationQueued) {
    asio::io_context io(1);
    const auto strand = fennimar_utils::async::make_strand(io.get_executor());
    std::vector<std::string> order;
    auto queues_then_ends = [&]() -> asio::awaitable<int> {
        co_await sleep_for(1ms);  // as a read or a write does: it waited
        // Posted before the operation returns, so plain queue order would put it first. The
        // expected order shows that the caller is resumed directly and not queued behind it.
        asio::post(strand, [&] { order.push_back("queued"); });
        co_return 7;
    };
    auto caller = [&]() -> asio::awaitable<void> {
        auto got = co_await with_timeout(queues_then_ends(), 5s);
        order.push_back(got == std::optional<int>(7) ? "resumed" : "no result");
    };
    asio::co_spawn(strand, caller(), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"resumed", "queued"}));

    // run() returned because the work ran out, which leaves the context stopped; without a restart
    // the second run() would return immediately.
    io.restart();
    asio::cancellation_signal cancel;
    bool aborted = false;
    auto waits = [&]() -> asio::awaitable<void> {
        try {
            (void)co_await with_timeout(sleep_for(60s), 60s);
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    };
    asio::co_spawn(strand, waits(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer soon(io, 20ms);
    // The signal is emitted from a handler of the same context, which one thread runs, so it
    // cannot overlap with the coroutine it cancels.
    soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    // run() returns only once no work is left, so a forgotten 60 s sleep or time-out timer would
    // hold it far beyond this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the operation outlived its caller";
    // Cancelling the caller shows up as operation_aborted, not as the false that an expired limit
    // gives.
    EXPECT_TRUE(aborted);
}

// Redirects the process-wide default spdlog logger into a string for the length of one test, so
// that log output can be checked.
class CapturedLog : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(
            "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)));
    }
    // The sink refers to out_, so the old logger has to be back in place before the fixture's
    // members are destroyed.
    void TearDown() override { spdlog::set_default_logger(previous_); }
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(CapturedLog, SpawnLogsEscapingExceptionsButNotCancellation) {
    run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        fennimar_utils::async::spawn(ex, []() -> asio::awaitable<void> {
            throw std::runtime_error("lost the backend");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen at the call itself, before spawn had a task to watch.
            co_return;
        }(), "connector");
        fennimar_utils::async::spawn(ex, []() -> asio::awaitable<void> {
            throw boost::system::system_error(asio::error::operation_aborted);
            co_return;
        }(), "cancelled");
        // Both tasks have to run and fail before the log is read.
        co_await settle();
    }());
    EXPECT_THAT(out_.str(), ::testing::HasSubstr("task connector failed: lost the backend"));
    // A failure line carries the task's name, so the absence of this name shows that the aborted
    // task was not reported.
    EXPECT_THAT(out_.str(), ::testing::Not(::testing::HasSubstr("cancelled")));
}

}  // namespace
