/*
 * Checks the dollar formatting against fixed examples, including both ends of the 64-bit range,
 * and against a second algorithm that goes through a double, on random amounts small enough for
 * the double to be exact to eight places.
 */
#include "fennimar_utils/money.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace fennimar_utils::money {
namespace {

// The Part's algorithm through a double, exact below 10^15.
std::string through_double(std::int64_t units) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", static_cast<double>(units) / 100000000.0);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

TEST(MoneyTest, WorkedExamples) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {150'000'000, "1.5"}, {100'000'000, "1"},       {1'000'000'000, "10"},  {1, "0.00000001"},
        {12'345, "0.00012345"}, {0, "0"},               {-250'000'000, "-2.5"}, {-1, "-0.00000001"},
        {123'456'789'012'345'678, "1234567890.12345678"},  // exact (the Part's double gives ...672)
        {std::numeric_limits<std::int64_t>::max(), "92233720368.54775807"},
        {std::numeric_limits<std::int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& [units, text] : cases) EXPECT_EQ(format_dollar_value(units), text) << units;
    EXPECT_EQ(Dollar{150'000'000}.to_wire(), "1.5");
}

TEST(MoneyTest, SameAsThePartsDoubleBelowTenToTheFifteen) {
    // The fixed seed repeats the same amounts on each run, so a failure can be reproduced.
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<std::int64_t> big(-999'999'999'999'999, 999'999'999'999'999);
    // Draws within ten dollars either way, which the wide range would hardly ever yield; they
    // exercise the zero padding after the point.
    std::uniform_int_distribution<std::int64_t> small(-1'000'000'000, 1'000'000'000);
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t u = i % 2 ? big(rng) : small(rng);
        const std::string s = format_dollar_value(u);
        ASSERT_EQ(s, through_double(u)) << u;
        const auto dot = s.find('.');
        // A final zero is wrong only behind a point: "10" keeps its zero, "1.50" must not.
        if (dot != std::string::npos) {
            EXPECT_NE(s.back(), '0') << u;
        }
        EXPECT_NE(s.back(), '.') << u;
    }
}

}  // namespace
}  // namespace fennimar_utils::money
