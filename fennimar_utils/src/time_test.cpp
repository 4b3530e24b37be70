/*
 * Checks the live clock readers against each other and the pure conversions against fixed values.
 */
#include "fennimar_utils/time.hpp"

#include <gtest/gtest.h>

namespace fennimar_utils::time {
namespace {

TEST(TimeTest, MillisecondsAgreeWithSecondsAtOneMoment) {
    // Retry when a second boundary falls between the reads (bounded).
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto s1 = now_seconds();
        const u128 ms = now_milliseconds();
        const auto s2 = now_seconds();
        // Only when both second readings match is the millisecond reading between them expected to
        // fall in that same second.
        if (s1 != s2) continue;
        EXPECT_EQ(static_cast<std::uint64_t>(ms / 1000), s1);
        EXPECT_GT(s1, 1'600'000'000u);  // after 2020: the clock is read, not zero
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

TEST(TimeTest, ConversionRoundsDownAndClampsBeforeTheEpoch) {
    EXPECT_EQ(milliseconds_since_epoch(1'700'000'000, 999'999'999), static_cast<u128>(1'700'000'000'999ull));
    EXPECT_EQ(milliseconds_since_epoch(0, 1'999'999), static_cast<u128>(1));
    // A negative second gives zero even with positive nanoseconds, which are not used to bring it
    // nearer to zero.
    EXPECT_EQ(milliseconds_since_epoch(-1, 500'000'000), static_cast<u128>(0));
    EXPECT_EQ(seconds_since_epoch(-5, 0), 0u);
    EXPECT_EQ(seconds_since_epoch(42, 999'999'999), 42u);
}

}  // namespace
}  // namespace fennimar_utils::time
