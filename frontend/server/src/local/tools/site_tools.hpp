// `site_host` uploads a workspace folder to the persona's cloud copy and asks
// the backend to serve it; `message_contact` mirrors the files a message
// names and asks the backend to deliver it.
#pragma once

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_site_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
