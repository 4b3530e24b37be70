#include "fennimar_utils/persona/policy.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"
#include "local/skills.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::routes {

namespace policy = fennimar_utils::persona::policy;

namespace {

asio::awaitable<std::optional<Json>> session_by_id(const Local& local, const std::string& session_id) {
    auto got = co_await local.store().get_session(local.persona_id, session_id);
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

}  // namespace

asio::awaitable<Response> permissions_overview(Local& local) {
    const Json persona = (co_await persona_or_none(local.store(), local.persona_id)).value_or(Json::object());
    const auto skills = texts_of(persona, "installed_platform_skills");
    const bool simple = flag_of(persona, "is_simple_chat");
    auto sessions = co_await local.store().list_sessions(local.persona_id);
    Json entries = Json::array();
    if (sessions)
        for (const auto& session : *sessions) {
            const Json* id = member(session, "id");
            if (!id || !id->is_string()) continue;
            entries.push_back(Json{{"session_id", *id},
                                   {"session_name", copy_or(session, "name", "")},
                                   {"permission_mode", copy_or(session, "permission_mode", "neutral")},
                                   {"granted_tools", copy_or(session, "granted_tool_permissions", Json::array())}});
        }
    co_return Response::json(200, Json{{"gated_tools", policy::gated_tool_names(skills, simple)},
                                       {"permissionable_tools", policy::permissionable_tool_names(skills, simple)},
                                       {"sessions", std::move(entries)}});
}

asio::awaitable<Response> grant_or_revoke(Local& local) {
    const Json body = local.body();
    const std::string session_id = text_of(body, "session_id");
    const std::string tool = text_of(body, "tool");
    const std::string action = text_of(body, "action");
    if (action != "grant" && action != "revoke") {
        if (!co_await session_by_id(local, session_id)) co_return json_error(404, "session not found");
        co_return json_error(400, "action must be 'grant' or 'revoke'");
    }
    // The list as stored now: the approval gate may grant a tool meanwhile.
    LocalStore::Merge merge = [grant = action == "grant", tool](Json& stored) {
        if (!stored.is_object()) return;
        auto grants = texts_of(stored, "granted_tool_permissions");
        if (grant && !holds(grants, tool)) grants.push_back(tool);
        if (!grant) std::erase(grants, tool);
        stored["granted_tool_permissions"] = grants;
    };
    auto written = co_await local.store().update_session(local.persona_id, session_id, std::move(merge));
    if (!written) co_return json_error(500, written.error().to_string());
    if (!*written) co_return json_error(404, "session not found");
    co_return Response::json(200, Json{{"ok", true}});
}

asio::awaitable<Response> permission_mode(Local& local) {
    const Json body = local.body();
    const std::string session_id = text_of(body, "session_id");
    const std::string mode = text_of(body, "mode");
    if (mode != "strict" && mode != "neutral" && mode != "yolo")
        co_return json_error(400, "mode must be 'strict', 'neutral', or 'yolo'");
    const Json persona = (co_await persona_or_none(local.store(), local.persona_id)).value_or(Json::object());
    std::vector<std::string> granted;
    if (mode == "yolo")
        granted = policy::permissionable_tool_names(texts_of(persona, "installed_platform_skills"),
                                                    flag_of(persona, "is_simple_chat"));
    Json members{{"permission_mode", mode}, {"granted_tool_permissions", granted}};
    auto written = co_await local.store().set_session_members(local.persona_id, session_id, std::move(members));
    if (!written) co_return json_error(500, written.error().to_string());
    if (!*written) co_return json_error(404, "session not found");
    co_return Response::json(200, Json{{"session_id", session_id}, {"permission_mode", mode}, {"granted_tools", granted}});
}

asio::awaitable<Response> permissions_noop(Local&) { co_return Response::json(200, Json{{"ok", true}}); }

asio::awaitable<Response> approve(Local& local) {
    const Json body = local.body();
    const std::string approval_id = text_of(body, "approval_id");
    const Json* decision = member(body, "decision");
    const std::string text = decision && decision->is_string() ? decision->get<std::string>() : std::string();
    ApprovalDecision code;
    if (text == "once") code = ApprovalDecision::Once;
    else if (text == "always") code = ApprovalDecision::Always;
    else if (text == "deny") code = ApprovalDecision::Deny;
    else co_return json_error(400, "decision must be 'once', 'always', or 'deny'");
    // Only an approval of the persona and session the path names.
    const auto record = local.rt->pending_approval(approval_id);
    if (!record || record->persona_id != local.persona_id || record->session_id != local.sid())
        co_return json_error(404, "approval not found");
    if (!co_await local.rt->resolve_approval_with_effects(approval_id, code))
        co_return json_error(404, "approval not found");
    co_return Response::json(200, Json{{"resolved", true}});
}

asio::awaitable<Response> posture(Local& local) {
    const std::string value(fennimar_utils::utf8::trim_white_space(text_of(local.body(), "posture")));
    if (value != "plan" && value != "build") co_return json_error(400, "posture must be 'plan' or 'build'");
    const Json persona = (co_await persona_or_none(local.store(), local.persona_id)).value_or(Json::object());
    if (!is_coding(persona)) co_return json_error(409, "coding mode is off for this persona");
    Json members{{"coding_posture", value}};
    auto written = co_await local.store().set_session_members(local.persona_id, local.sid(), std::move(members));
    if (!written) co_return json_error(500, written.error().to_string());
    if (!*written) co_return json_error(404, "session not found");
    local.push_if_synced(persona);
    co_return Response::json(200, Json{{"session_id", local.sid()}, {"coding_posture", value}});
}

asio::awaitable<Response> list_skills(Local& local) {
    auto got = co_await local.store().get_persona(local.persona_id);
    if (!got) co_return json_error(500, got.error().to_string());
    if (!*got) co_return json_error(404, "persona not found");
    auto entries = skills::list_entries(texts_of(**got, "installed_platform_skills"));
    co_return Response::json(200, Json{{"installed", entries.installed}, {"available", entries.available}});
}

asio::awaitable<Response> skill_action(Local& local) {
    const std::string& action = local.tail.at(1);
    const std::string skill_id(fennimar_utils::utf8::trim_white_space(text_of(local.body(), "skill_id")));
    const auto* skill = fennimar_utils::persona::skills::platform_skill_by_id(skill_id);
    if (!skill) co_return json_error(400, "unknown platform skill");
    // One change of a persona's skill list at a time: a concurrent install
    // would otherwise write a list without this one.
    auto permit = co_await local.api.locks->lock(local.persona_id);
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    if (flag_of(*doc, "is_simple_chat")) co_return json_error(403, "skills are read-only for simple chats");
    auto list = texts_of(*doc, "installed_platform_skills");
    const Workspace workspace = local.workspace();
    Json patch = Json::object();
    if (action == "install") {
        if (holds(list, skill_id)) co_return json_error(409, "skill already installed");
        if (auto done = co_await skills::install(workspace, *skill); !done)
            co_return json_error(500, done.error().to_string());
        list.push_back(skill_id);
    } else if (action == "uninstall") {
        if (!holds(list, skill_id)) co_return json_error(404, "skill is not installed");
        if (auto done = co_await skills::uninstall(workspace, skill_id); !done)
            co_return json_error(500, done.error().to_string());
        std::erase(list, skill_id);
        if (skill_id == "coding") {
            co_await reset_coding_postures(local.rt->store(), local.persona_id);
            patch["mode"] = "normal";
        }
    } else {
        co_return json_error(404, "unknown skills action");
    }
    patch["installed_platform_skills"] = list;
    auto updated = co_await local.store().update_persona(local.persona_id, std::move(patch));
    if (!updated) co_return json_error(500, updated.error().to_string());
    if (!*updated) co_return json_error(404, "persona not found");
    co_return Response::json(200, Json{{"ok", true}, {"installed_platform_skills", list}});
}

}  // namespace velantrine::server::local::routes
