// The workspace's file tools: switching to the room's workspace, copies
// between workspaces, and reading, writing, editing, listing and making
// folders in the active workspace.
#pragma once

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_file_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
