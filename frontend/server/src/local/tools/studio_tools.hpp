// The cloud studio's tools: image, video and music jobs with workspace
// references, the model lists of each kind, and polling a job until its
// result is saved in the workspace.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "local/tools/media_support.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_studio_tools(Catalogue& catalogue, media::BaseUrl base = base_url);

// The extension of a saved result, by its content type, else by its kind.
std::string studio_extension(std::string_view mime, std::string_view kind);

// Uploads a workspace file to the artifact library at `base`; its new id.
boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> upload_reference_id(Workspace workspace,
                                                                                           std::string base,
                                                                                           std::string path);

}  // namespace velantrine::server::local::tools
