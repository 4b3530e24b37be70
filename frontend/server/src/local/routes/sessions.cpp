#include <algorithm>
#include <map>
#include <span>

#include "fennimar_utils/persona/memory.hpp"
#include "local/db.hpp"
#include "local/routes/api.hpp"
#include "local/routes/handlers.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::routes {

namespace {

Json pending_json(const std::optional<PendingSummary>& pending) {
    if (!pending) return nullptr;
    return Json{{"id", pending->id}, {"tool_name", pending->tool}, {"args_summary", pending->summary}};
}

asio::awaitable<std::optional<Json>> session_or_none(const Local& local) {
    auto got = co_await local.store().get_session(local.persona_id, local.sid());
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

const Json& messages_of(const Json& session) {
    static const Json empty = Json::array();
    const Json* m = member(session, "messages");
    return m && m->is_array() ? *m : empty;
}

}  // namespace

asio::awaitable<Json> session_summary(const LocalRuntime& rt, const std::string& persona_id, const Json& session) {
    const auto f = session_facts(session);
    Json canvas = Json::array();
    if (auto got = co_await rt.store()->get_canvas(persona_id, f.id); got && *got) canvas = std::move(**got);
    co_return Json{{"id", f.id},
                   {"name", f.name},
                   {"kind", session_kind(f.name)},
                   {"parent_name", session_parent_name(f.name)},
                   {"message_count", f.message_count},
                   {"turn_count", copy_or(session, "turn_count", 0)},
                   {"created_at", copy_or(session, "created_at", 0)},
                   {"last_message_at", f.last_message_at},
                   {"state", rt.is_working(persona_id, f.id) ? "working" : "idle"},
                   {"pending_approval", pending_json(rt.pending_for_session(persona_id, f.id))},
                   {"read_upto", f.read_upto},
                   {"unread", f.unread},
                   {"canvas", std::move(canvas)}};
}

asio::awaitable<Response> list_sessions(Local& local) {
    auto sessions = co_await local.store().list_sessions(local.persona_id);
    if (!sessions) co_return json_error(500, sessions.error().to_string());
    std::vector<Json> summaries;
    for (const auto& session : *sessions) summaries.push_back(co_await session_summary(*local.rt, local.persona_id, session));
    // Oldest first, then reversed: of two equal times the later listed leads.
    std::stable_sort(summaries.begin(), summaries.end(), [](const Json& a, const Json& b) {
        return a["last_message_at"].get<std::uint64_t>() < b["last_message_at"].get<std::uint64_t>();
    });
    std::reverse(summaries.begin(), summaries.end());
    co_return Response::json(200, Json{{"sessions", summaries}, {"has_more", false}});
}

asio::awaitable<Response> new_session(Local& local) {
    const auto doc = co_await persona_or_none(local.store(), local.persona_id);
    if (!doc) co_return json_error(404, "persona not found");
    if (flag_of(*doc, "is_simple_chat")) co_return json_error(403, "simple chats cannot create additional sessions");
    const Json body = local.body();
    const Json* name = member(body, "name");
    std::string chosen = name && name->is_string() ? name->get<std::string>() : std::string("Session");
    auto made = co_await create_session(local.store(), local.persona_id, std::move(chosen));
    if (!made) co_return json_error(500, made.error().to_string());
    co_return Response::json(200, Json{{"id", copy_or(*made, "id", nullptr)},
                                       {"name", copy_or(*made, "name", nullptr)},
                                       {"created_at", copy_or(*made, "created_at", nullptr)},
                                       {"message_count", 0}});
}

asio::awaitable<Response> delete_session(Local& local) {
    // A delete the store did not make is no delete: the session stays, and so do its canvas and call.
    if (auto gone = co_await local.store().delete_session(local.persona_id, local.sid()); !gone)
        co_return json_error(500, gone.error().to_string());
    co_await local.api.services.delete_session_canvas(local.rt->store(), local.persona_id, local.sid());
    local.api.services.stop_call(local.persona_id, local.sid());
    co_return Response::json(200, Json{{"deleted", true}});
}

asio::awaitable<Response> rename_session(Local& local) {
    const std::string name = text_of(local.body(), "name");
    Json renamed{{"name", name}};
    // An unknown session is still answered ok; a write the store failed is not.
    auto written = co_await local.store().set_session_members(local.persona_id, local.sid(), std::move(renamed));
    if (!written) co_return json_error(500, written.error().to_string());
    co_return Response::json(200, Json{{"ok", true}});
}

asio::awaitable<Response> messages(Local& local) {
    const auto session = co_await session_or_none(local);
    if (!session) co_return json_error(404, "session not found");
    co_return Response::json(200, Json{{"messages", messages_of(*session)}, {"has_more", false}});
}

asio::awaitable<Response> tasks(Local& local) {
    const auto session = co_await session_or_none(local);
    co_return Response::json(200, Json{{"tasks", session ? copy_or(*session, "tasks", Json::array()) : Json::array()}});
}

asio::awaitable<Response> turn_status(Local& local) {
    const bool working = local.rt->is_working(local.persona_id, local.sid());
    const Json session = (co_await session_or_none(local)).value_or(Json::object());
    std::uint64_t context_used = 0;
    const Json& history = messages_of(session);
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (const Json* tokens = member(*it, "total_tokens"))
            if (auto used = count_of(*tokens)) {
                context_used = *used;
                break;
            }
    }
    const Json persona = (co_await persona_or_none(local.store(), local.persona_id)).value_or(Json::object());
    const std::uint64_t context_total = co_await local.api.services.model_context_length(text_of(persona, "model"));
    const auto pending = local.rt->pending_for_session(local.persona_id, local.sid());
    std::string state = working ? "working" : "idle";
    if (pending) {
        auto record = local.rt->pending_approval(pending->id);
        if (record && !record->memory_ops) state = "awaiting_permission";
    }
    co_return Response::json(200, Json{{"turn_count", copy_or(session, "turn_count", 0)},
                                       {"last_turn_error", copy_or(session, "last_turn_error", nullptr)},
                                       {"state", state},
                                       {"pending_approval", pending_json(pending)},
                                       {"context_used", context_used},
                                       {"context_total", context_total}});
}

