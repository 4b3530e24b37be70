/*
 * Builds two agent tools around one markdown file at the workspace root. Each maker returns a Tool
 * whose coroutine handler checks its arguments, sends file work to run_blocking and hands failures
 * back as ToolFailure values. An edit is a read, an in-memory apply and a whole-file write inside
 * one job that holds the persona's mutex, followed by a record of the new size in the workspace.
 * Search joins the file's text with the stored sessions and leaves matching and rendering to the
 * persona memory library.
 */
#include "local/tools/memory_tools.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/runtime/files.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace memory = fennimar_utils::persona::memory;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// Relative to the workspace root. The same string opens the file, names it in "write memory.md:
// ..." errors and is the path the edit is recorded under, so these stay in step.
constexpr const char* kMemoryFile = "memory.md";

// An absent session_id or limit stays nullopt, and the handler picks the fallback. The limit is
// unsigned, so -1 is refused while reading the arguments and never reaches the cast to size_t.
struct SearchArgs {
    std::string query;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> limit;
};

// Fields are read in a chain and judged once by finish(): a record without a query comes back as
// "missing field `query`".
fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, SearchArgs& out) {
    fennimar_utils::json::RecordReader reader(value, "struct SearchArgs");
    reader.required("query", out.query);
    reader.optional("session_id", out.session_id);
    reader.optional("limit", out.limit);
    return reader.finish();
}

// The file as text for showing, invalid UTF-8 replaced; empty when it cannot be read.
std::string read_memory(const std::filesystem::path& root) {
    // The size limit is the largest size_t, so a big memory is not refused for its length.
    auto bytes = read_inside(root, kMemoryFile, std::numeric_limits<std::size_t>::max());
    // A failed read and an empty file look the same to the caller. That suits search, which can
    // still answer from the sessions, but not an edit, which would write the emptiness back.
    return bytes ? fennimar_utils::utf8::lossy(*bytes) : std::string();
}

// The file as an edit starts from it: empty when missing, an error the model
// and the user see when it cannot be read or is not UTF-8 text.
std::expected<std::string, ToolFailure> read_memory_for_change(const std::filesystem::path& root) {
    // Strict where read_memory is lossy: this text is written back whole, so a replaced byte would
    // be lost from the file for good.
    auto text = read_text_for_change(root, kMemoryFile, std::numeric_limits<std::size_t>::max());
    if (!text) return std::unexpected(ToolFailure{FailureKind::Other, "Error: " + text.error()});
    return std::move(*text);
}

// The model acts on this wording. The section names must match the enum in memory_schema, and
// memory_search must match the key used in add_memory_tools.
const char* kMemoryDescription =
    "Manage your persistent memory (memory.md), the only context that carries across your sessions. Use it heavily "
    "and proactively: durable facts about the user (name, work, interests, preferences), the state of your "
    "relationship, decisions made, outcomes of work, open threads. Write distilled, index-style entries: compact "
    "self-contained lines that compress what was said into what it means. Prefer replacing an outdated entry over "
    "adding a near-duplicate, keep related entries consolidated, and remove anything the user asks you to forget. "
    "memory.md has two zones: the active sections (user, relationship, ongoing) are shown to you every turn, and the "
    "archive section is the long-term store, recalled with memory_search. Keep the active zone to what you need in "
    "view every turn: demote dormant entries to the archive (a batch remove from a section + add to archive in one "
    "operations call), and promote archived entries that become relevant again. A single operations call can remove "
    "and add, applied as one atomic batch.";

