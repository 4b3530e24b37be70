// Packing workspace files into a ZIP archive and unpacking one into the
// workspace; archives are built and read in memory, every file moving
// through the workspace's own read and write.
#pragma once

#include <cstdint>

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

// What one extraction may unpack in all, by the entries' declared sizes and
// by the bytes actually inflated.
inline constexpr std::uint64_t kExtractLimit = std::uint64_t{1} << 30;

agent::Tool zip_extract_tool(const ToolContext& context, std::uint64_t limit = kExtractLimit);

void add_zip_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
