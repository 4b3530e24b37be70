// The frame shared by the persona routes: the services they reach outside
// this library (as replaceable functions), the runtime lookup, the JSON body
// reader and error answers, the web-session address, the cloud pass-through
// calls, and lenient readers of stored documents.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/error.hpp"
#include "local/cloud.hpp"
#include "router.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::local {
class LocalRuntime;
class LocalStore;
namespace call {
class Registry;
std::shared_ptr<Registry> calls();
}  // namespace call
}  // namespace velantrine::server::local

namespace velantrine::server::local::tunnel {
struct Env;
}

namespace velantrine::server::local::routes {

namespace asio = boost::asio;
using Json = nlohmann::json;
using net::Response;

// What the routes use of subsystems that live elsewhere.
struct Services {
    // Starts a background push of the persona to the cloud; returns at once.
    std::function<void(std::shared_ptr<LocalStore>, std::string persona_id)> spawn_push;
    // Ends the live call of one session, or every call of a persona.
    std::function<void(std::string persona_id, std::string session_id)> stop_call;
    std::function<void(std::string persona_id)> stop_persona_calls;
    // Drops a session's canvas; failures are logged, not returned.
    std::function<asio::awaitable<void>(std::shared_ptr<LocalStore>, std::string persona_id, std::string session_id)>
        delete_session_canvas;
    // Starts a memory review of the span a compaction removed; returns at once.
    std::function<void(std::string persona_id, std::string session_id, std::optional<std::uint64_t> turn_count,
                       std::string summary, std::string digest)>
        spawn_compaction_review;
    // The box list last cached on this device; none before the first.
    std::function<std::optional<std::vector<Json>>()> local_box_views;
    // Queues the continuation message as a new user turn of the session.
    std::function<asio::awaitable<fennimar_utils::Status>(std::shared_ptr<LocalRuntime>, Json persona,
                                                          std::string session_id)>
        continue_turn;
    // Compacts `session` in place; true when something was compacted.
    std::function<asio::awaitable<fennimar_utils::Result<bool>>(std::shared_ptr<LocalRuntime>, std::string persona_id,
                                                                Json persona, Json& session)>
        compact_session;
    // The context window of a model, in tokens.
    std::function<asio::awaitable<std::uint64_t>(std::string model)> model_context_length;
    // Whether the model takes images; a model the list does not describe does.
    std::function<asio::awaitable<bool>(std::string model)> model_supports_image;
    // The transcript of one audio file, none when nothing was heard.
    std::function<asio::awaitable<std::optional<std::string>>(std::string bytes, std::string file_name,
                                                              std::string mime)>
        transcribe;
    // Queues `text` as the user's new message of the session, starting a turn.
    std::function<fennimar_utils::Result<std::string>(std::shared_ptr<LocalRuntime>, Json persona,
                                                      std::string session_id, std::string text,
                                                      std::vector<Json> attachments)>
        send_message;
};

// The process's services, each one set.
Services process_services();

// One async lock per persona id, for read-change-write sequences that must
// not interleave (a persona's skill list and box grants).
class PersonaLocks {
public:
    asio::awaitable<fennimar_utils::async::Semaphore::Permit> lock(const std::string& persona_id);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<fennimar_utils::async::Semaphore>> locks_;
};

struct Api {
    // The persona runtime, empty while it does not run.
    std::function<std::shared_ptr<LocalRuntime>()> runtime;
    Services services;
    std::shared_ptr<PersonaLocks> locks = std::make_shared<PersonaLocks>();
    // The live calls.
    std::shared_ptr<call::Registry> calls = call::calls();
    // What local serving of model calls reaches; none: every call goes to the cloud.
    std::shared_ptr<const tunnel::Env> serving;
};

// The process's runtime, services, live calls and local serving.
std::shared_ptr<const Api> process_api();

inline constexpr std::size_t kJsonLimit = 4'194'304;

// {"error": message}; a status outside 100..999 becomes 400.
Response json_error(unsigned status, std::string_view message);
// 503 "local persona runtime is not running" when `rt` is empty.
std::expected<std::shared_ptr<LocalRuntime>, Response> require_runtime(const Api& api);
// An empty body is {}; above 4 MiB 413 "body too large"; not JSON 400 "invalid JSON body".
std::expected<Json, Response> read_json(std::string_view body);
// As read_json, with every failure read as {}.
Json read_json_or_empty(std::string_view body);
// The wallet address of the web session on disk, read afresh.
std::optional<std::string> address();

asio::awaitable<fennimar_utils::Result<cloud::JsonReply>> cloud_get(fennimar_utils::http::JsonKind kind, std::string path);
// A personas reply (a new persona's record). 401 "not signed in"; 502
// "backend request failed: …"; any status is a success.
asio::awaitable<std::expected<cloud::JsonReply, Response>> cloud_post(std::string path, Json body);
asio::awaitable<std::expected<void, Response>> cloud_delete(std::string path);
// Registers a persona with the backend; a non-2xx reply answers its status
// with the reply's "error" text, or `rejected`.
asio::awaitable<std::expected<cloud::JsonReply, Response>> register_persona(Json registration, std::string rejected);

// Lenient readers: a missing member or one of another type takes the default.
const Json* member(const Json& doc, std::string_view key);
std::string text_of(const Json& doc, std::string_view key);
bool flag_of(const Json& doc, std::string_view key);
// Only non-negative integers count.
std::optional<std::uint64_t> count_of(const Json& value);
std::uint64_t count_or_zero(const Json& doc, std::string_view key);
// The text elements of an array member.
std::vector<std::string> texts_of(const Json& doc, std::string_view key);
// A copy of the member, or `fallback`.
Json copy_or(const Json& doc, std::string_view key, Json fallback);
bool holds(const std::vector<std::string>& list, std::string_view item);

// What the session list, the persona list and the detail read off one session.
struct SessionFacts {
    std::string id;
    std::string name;
    bool sub = false;  // name contains "::"
    std::uint64_t message_count = 0;
    std::uint64_t read_upto = 0;  // clamped to message_count
    std::uint64_t unread = 0;     // assistant messages from read_upto on
    std::uint64_t last_message_at = 0;
    std::uint64_t created_at = 0;
};
SessionFacts session_facts(const Json& session);

// "session", "subagent" or "group" by the pieces of a name split at "::".
std::string session_kind(std::string_view name);
// All pieces but the last, joined with "::"; null for a one-piece name.
Json session_parent_name(std::string_view name);
// Every session whose coding posture is a text other than "plan" goes back to "plan".
asio::awaitable<void> reset_coding_postures(std::shared_ptr<LocalStore> store, std::string persona_id);
// Mode "coding" with the coding skill installed.
bool is_coding(const Json& persona);

// The stored persona, or nothing on a store failure.
asio::awaitable<std::optional<Json>> persona_or_none(const LocalStore& store, const std::string& persona_id);

}  // namespace velantrine::server::local::routes
