/*
 * Checks the two number formatters against tables of exact texts, one with a given count of
 * decimals and one with as few digits as identify the value.
 */
#include "fennimar_utils/number_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace fennimar_utils::number_text {
namespace {

TEST(NumberText, FixedDecimalsRoundToNearest) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // -2.25 is exactly representable, so one decimal is a true tie and goes to the even digit,
    // giving -2.2. 0.0009765625 is no tie at five decimals and rounds up to 0.00098.
    const Case cases[] = {
        {12, 3, "12.000"},        {1.5, 3, "1.500"},
        {0.8, 4, "0.8000"},       {2, 3, "2.000"},
        {12.345678, 3, "12.346"}, {0.1, 5, "0.10000"},
        {1.2, 4, "1.2000"},       {0.0009765625, 5, "0.00098"},
        {-2.25, 1, "-2.2"},       {1e20, 3, "100000000000000000000.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value << " " << c.decimals;
}

TEST(NumberText, ShortestFormHasNoExponentAndNoPointForWholeNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {10, "10"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {100, "100"},
        {12, "12"},
        {1.5, "1.5"},
        {3, "3"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortest(c.value), c.text) << c.value;
    // The widest double still fits.
    const auto widest = shortest(std::numeric_limits<double>::max());
    // The largest double is about 1.8e308, hence 309 digits before the point and none after it.
    EXPECT_EQ(widest.size(), 309u);
    EXPECT_EQ(widest.find_first_of(".e"), std::string::npos);
}

}  // namespace
}  // namespace fennimar_utils::number_text