// Describes two call forms in one object: a single operation spelled out in the top-level fields,
// or an operations array of the same fields.
json memory_schema() {
    const json sections = {"user", "relationship", "ongoing", "archive"};
    const json string{{"type", "string"}};
    // Only action is required, since the other fields depend on it: an add needs section and
    // content, a remove needs old_text. 'list' is left out of this enum because a batch holds
    // edits only.
    const json item{{"type", "object"},
                    {"properties",
                     {{"action", {{"type", "string"}, {"enum", {"add", "replace", "remove"}}}},
                      {"section", {{"type", "string"}, {"enum", sections}}},
                      {"content", string},
                      {"old_text", string},
                      {"new_text", string}}},
                    {"required", {"action"}}};
    // The empty list at the end marks no field as required, as a call may carry either action or
    // operations.
    return schema(
        json{{"action",
              {{"type", "string"},
               {"enum", {"add", "replace", "remove", "list"}},
               {"description", "Single operation. Ignored when 'operations' is provided. 'list' returns the current memory."}}},
             {"section",
              {{"type", "string"},
               {"enum", sections},
               {"description",
                "Target section for add: 'user' / 'relationship' / 'ongoing' (the active zone shown in your prompt) or "
                "'archive' (the long-term store, searchable with memory_search)."}}},
             {"content", {{"type", "string"}, {"description", "For add: the new entry. One concise, concrete line."}}},
             {"old_text",
              {{"type", "string"},
               {"description",
                "For replace/remove: a unique substring of the existing entry (must match exactly one place)."}}},
             {"new_text", {{"type", "string"}, {"description", "For replace: the replacement text."}}},
             {"operations",
              {{"type", "array"},
               {"items", item},
               {"description",
                "Atomic batch of operations applied in order. Entries have the same fields as the single-op "
                "arguments: action, section, content, old_text, new_text."}}}},
        {});
}

// The handler has two paths: 'list' reads and returns the text, anything else is parsed as edits
// and run as one locked job.
agent::Tool memory_tool(const ToolContext& context) {
    // With a runtime, tools built separately for one persona get the same mutex, which approvals
    // use as well. Without one, the fresh mutex only orders calls made through this Tool.
    auto lock = context.runtime ? context.runtime->memory_lock(context.workspace.persona_id())
                                : std::make_shared<std::mutex>();
    // Workspace and lock are captured by value because the handler runs after this function has
    // returned. A lambda coroutine reads its captures from the closure, so the Tool has to outlive
    // the awaitable.
    return {"memory", kMemoryDescription, memory_schema(),
            [workspace = context.workspace, lock](json args) -> asio::awaitable<ToolOutcome> {
                const auto action = args.is_object() ? args.find("action") : args.end();
                // Named first: g++ 12 mishandles a lambda built inside co_await.
                // Shown as it is (lossy), but a file that cannot be read is no empty memory.
                auto current = [root = workspace.root()]() -> std::expected<std::string, ToolFailure> {
                    // Two layers come back: an error when the read fails, and an empty optional
                    // when there is no file, which lists as "".
                    auto bytes = read_for_change(root, kMemoryFile, std::numeric_limits<std::size_t>::max());
                    if (!bytes) return std::unexpected(ToolFailure{FailureKind::Other, "Error: " + bytes.error()});
                    return fennimar_utils::utf8::lossy(bytes->value_or(""));
                };
                // Exact match, tested before any parsing: "LIST" goes on to the edit path and
                // fails there, while 'list' sent along with operations returns the text and
                // applies none of them.
                if (args.is_object() && action != args.end() && *action == "list") {
                    auto listed = co_await fennimar_utils::async::run_blocking(std::move(current));
                    if (!listed) co_return std::unexpected(std::move(listed.error()));
                    co_return ToolResult::text(std::move(*listed));
                }
                // Malformed arguments end here as InvalidArguments, before the lock is taken or
                // the file touched. Operations that are well formed but do not fit the text fail
                // later as Other.
                auto ops = memory::parse_ops(args);
                if (!ops) co_return std::unexpected(ToolFailure{FailureKind::InvalidArguments, ops.error()});
                // Read to write under the lock approved proposals take too,
                // so neither undoes the other.
                auto job = [root = workspace.root(), lock, ops = std::move(*ops)]() -> std::expected<std::size_t, ToolFailure> {
                    // Taken inside the blocking job, so a wait does not stall the coroutine's
                    // thread and the mutex is released by the thread that locked it. Without it,
                    // two adds could start from the same text and the second write would drop the
                    // first entry.
                    std::lock_guard guard(*lock);
                    // A link at memory.md that leads out is neither read nor replaced.
                    const auto file = fennimar_utils::fs::contained_path(root, kMemoryFile);
                    if (!file)
                        return std::unexpected(ToolFailure{
                            FailureKind::Other,
                            fmt::format("write {}: {}", kMemoryFile, path_refusal(file.error()).message)});
                    auto current = read_memory_for_change(root);
                    if (!current) return std::unexpected(std::move(current.error()));
                    // Works on the string alone, and nothing is written unless the whole batch
                    // succeeds: an add followed by a remove that matches nothing leaves the file
                    // without the added line.
                    auto next = memory::apply_ops(*current, ops);
                    if (!next) return std::unexpected(ToolFailure{FailureKind::Other, "Error: " + next.error()});
                    // Writes to the path contained_path returned. When memory.md links to a file
                    // inside the workspace, the link stays and its target receives the text.
                    if (auto written = fennimar_utils::fs::write_string_to_file(*file, *next); !written)
                        return std::unexpected(ToolFailure{
                            FailureKind::Other,
                            fmt::format("write {}: {}", kMemoryFile,
                                        written.error().message.value_or(written.error().to_string()))});
                    // Bytes, not characters: "café" counts as 5.
                    return next->size();
                };
                auto size = co_await fennimar_utils::async::run_blocking(std::move(job));
                if (!size) co_return std::unexpected(std::move(size.error()));
                // The file already holds the edit here, so an error means the record failed, not
                // that the edit was undone.
                if (auto recorded = co_await workspace.record(kMemoryFile, *size, "text/markdown"); !recorded)
                    co_return std::unexpected(ToolFailure{FailureKind::Other, recorded.error().to_string()});
                co_return ToolResult::text("Memory updated.");
            }};
}

