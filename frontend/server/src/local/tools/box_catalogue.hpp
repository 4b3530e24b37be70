// The box tools as the model is shown them, and for the tools that run one
// box-side action, the action and how a call's arguments become its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "local/tools/box_args.hpp"
#include "local/tools/catalogue_table.hpp"

namespace velantrine::server::local::tools {

// Never fails; members it does not name are not forwarded.
using BoxMapping = nlohmann::json (*)(const BoxFileArgs&);

namespace box_mapping {
// Truncated toward zero, saturating at the ends of the 64-bit range; absent is 0.
std::int64_t whole(const std::optional<double>& value);
nlohmann::json drag(const BoxFileArgs& args);
nlohmann::json record(const BoxFileArgs& args);
nlohmann::json write(const BoxFileArgs& args);
nlohmann::json path_only(const BoxFileArgs& args);
nlohmann::json from_to(const BoxFileArgs& args);
nlohmann::json edit(const BoxFileArgs& args);
nlohmann::json glob(const BoxFileArgs& args);
nlohmann::json grep(const BoxFileArgs& args);
}  // namespace box_mapping

struct BoxDefinition {
    Definition tool;
    // For the one-action tools (handler "box_action"); empty otherwise.
    std::string_view action;
    BoxMapping mapping = nullptr;
};

// In registration order.
const std::vector<BoxDefinition>& box_tool_definitions();
// The row of that name; an empty row when there is none.
const BoxDefinition& box_definition(std::string_view name);

}  // namespace velantrine::server::local::tools
