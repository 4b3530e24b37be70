// Finding workspace files by path (file_glob) and by content (file_grep),
// both over the persona's artifact rows rather than a walk of the folder.
#pragma once

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_file_search_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
