// The session's task list: tasks_write replaces it whole, task_list reads it
// back as text. It lives in the session document's "tasks" member.
#pragma once

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_task_tools(Catalogue& catalogue);

}  // namespace velantrine::server::local::tools
