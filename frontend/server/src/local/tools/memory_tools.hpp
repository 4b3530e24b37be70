// The persona's memory.md: `memory` lists it or applies one batch of edits,
// `memory_search` finds keywords in it and in past sessions.
#pragma once

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_memory_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