agent::Tool memory_search_tool(const ToolContext& context) {
    return {"memory_search",
            "Search your persistent memory (memory.md, all sections including the archive) and your past "
            "conversations with the user across all your sessions (including group conversations). Use it to recall "
            "what was said or decided before but is not in your active memory, before asking the user to repeat "
            "themselves. Case-insensitive keyword search.",
            schema(json{{"query", {{"type", "string"}, {"description", "Keywords to search for in memory and past messages."}}},
                        {"session_id", {{"type", "string"}, {"description", "Optional: restrict the search to one session id."}}},
                        {"limit",
                         {{"type", "integer"}, {"description", "Optional: maximum number of hits (default and cap: 10)."}}}},
                   {"query"}),
            [workspace = context.workspace](json args) -> asio::awaitable<ToolOutcome> {
                auto read = read_args<SearchArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                // Trimmed before the emptiness check, so "   " is refused and " paris " searches
                // for "paris".
                const std::string query(fennimar_utils::utf8::trim_white_space(read->query));
                if (query.empty())
                    co_return std::unexpected(
                        ToolFailure{FailureKind::InvalidArguments, "memory_search requires a non-empty 'query'."});
                auto current = [root = workspace.root()] { return read_memory(root); };
                const std::string text = co_await fennimar_utils::async::run_blocking(std::move(current));
                auto sessions = co_await workspace.store()->list_sessions(workspace.persona_id());
                // A failed session listing counts as no sessions, and the search still covers
                // memory.md.
                const std::vector<json> found = sessions ? std::move(*sessions) : std::vector<json>{};
                // A view into read->session_id, valid because read lives in the coroutine frame
                // until the result is built.
                std::optional<std::string_view> filter;
                if (read->session_id) filter = *read->session_id;
                // Only the default of 10 is set here. The cap belongs to render_memory_search: a
                // limit of 50 is passed on as 50 and still gives ten hits.
                co_return ToolResult::text(memory::render_memory_search(
                    query, text, found, filter, static_cast<std::size_t>(read->limit.value_or(10))));
            }};
}

}  // namespace

// Stores makers, not tools: each Tool is built when its maker is called, with that call's context.
// Storing under a name already present replaces its maker.
void add_memory_tools(Catalogue& catalogue) {
    catalogue.makers["memory"] = [](const ToolContext& context) { return memory_tool(context); };
    catalogue.makers["memory_search"] = [](const ToolContext& context) { return memory_search_tool(context); };
}

}  // namespace velantrine::server::local::tools
