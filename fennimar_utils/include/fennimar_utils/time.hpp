// The UNIX clock: seconds and milliseconds since the epoch, 0
// when the system clock reads earlier than the epoch.
#pragma once

#include <cstdint>

namespace fennimar_utils::time {

using u128 = unsigned __int128;

std::uint64_t now_seconds();
u128 now_milliseconds();

// The conversions behind them, for a clock reading of `sec` seconds and
// `nsec` nanoseconds (0 <= nsec < 1e9) relative to the epoch.
std::uint64_t seconds_since_epoch(std::int64_t sec, std::int64_t nsec);
u128 milliseconds_since_epoch(std::int64_t sec, std::int64_t nsec);

}  // namespace fennimar_utils::time
