// Handing workspace files to the user: as an attachment of the chat message
// (send_file) or as a copy in the user's artifact library (artifacts_create,
// through upload_artifact_bytes).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "local/agent.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

// Posts `bytes` as the one form part "file" (named by the text after the
// last "/" of `name`) to the server's artifact route and returns the new
// artifact's id.
boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> upload_artifact_bytes(std::string name,
                                                                                            std::string bytes,
                                                                                            std::string mime);
// The same against the server at `base` ("http://host:port").
boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> upload_artifact_bytes_to(std::string base,
                                                                                               std::string name,
                                                                                               std::string bytes,
                                                                                               std::string mime);

// `base` empty: the server's own address, read at each call.
agent::Tool artifacts_create_tool(const ToolContext& context, std::string base = {});

void add_deliver_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
