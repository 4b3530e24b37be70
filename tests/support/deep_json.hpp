// Nested JSON texts for the reader's depth limit: the depths either side of
// it, and one deep enough to overflow any stack that recursed over it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vtn::testing {

inline constexpr std::size_t kDepths[] = {127, 128, 129, 200'000};

// `{<members>,"deep":[[…]]}` with `depth` levels in all (the object is the first).
inline std::string object_of_depth(std::string_view members, std::size_t depth) {
    std::string out = "{";
    out.append(members);
    if (!members.empty()) out += ',';
    out += "\"deep\":";
    out.append(depth - 1, '[');
    out.append(depth - 1, ']');
    out += '}';
    return out;
}

}  // namespace vtn::testing
