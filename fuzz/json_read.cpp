// Reads arbitrary text with every entry point of the JSON reader and checks
// their laws: the forms agree, nothing deeper than the limit is built, errors
// never quote the input, and a document read back from its own dump is equal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/json.hpp"

using namespace fennimar_utils::json;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// Depth of a tree, walked with an explicit stack.
std::size_t depth_of(const nlohmann::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [j, above] = todo.back();
        todo.pop_back();
        if (!j->is_structured()) continue;
        deepest = std::max(deepest, above + 1);
        for (const auto& child : *j) todo.emplace_back(&child, above + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parse(text);
    const auto tree = parse_json(text);
    const auto from_bytes = parse_json(std::span<const std::uint8_t>(data, size));
    require(value.has_value() == tree.has_value() && tree.has_value() == from_bytes.has_value());
    if (!tree) {
        const std::string& message = *tree.error().message;
        require(*value.error().message == message && *from_bytes.error().message == message);
        require(message.find("last read") == std::string::npos);
        return 0;
    }
    require(*tree == *from_bytes);
    require(value->to_nlohmann() == *tree);
    require(depth_of(*tree) <= kMaxDepth);
    const auto again = parse_json(to_compact(*tree));
    require(again.has_value() && *again == *tree);
    return 0;
}
