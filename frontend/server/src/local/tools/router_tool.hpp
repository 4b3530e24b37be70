// `mining_router`: reads and changes the GPU placement policy through the
// server's own provider routes; it never touches the stored file itself.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "local/agent.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

// The summary the model reads, from an answer's top-level "enabled",
// "active_preset", "builtin_presets", "custom_presets" and "devices".
std::string format_mining_router_result(std::string_view action, const nlohmann::json& answer);

// The tool against the provider routes under `base` ("http://127.0.0.1:{port}").
agent::Tool mining_router_tool(std::string base);

void add_router_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
