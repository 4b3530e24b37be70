// The tools the backend runs: each forwards its call through the persona tool
// bridge and hands the backend's answer to the model. The bridge also serves
// the tools that do part of their work locally first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/agent.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

struct BridgeAnswer {
    std::string text;
    std::optional<nlohmann::json> metadata;  // none when absent or null
};
using BridgeOutcome = std::expected<BridgeAnswer, agent::ToolFailure>;

// POST /api/web/tools/persona {"persona_id", "tool", "args"[, "conversation_id"][, "workspace"]}.
boost::asio::awaitable<BridgeOutcome> bridge_persona_tool(std::string persona_id, std::string tool,
                                                          nlohmann::json args,
                                                          std::optional<std::string> conversation_id,
                                                          std::optional<std::string> workspace);
// The bridge without conversation and workspace.
boost::asio::awaitable<BridgeOutcome> bridge_tool_call(std::string persona_id, std::string tool, nlohmann::json args);
// The answer as the model sees it.
agent::ToolOutcome bridge_result(BridgeOutcome outcome);

agent::Tool cloud_tool(std::string name, std::string description, nlohmann::json parameters, std::string persona_id);

struct CloudToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json parameters;
};
// The backend-run tools in registration order.
const std::vector<CloudToolDefinition>& cloud_tool_definitions();

void add_cloud_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
