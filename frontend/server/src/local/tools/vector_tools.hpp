// The studio's vector animations: render jobs of a workspace script as a
// video or a GIF (followed with studio_get_job), and single frames rendered,
// awaited and saved as PNG files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "local/tools/media_support.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

// The wait between two status checks of a frame job.
using VectorSleep = std::function<boost::asio::awaitable<void>()>;
VectorSleep one_second_sleep();

// The render-job tool `name` for `kind` ("video" or "gif").
agent::Tool vector_tool(std::string name, std::string kind, Workspace workspace, media::BaseUrl base = base_url);

void add_vector_tools(Catalogue& catalogue, media::BaseUrl base = base_url, VectorSleep sleep = one_second_sleep());

}  // namespace velantrine::server::local::tools
