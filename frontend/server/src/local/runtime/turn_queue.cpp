/*
 * Queues turns and carries each one from the request to the saved session. enqueue checks the
 * input, starts a detached task and returns the turn id at once. The task waits for the session's
 * turn lock and a process-wide slot, loads the session, records the user message, runs the turn
 * and saves. Listeners see the user message first, then "working", a possible error and "idle".
 * Saves merge only the members a turn owns, because others may write the same row while the turn
 * runs.
 */
#include "local/runtime/turn_queue.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/time.hpp"
#include "local/runtime/turn.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The members a turn writes; everything else in the stored row stays as
// whoever else wrote it (tasks, grants, modes, read marker).
constexpr std::array<const char*, 7> kTurnMembers = {"messages",       "message_count",   "updated_at",
                                                     "turn_count",     "last_turn_error", "context_summary",
                                                     "context_cut_id"};

// False when the store failed (a row deleted meanwhile is no failure).
asio::awaitable<bool> save_members(const LocalStore& store, const std::string& persona_id,
                                   const std::string& session_id, json members) {
    // A row deleted meanwhile stays deleted. The members move into the row:
    // a long answer is not held twice more while it is written.
    // Named first: g++ 12 mishandles a lambda built inside co_await.
    LocalStore::Merge merge = [members = std::move(members)](json& stored) mutable {
        // A stored value that is not an object is left untouched.
        if (!stored.is_object()) return;
        for (auto& [key, value] : members.items()) stored[key] = std::move(value);
    };
    auto saved = co_await store.merge_session(persona_id, session_id, std::move(merge));
    co_return saved.has_value();
}

// Copies the members, for a save in the middle of a turn when the document is still needed.
asio::awaitable<bool> save_turn(const LocalStore& store, const std::string& persona_id, const std::string& session_id,
                                const json& session) {
    json members = json::object();
    for (const char* key : kTurnMembers)
        if (const auto it = session.find(key); it != session.end()) members[key] = *it;
    co_return co_await save_members(store, persona_id, session_id, std::move(members));
}

// The turn's last save: the document is not used after it, so its members move.
asio::awaitable<bool> save_turn(const LocalStore& store, const std::string& persona_id, const std::string& session_id,
                                json&& session) {
    // Picked by the rvalue argument, so a caller must write std::move(session) and not read the
    // document afterwards.
    json members = json::object();
    for (const char* key : kTurnMembers)
        if (const auto it = session.find(key); it != session.end()) members[key] = std::move(*it);
    // The members were moved out one by one; setting the rest to null leaves no half-emptied
    // document behind.
    session = nullptr;
    co_return co_await save_members(store, persona_id, session_id, std::move(members));
}

// Returns the stored session or creates and stores a new one, so the later merge finds a row to
// write into.
asio::awaitable<fennimar_utils::Result<json>> load_or_create_session(const LocalStore& store,
                                                                     const std::string& persona_id,
                                                                     const std::string& session_id,
                                                                     std::uint64_t now) {
    FU_CO_TRY(auto found, co_await store.get_session(persona_id, session_id));
    // Refused rather than replaced with a new session, which would overwrite what is stored.
    if (found && !found->is_object()) co_return fennimar_utils::err("stored session is not a JSON object");
    if (found) co_return std::move(*found);
    json session{{"id", session_id},      {"persona_id", persona_id}, {"name", "Main"},
                 {"created_at", now},     {"updated_at", now},        {"message_count", 0},
                 {"task_count", 0},       {"messages", json::array()}, {"tasks", json::array()},
                 {"turn_count", 0},       {"read_upto", 0},           {"permission_mode", "neutral"}};
    FU_CO_CHECK(co_await store.upsert_session(persona_id, session));
    co_return session;
}

json state_event(const char* state) { return json{{"type", "state"}, {"state", state}}; }
json error_event(const char* code, const std::string& message) {
    return json{{"type", "error"}, {"code", code}, {"message", message}};
}
json user_delta(const json& session) {
    const auto messages = session.find("messages");
    // Sends the last message, so it has to be called right after the append. Without messages the
    // list holds a single null.
    const bool some = messages != session.end() && messages->is_array() && !messages->empty();
    return json{{"type", "delta"}, {"messages", json::array({some ? messages->back() : json(nullptr)})}};
}
json user_record(const std::string& turn_id, const std::string& text, const json& attachments,
                 const std::optional<std::string>& tag, std::uint64_t now) {
    // The turn id doubles as the id of the user message, so the value returned by enqueue can be
    // matched with the stored record.
    json message{{"id", turn_id},
                 {"role", "user"},
                 {"content", text},
                 {"image_attachments", attachments},
                 {"created_at", now}};
    if (tag) message["input_mode"] = *tag;
    return message;
}
json active_at(std::uint64_t now) { return json{{"last_active_at", now}}; }

// Owns everything by value or shared pointer, because the task runs after enqueue has returned and
// its arguments are gone.
struct TurnRequest {
    std::shared_ptr<LocalRuntime> runtime;
    std::shared_ptr<SessionRuntime> session_runtime;
    json persona;
    std::string persona_id;
    std::string session_id;
    std::string text;
    std::string turn_id;
    std::vector<json> attachments;
    std::optional<std::string> tag;
    bool record_message = true;
    OnRecorded on_recorded;
    TurnKind kind = TurnKind::User;
    TurnSlots::Slot slot;  // taken at the claim, if any
};

