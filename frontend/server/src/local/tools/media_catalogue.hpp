// The speech, vision, studio and video tools as the model is shown them.
#pragma once

#include <vector>

#include "local/tools/catalogue_table.hpp"

namespace velantrine::server::local::tools {

// In registration order.
const std::vector<Definition>& media_tool_definitions();

}  // namespace velantrine::server::local::tools
