/*
 * Asks a persona's own model whether a conversation should change memory.md, and turns the answer
 * into a proposal that waits for approval. Two routes lead to review_digest: sweep_once, run
 * periodically, picks a session with at least ten unreviewed turns, and compaction_review takes a
 * span just summarised. Both set the markers last_memory_review_at and memory_review_turn before
 * the model call, and unmark puts them back if the owner proved to be signed out. The process-wide
 * IN_REVIEW set holds a persona to one review at a time.
 */
#include "local/memory_review.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/account.hpp"
#include "local/db.hpp"
#include "local/mod.hpp"
#include "local/runtime/files.hpp"
#include "local/runtime/runtime.hpp"
#include "native/native.hpp"

namespace velantrine::server::local::memory_review {

namespace asio = boost::asio;
namespace memory = fennimar_utils::persona::memory;
using fennimar_utils::NetError;
using fennimar_utils::Status;
using nlohmann::json;

namespace {

// A completion's JSON reply, far above any answer of 2,048 tokens.
constexpr std::size_t kCompletionReplyLimit = 16u * 1024 * 1024;

// The system message of the review. Its sections and operations must agree with the enums in
// review_memory_tool, and its last paragraph with review_digest, which takes a reply without tool
// calls as a normal end.
constexpr std::string_view kInstructions =
    "You are the memory editor of a Velantrine persona, a personal AI agent. After a stretch of conversation you "
    "decide whether anything in it should change the persona's persistent memory (memory.md), and propose precise "
    "edits.\n\n"
    "The memory has two zones. The ACTIVE sections are shown to the persona in its system prompt on every turn, so "
    "they must stay few and concise, one concrete line per entry:\n"
    "- ## User: durable facts about the user: name, work, interests, preferences.\n"
    "- ## Relationship: tone, emotional state, notable shared moments.\n"
    "- ## Ongoing: open threads, unresolved topics, follow-ups.\n"
    "## Archive is the long-term store: it is not shown in the prompt and is recalled only by search. You see a "
    "digest of its most recent entries; older ones are left out only to save space.\n\n"
    "Priorities, highest first:\n"
    "1. Explicit user preferences, corrections and personal details.\n"
    "2. Durable facts about the user's life, work and interests.\n"
    "3. Shifts in the relationship's tone and notable shared moments.\n"
    "4. Open threads and follow-ups worth remembering in the next conversation.\n\n"
    "Zone management:\n"
    "- Keep the active sections lean. Demote dormant entries (resolved threads, superseded facts, long-finished "
    "follow-ups) to ## Archive with a remove plus an add in the same operations call.\n"
    "- Promote an archived entry back only when the recent conversation shows it matters again.\n"
    "- Prefer replacing or updating an existing entry over adding a near-duplicate.\n"
    "- Add at most a few entries, each a single line; facts that come up rarely belong in the archive.\n"
    "- The whole batch must fit both size budgets once every operation is applied.\n\n"
    "Never capture:\n"
    "- Message transcripts or details that only matter to this session.\n"
    "- Transient errors, unresolved failures or untested workarounds.\n"
    "- Negative claims about tools or features (\"X is broken\"): they harden into refusals the persona imposes on "
    "itself.\n"
    "- Anything the user asked the persona to forget.\n"
    "- Narratives of one-off tasks.\n\n"
    "Ground every edit strictly in the conversation digest and the current memory shown to you. Never invent, guess "
    "or extrapolate details that are not there.\n\n"
    "Respond ONLY with memory tool calls (one batched operations call is preferred). If nothing is worth changing, "
    "respond without calling any tool.";

// Describes the text compaction_review puts together, so it goes out on that route alone; the
// sweep passes no preamble.
constexpr std::string_view kCompactionPreamble =
    "The digest below is a context compaction: this span has just been replaced in the persona's context by the "
    "summary shown. Treat it as the last chance to retain durable user facts, preferences, decisions, outcomes, and "
    "open threads from that span.";

// The personas under review now.
fennimar_utils::async::RwLock<std::set<std::string>>& IN_REVIEW() {
    // A function-local static is built on first use, and C++ makes that initialisation
    // thread-safe.
    static fennimar_utils::async::RwLock<std::set<std::string>> ids;
    return ids;
}

NetError failure(std::string text) { return NetError::from_text(std::move(text)); }

// This text is also the signal: owner_gone compares the whole message, so the error must reach the
// callers without a prefix, or their markers would not be put back.
constexpr std::string_view kOwnerGone = "the persona's owner is no longer signed in";
bool owner_gone(const NetError& error) { return error.message == kOwnerGone; }

// A missing key, a value of another type and a non-object all give the empty string, so callers
// need one emptiness check.
std::string text_member(const json& doc, std::string_view key) {
    if (!doc.is_object()) return {};
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike an emptiness check on text_member, this accepts a string that is present but empty.
bool is_text(const json& doc, std::string_view key) {
    if (!doc.is_object()) return false;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string();
}

// Missing, negative and fractional values count as 0. Both integer kinds are read because nlohmann
// keeps a number made from a C++ int, such as json(0), as signed.
std::uint64_t count_member(const json& doc, std::string_view key) {
    if (!doc.is_object()) return 0;
    const auto it = doc.find(key);
    if (it == doc.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// What the review proposes against: a memory.md that cannot be read is no
// empty one, and no review runs on it.
std::expected<std::string, std::string> read_memory(const LocalRuntime& runtime, const std::string& persona_id) {
    // The id becomes a directory name below. An unusable one reads as empty memory, and no path is
    // made from it.
    if (!fennimar_utils::file_name::usable(persona_id)) return std::string();
    return read_text_for_change(std::filesystem::path(runtime.workspaces_root()) / persona_id, "memory.md",
                                std::numeric_limits<std::size_t>::max());
}

std::string error_text(const NetError& error) { return error.message.value_or(error.to_string()); }

// The clock set on the runtime wins over the system's, so the markers and the sweep's age check go
// by the same time.
std::uint64_t now_of(const LocalRuntime& runtime) {
    const auto services = runtime.services();
    return services && services->now_seconds ? services->now_seconds() : fennimar_utils::time::now_seconds();
}

void notify(const Options& options, const std::string& title, const std::string& body) {
    // A callback in the options replaces the native notification; the two are not both sent.
    if (options.notify) options.notify(title, body);
    else native::notify(title, body);
}

}  // namespace

json review_memory_tool() {
    const json text{{"type", "string"}};
    // The members of one edit, used twice: at the top level for a single edit and as the item
    // shape of "operations" for a batch. Only the batch items require an action, since a batched
    // call has none at the top level.
    const json op_properties{{"action", {{"type", "string"}, {"enum", {"add", "replace", "remove"}}}},
                             {"section", {{"type", "string"}, {"enum", {"user", "relationship", "ongoing", "archive"}}}},
                             {"content", text},
                             {"old_text", text},
                             {"new_text", text}};
    json properties = op_properties;
    properties["operations"] = {
        {"type", "array"},
        {"items", {{"type", "object"}, {"properties", op_properties}, {"required", {"action"}}}}};
    return json{{"type", "function"},
                {"function",
                 {{"name", "memory"},
                  {"description",
                   "Manage the persona's persistent memory (memory.md): add, replace, or remove entries in the active "
                   "sections (user, relationship, ongoing) or the archive, as one atomic operations batch."},
                  {"parameters", {{"type", "object"}, {"properties", properties}}}}}};
}

// A snapshot that may be out of date once it returns. review_digest does not build on it but on
// the result of its own insert.
bool in_review(const std::string& persona_id) {
    return IN_REVIEW().read([&](const auto& ids) { return ids.contains(persona_id); });
}

// Success also covers the quiet ends: no id or model, a review already running, no edits proposed,
// or a batch that does not apply. An error means that memory could not be read, the owner was
// gone, or the request or its reply failed. Parameters are taken by value because a coroutine may
// outlive its caller's arguments.
asio::awaitable<Status> review_digest(std::shared_ptr<LocalRuntime> runtime, json persona, std::string session_id,
                                      std::string digest, std::optional<std::string> preamble, Options options) {
    const std::string persona_id = text_member(persona, "id");
    const std::string model = text_member(persona, "model");
    if (persona_id.empty() || model.empty()) co_return Status{};
    // Test and insert happen under one write lock, so of two calls for the same persona at once,
    // one goes on and the other returns.
    if (!IN_REVIEW().write([&](auto& ids) { return ids.insert(persona_id).second; })) co_return Status{};
    // Takes the id out on each way out, early returns and exceptions included; an id left behind
    // would block the persona's reviews until the process ends. It is declared after the insert,
    // so a call that was turned away cannot remove the running one's entry.
    struct Leave {
        std::string id;
        ~Leave() {
            IN_REVIEW().write([&](auto& ids) { ids.erase(id); });
        }
    } leave{persona_id};

    const auto read = read_memory(*runtime, persona_id);
    if (!read) co_return std::unexpected(failure(read.error()));
    // The same text feeds the prompt and the trial below, so the edits are tested against exactly
    // what the model was shown.
    const std::string& current = *read;
    const std::string prompt =
        memory::build_review_prompt(current, digest, preamble ? std::optional<std::string_view>(*preamble) : std::nullopt);
    // Streaming is off because the reply is parsed below as one JSON document.
    const json body{{"model", model},
                    {"messages", json::array({json{{"role", "system"}, {"content", kInstructions}},
                                              json{{"role", "user"}, {"content", prompt}}})},
                    {"tools", json::array({review_memory_tool()})},
                    {"stream", false},
                    {"reasoning", {{"effort", "low"}}},
                    {"temperature", 0.2},
                    {"max_tokens", 2048}};

    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/api/web/personas/{}/chat/completions", runtime->server_url(), persona_id);
    request.headers = {{"content-type", "application/json"}};
    request.body = body.dump();
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.request_timeout);
    request.no_proxy = true;
    // Whoever signed in since the review was chosen, the call goes out under
    // the persona's owner or not at all.
    if (!co_await account::runs_now(*runtime->store(), persona_id)) co_return std::unexpected(failure(std::string(kOwnerGone)));
    // Keep this directly behind the owner check: another await in between would give the account
    // more time to change before the call goes out.
    auto reply = co_await client.send(std::move(request), kCompletionReplyLimit);
    if (!reply) co_return std::unexpected(failure(fmt::format("review request: {}", error_text(reply.error()))));
    // Any 2xx passes. Otherwise the error carries at most 200 characters of the body, counted in
    // characters so that no UTF-8 sequence is cut.
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(failure(fmt::format("review completion failed: {} {}",
                                                      fennimar_utils::http::status_text(reply->status),
                                                      fennimar_utils::utf8::take_chars(reply->body, 200))));
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed) co_return std::unexpected(failure(fmt::format("review parse: {}", error_text(parsed.error()))));

    auto ops = memory::parse_review_tool_calls(*parsed);
    // No edits from the model is an ordinary outcome, so nothing is logged or proposed.
    if (!ops) co_return Status{};
    // A trial only: the resulting text is not used, and memory.md is not written here. One edit
    // that fails to apply discards the whole batch.
    if (auto applied = memory::apply_ops(current, *ops); !applied) {
        spdlog::info("local memory review {}: invalid batch discarded ({})", persona_id,
                     fennimar_utils::utf8::take_chars(applied.error(), 200));
        co_return Status{};
    }
    // Count and summary are taken first because the operations are moved into the proposal below.
    const std::size_t count = ops->size();
    std::string summary = memory::summarize_ops(*ops);
    runtime->begin_memory_proposal(persona_id, session_id, std::move(*ops), std::move(summary));
    // One edit reads "1 memory edit waiting", three read "3 memory edits waiting". A persona
    // without a text name is announced as "Persona".
    notify(options, is_text(persona, "name") ? persona["name"].get<std::string>() : "Persona",
           fmt::format("{} memory edit{} waiting for your approval.", count, count == 1 ? "" : "s"));
    // The push hook is optional; without it the proposal still stands.
    if (const auto services = runtime->services(); services && services->spawn_push)
        services->spawn_push(runtime->store(), persona_id);
    co_return Status{};
}

namespace {

// A review that did not go out counts for nothing: its markers go back to
// what they were, so it runs once its owner is signed in again.
asio::awaitable<void> unmark(const LocalStore& store, std::string persona_id, std::string session_id,
                             json persona_marker, json session_marker) {
    // A session that had no marker gets the key removed, not set to null. The old value is
    // captured by copy, so the function does not lean on this frame's parameters.
    LocalStore::Merge back = [session_marker](json& doc) {
        if (session_marker.is_null()) doc.erase("memory_review_turn");
        else doc["memory_review_turn"] = session_marker;
    };
    (void)co_await store.update_session(persona_id, session_id, std::move(back));
    // An absent persona marker comes back as 0, which count_member reads the same way.
    json marker{{"last_memory_review_at", persona_marker.is_null() ? json(0) : persona_marker}};
    (void)co_await store.update_persona(persona_id, std::move(marker));
}

// Hands back a copy in its original type, so a marker can be restored as it was after the document
// has been overwritten. Absent and null both give null.
json member_or_null(const json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    const auto it = doc.find(key);
    return it == doc.end() ? json() : *it;
}

}  // namespace

// Takes at most one session per persona, and awaits each review before the next persona. A persona
// whose sessions cannot be listed is passed over, and a failed review is logged while the sweep
// goes on, unless the owner is gone.
asio::awaitable<Status> sweep_once(std::shared_ptr<LocalRuntime> runtime, std::uint64_t now, Options options) {
    // The review's model call goes out under the cloud session: only the
    // signed-in account's personas are reviewed, the others' markers stay and
    // their review runs once their owner is signed in.
    const auto signed_in = account::signed_in();
    if (!signed_in) co_return Status{};
    const auto& store = runtime->store();
    FU_CO_TRY(auto personas, co_await store->list_personas(*signed_in));
    // The session is validated once per sweep, and not before some persona is really due, so an
    // idle sweep makes no such check.
    bool checked = false;
    for (auto& persona : personas) {
        // The is_text test comes first because it also proves an object, and value() throws on
        // anything else. A missing flag reads as null, which is not true, so the persona stays in.
        if (!is_text(persona, "id") || persona.value("is_simple_chat", json()) == true) continue;
        const std::uint64_t last = count_member(persona, "last_memory_review_at");
        // The comparison keeps the unsigned subtraction from wrapping: with now 5000 and last 6000
        // the age is 0, not a huge number. At 3600 seconds the persona is due, and one never
        // reviewed has a last of 0.
        if ((now > last ? now - last : 0) < 3600) continue;
        const std::string persona_id = persona["id"].get<std::string>();

        auto sessions = co_await store->list_sessions(persona_id);
        if (!sessions || sessions->empty()) continue;
        // One working session holds back the whole persona. Its markers are untouched, so the next
        // sweep looks again.
        const bool busy = std::ranges::any_of(*sessions, [&](const json& session) {
            return is_text(session, "id") && runtime->is_working(persona_id, session["id"].get<std::string>());
        });
        if (busy) continue;

        // Points into the sessions list and is used after several awaits, so that list must not be
        // changed before the review is done.
        const json* chosen = nullptr;
        std::uint64_t newest = 0;
        for (const auto& session : *sessions) {
            if (text_member(session, "name").find("::") != std::string::npos) continue;
            const std::uint64_t turns = count_member(session, "turn_count");
            const std::uint64_t reviewed = count_member(session, "memory_review_turn");
            // With 25 turns and a marker at 15 the difference is 10 and the session qualifies; at
            // 24 turns it does not. A marker above the turn count gives 0.
            if ((turns > reviewed ? turns - reviewed : 0) < 10) continue;
            const std::uint64_t created = count_member(session, "created_at");
            // The newest qualifying session wins, and on equal times the later one in the list.
            if (!chosen || created >= newest) {
                chosen = &session;
                newest = created;
            }
        }
        // The choice is final for this sweep: if the chosen session lacks an id or has fewer than
        // two messages, no other is tried and no marker is set.
        if (!chosen || !is_text(*chosen, "id")) continue;
        const auto messages = chosen->find("messages");
        if (messages == chosen->end() || !messages->is_array() || messages->size() < 2) continue;

        // A revoked session would spend the review on a refusal: it stays due.
        if (!checked && !co_await account::session_still_valid()) co_return Status{};
        checked = true;
        // Markers first, member-wise: a failed review waits for the next hour
        // and ten more turns, and a turn stored meanwhile keeps its messages.
        const std::string session_id = (*chosen)["id"].get<std::string>();
        // Taken from the listed copy, so a turn that ends during the review still counts towards
        // the next ten.
        const std::uint64_t turn_count = count_member(*chosen, "turn_count");
        // Both old values are copied before the markers are written, as unmark needs them.
        json persona_before = member_or_null(persona, "last_memory_review_at");
        json session_before = member_or_null(*chosen, "memory_review_turn");
        LocalStore::Merge mark = [turn_count](json& doc) { doc["memory_review_turn"] = turn_count; };
        (void)co_await store->update_session(persona_id, session_id, std::move(mark));
        // Named: g++ 12 cannot keep a braced JSON temporary across co_await.
        json marker{{"last_memory_review_at", now}};
        (void)co_await store->update_persona(persona_id, std::move(marker));

        // The session's whole message list goes to the digest, not just the turns since the
        // marker.
        const std::vector<json> list(messages->begin(), messages->end());
        std::string digest = memory::build_review_digest(list);
        auto reviewed = co_await review_digest(runtime, persona, session_id, std::move(digest), std::nullopt, options);
        // Only this failure gives the markers back; a refused or unreadable reply leaves them set.
        if (!reviewed && owner_gone(reviewed.error())) {
            co_await unmark(*store, persona_id, session_id, std::move(persona_before), std::move(session_before));
            // The rest of the list is the first account's too.
            co_return Status{};
        }
        if (!reviewed) spdlog::warn("local memory review {}: {}", persona_id, reviewed.error().to_string());
    }
    co_return Status{};
}

// Applies neither the hour nor the ten-turn threshold of the sweep, as the span is leaving the
// context now. It returns nothing, so failures show only in the log.
asio::awaitable<void> compaction_review(std::shared_ptr<LocalRuntime> runtime, std::string persona_id,
                                        std::string session_id, std::uint64_t turn_count, std::string summary,
                                        std::string digest, Options options) {
    const auto& store = runtime->store();
    // Under another account's session the review is left to the sweep, which
    // finds the same turns unreviewed once the owner is signed in.
    if (!co_await account::runs_now(*store, persona_id) || !co_await account::session_still_valid()) co_return;
    auto persona = co_await store->get_persona(persona_id);
    // Ends quietly on a failed read, an unknown persona or a simple chat, before any marker is
    // written.
    if (!persona || !*persona || (*persona)->value("is_simple_chat", json()) == true) co_return;
    json persona_before = member_or_null(**persona, "last_memory_review_at");
    // Stays null if the session cannot be read or has no marker.
    json session_before;
    if (auto session = co_await store->get_session(persona_id, session_id); session && *session)
        session_before = member_or_null(**session, "memory_review_turn");
    // Also starts the sweep's hour again, so the sweep does not follow at once with a review of
    // the same persona.
    json marker{{"last_memory_review_at", now_of(*runtime)}};
    (void)co_await store->update_persona(persona_id, std::move(marker));
    LocalStore::Merge mark = [turn_count](json& doc) { doc["memory_review_turn"] = turn_count; };
    (void)co_await store->update_session(persona_id, session_id, std::move(mark));

    std::string text = fmt::format("[Summary of the compacted span]\n{}\n", fennimar_utils::utf8::trim_white_space(summary));
    // A digest of white space alone leaves out the second heading, and the summary stands by
    // itself.
    if (!fennimar_utils::utf8::trim_white_space(digest).empty())
        text += fmt::format("\n[Most recent messages from that span]\n{}", digest);
    std::optional<std::string> preamble(kCompactionPreamble);
    // The persona can be moved away here because its old marker was copied out above.
    auto reviewed = co_await review_digest(runtime, std::move(**persona), session_id, std::move(text),
                                           std::move(preamble), std::move(options));
    if (!reviewed && owner_gone(reviewed.error()))
        co_await unmark(*store, persona_id, session_id, std::move(persona_before), std::move(session_before));
    else if (!reviewed)
        spdlog::warn("local compaction memory review {}: {}", persona_id, reviewed.error().to_string());
}

// Does nothing unless the runtime already has services with an executor, so those must be set
// before this call.
void spawn_review_sweeper(std::shared_ptr<LocalRuntime> runtime, Options options) {
    const auto services = runtime->services();
    if (!services || !services->executor) return;
    // The lambda captures nothing on purpose: the closure is gone once this function returns,
    // while parameters are kept in the coroutine's own frame. The shared pointer there keeps the
    // runtime alive as long as the loop.
    auto loop = [](std::shared_ptr<LocalRuntime> runtime, Options options) -> asio::awaitable<void> {
        for (;;) {
            // Sleeping first puts the first sweep one period after the start. Each sweep is
            // awaited, so two sweeps of this loop cannot overlap.
            co_await fennimar_utils::async::sleep_for(options.sweep_period);
            if (auto swept = co_await sweep_once(runtime, now_of(*runtime), options); !swept)
                spdlog::debug("local memory review sweep: {}", swept.error().to_string());
        }
    };
    fennimar_utils::async::spawn(services->executor, loop(std::move(runtime), std::move(options)),
                                 "memory review sweeper");
}

// Starts the review and returns without waiting for it. With no process runtime or no executor,
// the request is dropped silently.
void spawn_compaction_review(std::string persona_id, std::string session_id, std::uint64_t turn_count,
                             std::string summary, std::string digest) {
    auto runtime = process_startup().runtime();
    if (!runtime) return;
    // Fetched before the spawn, because the runtime pointer is moved into the coroutine there.
    const auto services = runtime->services();
    if (!services || !services->executor) return;
    fennimar_utils::async::spawn(services->executor,
                                 compaction_review(std::move(runtime), std::move(persona_id), std::move(session_id),
                                                   turn_count, std::move(summary), std::move(digest)),
                                 "compaction memory review");
}

}  // namespace velantrine::server::local::memory_review
