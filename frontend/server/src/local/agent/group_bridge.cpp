/*
 * Runs a tool call in the backend's "group" workspace while the shared flag is set; an unset or
 * null flag gives nullopt, before anything is sent.
 */
#include "local/agent/group_bridge.hpp"

#include "local/agent/cloud_tools.hpp"

namespace velantrine::server::local::tools {

using nlohmann::json;

boost::asio::awaitable<std::optional<agent::ToolOutcome>> GroupBridge::intercept(std::string tool, json args) const {
    if (!active || !active->load()) co_return std::nullopt;
    auto reply = co_await bridge_persona_tool(persona_id, std::move(tool), std::move(args), conversation_id, "group");
    co_return bridge_result(std::move(reply));
}

}  // namespace velantrine::server::local::tools
