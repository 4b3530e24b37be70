// Shrinks a session's message records before they go to a chat client:
// reasoning, tool-call arguments and plain tool output stay home unless the
// client asked for details. Pure functions over copies.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

namespace velantrine::server::local::gate {

nlohmann::json stub_message(const nlohmann::json& message);
std::vector<nlohmann::json> stub_messages(const std::vector<nlohmann::json>& messages, bool details_visible);
// Stubs the `messages` of a "history" or "delta" frame unless details are visible.
nlohmann::json apply_frame(nlohmann::json frame, bool details_visible);

}  // namespace velantrine::server::local::gate
