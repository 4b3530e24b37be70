// Decimal texts of doubles as command lines and messages want them: never
// with an exponent, and independent of the locale.
#pragma once

#include <string>

namespace fennimar_utils::number_text {

// Exactly `decimals` digits after the point, rounded to nearest (2 to three
// decimals is "2.000").
std::string fixed(double value, int decimals);

// The shortest text that reads back as the same double, without exponent and
// without a point for whole numbers (10, 0.5, -2.5, 1e20 as
// "100000000000000000000").
std::string shortest(double value);

}  // namespace fennimar_utils::number_text
