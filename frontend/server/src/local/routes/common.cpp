/*
 * Wires the route handlers to the process-wide subsystems and supplies the checks and document
 * readers they share. Handlers get an Api from process_api, ask require_runtime for the runtime
 * and parse their input with read_json. Failures travel as ready-made Response values in
 * std::expected, so a handler can return the error as it stands. The stored-document readers all
 * go through member and never throw on a missing or mistyped field. Session names carry their
 * hierarchy in "::" separators, which the session functions take apart.
 */
#include "local/routes/common.hpp"

#include <spdlog/spdlog.h>

#include "backend/web_session.hpp"
#include "boxes/host/views.hpp"
#include "config.hpp"
#include "fennimar_utils/json.hpp"
#include "local/runtime/compaction.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/transcribe.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/call.hpp"
#include "local/canvas.hpp"
#include "local/db.hpp"
#include "local/memory_review.hpp"
#include "local/mod.hpp"
#include "local/runtime/runtime.hpp"
#include "local/sync.hpp"
#include "local/tunnel.hpp"

namespace velantrine::server::local::routes {

using fennimar_utils::Result;
using fennimar_utils::Status;

Services process_services() {
    // Designated initializers must follow the order in which Services declares its fields. A field
    // left out here would still compile but hold an empty function, which throws
    // std::bad_function_call when called.
    return Services{
        .spawn_push =
            [](std::shared_ptr<LocalStore> store, std::string persona_id) {
                sync::spawn_push(std::move(store), std::move(persona_id));
            },
        .stop_call = [](std::string persona_id,
                        std::string session_id) { call::calls()->stop(persona_id, session_id); },
        .stop_persona_calls = [](std::string persona_id) { call::calls()->stop_persona(persona_id); },
        .delete_session_canvas = [](std::shared_ptr<LocalStore> store, std::string persona_id,
                                    std::string session_id) -> asio::awaitable<void> {
            // The store and both ids are by-value parameters, so they live in this coroutine's
            // frame until the deletion has ended, whatever the caller does meanwhile.
            auto deletion = canvas::delete_session_canvas(store, persona_id, session_id);
            if (auto gone = co_await std::move(deletion); !gone)
                spdlog::warn("delete canvas {}/{}: {}", persona_id, session_id, gone.error().to_string());
        },
        .spawn_compaction_review =
            [](std::string persona_id, std::string session_id, std::optional<std::uint64_t> turn_count,
               std::string summary, std::string digest) {
                // A missing turn count is passed on as 0, so the review cannot tell it from a real
                // count of zero.
                memory_review::spawn_compaction_review(std::move(persona_id), std::move(session_id),
                                                       turn_count.value_or(0), std::move(summary), std::move(digest));
            },
        .local_box_views = &server::boxes::local_box_views,
        .continue_turn = [](std::shared_ptr<LocalRuntime> rt, Json persona,
                            std::string session_id) -> asio::awaitable<Status> {
            // local::continue_turn is an ordinary call. The coroutine around it only fits the
            // service's signature, and as asio coroutines start lazily, nothing is queued until
            // the result is awaited.
            co_return local::continue_turn(std::move(rt), std::move(persona), std::move(session_id));
        },
        .compact_session = [](std::shared_ptr<LocalRuntime> rt, std::string persona_id, Json persona,
                              Json& session) -> asio::awaitable<Result<bool>> {
            // The session comes in by reference and is changed in place, so the caller must keep
            // that document alive and leave it alone until the await is over.
            co_return co_await local::compact_session(*rt, persona_id, persona, session, true);
        },
        .model_context_length = [](std::string model) -> asio::awaitable<std::uint64_t> {
            co_return co_await tools::model_context_length(&tools::cloud_model_list, std::move(model));
        },
        .model_supports_image = [](std::string model) -> asio::awaitable<bool> {
            co_return co_await tools::model_supports_image(&tools::cloud_model_list, std::move(model));
        },
        .transcribe = [](std::string bytes, std::string file_name,
                         std::string mime) -> asio::awaitable<std::optional<std::string>> {
            co_return co_await tools::transcribe_bytes(tools::base_url(), std::move(bytes), std::move(file_name),
                                                       std::move(mime));
        },
        .send_message = [](std::shared_ptr<LocalRuntime> rt, Json persona, std::string session_id, std::string text,
                           std::vector<Json> attachments) {
            return local::enqueue(std::move(rt), std::move(persona), std::move(session_id), std::move(text),
                                  std::nullopt, std::move(attachments), std::nullopt, true);
        },
    };
}

// Works in two steps: the mutex guards the map for a moment, then the persona's own semaphore is
// awaited with the mutex free. Slots are not erased, so everyone asking for one id meets at the
// same semaphore. The id is taken by reference and first read when the coroutine is awaited, so
// the string must live until then.
asio::awaitable<fennimar_utils::async::Semaphore::Permit> PersonaLocks::lock(const std::string& persona_id) {
    std::shared_ptr<fennimar_utils::async::Semaphore> one;
    {
        std::lock_guard guard(mutex_);
        auto& slot = locks_[persona_id];
        // A new id starts as a null pointer in the map. Creating the semaphore under the mutex
        // keeps two first callers from each making their own and both getting in.
        if (!slot) slot = std::make_shared<fennimar_utils::async::Semaphore>(1);
        one = slot;
    }
    // Awaited outside the scope of the guard: a std::mutex held across a suspension would block
    // other threads asking for any persona, and could end up unlocked on a different thread.
    co_return co_await one->acquire();
}

std::shared_ptr<const Api> process_api() {
    // Built once, on the first call, with the initialization guarded by the language against
    // concurrent callers. Sharing this one object is what makes the persona locks effective across
    // requests. The serving environment is fixed at that moment, while the runtime is looked up
    // anew at each use.
    static const auto api = [] {
        auto made = std::make_shared<Api>();
        made->runtime = [] { return process_startup().runtime(); };
        made->services = process_services();
        made->serving = std::make_shared<const tunnel::Env>(tunnel::process_env());
        return std::shared_ptr<const Api>(std::move(made));
    }();
    return api;
}

Response json_error(unsigned status, std::string_view message) {
    if (status < 100 || status > 999) status = 400;
    return Response::error(status, message);
}

std::expected<std::shared_ptr<LocalRuntime>, Response> require_runtime(const Api& api) {
    // An Api whose runtime function was not set counts as one whose runtime is not running.
    auto rt = api.runtime ? api.runtime() : nullptr;
    if (!rt) return std::unexpected(json_error(503, "local persona runtime is not running"));
    return rt;
}

// The size is checked before parsing, so an oversized body costs no parse; exactly 4,194,304 bytes
// still passes. The result need not be an object, since an array or a number is also JSON, but
// member finds nothing in those.
std::expected<Json, Response> read_json(std::string_view body) {
    if (body.size() > kJsonLimit) return std::unexpected(json_error(413, "body too large"));
    if (body.empty()) return Json::object();
    auto parsed = fennimar_utils::json::parse_json(body);
    if (!parsed) return std::unexpected(json_error(400, "invalid JSON body"));
    return std::move(*parsed);
}

// Callers cannot tell an oversized or malformed body from an empty one; those that must answer 413
// or 400 use read_json.
Json read_json_or_empty(std::string_view body) {
    auto read = read_json(body);
    return read ? std::move(*read) : Json::object();
}

std::optional<std::string> address() {
    backend::proxy::WebSessionStore store(default_session_file());
    return store.address();
}

asio::awaitable<Result<cloud::JsonReply>> cloud_get(fennimar_utils::http::JsonKind kind, std::string path) {
    co_return co_await cloud::get_json(kind, std::move(path));
}

asio::awaitable<std::expected<cloud::JsonReply, Response>> cloud_post(std::string path, Json body) {
    if (!cloud::signed_in()) co_return std::unexpected(json_error(401, "not signed in"));
    // Only a call that brings back no reply turns into 502. A reply with status 500 is returned
    // like any other, and judging it is left to the caller, as register_persona does.
    auto reply = co_await cloud::post_json(fennimar_utils::http::JsonKind::Personas, std::move(path), std::move(body));
    if (!reply) co_return std::unexpected(json_error(502, "backend request failed: " + reply.error().to_string()));
    co_return std::move(*reply);
}

asio::awaitable<std::expected<void, Response>> cloud_delete(std::string path) {
    if (!cloud::signed_in()) co_return std::unexpected(json_error(401, "not signed in"));
    if (auto gone = co_await cloud::del(std::move(path)); !gone)
        co_return std::unexpected(json_error(502, "backend request failed: " + gone.error().to_string()));
    co_return std::expected<void, Response>{};
}

// Fails in two layers: no session or no reply gives the answer made by cloud_post, while a reply
// outside 200..299 is turned into an error here. For example, 409 with {"error":"taken"} answers
// 409 "taken", and 409 with a non-text error answers 409 with the rejected text.
asio::awaitable<std::expected<cloud::JsonReply, Response>> register_persona(Json registration, std::string rejected) {
    auto reply = co_await cloud_post("/api/web/personas/new", std::move(registration));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) {
        const Json* error = member(reply->body, "error");
        co_return std::unexpected(
            json_error(reply->status, error && error->is_string() ? error->get<std::string>() : rejected));
    }
    co_return std::move(*reply);
}

