// Handing a whole tool call to the backend: the persona tool endpoint runs it
// there, for the room's shared workspace or across workspaces.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "local/agent.hpp"

namespace velantrine::server::local::tools {

struct BridgeReply {
    std::string text;
    std::optional<nlohmann::json> metadata;
};

// POSTs the call to the backend's persona tool endpoint; "conversation_id"
// and "workspace" go along only when given.
boost::asio::awaitable<std::expected<BridgeReply, agent::ToolFailure>> bridge_persona_tool(
    std::string persona_id, std::string tool, nlohmann::json args, std::optional<std::string> conversation_id,
    std::optional<std::string> workspace);

// While the room's workspace is active, a file tool's call goes to the room
// whole instead of running on the persona's side.
struct GroupBridge {
    std::string persona_id;
    std::string conversation_id;
    std::shared_ptr<std::atomic<bool>> active;

    // Nothing while the room's workspace is off; else the room's result.
    boost::asio::awaitable<std::optional<agent::ToolOutcome>> intercept(std::string tool, nlohmann::json args) const;
};

}  // namespace velantrine::server::local::tools
