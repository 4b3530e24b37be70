/*
 * Keeps reading the real-time clock apart from converting it, so the conversions can also be
 * called with fixed values.
 */
#include "fennimar_utils/time.hpp"

#include <ctime>

namespace fennimar_utils::time {
namespace {
timespec read_clock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}
}  // namespace

std::uint64_t seconds_since_epoch(std::int64_t sec, std::int64_t nsec) {
    (void)nsec;
    return sec < 0 ? 0 : static_cast<std::uint64_t>(sec);
}

u128 milliseconds_since_epoch(std::int64_t sec, std::int64_t nsec) {
    if (sec < 0 || nsec < 0) return 0;
    // Widening before the multiplication keeps large second counts from overflowing; the division
    // rounds down, so 1'999'999 ns adds 1.
    return static_cast<u128>(sec) * 1000u + static_cast<u128>(nsec / 1'000'000);
}

std::uint64_t now_seconds() {
    const timespec ts = read_clock();
    return seconds_since_epoch(ts.tv_sec, ts.tv_nsec);
}

u128 now_milliseconds() {
    const timespec ts = read_clock();
    return milliseconds_since_epoch(ts.tv_sec, ts.tv_nsec);
}

}  // namespace fennimar_utils::time
