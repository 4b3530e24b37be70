/*
 * Sends a tool call to the backend only while a shared flag is set: bridge_of gathers the ids and
 * flag, intercept tests it and forwards.
 */
#include "local/tools/group_bridge.hpp"

#include "local/tools/cloud_tools.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

using nlohmann::json;

boost::asio::awaitable<std::optional<agent::ToolOutcome>> GroupBridge::intercept(std::string tool, json args) const {
    // A null flag counts as off; it is read afresh on each call, before the arguments are moved.
    if (!active || !active->load()) co_return std::nullopt;
    auto reply = co_await bridge_persona_tool(persona_id, std::move(tool), std::move(args), conversation_id, "group");
    co_return bridge_result(std::move(reply));
}

GroupBridge bridge_of(const ToolContext& context) {
    return GroupBridge{context.workspace.persona_id(), context.conversation_id.value_or(""), context.group_flag};
}

}  // namespace velantrine::server::local::tools
