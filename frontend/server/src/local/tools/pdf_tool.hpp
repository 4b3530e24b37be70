// pdf_read: a workspace PDF's text, extracted by the platform's PDF service
// behind the server's own forwarding route.
#pragma once

#include <string>

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

// `base` empty: the server's own address, read at each call.
agent::Tool pdf_read_tool(const ToolContext& context, std::string base = {});

void add_pdf_tool(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
