#include "fennimar_utils/number_text.hpp"

#include <array>
#include <charconv>

namespace fennimar_utils::number_text {

// Large enough for the longest fixed form of a double (about 310 digits) plus
// the decimals a caller asks for.
using Buffer = std::array<char, 400>;

std::string fixed(double value, int decimals) {
    Buffer buffer{};
    const auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    return std::string(buffer.data(), written.ptr);
}

std::string shortest(double value) {
    Buffer buffer{};
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    return std::string(buffer.data(), written.ptr);
}

}  // namespace fennimar_utils::number_text
