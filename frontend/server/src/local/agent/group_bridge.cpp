#include "local/agent/group_bridge.hpp"

#include "local/agent/tool_helpers.hpp"
#include "local/cloud.hpp"

namespace velantrine::server::local::tools {

using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;

boost::asio::awaitable<std::expected<BridgeReply, ToolFailure>> bridge_persona_tool(
    std::string persona_id, std::string tool, json args, std::optional<std::string> conversation_id,
    std::optional<std::string> workspace) {
    json body{{"persona_id", std::move(persona_id)}, {"tool", std::move(tool)}, {"args", std::move(args)}};
    if (conversation_id) body["conversation_id"] = std::move(*conversation_id);
    if (workspace) body["workspace"] = std::move(*workspace);
    auto reply = co_await cloud::post_json("/api/web/tools/persona", std::move(body));
    if (!reply) co_return std::unexpected(ToolFailure{FailureKind::Network, reply.error().to_string()});
    const json& got = reply->body;
    const auto member = [&](const char* name) { return got.is_object() ? got.find(name) : got.end(); };
    if (reply->status < 200 || reply->status >= 300) {
        const auto error = member("error");
        co_return std::unexpected(ToolFailure{FailureKind::Other, error != got.end() && error->is_string()
                                                                      ? error->get<std::string>()
                                                                      : "the platform rejected the tool call"});
    }
    BridgeReply out;
    if (const auto text = member("text"); text != got.end() && text->is_string()) out.text = text->get<std::string>();
    if (const auto meta = member("metadata"); meta != got.end() && !meta->is_null()) out.metadata = *meta;
    co_return out;
}

boost::asio::awaitable<std::optional<agent::ToolOutcome>> GroupBridge::intercept(std::string tool, json args) const {
    if (!active || !active->load()) co_return std::nullopt;
    auto reply = co_await bridge_persona_tool(persona_id, std::move(tool), std::move(args), conversation_id, "group");
    if (!reply) co_return agent::ToolOutcome(std::unexpected(std::move(reply.error())));
    co_return agent::ToolOutcome(tool_output_with_metadata(std::move(reply->text), std::move(reply->metadata)));
}

}  // namespace velantrine::server::local::tools
