/*
 * Puts two checks in front of a tool's handler and turns a refusal by either into an ordinary text
 * result. The first looks at the arguments alone. The second reads the stored session for its mode
 * and earlier grants and, if these do not settle it, registers an approval with the runtime and
 * suspends until it is decided or the session is interrupted. Pending approvals live in the
 * runtime and lasting grants in the store, so an Always answer reaches later calls through the
 * session they read.
 */
#include "local/tools/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/persona/policy.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/workspace.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace policy = fennimar_utils::persona::policy;
using nlohmann::json;

namespace {

// Names missing here, such as file_read, pass guard_paths with any path.
constexpr std::array<std::string_view, 9> kGuardedTools = {"file_write", "file_edit", "file_delete",
                                                           "file_mkdir", "file_mv",   "file_cp",
                                                           "file_cpdir", "zip_archive", "zip_extract"};
// All five are looked up for each guarded tool, whichever of them it takes. A move is thus refused
// for a reserved source as well as for a reserved destination.
constexpr std::array<const char*, 5> kGuardedMembers = {"path", "source", "destination", "archive_path", "dest_dir"};
// The order is the priority: with both query and url present, the query is shown.
constexpr std::array<const char*, 7> kSummaryKeys = {"query", "url", "path", "source", "destination", "text", "name"};

// Folds A to Z only and ignores the locale; other bytes must be equal. The size test comes first
// because std::equal reads b as far as a reaches.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A missing session, a missing list or one of the wrong type means nothing is granted, and entries
// that are not strings are skipped.
std::vector<std::string> granted(const std::optional<json>& session) {
    std::vector<std::string> out;
    if (!session || !session->is_object()) return out;
    const auto list = session->find("granted_tool_permissions");
    if (list == session->end() || !list->is_array()) return out;
    for (const auto& item : *list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Waits for the decision; an interrupted session counts as deny.
asio::awaitable<ApprovalDecision> wait_decision(LocalRuntime& runtime, PendingApproval& approval,
                                                std::chrono::milliseconds poll) {
    // The interrupt is tested before the decision and wins if both are present. The result of the
    // timed wait is ignored: after a signal or a timeout both are tested again, so an interrupt
    // that sends no signal is still seen at the next poll.
    for (;;) {
        if (runtime.is_interrupted(approval.persona_id, approval.session_id)) co_return ApprovalDecision::Deny;
        if (const auto decided = approval.decided()) co_return *decided;
        co_await fennimar_utils::async::with_timeout(approval.notify.notified(), poll);
    }
}

asio::awaitable<void> grant_always(const LocalStore& store, const std::string& persona_id,
                                   const std::string& session_id, const std::string& tool) {
    // Written alone, in one request: the running turn's later saves keep it.
    LocalStore::Merge merge = [tool](json& session) {
        // A stored value that is not an object is left as it is.
        if (!session.is_object()) return;
        // Rebuilt from the string entries only: [3, "file_write"] plus web_fetch becomes
        // ["file_write", "web_fetch"]. A tool already listed is not added twice.
        json list = json::array();
        if (const auto it = session.find("granted_tool_permissions"); it != session.end() && it->is_array())
            for (const auto& item : *it)
                if (item.is_string()) list.push_back(item);
        if (std::find(list.begin(), list.end(), json(tool)) == list.end()) list.push_back(tool);
        session["granted_tool_permissions"] = std::move(list);
    };
    (void)co_await store.update_session(persona_id, session_id, std::move(merge));
}

}  // namespace

std::optional<std::string> guard_paths(std::string_view tool, const json& arguments) {
    if (std::find(kGuardedTools.begin(), kGuardedTools.end(), tool) == kGuardedTools.end()) return std::nullopt;
    for (const char* member : kGuardedMembers) {
        // An absent or non-text member is left for the handler to judge.
        const auto* value = text_member(arguments, member);
        if (!value) continue;
        // Blanks around the path and leading "./" are gone after this, so " ././.agent " is
        // compared as ".agent". Of the lexical refusals only an invalid character ends the call
        // here; the others are left to the handler.
        const std::string_view path = tool_path(*value);
        // The name checked here must be the one the tool's system call gets.
        if (const auto lexical = fennimar_utils::fs::check_relative(path);
            !lexical && lexical.error() == fennimar_utils::fs::PathRefusal::InvalidCharacter)
            return path_refusal(lexical.error()).message;
        // The slash matters: .agent and .agent/x are refused, .agentx/a is not.
        if (path == ".agent" || (path.size() > 6 && path.starts_with(".agent/")))
            return "the .agent/ directory is read-only";
        // Compares the whole path, so MEMORY.MD is refused and notes/memory.md passes.
        if (ascii_iequals(path, "memory.md"))
            return "memory.md is managed by the memory tool; use the memory tool to change it";
    }
    return std::nullopt;
}

std::string approval_summary(std::string_view tool, const json& arguments) {
    if (tool == "memory") return fennimar_utils::persona::memory::summarize_args_for_approval(arguments);
    // Empty text does not count: {"query": "", "url": "u"} gives "u". The cut is by characters, so
    // a letter of several bytes is not split.
    for (const char* key : kSummaryKeys)
        if (const auto* value = text_member(arguments, key); value && !value->empty())
            return std::string(fennimar_utils::utf8::take_chars(*value, 120));
    return {};
}

// The parameters are taken by value because the coroutine still needs them after it has waited for
// the user.
asio::awaitable<std::optional<std::string>> check_tool_permission(std::shared_ptr<LocalRuntime> runtime,
                                                                  std::string persona_id, std::string session_id,
                                                                  std::string tool, json arguments) {
    if (!runtime) co_return std::string(kDenialText);
    // Arguments that are not an object are passed on as null. Both exemptions come before the
    // session is read, so they hold in every mode.
    if (tool == "box_mcp" && is_observation_mcp(arguments.is_object() ? arguments.value("tool", json()) : json()))
        co_return std::nullopt;
    if (tool == "mining_router") {
        const auto* action = text_member(arguments, "action");
        if (action && (*action == "list_presets" || *action == "status")) co_return std::nullopt;
    }
    // A failed read leaves this empty, which means the default rule and no grants.
    std::optional<json> session;
    if (runtime->store())
        if (auto read = co_await runtime->store()->get_session(persona_id, session_id); read && *read)
            session = std::move(**read);
    const auto* mode = session ? text_member(*session, "permission_mode") : nullptr;
    // Both mode names select the wider rule, under which file_write asks; without them it passes
    // and file_delete still asks.
    const bool strict = mode && (*mode == "strict" || *mode == "yolo");
    const bool needed = strict ? policy::permissionable(tool) : policy::requires_permission(tool);
    if (!needed) co_return std::nullopt;
    // A grant outranks the mode, so a listed tool runs without asking even under strict.
    const auto grants = granted(session);
    if (std::find(grants.begin(), grants.end(), tool) != grants.end()) co_return std::nullopt;

    const std::string summary = approval_summary(tool, arguments);
    auto approval = runtime->begin_approval(persona_id, session_id, tool, summary);
    const auto services = runtime->services();
    // Without a focus callback the window counts as focused and no notification is sent.
    const bool focused = services->window_focused ? services->window_focused() : true;
    if (!focused && services->notify_message)
        services->notify_message(json{{"title", "Approval needed"},
                                      {"body", fmt::format("{}: {}", tool, summary)},
                                      {"route", fmt::format("personas/{}/chat/{}", persona_id, session_id)},
                                      {"tag", fmt::format("approval:{}", approval->id)}});
    const auto decision = co_await wait_decision(*runtime, *approval, services->approval_poll);
    // Runs after a decision and after an interrupt alike, so no finished approval stays pending.
    runtime->remove_approval(approval->id);
    switch (decision) {
        case ApprovalDecision::Once: co_return std::nullopt;
        case ApprovalDecision::Always:
            // The result of saving is dropped: this call runs even if the grant was not stored,
            // and the next one then asks again.
            if (runtime->store()) co_await grant_always(*runtime->store(), persona_id, session_id, tool);
            co_return std::nullopt;
        case ApprovalDecision::Deny: break;
    }
    co_return std::string(kDenialText);
}

std::vector<agent::Tool> gate_tools(std::vector<agent::Tool> tools, std::shared_ptr<LocalRuntime> runtime,
                                    const std::string& persona_id, const std::string& session_id) {
    for (auto& tool : tools) {
        if (!policy::permissionable(tool.name)) continue;
        // The coroutine reads its captures from the closure, which must therefore stay alive until
        // the call has ended.
        tool = tool.wrapped([runtime, persona_id, session_id](const agent::Tool& inner,
                                                               json arguments) -> asio::awaitable<agent::ToolOutcome> {
            // Comes before the permission check, so the user is not asked about a call that would
            // be refused anyway.
            if (auto refused = guard_paths(inner.name, arguments)) co_return agent::ToolResult::text(std::move(*refused));
            auto refusal = co_await check_tool_permission(runtime, persona_id, session_id, inner.name, arguments);
            if (refusal) co_return agent::ToolResult::text(std::move(*refusal));
            // The check received a copy of the arguments; only this last use may move them.
            co_return co_await inner.handler(std::move(arguments));
        });
    }
    return tools;
}

}  // namespace velantrine::server::local::tools
