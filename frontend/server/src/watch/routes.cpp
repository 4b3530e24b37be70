#include "watch/routes.hpp"

#include <set>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "watch/chat.hpp"
#include "watch/media.hpp"
#include "watch/pairing.hpp"
#include "watch/records.hpp"
#include "watch/relay.hpp"

namespace velantrine::server::watch {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using net::Response;

namespace {

std::string persona_path(const std::string& persona_id) { return "/api/web/personas/" + seg(persona_id); }
std::string session_path(const std::string& persona_id, const std::string& session_id) {
    return persona_path(persona_id) + "/sessions/" + seg(session_id);
}

// The record of a JSON body; the router has already refused one that does not read.
template <class T>
T body_of(const Call& call) {
    auto rec = fu::json::parse_record<T>(call.request.body);
    return rec ? std::move(*rec) : T{};
}

template <class T>
Route json_route(std::string method, std::string pattern, RouteHandler handler) {
    Route r = make_route(std::move(method), std::move(pattern), KeyRule::Own, std::move(handler));
    r.body = BodyKind::Json;
    r.check_body = [](std::string_view body) -> fu::Status {
        FU_CHECK(fu::json::parse_record<T>(body));
        return {};
    };
    return r;
}

asio::awaitable<Response> personas(Call& call) {
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    co_return relay_response(co_await web_get(JsonKind::Personas, "/api/web/personas?simple=false"));
}

asio::awaitable<Response> chats(Call& call) {
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    co_return relay_response(co_await web_get(JsonKind::Personas, "/api/web/personas?simple=true"));
}

asio::awaitable<std::expected<std::string, std::string>> chat_model() {
    auto res = co_await web_get(JsonKind::Models, "/api/models");
    if (!res) co_return std::unexpected(res.error());
    if (!is_2xx(res->status)) co_return std::unexpected("models status " + status_phrase(res->status));
    auto doc = fu::http::parse_reply(fu::http::JsonKind::Models, res->body);
    if (!doc) co_return std::unexpected("models parse: " + doc.error().message.value_or(""));
    if (doc->is_object())
        if (auto data = doc->find("data"); data != doc->end() && data->is_array())
            for (const auto& m : *data) {
                if (!m.is_object()) continue;
                auto kinds = m.find("kinds");
                auto id = m.find("id");
                if (kinds == m.end() || !kinds->is_array() || id == m.end() || !id->is_string()) continue;
                for (const auto& k : *kinds)
                    if (k == "chat") co_return id->get<std::string>();
            }
    co_return std::unexpected(std::string("no chat model available"));
}

asio::awaitable<Response> chat_create(Call& call) {
    auto body = body_of<ChatCreateBody>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    std::string name(fu::utf8::trim_white_space(body.name));
    if (name.empty()) name = "New Chat";
    auto model = co_await chat_model();
    if (!model) co_return error(502, model.error());
    nlohmann::json create = {{"name", name}, {"model", *model}};
    co_return relay_response(co_await web_post_json(JsonKind::Personas, "/api/web/personas/chat", std::move(create)));
}

asio::awaitable<Response> persona_delete(Call& call) {
    auto body = body_of<DeletePersonaBody>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    co_return relay_response(co_await web_delete(JsonKind::Acknowledgement, persona_path(body.persona_id)));
}

asio::awaitable<Response> persona_detail(Call& call) {
    auto q = read_persona_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    co_return relay_response(co_await web_get(JsonKind::Personas, persona_path(q->persona_id) + "/detail"));
}

asio::awaitable<Response> skills(Call& call) {
    auto q = read_persona_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    co_return relay_response(co_await web_get(JsonKind::Personas, persona_path(q->persona_id) + "/skills"));
}

asio::awaitable<Response> skill_action(Call& call) {
    auto body = body_of<SkillAction>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    const char* verb = body.action == "uninstall" ? "uninstall" : "install";
    nlohmann::json posted = {{"skill_id", body.skill}};
    co_return relay_response(co_await web_post_json(JsonKind::Acknowledgement, persona_path(body.persona_id) + "/skills/" + verb, std::move(posted)));
}

asio::awaitable<Response> set_model(Call& call) {
    auto body = body_of<ModelBody>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    nlohmann::json posted = {{"model", body.model}};
    co_return relay_response(co_await web_post_json(JsonKind::Acknowledgement, persona_path(body.persona_id) + "/model", std::move(posted)));
}

asio::awaitable<Response> sessions(Call& call) {
    auto q = read_relay_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    co_return relay_response(co_await web_get(JsonKind::Session, persona_path(q->persona_id) + "/sessions"));
}

// The session's messages as parsed JSON, or the answer to send instead.
asio::awaitable<std::expected<nlohmann::json, Response>> read_messages(const std::string& persona_id,
                                                                       const std::string& session_id,
                                                                       std::uint64_t count) {
    auto res = co_await web_get(JsonKind::Session, session_path(persona_id, session_id) + "/messages?limit=" + std::to_string(count));
    if (!res) co_return std::unexpected(error(502, res.error()));
    if (!is_2xx(res->status)) co_return std::unexpected(passthrough(static_cast<unsigned>(res->status), ""));
    auto doc = fu::http::parse_reply(fu::http::JsonKind::Session, res->body);
    if (!doc) co_return std::unexpected(error(502, "messages parse failed"));
    co_return std::move(*doc);
}

asio::awaitable<Response> messages(Call& call) {
    auto q = read_relay_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(q->persona_id, q->session_id);
    if (!session) co_return error(502, session.error());
    const std::uint64_t count = q->limit ? std::min<std::uint64_t>(*q->limit, 200) : 50;
    auto doc = co_await read_messages(q->persona_id, *session, count);
    if (!doc) co_return std::move(doc.error());
    if (doc->is_object())
        if (auto list = doc->find("messages"); list != doc->end() && list->is_array())
            for (auto& m : *list) m = strip_message_for_watch(m);
    co_return Response::json(200, *doc);
}

asio::awaitable<Response> message_details(Call& call) {
    auto body = body_of<MessageDetailsBody>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(body.persona_id, body.session_id);
    if (!session) co_return error(502, session.error());
    auto doc = co_await read_messages(body.persona_id, *session, 200);
    if (!doc) co_return std::move(doc.error());
    const std::set<std::string> wanted(body.ids.begin(), body.ids.end());
    auto kept = nlohmann::json::array();
    if (doc->is_object())
        if (auto list = doc->find("messages"); list != doc->end() && list->is_array())
            for (const auto& m : *list)
                if (m.is_object())
                    if (auto id = m.find("id"); id != m.end() && id->is_string() && wanted.contains(id->get<std::string>()))
                        kept.push_back(m);
    co_return Response::json(200, nlohmann::json{{"messages", std::move(kept)}});
}

asio::awaitable<Response> details(Call& call) {
    auto body = body_of<DetailsBody>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(body.persona_id, body.session_id);
    if (!session) co_return error(502, session.error());
    auto sender = state().with([&](WatchInner& w) -> std::shared_ptr<TurnSender> {
        auto it = w.turns.find(*session);
        return it == w.turns.end() ? nullptr : it->second.sender;
    });
    if (sender) {
        if (body.visible)
            sender->send_text(fu::json::to_compact(
                nlohmann::ordered_json{{"type", "details_visible"}, {"visible", *body.visible}}));
        if (!body.ids.empty())
            sender->send_text(fu::json::to_compact(nlohmann::ordered_json{{"type", "details_fetch"}, {"ids", body.ids}}));
    }
    co_return Response::json(200, nlohmann::json{{"ok", true}});
}

asio::awaitable<Response> desktop_active(Call& call) {
    auto q = read_desktop_active_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    const std::string wanted(fu::utf8::trim_white_space(q->persona_id));
    const bool active = state().with([&](WatchInner& w) { return w.active_persona && *w.active_persona == wanted; });
    co_return Response::json(200, nlohmann::json{{"active", active}});
}

asio::awaitable<Response> events(Call& call) {
    auto q = read_events_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(q->persona_id, q->session_id);
    if (!session) co_return error(502, session.error());
    nlohmann::json out = state().with([&](WatchInner& w) {
        const auto it = w.turns.find(*session);
        return turn_events(it == w.turns.end() ? TurnStream{} : it->second, q->cursor);
    });
    co_return Response::json(200, out);
}

asio::awaitable<Response> read(Call& call) {
    auto q = read_relay_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(q->persona_id, q->session_id);
    if (!session) co_return error(502, session.error());
    auto marked = co_await mark_session_read(q->persona_id, *session);
    if (!marked) co_return error(502, marked.error());
    co_return Response::json(200, nlohmann::json{{"ok", true}});
}

asio::awaitable<Response> turn_status(Call& call) {
    auto q = read_relay_query(call.request.query);
    if (!q) co_return bad_query(q.error());
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(q->persona_id, q->session_id);
    if (!session) co_return error(502, session.error());
    co_return relay_response(co_await web_get(JsonKind::Session, session_path(q->persona_id, *session) + "/turn-status"));
}

asio::awaitable<Response> approve(Call& call) {
    auto body = body_of<ApproveBody>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    auto session = co_await choose_session(body.persona_id, body.session_id);
    if (!session) co_return error(502, session.error());
    const std::string base = session_path(body.persona_id, *session);
    auto status = co_await web_get(JsonKind::Session, base + "/turn-status");
    std::optional<std::string> approval_id;
    if (status)
        if (auto doc = fu::http::parse_reply(JsonKind::Session, status->body); doc && doc->is_object())
            if (auto p = doc->find("pending_approval"); p != doc->end() && p->is_object())
                if (auto id = p->find("id"); id != p->end() && id->is_string()) approval_id = id->get<std::string>();
    if (!approval_id) co_return error(400, "no pending approval");
    nlohmann::json posted = {{"approval_id", *approval_id}, {"decision", body.decision}};
    co_return relay_response(co_await web_post_json(JsonKind::Acknowledgement, base + "/approve", std::move(posted)));
}

asio::awaitable<Response> send_message(Call& call) {
    auto body = body_of<ChatRequest>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    const std::string message(fu::utf8::trim_white_space(body.message));
    if (message.empty()) co_return error(400, "message is required");
    auto session = co_await choose_session(body.persona_id, body.session_id);
    if (!session) co_return error(502, session.error());
    auto sent = co_await ws_send_turn(body.persona_id, *session, message);
    if (!sent) co_return error(502, sent.error());
    co_return Response::json(200, nlohmann::json{{"ok", true}, {"session_id", *session}});
}

asio::awaitable<Response> chat(Call& call) {
    auto body = body_of<ChatRequest>(call);
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    const std::string persona(fu::utf8::trim_white_space(body.persona_id));
    const std::string message(fu::utf8::trim_white_space(body.message));
    if (persona.empty() || message.empty()) co_return error(400, "persona_id and message are required");
    auto reply = co_await relay_chat(persona, message);
    if (!reply) co_return error(502, reply.error());
    co_return Response::json(200, nlohmann::json{{"reply", *reply}});
}

Route plain(std::string method, std::string pattern, RouteHandler handler) {
    return make_route(std::move(method), std::move(pattern), KeyRule::Own, std::move(handler));
}

}  // namespace

RouteTable watch_routes() {
    RouteTable t;
    t.push_back(plain("GET", "/watch/discover", discover));
    t.push_back(json_route<PairRequest>("POST", "/watch/pair", pair));
    t.push_back(json_route<WatchStats>("POST", "/watch/ping", ping));
    t.push_back(plain("GET", "/watch/personas", personas));
    t.push_back(plain("GET", "/watch/chats", chats));
    t.push_back(json_route<ChatCreateBody>("POST", "/watch/chat-create", chat_create));
    t.push_back(json_route<DeletePersonaBody>("POST", "/watch/persona-delete", persona_delete));
    t.push_back(plain("GET", "/watch/persona", persona_detail));
    t.push_back(plain("GET", "/watch/skills", skills));
    t.push_back(json_route<SkillAction>("POST", "/watch/skills", skill_action));
    t.push_back(json_route<ModelBody>("POST", "/watch/model", set_model));
    t.push_back(plain("GET", "/watch/sessions", sessions));
    t.push_back(plain("GET", "/watch/messages", messages));
    t.push_back(json_route<MessageDetailsBody>("POST", "/watch/message-details", message_details));
    t.push_back(plain("GET", "/watch/audio", audio));
    t.push_back(plain("GET", "/watch/artifact", artifact));
    t.push_back(plain("GET", "/watch/desktop-active", desktop_active));
    t.push_back(plain("POST", "/watch/read", read));
    t.push_back(plain("GET", "/watch/events", events));
    t.push_back(json_route<DetailsBody>("POST", "/watch/details", details));
    Route up = plain("POST", "/watch/upload", upload);
    up.body = BodyKind::Raw;
    up.body_limit = 33'554'432;
    // The handler's checks before it reads the body, answered from the head alone.
    up.head_check = [](const net::Request& r) -> std::optional<Response> {
        if (auto q = read_relay_query(r.query); !q) return bad_query(q.error());
        return require_paired(r);
    };
    t.push_back(std::move(up));
    t.push_back(json_route<ChatRequest>("POST", "/watch/send", send_message));
    t.push_back(plain("GET", "/watch/turn-status", turn_status));
    t.push_back(json_route<ApproveBody>("POST", "/watch/approve", approve));
    t.push_back(json_route<ChatRequest>("POST", "/watch/chat", chat));
    return t;
}

}  // namespace velantrine::server::watch