// The pointer leads into the document itself, so it is valid only while that document lives and
// the member stays in place; do not keep one taken from a temporary. A member that is present but
// null gives a pointer to a null value, not nullptr.
const Json* member(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

std::string text_of(const Json& doc, std::string_view key) {
    const Json* v = member(doc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Nothing is coerced: the text "yes" or the number 1 reads as false.
bool flag_of(const Json& doc, std::string_view key) {
    const Json* v = member(doc, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The JSON library stores integers as signed or unsigned depending on how the value was made, so
// both forms are tested. A signed 5 gives 5; -1 and 3.0 give nothing.
std::optional<std::uint64_t> count_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

std::uint64_t count_or_zero(const Json& doc, std::string_view key) {
    const Json* v = member(doc, key);
    return v ? count_of(*v).value_or(0) : 0;
}

std::vector<std::string> texts_of(const Json& doc, std::string_view key) {
    std::vector<std::string> out;
    const Json* v = member(doc, key);
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// The fallback stands in only for an absent member; a stored null is copied as null.
Json copy_or(const Json& doc, std::string_view key, Json fallback) {
    const Json* v = member(doc, key);
    return v ? *v : std::move(fallback);
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& e : list)
        if (e == item) return true;
    return false;
}

SessionFacts session_facts(const Json& session) {
    SessionFacts f;
    f.id = text_of(session, "id");
    f.name = text_of(session, "name");
    f.sub = f.name.find("::") != std::string::npos;
    f.created_at = count_or_zero(session, "created_at");
    const Json* messages = member(session, "messages");
    // Without a message array the message counts stay 0, even if the session has a stored
    // read_upto.
    if (!messages || !messages->is_array()) return f;
    f.message_count = messages->size();
    // Clamping keeps a stale mark from pointing past the end. With four messages and a stored 9 it
    // becomes 4 and nothing is unread; with a stored 1 and roles user, assistant, user, assistant,
    // the messages at 1 and 3 give two unread.
    f.read_upto = std::min(count_or_zero(session, "read_upto"), f.message_count);
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const Json& m = (*messages)[i];
        if (i >= f.read_upto && text_of(m, "role") == "assistant") ++f.unread;
        // The largest time is kept rather than the last one, so neither message order nor a
        // missing time on the final message matters.
        if (const Json* t = member(m, "created_at"))
            if (auto at = count_of(*t)) f.last_message_at = std::max(f.last_message_at, *at);
    }
    return f;
}

namespace {
// Gives at least one piece, possibly empty: "a::b" gives "a" and "b", "a::" gives "a" and "", and
// "" gives "". The pieces are views into the name and must not outlive it.
std::vector<std::string_view> name_pieces(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = name.find("::", start);
        if (at == std::string_view::npos) {
            out.push_back(name.substr(start));
            return out;
        }
        out.push_back(name.substr(start, at - start));
        start = at + 2;
    }
}
}  // namespace

// Only the second piece decides: "x::conversation::y" is a group, while "x::y::conversation" is a
// subagent.
std::string session_kind(std::string_view name) {
    const auto pieces = name_pieces(name);
    if (pieces.size() < 2) return "session";
    return pieces[1] == "conversation" ? "group" : "subagent";
}

Json session_parent_name(std::string_view name) {
    const auto pieces = name_pieces(name);
    // For "main::task::sub", 15 characters less 3 for "sub" and 2 for the separator leaves the
    // first 10, "main::task".
    if (pieces.size() < 2) return nullptr;
    // The last piece ends the name; the parent is everything before its "::".
    return std::string(name.substr(0, name.size() - pieces.back().size() - 2));
}

asio::awaitable<void> reset_coding_postures(std::shared_ptr<LocalStore> store, std::string persona_id) {
    auto sessions = co_await store->list_sessions(persona_id);
    if (!sessions) co_return;
    // A session with no posture, or one that is not text, is left as it is. The type test has to
    // come first because get_ref throws on a mismatch.
    const auto building = [](const Json& session) {
        const Json* posture = member(session, "coding_posture");
        return posture && posture->is_string() && posture->get_ref<const std::string&>() != "plan";
    };
    for (const auto& session : *sessions) {
        const Json* id = member(session, "id");
        if (!building(session) || !id || !id->is_string()) continue;
        // The posture alone, decided on the row as stored now.
        LocalStore::Merge merge = [building](Json& stored) {
            // Tested again because the row may have changed since the listing, which only picks
            // the candidates. Writing the listed copy back would overwrite changes made in
            // between.
            if (building(stored)) stored["coding_posture"] = "plan";
        };
        // A failed write is logged and the loop goes on, so one session does not keep the others
        // from being reset.
        if (auto written = co_await store->update_session(persona_id, id->get<std::string>(), std::move(merge));
            !written)
            spdlog::warn("reset coding posture {}: {}", persona_id, written.error().to_string());
    }
}

bool is_coding(const Json& persona) {
    return text_of(persona, "mode") == "coding" && holds(texts_of(persona, "installed_platform_skills"), "coding");
}

asio::awaitable<std::optional<Json>> persona_or_none(const LocalStore& store, const std::string& persona_id) {
    auto got = co_await store.get_persona(persona_id);
    // The outer test covers a failed read and the inner one a persona that is not stored. Both
    // give nothing, so callers cannot tell them apart.
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

}  // namespace velantrine::server::local::routes
