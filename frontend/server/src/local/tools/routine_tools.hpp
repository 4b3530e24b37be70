// The eleven tools that come first in every turn's list: five with which a
// persona schedules recurring runs of an instruction in its chat (routines),
// and six with which it hands subtasks to child sessions (sub-agents). A
// child is an ordinary session of the persona named "{parent id}::{slug}".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "local/agent.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::routine_tools {

// The clock the tools stamp documents with and the sleep between a reply
// wait's polls; tests fix the one and shorten the other.
struct ToolClock {
    std::function<std::uint64_t()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
ToolClock system_tool_clock();

// The eleven tools in their fixed order, for the turn of `context`.
fennimar_utils::Result<std::vector<agent::Tool>> build(const tools::ToolContext& context,
                                                       ToolClock clock = system_tool_clock());

// Sets the catalogue's routine and sub-agent tools.
void add_routine_tools(tools::Catalogue& catalogue, ToolClock clock = system_tool_clock());

// A store or runtime error as the model sees it (kind other).
agent::ToolFailure tool_error(const fennimar_utils::NetError& error);

// The short name of a child session: trimmed, lower-cased, every character
// but ASCII letters, digits, "-" and "_" made "-", dashes at the ends
// dropped; "subagent" when nothing is left.
std::string slug(std::string_view text);

}  // namespace velantrine::server::local::routine_tools