asio::awaitable<Response> continue_turn(Local& local) {
    const Json persona = (co_await persona_or_none(local.store(), local.persona_id)).value_or(Json::object());
    auto queued = co_await local.api.services.continue_turn(local.rt, persona, local.sid());
    if (!queued) co_return json_error(500, queued.error().to_string());
    co_return Response::json(200, Json{{"ok", true}});
}

asio::awaitable<Response> interrupt(Local& local) {
    local.rt->interrupt(local.persona_id, local.sid());
    co_await local.rt->deny_pending_for_session(local.persona_id, local.sid());
    co_return Response::json(200, Json{{"interrupted", true}});
}

asio::awaitable<Response> compact(Local& local) {
    auto session = co_await session_or_none(local);
    if (!session) co_return json_error(404, "session not found");
    const Json persona = (co_await persona_or_none(local.store(), local.persona_id)).value_or(Json::object());
    auto compacted = co_await local.api.services.compact_session(local.rt, local.persona_id, persona, *session);
    if (!compacted) co_return json_error(500, compacted.error().to_string());
    if (!*compacted) co_return Response::json(200, Json{{"status", "nothing_to_compact"}});

    const Json* turns = member(*session, "turn_count");
    const std::optional<std::uint64_t> turn_count = turns ? count_of(*turns) : std::nullopt;
    const std::string cut = text_of(*session, "context_cut_id");
    const Json& history = messages_of(*session);
    std::size_t end = history.size();
    for (std::size_t i = 0; i < history.size(); ++i)
        if (text_of(history[i], "id") == cut) {
            end = i + 1;
            break;
        }
    const std::size_t start = end > 16 ? end - 16 : 0;
    std::vector<Json> window(history.begin() + static_cast<std::ptrdiff_t>(start),
                             history.begin() + static_cast<std::ptrdiff_t>(end));
    local.api.services.spawn_compaction_review(local.persona_id, local.sid(), turn_count,
                                               text_of(*session, "context_summary"),
                                               fennimar_utils::persona::memory::build_review_digest(window));
    co_return Response::json(200, Json{{"status", "compacted"}});
}

asio::awaitable<Response> tool_details(Local& local) {
    const auto ids = texts_of(local.body(), "ids");
    const auto session = co_await session_or_none(local);
    if (!session) co_return json_error(404, "session not found");
    std::map<std::string, Json> details;
    if (auto stored = co_await local.store().get_tool_details(local.persona_id, local.sid()))
        for (auto& doc : *stored)
            if (const Json* id = member(doc, "id"); id && id->is_string()) details[id->get<std::string>()] = doc;

    // In the order the calls first appear in the history.
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::string, std::string>> calls;
    std::map<std::string, Json> results;
    for (const auto& message : messages_of(*session)) {
        if (const Json* tool_calls = member(message, "tool_calls"); tool_calls && tool_calls->is_array()) {
            for (const auto& c : *tool_calls) {
                const Json* id = member(c, "id");
                if (!id || !id->is_string() || !holds(ids, id->get_ref<const std::string&>())) continue;
                const Json function = copy_or(c, "function", Json::object());
                const auto& key = id->get_ref<const std::string&>();
                if (!calls.contains(key)) order.push_back(key);
                calls[key] = {text_of(function, "name"), text_of(function, "arguments")};
            }
        }
        const std::string call_id = text_of(message, "tool_call_id");
        if (text_of(message, "role") == "tool" && member(message, "tool_call_id") &&
            member(message, "tool_call_id")->is_string() && holds(ids, call_id))
            results[call_id] = Json{{"content", copy_or(message, "content", "")},
                                    {"metadata", copy_or(message, "tool_metadata", nullptr)}};
    }
    Json out = Json::array();
    for (const auto& id : order) {
        const auto& [name, arguments] = calls[id];
        out.push_back(Json{{"id", id},
                           {"tool_name", name},
                           {"arguments", arguments},
                           {"result", results.contains(id) ? results[id] : Json(nullptr)},
                           {"details", details.contains(id) ? details[id] : Json(nullptr)}});
    }
    co_return Response::json(200, Json{{"tool_calls", std::move(out)}});
}

}  // namespace velantrine::server::local::routes
