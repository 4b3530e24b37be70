// LocalStore: the persona database `local.db` behind one SQLite connection
// that lives on a thread of its own. Every operation queues one request to
// that thread and awaits its answer; documents are turned into JSON text
// before a request goes out and parsed back after it returns, on the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"

struct sqlite3;

namespace velantrine::server::local {

namespace asio = boost::asio;
using fennimar_utils::Result;
using fennimar_utils::Status;
using Doc = nlohmann::json;

class Connection;

// One queued local serve: (request id, payload, attempts).
struct LocalServe {
    std::string request_id;
    std::string payload;
    std::int64_t attempts = 0;
    bool operator==(const LocalServe&) const = default;
};

class LocalStore {
public:
    // Creates the parent folder, starts the connection thread, opens the file
    // and runs the schema. "creating local persona dir", "open local sqlite: ",
    // "migrate local sqlite: ".
    static asio::awaitable<Result<std::shared_ptr<LocalStore>>> open(std::filesystem::path path);

    explicit LocalStore(std::shared_ptr<Connection> connection);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // Personas and sessions.
    asio::awaitable<Result<std::vector<Doc>>> list_personas(const std::string& user_address) const;
    asio::awaitable<Result<std::vector<Doc>>> all_personas() const;
    asio::awaitable<Result<std::optional<Doc>>> get_persona(const std::string& persona_id) const;
    asio::awaitable<bool> is_local(const std::string& persona_id) const;
    // The owner column (lower-cased); absent when no such persona is stored.
    asio::awaitable<Result<std::optional<std::string>>> persona_owner(const std::string& persona_id) const;
    // A new persona only: an id already stored fails and leaves that row as it was.
    asio::awaitable<Status> insert_persona(const Doc& doc) const;
    // Sets the given top-level members on the stored persona and writes it
    // back, all in one request, so concurrent updates never lose a member.
    // Absent (nothing written) when there is no readable stored persona.
    asio::awaitable<Result<std::optional<Doc>>> update_persona(const std::string& persona_id, Doc members) const;
    asio::awaitable<Status> delete_persona(const std::string& persona_id) const;
    asio::awaitable<Result<std::vector<Doc>>> list_sessions(const std::string& persona_id) const;
    asio::awaitable<Result<std::optional<Doc>>> get_session(const std::string& persona_id,
                                                            const std::string& session_id) const;
    // Writes the whole document: for a new session, or one whose every member
    // the caller owns. A session id stored under another persona fails and
    // leaves that row as it was (as does upsert_routine).
    asio::awaitable<Status> upsert_session(const std::string& persona_id, const Doc& doc) const;
    asio::awaitable<Status> delete_session(const std::string& persona_id, const std::string& session_id) const;
    // The persona whose session has this id, if one has: ids are one key across personas.
    asio::awaitable<Result<std::optional<std::string>>> session_owner(const std::string& session_id) const;
    // Reads the stored document, lets `merge` change it and writes it back,
    // all in one request, so another writer's members in between are never
    // undone. `merge` runs on the store's thread and must not block. Absent
    // (nothing written) when the row is gone or does not parse.
    using Merge = std::move_only_function<void(Doc&)>;
    asio::awaitable<Result<std::optional<Doc>>> update_session(const std::string& persona_id,
                                                               const std::string& session_id, Merge merge) const;
    // As update_session for a writer that needs only whether the row was
    // there: the merged document is let go before it is written, so a long
    // conversation is held once less.
    asio::awaitable<Result<bool>> merge_session(const std::string& persona_id, const std::string& session_id,
                                                Merge merge) const;
    // update_session setting the given top-level members: how a route writes
    // the members it owns (name, read marker, grants, modes).
    asio::awaitable<Result<std::optional<Doc>>> set_session_members(const std::string& persona_id,
                                                                    const std::string& session_id, Doc members) const;

    // Canvases, artifacts and tool details.
    asio::awaitable<Result<std::optional<Doc>>> get_canvas(const std::string& persona_id,
                                                           const std::string& session_id) const;
    asio::awaitable<Status> set_canvas(const std::string& persona_id, const std::string& session_id,
                                       const Doc& doc) const;
    // Only canvases that are non-empty arrays, as (session id, document).
    asio::awaitable<Result<std::vector<std::pair<std::string, Doc>>>> list_canvases(
        const std::string& persona_id) const;
    asio::awaitable<Status> delete_canvas(const std::string& persona_id, const std::string& session_id) const;
    asio::awaitable<Result<std::optional<Doc>>> get_artifact(const std::string& artifact_id) const;
    asio::awaitable<Result<std::optional<Doc>>> get_artifact_by_path(const std::string& persona_id,
                                                                     const std::string& path) const;
    asio::awaitable<Status> put_artifact(const Doc& doc) const;
    asio::awaitable<Result<std::vector<Doc>>> list_artifacts(const std::string& persona_id) const;
    asio::awaitable<Status> delete_artifact(const std::string& artifact_id) const;
    asio::awaitable<Result<std::vector<Doc>>> get_tool_details(const std::string& persona_id,
                                                               const std::string& session_id) const;
    // A detail without a non-empty text `id` is dropped: success, nothing sent.
    asio::awaitable<Status> put_tool_detail(const Doc& doc) const;

    // Settings, routines and the local-serve queue.
    asio::awaitable<Result<std::optional<std::string>>> get_setting(const std::string& key) const;
    asio::awaitable<Status> set_setting(const std::string& key, const std::string& value) const;
    asio::awaitable<Status> delete_setting(const std::string& key) const;
    // (key, value) of every setting whose key starts with `prefix`, in key order.
    asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> settings_with_prefix(
        const std::string& prefix) const;
    asio::awaitable<Result<std::vector<Doc>>> list_routines(const std::string& persona_id) const;
    asio::awaitable<Result<std::vector<Doc>>> all_routines() const;
    asio::awaitable<Status> upsert_routine(const std::string& persona_id, const Doc& doc) const;
    asio::awaitable<Status> delete_routine(const std::string& routine_id) const;
    // As update_session, for the persona's routine `routine_id`.
    asio::awaitable<Result<std::optional<Doc>>> update_routine(const std::string& persona_id,
                                                               const std::string& routine_id, Merge merge) const;
    asio::awaitable<Status> enqueue_local_serve(const std::string& request_id, const std::string& payload) const;
    // Oldest first; a negative limit gives all rows.
    asio::awaitable<Result<std::vector<LocalServe>>> pending_local_serves(std::int64_t limit) const;
    asio::awaitable<Status> bump_local_serve(const std::string& request_id) const;
    asio::awaitable<Status> delete_local_serve(const std::string& request_id) const;

    // Test seam: runs on the store's thread after every request, before the
    // next one starts; empty: nothing.
    void set_after_each_request_for_testing(std::function<void(sqlite3*)> hook) const;

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace velantrine::server::local
