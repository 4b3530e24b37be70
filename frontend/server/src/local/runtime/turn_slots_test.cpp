#include "local/runtime/turn_slots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "support/run_async.hpp"

namespace velantrine::server::local {
namespace {

namespace asio = boost::asio;

// Lets every spawned waiter run as far as it can.
asio::awaitable<void> settle() {
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Background turns fill their part of the slots and wait in order; a user
// turn starts at once beside them, and before any background turn that
// waits; one that stops waiting holds up nobody.
TEST(TurnSlots, BackgroundTurnsTakeTheirPartAndUserTurnsNeverWaitBehindThem) {
    vtn::testing::run_async([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TurnSlots slots(8, 6);
        std::vector<TurnSlots::Slot> held;
        std::vector<int> started;
        const auto turn = [&](TurnKind kind, int n) -> asio::awaitable<void> {
            auto slot = co_await slots.acquire(kind);
            started.push_back(n);
            held.push_back(std::move(slot));
        };
        for (int n = 0; n < 8; ++n) asio::co_spawn(ex, turn(TurnKind::Background, n), asio::detached);
        co_await settle();
        EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "six of eight, in order";
        EXPECT_FALSE(slots.try_acquire(TurnKind::Background)) << "none while six run";

        // Two user turns start at once, beside them; a third waits for a user's slot.
        for (int n = 100; n < 103; ++n) asio::co_spawn(ex, turn(TurnKind::User, n), asio::detached);
        co_await settle();
        EXPECT_EQ(slots.running(TurnKind::User), 2u);
        EXPECT_EQ(started.size(), 8u);

        // A freed slot goes to the waiting user, not to the background turns queued earlier.
        held.front().release();
        co_await settle();
        EXPECT_EQ(started.back(), 102);
        EXPECT_EQ(slots.running(TurnKind::Background), 5u);

        // A background turn that stops waiting holds up nobody behind it.
        asio::cancellation_signal cancel;
        asio::co_spawn(ex, turn(TurnKind::Background, 50), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        co_await settle();
        cancel.emit(asio::cancellation_type::terminal);
        co_await settle();
        for (auto& slot : held) slot.release();
        co_await settle();
        EXPECT_EQ(slots.running(TurnKind::User), 0u);
        EXPECT_EQ(std::vector<int>(started.begin() + 9, started.end()), (std::vector<int>{6, 7}));
        for (auto& slot : held) slot.release();
        co_await settle();
        auto now = slots.try_acquire(TurnKind::Background);
        EXPECT_TRUE(now) << "one at once when all are free";
        EXPECT_EQ(slots.running(TurnKind::Background), 1u);
        now.release();
        EXPECT_EQ(slots.running(TurnKind::Background), 0u);
    }());
}

}  // namespace
}  // namespace velantrine::server::local
