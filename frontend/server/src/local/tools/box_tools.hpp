// The box tools: the one-action tools, file reading, the working directory,
// observation, input, recording, the desktop driver, media inspection and
// transfers between the workspace and a box.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local/tools/box_args.hpp"
#include "local/tools/box_catalogue.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/tool_list.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::tools {

void add_box_tools(Catalogue& catalogue);

// True for a driver tool name that only looks at the screen: such box_mcp
// calls need no approval.
bool is_observation_mcp(const nlohmann::json& tool);

// The keys box_key presses: `keys` when not empty, else `key` split at "+",
// "," and blanks; empty when neither names one.
std::vector<std::string> box_key_list(const BoxArgs& args);

// The action arguments of the input tools (empty object for "state").
nlohmann::json box_input_arguments(std::string_view action, const BoxArgs& args);

// A box file read for a tool that keeps it as a file: this computer's host
// hands it over as a file, fetched in pieces beside the workspaces; a box
// that answers in base64 gives bytes; neither when those do not decode.
struct BoxFileRead {
    std::string mime;  // the result's, else application/octet-stream
    std::optional<IncomingFile> file;
    std::optional<std::string> bytes;
};
boost::asio::awaitable<std::expected<BoxFileRead, agent::ToolFailure>> read_box_file(const BoxCaller& caller,
                                                                                     const Workspace& workspace,
                                                                                     const std::string& box,
                                                                                     std::string path);

// The row's tool whose handler reads BoxFileArgs and hands them, with the
// caller and the turn's workspace, to `run`.
template <class Run>
agent::Tool box_file_tool(std::string_view name, const ToolContext& context, Run run) {
    const auto& row = box_definition(name).tool;
    return {row.name, row.description, row.parameters,
            [caller = BoxCaller{context.runtime, context.workspace.persona_id()}, workspace = context.workspace,
             run = std::move(run)](nlohmann::json arguments) -> boost::asio::awaitable<agent::ToolOutcome> {
                auto args = read_args<BoxFileArgs>(arguments);
                if (!args) co_return std::unexpected(std::move(args.error()));
                co_return co_await run(caller, workspace, std::move(*args));
            }};
}

// Makers of the media and transfer tools, added by add_box_tools.
void add_box_media_tools(Catalogue& catalogue);
void add_box_transfer_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
