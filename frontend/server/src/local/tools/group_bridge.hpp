// A file tool's call handed whole to the room's shared workspace on the
// backend, through the persona tool bridge.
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

struct ToolContext;

// While the room's workspace is active, a file tool's call goes to the room
// whole instead of running on the persona's side.
struct GroupBridge {
    std::string persona_id;
    std::string conversation_id;
    std::shared_ptr<std::atomic<bool>> active;

    // Nothing while the room's workspace is off; else the room's result.
    boost::asio::awaitable<std::optional<agent::ToolOutcome>> intercept(std::string tool, nlohmann::json args) const;
};

// The bridge of a turn's persona, room and shared flag.
GroupBridge bridge_of(const ToolContext& context);

}  // namespace velantrine::server::local::tools