asio::awaitable<void> turn_task(TurnRequest request) {
    SessionRuntime& events = *request.session_runtime;
    // The session's lock comes before the slot, so a turn waiting behind another in its session
    // takes no slot meanwhile, unless the request brought one. Both are locals and stay held until
    // the coroutine ends.
    auto permit = co_await events.turn_lock->acquire();
    auto slot = std::move(request.slot);
    if (!slot) slot = co_await TurnSlots::process().acquire(request.kind);
    const auto& store = *request.runtime->store();
    const auto clock = request.runtime->services()->now_seconds;
    auto loaded = co_await load_or_create_session(store, request.persona_id, request.session_id, clock());
    // Ends before "working" was sent, so listeners get the storage error and no "idle" from this
    // turn.
    if (!loaded) {
        events.events->send(error_event("storage", loaded.error().to_string()));
        co_return;
    }
    json session = std::move(*loaded);
    json attachments(request.attachments);

    // Without recording, the text still goes to the model, but nothing is appended, no user event
    // is sent and on_recorded is not called.
    if (request.record_message) {
        append_message(session, user_record(request.turn_id, request.text, attachments, request.tag, clock()));
        session["updated_at"] = clock();
        // Saved before the model is called, so the user's message is kept whatever becomes of the
        // answer. The document is copied here since the turn goes on using it.
        const bool stored = co_await save_turn(store, request.persona_id, request.session_id, session);
        events.events->send(user_delta(session));
        // The event goes out even if the save failed; on_recorded runs only once the message is
        // stored, and the turn waits for it.
        if (stored && request.on_recorded) {
            auto recorded = request.on_recorded();
            co_await std::move(recorded);
        }
    }

    events.working->store(true);
    events.events->send(state_event("working"));
    // Passes a pointer to the local session, which lives in this coroutine's frame while run_turn
    // is awaited.
    TurnInput input{request.runtime, request.persona, &session, request.session_id,
                    request.text,    attachments,     request.session_runtime};
    auto ran = co_await run_turn(std::move(input));
    const auto now = clock();
    if (ran) {
        // A count of 7 becomes 8. A new session's 0 is a signed number and fails the test, which
        // gives 1 just the same, as does a missing count.
        const json count = session.value("turn_count", json());
        session["turn_count"] = count.is_number_unsigned() ? count.get<std::uint64_t>() + 1 : 1;
        session["updated_at"] = now;
        session["last_turn_error"] = nullptr;
        co_await save_turn(store, request.persona_id, request.session_id, std::move(session));
        (void)co_await store.update_persona(request.persona_id, active_at(now));
    } else {
        const std::string message = ran.error().to_string();
        // A failed turn does not raise turn_count, but messages appended before the failure are
        // saved along with the error.
        session["last_turn_error"] = json{{"message", message}, {"at", now}};
        co_await save_turn(store, request.persona_id, request.session_id, std::move(session));
        events.events->send(error_event("inference_failed", message));
    }
    // The flags are cleared before "idle" is sent, so a listener that reacts to the event finds
    // them already reset.
    events.working->store(false);
    events.interrupted->store(false);
    events.events->send(state_event("idle"));
}

}  // namespace

// Success means only that the turn was queued. What goes wrong later reaches listeners as events,
// not through this result.
fennimar_utils::Result<std::string> enqueue(std::shared_ptr<LocalRuntime> runtime, json persona, std::string session_id,
                                            std::string text, std::optional<std::string> turn_id,
                                            std::vector<json> attachments, std::optional<std::string> tag,
                                            bool record_message, OnRecorded on_recorded, TurnKind kind,
                                            TurnSlots::Slot slot) {
    // A persona that is no object gives a null id and is refused by the same check as a missing or
    // empty one.
    const json id = persona.is_object() ? persona.value("id", json()) : json();
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) return fennimar_utils::err("persona id missing");
    const auto services = runtime->services();
    if (!services->executor || !runtime->store()) return fennimar_utils::err("persona turns are not running yet");
    std::string persona_id = id.get<std::string>();
    std::string turn = turn_id ? std::move(*turn_id) : boost::uuids::to_string(boost::uuids::random_generator()());
    // Looked up before the request is built, because persona_id and session_id are moved into it.
    auto session_runtime = runtime->session(persona_id, session_id);
    session_runtime->interrupted->store(false);
    // turn is copied, not moved, as it is also the return value.
    TurnRequest request{runtime,          session_runtime,         std::move(persona), std::move(persona_id),
                        std::move(session_id), std::move(text),    turn,               std::move(attachments),
                        std::move(tag),   record_message,          std::move(on_recorded), kind,
                        std::move(slot)};
    fennimar_utils::async::spawn(services->executor, turn_task(std::move(request)), "persona turn");
    return turn;
}

fennimar_utils::Status continue_turn(std::shared_ptr<LocalRuntime> runtime, json persona, std::string session_id) {
    // The text is sent to the model as a prompt but not recorded, so the chat shows no user
    // message for it.
    auto queued = enqueue(std::move(runtime), std::move(persona), std::move(session_id), std::string(kContinueText),
                          std::nullopt, {}, std::nullopt, false);
    // Passes on the error but drops the turn id, so the caller cannot tell which turn was started.
    if (!queued) return std::unexpected(std::move(queued.error()));
    return fennimar_utils::Status{};
}

fennimar_utils::Result<std::string> send_tagged(std::shared_ptr<LocalRuntime> runtime, json persona,
                                                std::string session_id, std::string text,
                                                std::optional<std::string> turn_id, std::vector<json> attachments,
                                                std::string tag) {
    // The tag ends up as input_mode in the stored user message, which is why recording is switched
    // on here.
    return enqueue(std::move(runtime), std::move(persona), std::move(session_id), std::move(text), std::move(turn_id),
                   std::move(attachments), std::move(tag), true);
}

}  // namespace velantrine::server::local
