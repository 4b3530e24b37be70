/*
 * Locks the wallet after the local API has been idle for kIdleLockAfterSecs: an endless coroutine
 * runs a tick that checks the idle time, then the session flag, and only then locks.
 */
#include "tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"
#include "wallet/session.hpp"

namespace velantrine::server::tasks {

bool idle_lock_tick(const state::SharedState& state) {
    if (idle_secs() < kIdleLockAfterSecs) return false;
    if (!state->read([](const state::AppState& s) { return s.session_active; })) return false;
    // The lock decides again under its own write lock.
    wallet::lock_wallet_state(state);
    return true;
}

boost::asio::awaitable<void> wallet_idle_auto_lock(state::SharedState state) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        idle_lock_tick(state);
        // The deadline advances from the previous deadline, not from now, so time spent in a tick
        // does not add up as drift.
        next += kIdleLockPeriod;
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace velantrine::server::tasks
