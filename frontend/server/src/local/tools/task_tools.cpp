/*
 * Builds the two tools that let an agent keep a plan in its session and registers them in the
 * catalogue by name. A write parses the JSON arguments into structs, fills in defaults, stamps ids
 * and a time, and merges the resulting array into the stored session. A read loads that session
 * and renders one text line per task. Both reach the record through persona and session ids
 * captured when the tool is made, and neither holds a list between calls.
 */
#include "local/tools/task_tools.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/time.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

struct TaskItem {
    std::string description;
    // Stays empty when the caller leaves it out, so the write handler can pick the default. The
    // text isn't checked against the schema's enum: "done" is stored as given.
    std::optional<std::string> status;
    std::optional<std::string> priority;
};
struct TasksArgs {
    std::vector<TaskItem> tasks;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, TaskItem& out) {
    fennimar_utils::json::RecordReader reader(value, "struct TaskItem");
    reader.required("description", out.description);
    reader.optional("status", out.status);
    reader.optional("priority", out.priority);
    return reader.finish();
}
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, TasksArgs& out) {
    fennimar_utils::json::RecordReader reader(value, "struct TasksArgs");
    reader.required("tasks", out.tasks);
    return reader.finish();
}

ToolFailure store_failure(const fennimar_utils::NetError& error) { return {FailureKind::Other, error.to_string()}; }

// An empty string counts as absent, so a status of "" becomes "pending" just like a missing one.
std::string or_default(const std::optional<std::string>& text, const char* fallback) {
    return text && !text->empty() ? *text : std::string(fallback);
}

// The handler captures the store and ids by value because it runs after this function has
// returned. It is a coroutine whose captures live in the lambda, so the tool has to outlive the
// awaited call.
agent::Tool tasks_write_tool(const ToolContext& context) {
    const json item{{"type", "object"},
                    {"properties",
                     {{"description", {{"type", "string"}}},
                      {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed", "cancelled"}}}},
                      {"priority", {{"type", "string"}, {"enum", {"high", "medium", "low"}}}}}},
                    {"required", {"description", "status", "priority"}}};
    return {"tasks_write",
            "Replace your entire task list with the given tasks. Use it to plan and track multi-step work; skip it for "
            "simple one-step requests. Each write overwrites the whole list, so include every task each time.",
            schema(json{{"tasks", {{"type", "array"}, {"items", item}}}}, {"tasks"}),
            [store = context.workspace.store(), persona_id = context.workspace.persona_id(),
             session_id = context.session_id](json args) -> asio::awaitable<ToolOutcome> {
                auto read = read_args<TasksArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                // Read once, so tasks from one write share the same created_at.
                const auto now = fennimar_utils::time::now_seconds();
                // An explicit array, because an empty task list has to be stored as [] and a
                // default json would be null.
                json tasks = json::array();
                boost::uuids::random_generator uuid;
                for (const auto& task : read->tasks)
                    tasks.push_back(json{{"created_at", now},
                                         {"description", task.description},
                                         {"id", boost::uuids::to_string(uuid())},
                                         {"priority", or_default(task.priority, "medium")},
                                         {"status", or_default(task.status, "pending")}});
                // Taken before the array is moved into the merge below, while its size is still
                // the number of tasks.
                const auto count = tasks.size();
                // Only the one member changes, in one request: a turn's later
                // save of its own copy and the gate's grants both keep it.
                LocalStore::Merge merge = [tasks = std::move(tasks)](json& stored) mutable {
                    if (stored.is_object()) stored["tasks"] = std::move(tasks);
                };
                // Two layers of result: an error means the store failed, a value that tests false
                // means there was no such session.
                auto updated = co_await store->update_session(persona_id, session_id, std::move(merge));
                if (!updated) co_return std::unexpected(store_failure(updated.error()));
                if (!*updated) co_return std::unexpected(ToolFailure{FailureKind::Other, "session not found"});
                co_return ToolResult::text(fmt::format("Task list updated ({} tasks).", count));
            }};
}

// The stored array may hold entries that tasks_write did not make, so a non-object task, a missing
// key or a non-text value such as priority 3 gives the fallback. An empty string is kept, unlike
// in or_default.
std::string text_or(const json& task, const char* key, const char* fallback) {
    const auto it = task.is_object() ? task.find(key) : task.end();
    return task.is_object() && it != task.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

agent::Tool task_list_tool(const ToolContext& context) {
    return {"task_list", "Return your current task list.", schema(json::object(), {}),
            [store = context.workspace.store(), persona_id = context.workspace.persona_id(),
             session_id = context.session_id](json) -> asio::awaitable<ToolOutcome> {
                auto found = co_await store->get_session(persona_id, session_id);
                if (!found) co_return std::unexpected(store_failure(found.error()));
                // Points into found, which stays in the coroutine frame until the text is built.
                const json* tasks = nullptr;
                // An absent session reads as an empty list here, whereas tasks_write reports it as
                // a failure.
                if (*found && (*found)->is_object())
                    if (const auto it = (*found)->find("tasks"); it != (*found)->end() && it->is_array()) tasks = &*it;
                if (!tasks || tasks->empty()) co_return ToolResult::text("(no tasks)");
                std::string lines;
                for (const auto& task : *tasks) {
                    if (!lines.empty()) lines += '\n';
                    lines += fmt::format("[{}] {} ({})", text_or(task, "status", "pending"),
                                         text_or(task, "description", ""), text_or(task, "priority", "medium"));
                }
                co_return ToolResult::text(std::move(lines));
            }};
}

}  // namespace

void add_task_tools(Catalogue& catalogue) {
    // The key repeats the name given inside the tool, so a rename has to change both.
    catalogue.makers["tasks_write"] = [](const ToolContext& context) { return tasks_write_tool(context); };
    catalogue.makers["task_list"] = [](const ToolContext& context) { return task_list_tool(context); };
}

}  // namespace velantrine::server::local::tools
