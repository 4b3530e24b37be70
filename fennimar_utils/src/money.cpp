/*
 * Turns a signed count of units into its shortest exact decimal dollar text, using integer
 * arithmetic only.
 */
#include "fennimar_utils/money.hpp"

#include <fmt/format.h>

namespace fennimar_utils::money {

std::string format_dollar_value(std::int64_t units) {
    const bool negative = units < 0;
    // Magnitude in unsigned arithmetic, so INT64_MIN is fine.
    const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    const auto per = static_cast<std::uint64_t>(kUnitsPerDollar);
    // The remainder is padded to eight digits: 12,345 becomes 0.00012345. 1.00000000 loses its
    // zeros, then its point.
    std::string out = fmt::format("{}{}.{:08}", negative ? "-" : "", mag / per, mag % per);
    while (out.back() == '0') out.pop_back();
    while (out.back() == '.') out.pop_back();
    return out;
}

}  // namespace fennimar_utils::money
