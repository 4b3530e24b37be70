// Dollar amounts: signed counts of hundred-millionths of a dollar
// and their decimal text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace fennimar_utils::money {

inline constexpr std::int64_t kUnitsPerDollar = 100'000'000;

// Decimal text of `units` / 1e8 with at most 8 decimals, trailing zeros and a
// trailing "." removed: 150000000 -> "1.5", -1 -> "-0.00000001", 0 -> "0".
// Exact for every int64 (deliberate change: the Part goes through a double;
// the output is identical below 10^15).
std::string format_dollar_value(std::int64_t units);

struct Dollar {
    std::int64_t units = 0;

    std::string to_wire() const { return format_dollar_value(units); }
    auto operator<=>(const Dollar&) const = default;
};

}  // namespace fennimar_utils::money
