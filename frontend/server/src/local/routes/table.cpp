/*
 * Sends a request for one local persona to its handler. handle_local first turns away an id that
 * can't name a folder, then gathers the call, services, runtime, id and remaining path segments in
 * a Local and awaits the first table row that fits the method and segments. A path that fits no
 * row gets a 404. Handlers receive that one Local and use its helpers to reach the store, the
 * workspace and the cloud push.
 */
#include <array>
#include <string_view>

#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "local/db.hpp"
#include "local/routes/api.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::routes {

namespace {

// A row's segments: a literal, "{sid}" for any one segment, "**" for any
// number of further segments, "++" for one or more.
struct Row {
    std::string_view method;
    // These views point at string literals, which last as long as the program; a view of a
    // temporary string would dangle in the static table.
    std::vector<std::string_view> segments;
    LocalHandler handler;
};

// Walks both lists with one index. For sessions/{sid}/call, the tail sessions, s1, call ends at 3
// == 3 and matches; adding audio leaves 3 against 4 and fails.
bool matches(const Row& row, const std::string& method, const std::vector<std::string>& tail) {
    if (row.method != method) return false;
    std::size_t i = 0;
    for (const auto& seg : row.segments) {
        // Also accepts nothing further, so a bare "list" matches. Segments after a wildcard are
        // never compared, so it has to come last in its row.
        if (seg == "**") return true;
        // For a bare "permissions" the index is 1 and the tail's size is 1, so this row doesn't
        // match.
        if (seg == "++") return i < tail.size();
        // Has to come before the comparison below, which reads tail[i].
        if (i >= tail.size()) return false;
        if (seg != "{sid}" && seg != tail[i]) return false;
        ++i;
    }
    return i == tail.size();
}

// First match wins.
const std::vector<Row>& table() {
    static const std::vector<Row> rows = {
        {"GET", {}, get_persona},
        {"GET", {"detail"}, persona_detail},
        {"GET", {"usage"}, local_usage},
        {"GET", {"boxes"}, boxes_list},
        {"GET", {"skills"}, list_skills},
        {"GET", {"sessions"}, list_sessions},
        {"GET", {"routines"}, list_routines},
        {"GET", {"permissions"}, permissions_overview},
        {"GET", {"canvas", "media"}, canvas_media},
        {"GET", {"sessions", "{sid}", "messages"}, messages},
        {"GET", {"sessions", "{sid}", "tasks"}, tasks},
        {"GET", {"sessions", "{sid}", "turn-status"}, turn_status},
        {"GET", {"sessions", "{sid}", "call"}, call_state},
        {"GET", {"sessions", "{sid}", "chat-ws"}, chat_ws},
        {"GET", {"list", "**"}, workspace_list},
        {"GET", {"list-flat", "**"}, workspace_list_flat},
        {"POST", {"sessions"}, new_session},
        {"POST", {"permissions"}, grant_or_revoke},
        {"POST", {"permissions", "mode"}, permission_mode},
        {"POST", {"permissions", "++"}, permissions_noop},
        {"POST", {"sync-settings"}, sync_settings},
        {"POST", {"artifacts-from-workspace"}, mirror_to_cloud},
        {"POST", {"convert"}, convert},
        {"POST", {"pin"}, profile_field},
        {"POST", {"role"}, profile_field},
        {"POST", {"mode"}, profile_field},
        {"POST", {"model"}, profile_field},
        {"POST", {"voice"}, profile_field},
        {"POST", {"avatar"}, profile_field},
        {"POST", {"rename"}, profile_field},
        {"POST", {"description"}, profile_field},
        {"POST", {"notifications"}, profile_field},
        {"POST", {"skills", "{sid}"}, skill_action},
        {"POST", {"boxes", "attach"}, box_attach},
        {"POST", {"boxes", "detach"}, box_detach},
        {"POST", {"sessions", "{sid}", "rename"}, rename_session},
        {"POST", {"sessions", "{sid}", "approve"}, approve},
        {"POST", {"sessions", "{sid}", "posture"}, posture},
        {"POST", {"sessions", "{sid}", "continue"}, continue_turn},
        {"POST", {"sessions", "{sid}", "interrupt"}, interrupt},
        {"POST", {"sessions", "{sid}", "compact"}, compact},
        {"POST", {"sessions", "{sid}", "tool-details"}, tool_details},
        {"POST", {"sessions", "{sid}", "attach-blob"}, attach_blob},
        {"POST", {"sessions", "{sid}", "upload"}, upload},
        {"POST", {"sessions", "{sid}", "call"}, call_toggle},
        {"POST", {"sessions", "{sid}", "call", "heartbeat"}, call_heartbeat},
        {"POST", {"sessions", "{sid}", "call", "audio"}, call_audio},
        {"POST", {"sessions", "{sid}", "call", "video"}, call_video},
        {"DELETE", {}, delete_persona},
        {"DELETE", {"sessions", "{sid}"}, delete_session},
    };
    return rows;
}

}  // namespace

const LocalStore& Local::store() const { return *rt->store(); }

Workspace Local::workspace() const {
    return Workspace(rt->store(), persona_id, rt->workspaces_root(), rt->blobs_root());
}

// Decides by the persona document the caller passes in, without reading the stored one, so a
// caller that has just changed cloud_sync should pass the updated document.
void Local::push_if_synced(const Json& persona) const {
    if (flag_of(persona, "cloud_sync")) api.services.spawn_push(rt->store(), persona_id);
}

// Has the same shape as a table handler, so handle_local can await it in the same way.
asio::awaitable<Response> unknown_route(Local&) { co_return json_error(404, "unknown local persona route"); }

// A coroutine that keeps references to call and api, so both must outlive the awaited result. The
// id, tail and runtime are taken by value and live in its frame.
asio::awaitable<Response> handle_local(Call& call, const Api& api, std::string persona_id,
                                       std::vector<std::string> tail, std::shared_ptr<LocalRuntime> rt) {
    // The id names the persona's folders: "." or ".." would reach outside them.
    if (!fennimar_utils::file_name::usable(persona_id)) co_return json_error(404, "persona not found");
    // persona_id and tail are moved from here on, so the matching below reads local.tail. local
    // stays in this frame while the handler is awaited, which keeps the handler's reference valid.
    Local local{call, api, std::move(rt), std::move(persona_id), std::move(tail)};
    for (const auto& row : table())
        if (matches(row, call.request.method, local.tail)) co_return co_await row.handler(local);
    co_return co_await unknown_route(local);
}

}  // namespace velantrine::server::local::routes
