/*
 * Provides the agent tools for recurring routines and for child chat sessions, the sub-agents.
 * add_routine_tools puts a factory in the catalogue; given a tool context, build gathers persona,
 * session, store, runtime and clock into one Context and pairs each tool's schema with a coroutine
 * handler. A handler parses its JSON arguments into a record, reads or changes documents in the
 * store and, where work must run, queues a background turn through the runtime. Routines and
 * sessions are plain JSON documents, so their members are checked for presence and type when read.
 * The tie between parent and child lives in the child's name, which starts with the parent's
 * session id and "::".
 */
#include "local/tools/routine_tools.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/db.hpp"
#include "local/routines.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::routine_tools {

namespace asio = boost::asio;
namespace fj = fennimar_utils::json;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::Status;
using nlohmann::json;
using tools::read_args;
using tools::schema;

namespace {

// Two spellings are accepted for both main inputs: instruction or prompt, and a schedule object or
// the flat every_minutes, hour and minute. routine_create decides which one wins.
struct RoutineCreateArgs {
    std::string name;
    std::optional<std::string> instruction;
    std::optional<std::string> prompt;
    std::optional<json> schedule;
    std::optional<std::uint64_t> every_minutes;
    std::optional<std::uint64_t> hour;
    std::optional<std::uint64_t> minute;
};
// An empty optional means "leave as it is", which is why enabled is not a plain bool: false has to
// pause the routine, while absence must not touch it.
struct RoutineUpdateArgs {
    std::string routine_id;
    std::optional<std::string> name;
    std::optional<std::string> instruction;
    std::optional<json> schedule;
    std::optional<bool> enabled;
};
struct RoutineIdArgs {
    std::string routine_id;
};
// One record serves all the sub-agent tools that take arguments, so no field can be required at
// parsing. Each handler checks for itself what it needs: spawn_subagent wants a name, the others a
// subagent_id or a name.
struct SubagentArgs {
    std::optional<std::string> name;
    std::optional<std::string> subagent_id;
    std::optional<std::string> message;
    std::optional<std::uint64_t> timeout_secs;
    std::optional<std::uint64_t> tail;
};

Status read_json(const fj::Value& value, RoutineCreateArgs& out) {
    fj::RecordReader reader(value, "struct RoutineCreateArgs");
    reader.required("name", out.name);
    reader.optional("instruction", out.instruction);
    reader.optional("prompt", out.prompt);
    reader.optional("schedule", out.schedule);
    reader.optional("every_minutes", out.every_minutes);
    reader.optional("hour", out.hour);
    reader.optional("minute", out.minute);
    return reader.finish();
}
Status read_json(const fj::Value& value, RoutineUpdateArgs& out) {
    fj::RecordReader reader(value, "struct RoutineUpdateArgs");
    reader.required("routine_id", out.routine_id).alias("id");
    reader.optional("name", out.name);
    reader.optional("instruction", out.instruction);
    reader.optional("schedule", out.schedule);
    reader.optional("enabled", out.enabled);
    return reader.finish();
}
Status read_json(const fj::Value& value, RoutineIdArgs& out) {
    fj::RecordReader reader(value, "struct RoutineIdArgs");
    reader.required("routine_id", out.routine_id).alias("id");
    return reader.finish();
}
Status read_json(const fj::Value& value, SubagentArgs& out) {
    fj::RecordReader reader(value, "struct SubagentArgs");
    reader.optional("name", out.name);
    reader.optional("subagent_id", out.subagent_id).alias("id").alias("session_id");
    // The alias carries spawn_subagent: its schema offers "prompt", while the handler reads
    // message. Without it the initial task would not reach the child.
    reader.optional("message", out.message).alias("prompt");
    reader.optional("timeout_secs", out.timeout_secs).alias("timeout_seconds");
    reader.optional("tail", out.tail);
    return reader.finish();
}

// Everything a handler carries; each call works on its own copy.
struct Context {
    std::string persona_id;
    std::string session_id;
    std::shared_ptr<LocalStore> store;
    // May be null. Handlers that queue a turn then fail with no_runtime(), and delete_subagent
    // just skips the interrupt.
    std::shared_ptr<LocalRuntime> runtime;
    // The handlers take both their timestamps and their polling waits from here, so a substitute
    // clock controls all of them.
    ToolClock clock;
};

const json kString{{"type", "string"}};
const json kInteger{{"type", "integer"}};

json described(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

std::string new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

ToolResult json_result(const json& value) { return ToolResult::text(fj::to_compact(value)); }

std::string trimmed(std::string_view text) { return std::string(fennimar_utils::utf8::trim_white_space(text)); }

// A document that is no object, a missing member and a member that is no string all give an empty
// string, so callers cannot tell these apart. is_object() is tested again before the iterator is
// used, because otherwise `it` is only end().
std::string text_member(const json& doc, const char* name) {
    const auto it = doc.is_object() ? doc.find(name) : doc.end();
    return doc.is_object() && it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ToolFailure failure(FailureKind kind, std::string message) { return ToolFailure{kind, std::move(message)}; }

using Handler = std::function<asio::awaitable<ToolOutcome>(Context, json)>;

// The handler receives Context and arguments by value, which places them in its coroutine frame,
// where they outlive each suspension. Helpers such as find_routine can take references because the
// handler awaits them while its own frame still holds the objects.
agent::Tool make(std::string name, std::string description, json parameters, const Context& context, Handler handler) {
    return {std::move(name), std::move(description), std::move(parameters),
            [context, handler = std::move(handler)](json args) -> asio::awaitable<ToolOutcome> {
                // Made before the await: g++ 12 destroys temporaries of an
                // awaited call twice.
                auto call = handler(context, std::move(args));
                // An awaitable is move-only and can be awaited once, hence the move.
                co_return co_await std::move(call);
            }};
}

// ---- Routines ----

// The persona's routine with that id.
asio::awaitable<std::expected<json, ToolFailure>> find_routine(const Context& c, const std::string& id) {
    auto routines = co_await c.store->list_routines(c.persona_id);
    if (!routines) co_return std::unexpected(tool_error(routines.error()));
    // With json() as the default, value() returns JSON and converts nothing, so a missing or
    // non-string id simply compares unequal and does not throw.
    for (auto& doc : *routines)
        if (doc.is_object() && doc.value("id", json()) == id) co_return std::move(doc);
    co_return std::unexpected(failure(FailureKind::NotFound, "routine not found"));
}

asio::awaitable<ToolOutcome> routine_create(Context c, json args) {
    auto read = read_args<RoutineCreateArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // instruction wins whenever it is present, even when blank: {"instruction": " ", "prompt":
    // "x"} trims to an empty text and is rejected below, without a look at prompt.
    const std::string instruction = trimmed(read->instruction ? *read->instruction : read->prompt.value_or(""));
    if (instruction.empty()) co_return std::unexpected(failure(FailureKind::InvalidArguments, "instruction is required"));
    // First match wins: a given schedule object is taken unchanged, then every_minutes, then a
    // daily time. So every_minutes 0 gives minutes 1, hour 7 alone gives daily at hour 7, minute
    // 0, and no timing at all gives daily at hour 9, minute 0. An hour sent along with
    // every_minutes is ignored.
    json schedule;
    if (read->schedule)
        schedule = std::move(*read->schedule);
    else if (read->every_minutes)
        schedule = json{{"kind", "every"}, {"minutes", std::max<std::uint64_t>(*read->every_minutes, 1)}};
    else
        schedule = json{{"kind", "daily"}, {"hour", read->hour.value_or(9)}, {"minute", read->minute.value_or(0)}};
    const std::uint64_t now = c.clock.now();
    // The instruction is stored under "prompt", and routine_run reads it from there. The stored
    // session_id fixes the chat in which later runs appear, whichever session asks for them.
    json doc{{"id", new_id()},
             {"persona_id", c.persona_id},
             {"session_id", c.session_id},
             {"name", read->name},
             {"prompt", instruction},
             {"schedule", std::move(schedule)},
             {"enabled", true},
             {"last_run_at", std::uint64_t{0}},
             {"created_at", now}};
    // Comes after the document is built, since next_run is handed the whole document, schedule
    // included.
    doc["next_run_at"] = routines::next_run(doc, now);
    if (auto stored = co_await c.store->upsert_routine(c.persona_id, doc); !stored)
        co_return std::unexpected(tool_error(stored.error()));
    co_return json_result(doc);
}

asio::awaitable<ToolOutcome> routine_list(Context c, json) {
    auto routines = co_await c.store->list_routines(c.persona_id);
    if (!routines) co_return std::unexpected(tool_error(routines.error()));
    // The round brackets matter: json(vector) turns the list into one array, whereas braces could
    // wrap that array in another. A persona without routines gets an empty array, not a failure.
    co_return ToolResult::text(fj::to_pretty(json(std::move(*routines))));
}

asio::awaitable<ToolOutcome> routine_update(Context c, json args) {
    auto read = read_args<RoutineUpdateArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Copied out first, because the closure below takes over the whole record, and the id is still
    // needed for the store call.
    const std::string id = read->routine_id;
    // On the row as stored now: the scheduler advances or pauses it meanwhile.
    LocalStore::Merge change = [asked = std::move(*read), now = c.clock.now()](json& doc) mutable {
        // A stored row that is no object is left unchanged.
        if (!doc.is_object()) return;
        // A blank name or instruction counts as not given, so whitespace cannot erase the stored
        // text.
        if (asked.name && !trimmed(*asked.name).empty()) doc["name"] = trimmed(*asked.name);
        if (asked.instruction && !trimmed(*asked.instruction).empty()) doc["prompt"] = trimmed(*asked.instruction);
        // The schedule is replaced as a whole, not merged member by member: sending only a time
        // drops the stored kind and weekday.
        if (asked.schedule) doc["schedule"] = std::move(*asked.schedule);
        // Must come before the test below, which reads the new state. A row without "enabled"
        // counts as active there, since null differs from false. Every update that leaves the
        // routine active, even a mere rename, computes next_run_at afresh from now.
        if (asked.enabled) doc["enabled"] = *asked.enabled;
        // A paused routine keeps its time; resuming counts from now.
        if (doc.value("enabled", json()) != false) doc["next_run_at"] = routines::next_run(doc, now);
    };
    // Two layers to unwrap: the outer one holds a store error, the inner one is empty when no
    // routine matched. The reply is the merged document, including the new next_run_at.
    auto updated = co_await c.store->update_routine(c.persona_id, id, std::move(change));
    if (!updated) co_return std::unexpected(tool_error(updated.error()));
    if (!*updated) co_return std::unexpected(failure(FailureKind::NotFound, "routine not found"));
    co_return json_result(**updated);
}

asio::awaitable<ToolOutcome> routine_delete(Context c, json args) {
    auto read = read_args<RoutineIdArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Only a routine of this persona: another persona's id is like no id.
    auto found = co_await find_routine(c, read->routine_id);
    // Deleting an id that does not exist still answers "Routine deleted.", so the call can be
    // repeated. Only other failures, such as a store error, are passed on.
    if (!found && found.error().kind != FailureKind::NotFound) co_return std::unexpected(std::move(found.error()));
    // delete_routine takes the id without a persona, so the lookup above is the only place where
    // ownership is checked.
    if (found)
        if (auto gone = co_await c.store->delete_routine(read->routine_id); !gone)
            co_return std::unexpected(tool_error(gone.error()));
    co_return ToolResult::text("Routine deleted.");
}

// The persona document, or "persona not found".
asio::awaitable<std::expected<json, ToolFailure>> persona_of(const Context& c) {
    auto persona = co_await c.store->get_persona(c.persona_id);
    if (!persona) co_return std::unexpected(tool_error(persona.error()));
    if (!*persona) co_return std::unexpected(failure(FailureKind::NotFound, "persona not found"));
    co_return std::move(**persona);
}

ToolFailure no_runtime() { return failure(FailureKind::Other, "local runtime unavailable"); }

// Everything that can fail for want of data comes before the enqueue, and the row is stamped only
// after it. A run that could not be queued therefore leaves last_run_at and next_run_at as they
// were.
asio::awaitable<ToolOutcome> routine_run(Context c, json args) {
    auto read = read_args<RoutineIdArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto found = co_await find_routine(c, read->routine_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    auto persona = co_await persona_of(c);
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    json doc = std::move(*found);
    if (!c.runtime) co_return std::unexpected(no_runtime());
    // Neither a pause nor a blank instruction stops a run asked for by name.
    auto queued = enqueue(c.runtime, std::move(*persona), text_member(doc, "session_id"), text_member(doc, "prompt"),
                          std::nullopt, {}, std::nullopt, true, {}, TurnKind::Background);
    if (!queued) co_return std::unexpected(tool_error(queued.error()));
    // Works on the row as stored at that moment, not on the copy read earlier, so a change made in
    // between is kept. The next run counts from this manual one, also for a paused routine.
    LocalStore::Merge ran = [now = c.clock.now()](json& stored) {
        if (!stored.is_object()) return;
        stored["last_run_at"] = now;
        stored["next_run_at"] = routines::next_run(stored, now);
    };
    // Only a store error is reported. If the routine was deleted meanwhile, the empty result is
    // ignored, because its turn is already queued.
    if (auto stored = co_await c.store->update_routine(c.persona_id, read->routine_id, std::move(ran)); !stored)
        co_return std::unexpected(tool_error(stored.error()));
    co_return ToolResult::text("Routine started.");
}

// ---- Sub-agents ----

std::string child_name(const Context& c, std::string_view name) { return c.session_id + "::" + slug(name); }

// The session the arguments name: by id, else by the child name; none when
// nothing matches.
asio::awaitable<std::expected<std::optional<json>, ToolFailure>> resolve_subagent(const Context& c,
                                                                                  const SubagentArgs& args) {
    // A non-empty id takes precedence: if it matches nothing, the result is none and the name is
    // not tried. The name prefix is not checked on this path; delete_subagent does that itself.
    if (args.subagent_id && !args.subagent_id->empty()) {
        auto found = co_await c.store->get_session(c.persona_id, *args.subagent_id);
        if (!found) co_return std::unexpected(tool_error(found.error()));
        co_return std::move(*found);
    }
    if (args.name && !args.name->empty()) {
        // Built just as in spawn_subagent, so the caller can repeat the original wording. In
        // session s1, "Fix Tests!" becomes "fix-tests-", loses its outer dash and gives
        // "s1::fix-tests".
        const std::string wanted = child_name(c, *args.name);
        auto sessions = co_await c.store->list_sessions(c.persona_id);
        if (!sessions) co_return std::unexpected(tool_error(sessions.error()));
        // Names need not be unique, as spawning twice with one name makes two sessions. The first
        // one in the store's order is taken; only the id tells them apart.
        for (auto& doc : *sessions)
            if (doc.is_object() && doc.value("name", json()) == wanted) co_return std::optional<json>(std::move(doc));
    }
    co_return std::nullopt;
}

// The found child's document, "subagent not found" for none.
asio::awaitable<std::expected<json, ToolFailure>> lookup(const Context& c, const SubagentArgs& args) {
    auto found = co_await resolve_subagent(c, args);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(failure(FailureKind::NotFound, "subagent not found"));
    co_return std::move(**found);
}

// A user message of the child's chat, starting a turn there.
std::expected<void, ToolFailure> queue_in_child(const Context& c, json persona, std::string child_id, std::string text) {
    // Returns as soon as the turn is queued and does not wait for it. Callers that go on to use
    // the runtime can rely on it being non-null after success.
    if (!c.runtime) return std::unexpected(no_runtime());
    auto queued = enqueue(c.runtime, std::move(persona), std::move(child_id), std::move(text), std::nullopt, {},
                          std::nullopt, true, {}, TurnKind::Background);
    if (!queued) return std::unexpected(tool_error(queued.error()));
    return {};
}

asio::awaitable<ToolOutcome> spawn_subagent(Context c, json args) {
    auto read = read_args<SubagentArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The shared record leaves name optional, so the requirement is enforced here.
    if (!read->name || trimmed(*read->name).empty())
        co_return std::unexpected(failure(FailureKind::InvalidArguments, "name is required"));
    const std::string name = child_name(c, *read->name);
    const std::string id = new_id();
    const std::uint64_t now = c.clock.now();
    // The child inherits the parent's coding_posture when that is a string. If the parent cannot
    // be read, is missing or has none, "plan" stays and spawning goes on.
    std::string posture = "plan";
    if (auto parent = co_await c.store->get_session(c.persona_id, c.session_id); parent && *parent)
        if (const json& doc = **parent; doc.is_object() && doc.value("coding_posture", json()).is_string())
            posture = doc["coding_posture"].get<std::string>();
    const json child{{"id", id},
                     {"persona_id", c.persona_id},
                     {"name", name},
                     {"created_at", now},
                     {"updated_at", now},
                     {"message_count", 0},
                     {"task_count", 0},
                     {"messages", json::array()},
                     {"tasks", json::array()},
                     {"turn_count", 0},
                     {"read_upto", 0},
                     {"permission_mode", "neutral"},
                     {"coding_posture", posture}};
    // The session has to be stored before a turn is queued in it, since the turn refers to it by
    // id.
    if (auto stored = co_await c.store->upsert_session(c.persona_id, child); !stored)
        co_return std::unexpected(tool_error(stored.error()));
    // Without a message, or with a blank one, the child is created idle. Trimming serves only this
    // test; the child receives the text as it was sent.
    if (read->message && !trimmed(*read->message).empty()) {
        auto persona = co_await c.store->get_persona(c.persona_id);
        if (!persona) co_return std::unexpected(tool_error(persona.error()));
        // If the persona has no document, nothing is queued, yet the reply still names the new
        // child.
        if (*persona)
            if (auto queued = queue_in_child(c, std::move(**persona), id, *read->message); !queued)
                co_return std::unexpected(std::move(queued.error()));
    }
    co_return json_result(json{{"name", name}, {"session_id", id}});
}

// Steps shared by the two message tools: the child's id and the persona.
struct Target {
    std::string child_id;
    json persona;
    std::string text;
};
// The id comes from the found document and not from the arguments, because the caller may have
// given only a name. A missing message becomes an empty text.
asio::awaitable<std::expected<Target, ToolFailure>> message_target(const Context& c, const SubagentArgs& args) {
    auto child = co_await lookup(c, args);
    if (!child) co_return std::unexpected(std::move(child.error()));
    auto persona = co_await persona_of(c);
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    co_return Target{text_member(*child, "id"), std::move(*persona), args.message.value_or("")};
}

asio::awaitable<ToolOutcome> message_subagent(Context c, json args) {
    auto read = read_args<SubagentArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto target = co_await message_target(c, *read);
    if (!target) co_return std::unexpected(std::move(target.error()));
    if (auto queued = queue_in_child(c, std::move(target->persona), target->child_id, std::move(target->text)); !queued)
        co_return std::unexpected(std::move(queued.error()));
    co_return ToolResult::text("Turn queued in the subagent.");
}

// The newest assistant message from `start` on: its text when it has one,
// none when it has none (older ones are not looked at).
std::optional<std::string> reply_since(const json& session, std::uint64_t start) {
    // The object test is repeated because end() alone does not show that "messages" was found in
    // an object.
    const auto messages = session.is_object() ? session.find("messages") : session.end();
    if (!session.is_object() || messages == session.end() || !messages->is_array()) return std::nullopt;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || it->value("role", json()) != "assistant") continue;
        const auto at = it->find("created_at");
        const bool stamped = at != it->end() && at->is_number_unsigned();
        // The bound is inclusive: with start 100, a message stamped 99 is passed over and one
        // stamped 100 counts, as it may fall in the same second. A message without an unsigned
        // stamp cannot be placed in time, so it counts only when start is 0.
        if (stamped ? at->get<std::uint64_t>() < start : start != 0) continue;
        const auto content = it->find("content");
        // An empty or non-text newest message ends the search with none. The polling caller then
        // tries again and does not take an older message for the answer.
        if (content != it->end() && content->is_string() && !content->get_ref<const std::string&>().empty())
            return content->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

asio::awaitable<ToolOutcome> message_subagent_and_await_reply(Context c, json args) {
    using namespace std::chrono_literals;
    auto read = read_args<SubagentArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto target = co_await message_target(c, *read);
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Read before queueing. Taken afterwards, a fast reply could carry an earlier stamp and be
    // missed by reply_since.
    const std::uint64_t start = c.clock.now();
    if (auto queued = queue_in_child(c, std::move(target->persona), target->child_id, std::move(target->text)); !queued)
        co_return std::unexpected(std::move(queued.error()));
    // Counts polls of about one second, not exact time, as store reads add to it. A timeout_secs
    // of 5 becomes 10, 9000 becomes 3600, and none gives 300.
    const std::uint64_t polls = read->timeout_secs ? std::clamp<std::uint64_t>(*read->timeout_secs, 10, 3600) : 300;
    // One failure covers three endings: the parent was interrupted, the child's session is gone,
    // or the polls ran out. It is const, so each return makes its own copy.
    const ToolFailure timed_out = failure(FailureKind::Timeout, "subagent did not reply in time");
    co_await c.clock.sleep(300ms);
    // c.runtime can be used without a check here, because queue_in_child above has already failed
    // if it is null.
    for (std::uint64_t poll = 0; poll < polls; ++poll) {
        co_await c.clock.sleep(1s);
        // A stop of the parent must not wait out the hour that holds its turn.
        if (c.runtime->is_interrupted(c.persona_id, c.session_id)) co_return std::unexpected(timed_out);
        // While the child's turn runs, its session is not read, so an assistant message saved
        // midway is not mistaken for the final reply. The skipped round still uses up one poll.
        if (c.runtime->is_working(c.persona_id, target->child_id)) continue;
        auto session = co_await c.store->get_session(c.persona_id, target->child_id);
        if (!session) co_return std::unexpected(tool_error(session.error()));
        // The child was deleted during the wait, so no reply can come and polling stops early.
        if (!*session) co_return std::unexpected(timed_out);
        if (auto reply = reply_since(**session, start)) co_return ToolResult::text(std::move(*reply));
    }
    co_return std::unexpected(timed_out);
}

asio::awaitable<ToolOutcome> get_subagent_conversation(Context c, json args) {
    auto read = read_args<SubagentArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto child = co_await lookup(c, *read);
    if (!child) co_return std::unexpected(std::move(child.error()));
    // tail is capped at 50 and defaults to 20; 0 is allowed and returns an empty array.
    const std::size_t n = static_cast<std::size_t>(read->tail ? std::min<std::uint64_t>(*read->tail, 50) : 20);
    json tail = json::array();
    if (const auto messages = child->is_object() ? child->find("messages") : child->end();
        child->is_object() && messages != child->end() && messages->is_array()) {
        // The comparison keeps the unsigned subtraction from wrapping when there are fewer than n
        // messages. With 120 messages and tail 80, n is 50 and skip is 70, so indexes 70 to 119
        // are returned, oldest first.
        const std::size_t skip = messages->size() > n ? messages->size() - n : 0;
        for (std::size_t i = skip; i < messages->size(); ++i) tail.push_back((*messages)[i]);
    }
    co_return ToolResult::text(fj::to_pretty(tail));
}

asio::awaitable<ToolOutcome> list_subagents(Context c, json) {
    // The "::" belongs to the prefix: without it, session s1 would also claim the children of s10.
    // Only direct children match, because a grandchild's name starts with the id of the child that
    // spawned it.
    const std::string prefix = c.session_id + "::";
    auto sessions = co_await c.store->list_sessions(c.persona_id);
    if (!sessions) co_return std::unexpected(tool_error(sessions.error()));
    json children = json::array();
    for (const auto& doc : *sessions) {
        if (!doc.is_object()) continue;
        const auto name = doc.find("name");
        if (name == doc.end() || !name->is_string() || !name->get_ref<const std::string&>().starts_with(prefix))
            continue;
        // A short summary, leaving out the messages. The defaults keep a row with missing members
        // in the list.
        children.push_back(json{{"created_at", doc.value("created_at", json(0))},
                                {"message_count", doc.value("message_count", json(0))},
                                {"name", *name},
                                {"session_id", doc.value("id", json(""))}});
    }
    co_return ToolResult::text(fj::to_pretty(children));
}

asio::awaitable<ToolOutcome> delete_subagent(Context c, json args) {
    auto read = read_args<SubagentArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto child = co_await lookup(c, *read);
    if (!child) co_return std::unexpected(std::move(child.error()));
    // Only a child of this session: never the parent nor another chat.
    if (!text_member(*child, "name").starts_with(c.session_id + "::"))
        co_return std::unexpected(failure(FailureKind::NotFound, "subagent not found"));
    // Read from the document, since the child may have been found by name. The interrupt and the
    // deletion must both use this same id.
    const std::string id = text_member(*child, "id");
    // Stopped first; its turn's last save never brings the row back.
    if (c.runtime) c.runtime->interrupt(c.persona_id, id);
    if (auto gone = co_await c.store->delete_session(c.persona_id, id); !gone)
        co_return std::unexpected(tool_error(gone.error()));
    co_return ToolResult::text("Subagent deleted.");
}

// Builds the schema of a schedule object. The flag only adds help texts to minutes, time and
// weekday; the shape is the same for creating and updating.
json schedule_property(const char* description, bool described_members) {
    json minutes = kInteger;
    json time = kString;
    json weekday = kString;
    if (described_members) {
        minutes["description"] = "Minutes between runs for kind=every, at least 5.";
        time["description"] = "HH:MM for kind=daily or kind=weekly.";
        weekday["description"] = "Day name for kind=weekly, for example saturday.";
    }
    return json{{"type", "object"},
                {"description", description},
                {"properties",
                 {{"kind", {{"type", "string"}, {"enum", {"every", "daily", "weekly"}}}},
                  {"minutes", minutes},
                  {"time", time},
                  {"weekday", weekday}}}};
}

// Shared by routine_delete and routine_run, whose argument reader is the same too.
json id_only() { return schema(json{{"routine_id", kString}}, {"routine_id"}); }

}  // namespace

// The clock on real time: now() counts in seconds, while sleep takes milliseconds. The timer runs
// on the awaiting coroutine's own executor, so a wait suspends that coroutine and does not block
// the thread.
ToolClock system_tool_clock() {
    return ToolClock{
        .now = [] { return fennimar_utils::time::now_seconds(); },
        .sleep = [](std::chrono::milliseconds duration) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, duration);
            co_await timer.async_wait(asio::use_awaitable);
        },
    };
}

// Errors converted here always get the kind Other. NotFound thus comes only from the handlers' own
// checks, and routine_delete relies on that to tell a missing routine from a failing store.
agent::ToolFailure tool_error(const fennimar_utils::NetError& error) {
    return ToolFailure{FailureKind::Other, error.to_string()};
}

// Reduces a name to ASCII letters, digits, "-" and "_", with one dash for each other character.
// "Café 2: Plan!" becomes "caf--2--plan-" and then "caf--2--plan": inner runs of dashes stay,
// outer ones go. As ":" cannot survive, a slug never contains the "::" separator.
std::string slug(std::string_view text) {
    const std::string lower = fennimar_utils::utf8::to_lower(fennimar_utils::utf8::trim_white_space(text));
    std::string out;
    // next_char moves pos past the whole character, which is why the loop has no step of its own
    // and a multi-byte letter yields one dash, not several.
    for (std::size_t pos = 0; pos < lower.size();) {
        const char32_t c = fennimar_utils::utf8::next_char(lower, pos);
        const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                          c == U'-' || c == U'_';
        // The cast loses nothing, because a kept character is always ASCII.
        out += keep ? static_cast<char>(c) : '-';
    }
    const auto first = out.find_first_not_of('-');
    // An empty name or one made up only of replaced characters, such as "!!!", gets this fixed
    // slug, so a child's name never ends at the bare "::".
    if (first == std::string::npos) return "subagent";
    // The third term turns two inclusive positions into a length: in "-a-b-" they are 1 and 3,
    // giving 3 characters, "a-b".
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// The Context is put together once and copied into each tool, so the tools from one call share the
// same store and runtime but stay bound to this persona and session.
fennimar_utils::Result<std::vector<agent::Tool>> build(const tools::ToolContext& context, ToolClock clock) {
    const Context c{context.workspace.persona_id(), context.session_id, context.workspace.store(), context.runtime,
                    std::move(clock)};
    const char* kSchedule =
        "Use kind \"every\" with minutes, kind \"daily\" with a time, or kind \"weekly\" with a weekday and time.";
    std::vector<agent::Tool> out;
    // The required list is stricter than the handler, which also takes prompt for instruction and
    // the flat timing numbers for schedule. Those stay in the properties without a description.
    // The temporary string behind c_str() lives until the end of this whole statement, long enough
    // for its text to be copied into the JSON.
    out.push_back(make(
        "routine_create",
        "Schedule a recurring run in this chat. It repeats an instruction every N minutes, every day at a time, or "
        "every week on a weekday at a time. It runs in this chat and its report appears here.",
        schema(json{{"name", described("string", "A short name, for example Daily briefing.")},
                    {"instruction", described("string",
                                              "What to do on every run. Write it as a complete instruction, as if you "
                                              "were asking yourself to do the task.")},
                    {"schedule", schedule_property((std::string(kSchedule) +
                                                    " Times are 24-hour HH:MM in the user's timezone.")
                                                       .c_str(),
                                                   true)},
                    {"prompt", kString},
                    {"every_minutes", kInteger},
                    {"hour", kInteger},
                    {"minute", kInteger}},
               {"name", "instruction", "schedule"}),
        c, routine_create));
    out.push_back(make("routine_list",
                       "List the routines set up for this persona, with their schedule, whether they are active, and "
                       "their next run time.",
                       schema(json::object(), {}), c, routine_list));
    out.push_back(make(
        "routine_update",
        "Change a routine: rename it, change its instruction or schedule, or pause and resume it. Only the fields you "
        "provide are changed.",
        schema(json{{"routine_id", described("string", "The routine id, from routine_list.")},
                    {"name", kString},
                    {"instruction", kString},
                    {"schedule", schedule_property(kSchedule, false)},
                    {"enabled", described("boolean", "true to resume, false to pause.")}},
               {"routine_id"}),
        c, routine_update));
    out.push_back(make("routine_delete", "Delete a routine. Its past runs stay in the chat.", id_only(), c, routine_delete));
    out.push_back(make("routine_run",
                       "Run a routine now, without waiting for its schedule. Its report appears in its chat.",
                       id_only(), c, routine_run));
    // "prompt" is required by the schema, but the handler insists only on the name and treats a
    // missing prompt as a child with nothing to do yet.
    out.push_back(make(
        "spawn_subagent",
        "Start a child session of this session to work on a subtask in the background. Give the subagent a clear, "
        "self-contained brief: it shares your workspace and memory but starts a fresh conversation. Returns "
        "immediately with the subagent's id; the subagent runs on its own, so you can spawn several and continue your "
        "work.",
        schema(json{{"name", described("string", "Slug for the child session.")},
                    {"prompt", described("string", "Initial task for the subagent.")}},
               {"name", "prompt"}),
        c, spawn_subagent));
    // Common base of both message tools. The waiting one extends a copy, so timeout_secs does not
    // show up in the schema of message_subagent.
    const json message_properties{{"subagent_id", kString}, {"message", kString}};
    out.push_back(make("message_subagent", "Queue a message on a subagent's inbox without waiting for a reply.",
                       schema(message_properties, {"subagent_id", "message"}), c, message_subagent));
    json await_properties = message_properties;
    await_properties["timeout_secs"] = described("integer", "How long to wait for a reply (default 3600, minimum 10).");
    out.push_back(make("message_subagent_and_await_reply",
                       "Send a message to a subagent and block until it replies. timeout_secs defaults to 3600 (1 "
                       "hour), minimum 10.",
                       schema(await_properties, {"subagent_id", "message"}), c, message_subagent_and_await_reply));
    out.push_back(make("get_subagent_conversation", "Read the last N messages from a subagent's session (default 20).",
                       schema(json{{"subagent_id", kString},
                                   {"tail", described("integer", "Number of messages to return (default 20).")}},
                              {"subagent_id"}),
                       c, get_subagent_conversation));
    out.push_back(make("list_subagents",
                       "List the subagents spawned by this session and whether each is working or idle.",
                       schema(json::object(), {}), c, list_subagents));
    out.push_back(make("delete_subagent", "Delete a subagent's session and its history.",
                       schema(json{{"subagent_id", kString}}, {"subagent_id"}), c, delete_subagent));
    return out;
}

// Registers a factory and builds no tools yet; that happens for each ToolContext the catalogue
// passes in. The clock is held in the closure and copied on each build, so one registration can
// serve many sessions.
void add_routine_tools(tools::Catalogue& catalogue, ToolClock clock) {
    catalogue.routine_tools = [clock = std::move(clock)](const tools::ToolContext& context) {
        return build(context, clock);
    };
}

}  // namespace velantrine::server::local::routine_tools
