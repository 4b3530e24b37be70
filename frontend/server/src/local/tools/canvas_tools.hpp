// The canvas beside the chat: canvas_show puts workspace images on it (a
// slideshow when there are several), canvas_clear empties it.
#pragma once

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_canvas_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
