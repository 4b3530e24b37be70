// The approval gate: tools that may need the user's consent are wrapped so
// that each call first passes a guard on reserved paths, then the session's
// approval rule (waiting for the user when it asks), and only then runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/agent.hpp"

namespace velantrine::server::local {
class LocalRuntime;
}

namespace velantrine::server::local::tools {

inline constexpr std::string_view kDenialText = "The user denied permission to run this tool.";

// The refusal text when a write-type tool names ".agent/…" or "memory.md".
std::optional<std::string> guard_paths(std::string_view tool, const nlohmann::json& arguments);

// One line for the approval card: the memory summary, or the first of the
// usual argument keys that holds text, cut to 120 characters.
std::string approval_summary(std::string_view tool, const nlohmann::json& arguments);

// Allow (none) or the refusal text. Without a runtime it refuses: tools only
// run inside the runtime's turns. May wait without bound for the user.
boost::asio::awaitable<std::optional<std::string>> check_tool_permission(std::shared_ptr<LocalRuntime> runtime,
                                                                         std::string persona_id,
                                                                         std::string session_id, std::string tool,
                                                                         nlohmann::json arguments);

// The list in the same order, each permissionable tool replaced by its gated twin.
std::vector<agent::Tool> gate_tools(std::vector<agent::Tool> tools, std::shared_ptr<LocalRuntime> runtime,
                                    const std::string& persona_id, const std::string& session_id);

}  // namespace velantrine::server::local::tools
