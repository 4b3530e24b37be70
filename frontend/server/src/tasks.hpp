// Long-running server tasks of the wallet: the idle auto-lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "state/state.hpp"

namespace velantrine::server::tasks {

inline constexpr std::chrono::seconds kIdleLockPeriod{60};
inline constexpr std::int64_t kIdleLockAfterSecs = 900;

// One tick: locks an unlocked wallet once the local API was idle long enough.
// True when it ran the lock.
bool idle_lock_tick(const state::SharedState& state);

// Ticks every 60 s (the first at once) for the life of the process.
boost::asio::awaitable<void> wallet_idle_auto_lock(state::SharedState state);

}  // namespace velantrine::server::tasks
