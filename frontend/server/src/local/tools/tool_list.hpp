// The tools a persona's model may call in one turn: the routine and sub-agent
// tools, then the registry's rows in their fixed order, less what the chat
// mode, the plan posture and the installed skills exclude, with the gate
// around every tool that can need approval. A row joins once the catalogue
// has a maker for it.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "local/agent.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local {
class LocalRuntime;
}

namespace velantrine::server::local::tools {

// How a registry row's tool is made.
enum class Builder : std::uint8_t { Own, Cloud, BoxAction, BoxFsRead, Vector };

struct Row {
    std::string_view name;
    Builder builder;
};

// The 103 registry rows, in order ("switch_workspace" first).
std::span<const Row> registry_rows();

// What a tool's maker is given for one turn.
struct ToolContext {
    Workspace workspace;
    std::string voice;
    std::string session_id;
    nlohmann::json persona;
    std::optional<std::string> conversation_id;
    std::string conversation_name;
    bool group_selected = false;
    bool plan_mode = false;
    // Made per turn by build_tools: on when the group workspace is active.
    std::shared_ptr<std::atomic<bool>> group_flag;
    std::shared_ptr<LocalRuntime> runtime;
};

using ToolMaker = std::function<agent::Tool(const ToolContext&)>;

struct Catalogue {
    // The routine and sub-agent tools, in their order; unset: none yet.
    std::function<fennimar_utils::Result<std::vector<agent::Tool>>(const ToolContext&)> routine_tools;
    // Makers of registry rows, by the row's name.
    std::unordered_map<std::string, ToolMaker> makers;
};

fennimar_utils::Result<std::vector<agent::Tool>> build_tools(const Catalogue& catalogue, ToolContext context);

}  // namespace velantrine::server::local::tools
