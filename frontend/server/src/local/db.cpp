/*
 * Keeps personas, sessions, canvases, artifacts, tool details, settings, routines and queued local
 * serves in one SQLite database, documents being stored as compact JSON text beside the columns
 * they are looked up by. A store method turns its arguments into owned parameters and wraps its
 * statements in a request, which runs on the connection thread; afterwards a failure gets a
 * context prefix, and documents that were merely read are parsed on the caller's side. A
 * read-merge-write travels as a single request, so no other request on this connection comes
 * between its read and its write. open() has to finish the schema before it hands out a store.
 */
#include "local/db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <system_error>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/connection.hpp"
#include "local/json_text.hpp"

namespace velantrine::server::local {

using fennimar_utils::NetError;

namespace {

// Runs in this order on each open, so the CREATE statements tolerate what already exists and an
// index follows its table. The journal mode stays with the database file, while synchronous and
// foreign_keys hold only for the connection that set them. IF NOT EXISTS leaves a table of an
// older shape untouched, which is why rekey_tool_details runs afterwards. No table declares a
// foreign key, so deleting a persona cascades to nothing and related rows need delete statements
// of their own.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA foreign_keys = ON;",
    "CREATE TABLE IF NOT EXISTS personas (id TEXT PRIMARY KEY, user_address TEXT NOT NULL, doc TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS personas_user ON personas(user_address);",
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, persona_id TEXT NOT NULL, doc TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS sessions_persona ON sessions(persona_id);",
    "CREATE TABLE IF NOT EXISTS canvases (persona_id TEXT NOT NULL, session_id TEXT NOT NULL, doc TEXT NOT NULL, "
    "PRIMARY KEY (persona_id, session_id));",
    "CREATE INDEX IF NOT EXISTS canvases_persona ON canvases(persona_id);",
    "CREATE TABLE IF NOT EXISTS artifacts (id TEXT PRIMARY KEY, persona_id TEXT NOT NULL, path TEXT NOT NULL, "
    "doc TEXT NOT NULL);",
    "CREATE UNIQUE INDEX IF NOT EXISTS artifacts_path ON artifacts(persona_id, path);",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS routines (id TEXT PRIMARY KEY, persona_id TEXT NOT NULL, doc TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS routines_persona ON routines(persona_id);",
    // A model's call ids are unique within a session at best: the row is keyed
    // by all three, and its key's prefix serves the per-session read.
    "CREATE TABLE IF NOT EXISTS tool_details (persona_id TEXT NOT NULL, session_id TEXT NOT NULL, id TEXT NOT NULL, "
    "doc TEXT NOT NULL, PRIMARY KEY (persona_id, session_id, id));",
    "CREATE TABLE IF NOT EXISTS local_serves (request_id TEXT PRIMARY KEY, payload TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);",
};

// Personas and sessions.
constexpr const char* kListPersonas = "SELECT doc FROM personas WHERE user_address = ?1";
constexpr const char* kAllPersonas = "SELECT doc FROM personas";
constexpr const char* kGetPersona = "SELECT doc FROM personas WHERE id = ?1";
// Gives the owner as persona_row stored it, in lower case; user_address inside the document may be
// spelled differently.
constexpr const char* kPersonaOwner = "SELECT user_address FROM personas WHERE id = ?1";
// A creation never replaces a stored persona: a taken id fails the insert.
constexpr const char* kInsertPersona = "INSERT INTO personas (id, user_address, doc) VALUES (?1, ?2, ?3)";
// Numbers its parameters like kInsertPersona, so merge_persona can bind one list to either
// statement.
constexpr const char* kUpdatePersona = "UPDATE personas SET user_address = ?2, doc = ?3 WHERE id = ?1";
// The persona row goes last: when an earlier statement fails, the persona is still listed and the
// delete can be repeated. Each statement takes the persona id as its only parameter.
constexpr const char* kDeletePersona[] = {
    "DELETE FROM sessions WHERE persona_id = ?1",
    "DELETE FROM canvases WHERE persona_id = ?1",
    "DELETE FROM artifacts WHERE persona_id = ?1",
    "DELETE FROM personas WHERE id = ?1",
};
constexpr const char* kListSessions = "SELECT doc FROM sessions WHERE persona_id = ?1";
constexpr const char* kGetSession = "SELECT doc FROM sessions WHERE persona_id = ?1 AND id = ?2";
// Sessions and routines are keyed by id alone: a row of another persona
// under the same id stays as it was (no row changes, see write_owned).
constexpr const char* kUpsertSession =
    "INSERT INTO sessions (id, persona_id, doc) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET doc = excluded.doc WHERE sessions.persona_id = excluded.persona_id";
// Both columns must match, so a session id held by another persona deletes nothing; the request
// still succeeds then.
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE persona_id = ?1 AND id = ?2";
// The id alone is the primary key, so at most one row, and thus one owner, can answer.
constexpr const char* kSessionOwner = "SELECT persona_id FROM sessions WHERE id = ?1";

// Canvases, artifacts and tool details.
constexpr const char* kGetCanvas = "SELECT doc FROM canvases WHERE persona_id = ?1 AND session_id = ?2";
// The key is (persona, session), so a second write for the same pair replaces the first canvas.
constexpr const char* kSetCanvas =
    "INSERT OR REPLACE INTO canvases (persona_id, session_id, doc) VALUES (?1, ?2, ?3)";
constexpr const char* kListCanvases = "SELECT session_id, doc FROM canvases WHERE persona_id = ?1";
constexpr const char* kDeleteCanvas = "DELETE FROM canvases WHERE persona_id = ?1 AND session_id = ?2";
constexpr const char* kGetArtifact = "SELECT doc FROM artifacts WHERE id = ?1";
constexpr const char* kGetArtifactByPath = "SELECT doc FROM artifacts WHERE persona_id = ?1 AND path = ?2";
// Two constraints can make this replace a row: the id, and the unique index on (persona_id, path).
// Storing id "b" for persona "p" at path "x" while id "a" holds that path removes row "a", so a
// path leads to one artifact at most.
constexpr const char* kPutArtifact =
    "INSERT OR REPLACE INTO artifacts (id, persona_id, path, doc) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kListArtifacts = "SELECT doc FROM artifacts WHERE persona_id = ?1";
constexpr const char* kDeleteArtifact = "DELETE FROM artifacts WHERE id = ?1";
// The order is that of the last write, not of the first: REPLACE in kPutToolDetail deletes the old
// row and inserts a new one with a new rowid. Writing details a, b and then a again reads back as
// b, a.
constexpr const char* kGetToolDetails =
    "SELECT doc FROM tool_details WHERE persona_id = ?1 AND session_id = ?2 ORDER BY rowid";
constexpr const char* kPutToolDetail =
    "INSERT OR REPLACE INTO tool_details (persona_id, session_id, id, doc) VALUES (?1, ?2, ?3, ?4)";
// A database of the older form keyed tool details by the call id alone.
constexpr const char* kToolDetailsKeyedByCall =
    "SELECT CAST(pk AS TEXT) FROM pragma_table_info('tool_details') WHERE name = 'session_id'";
// Run inside the transaction of rekey_tool_details. The rename frees the table's name, the rows
// are copied into a table of the current form, and the old table is dropped once its rows have
// been read. The columns and key must stay equal to those in kSchema: a fresh database gets its
// table there, an older one gets it here.
constexpr const char* kRekeyToolDetails[] = {
    "ALTER TABLE tool_details RENAME TO tool_details_by_call;",
    "CREATE TABLE tool_details (persona_id TEXT NOT NULL, session_id TEXT NOT NULL, id TEXT NOT NULL, "
    "doc TEXT NOT NULL, PRIMARY KEY (persona_id, session_id, id));",
    "INSERT OR REPLACE INTO tool_details (persona_id, session_id, id, doc) "
    "SELECT persona_id, session_id, id, doc FROM tool_details_by_call;",
    "DROP TABLE tool_details_by_call;",
};

// Settings, routines and the local-serve queue.
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr const char* kSetSetting = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";
constexpr const char* kDeleteSetting = "DELETE FROM settings WHERE key = ?1";
// A plain prefix comparison: LIKE would read "_" and "%" in the prefix.
constexpr const char* kSettingsWithPrefix =
    "SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key";
constexpr const char* kListRoutines = "SELECT doc FROM routines WHERE persona_id = ?1";
constexpr const char* kAllRoutines = "SELECT doc FROM routines";
constexpr const char* kUpsertRoutine =
    "INSERT INTO routines (id, persona_id, doc) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(id) DO UPDATE SET doc = excluded.doc WHERE routines.persona_id = excluded.persona_id";
constexpr const char* kDeleteRoutine = "DELETE FROM routines WHERE id = ?1";
constexpr const char* kGetRoutine = "SELECT doc FROM routines WHERE persona_id = ?1 AND id = ?2";
// IGNORE keeps the first row when a request id is queued twice: its payload, attempt count and
// time stay as they were, and the write still reports success.
constexpr const char* kEnqueueLocalServe =
    "INSERT OR IGNORE INTO local_serves (request_id, payload, attempts, created_at)\n"
    "                     VALUES (?1, ?2, 0, ?3)";
// The oldest come first, by a created_at in whole seconds; rows of the same second have no fixed
// order among them. Reading takes nothing off the queue: a row comes back until kDeleteLocalServe
// removes it.
constexpr const char* kPendingLocalServes =
    "SELECT request_id, payload, attempts FROM local_serves\n"
    "                     ORDER BY created_at ASC LIMIT ?1";
constexpr const char* kBumpLocalServe = "UPDATE local_serves SET attempts = attempts + 1 WHERE request_id = ?1";
constexpr const char* kDeleteLocalServe = "DELETE FROM local_serves WHERE request_id = ?1";

using ConnPtr = std::shared_ptr<Connection>;
// Requests are named before they are awaited: g++ 12 mishandles a lambda
// that moves a coroutine's parameter when it is built inside co_await.
template <class R>
using Request = std::move_only_function<R(sqlite3*)>;

// The context brings its own separator: "get local persona: " and "ConnectionClosed" become "get
// local persona: ConnectionClosed".
NetError store_error(std::string_view context, std::string_view cause) {
    return NetError::from_text(fmt::format("{}{}", context, cause));
}

// Joins two layers of failure. The outer one means that the request could not run at all, the
// inner one that a statement in it failed; both carry a ConnError, so callers need a single check.
template <class T>
Raw<T> flatten(Raw<Raw<T>> raw) {
    if (!raw) return std::unexpected(std::move(raw.error()));
    return std::move(*raw);
}

// Parameters moved into their list: a braced list is copied into the vector,
// and a stored document's text is as large as the document.
template <class... Values>
std::vector<Param> params_of(Values&&... values) {
    std::vector<Param> out;
    // The fold appends from left to right, so the first argument becomes ?1. An argument passed
    // through std::move is moved in, while a plain lvalue, such as a const id, is copied.
    out.reserve(sizeof...(values));
    (out.emplace_back(std::forward<Values>(values)), ...);
    return out;
}

// Wraps an outcome that is known without a request, such as a failed serialization, so that a
// method that is no coroutine can return it in the same type as a real write.
template <class T>
asio::awaitable<T> ready(T value) {
    co_return value;
}

// The 2 stands for the quotes around the escaped text.
std::size_t compact_string_size(std::string_view text) { return json_text::escaped_size(text) + 2; }

// The length of the compact text of `doc`, so that a large document is
// written in one allocation instead of doubling its way there.
std::size_t compact_size(const Doc& doc) {
    if (doc.is_string()) return compact_string_size(doc.get_ref<const std::string&>());
    if (doc.is_object()) {
        // Two brackets and a comma between neighbours; a member adds its key, a colon and its
        // value. For {"a":[1,2]} the array takes 2 + 1 + 1 + 1 = 5 and the object 2 + 0 + 3 + 1 +
        // 5 = 11, the length of the whole text. The test for empty keeps size() - 1 from wrapping
        // around at zero.
        std::size_t n = 2 + (doc.empty() ? 0 : doc.size() - 1);
        for (const auto& [key, value] : doc.items()) n += compact_string_size(key) + 1 + compact_size(value);
        return n;
    }
    if (doc.is_array()) {
        std::size_t n = 2 + (doc.empty() ? 0 : doc.size() - 1);
        for (const auto& value : doc) n += compact_size(value);
        return n;
    }
    return doc.dump().size();  // numbers, booleans, null: short
}

// Compact JSON, keys in ascending byte order (nlohmann::json keeps them so).
Raw<std::string> to_text(const Doc& doc) {
    try {
        std::string text;
        // This sets the capacity only: a size that is off costs another allocation or some spare
        // room, but never changes the text.
        text.reserve(compact_size(doc));
        // The serializer is driven directly because Doc::dump() fills a string of its own, without
        // the capacity reserved here. Under the strict handler a string that is not valid UTF-8
        // throws, which the catch below turns into an error result.
        nlohmann::detail::serializer<Doc> writer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                                 nlohmann::json::error_handler_t::strict);
        writer.dump(doc, false, false, 0);
        return text;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Stored text that does not parse reads as absent.
std::optional<Doc> parse_doc(const std::string& text) {
    auto parsed = fennimar_utils::json::parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Texts that do not parse are left out, so the result can be shorter than the input and positions
// need not match: three rows with an unreadable second one give two documents.
std::vector<Doc> parse_docs(std::vector<std::string> texts) {
    std::vector<Doc> docs;
    docs.reserve(texts.size());
    for (const auto& text : texts)
        if (auto doc = parse_doc(text)) docs.push_back(std::move(*doc));
    return docs;
}

// A text member of an object, else the empty text.
std::string text_member(const Doc& doc, const char* key) {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Requests of one statement each, run on the connection thread.

asio::awaitable<Status> write(ConnPtr c, const char* context, const char* statement, std::vector<Param> params) {
    // The parameters are taken by value because the body starts only when the awaitable is
    // awaited, by which time the calling method has returned. `context` and `statement` stay bare
    // pointers and must therefore point to string constants. A statement that matches no row still
    // counts as a success.
    Request<Raw<std::monostate>> request = [statement, params = std::move(params)](sqlite3* db) {
        return sql::exec(db, statement, params);
    };
    auto raw = flatten(co_await c->call(std::move(request)));
    if (!raw) co_return std::unexpected(store_error(context, raw.error()));
    co_return Status{};
}

// An upsert of a row keyed by id alone that changed nothing met another
// persona's row of that id.
asio::awaitable<Status> write_owned(ConnPtr c, const char* context, const char* statement,
                                    std::vector<Param> params) {
    Request<Raw<std::monostate>> request = [statement, params = std::move(params)](sqlite3* db) -> Raw<std::monostate> {
        auto done = sql::exec(db, statement, params);
        // sqlite3_changes reports the latest write on this connection, so it has to be read within
        // the same request, before another one writes. With session "s1" owned by "p1", an upsert
        // of "s1" for "p2" meets the conflict, its WHERE is false and 0 rows change. Writing equal
        // text over one's own row still counts as 1.
        if (done && sqlite3_changes(db) == 0) return std::unexpected(ConnError("the id belongs to another persona"));
        return done;
    };
    auto raw = flatten(co_await c->call(std::move(request)));
    if (!raw) co_return std::unexpected(store_error(context, raw.error()));
    co_return Status{};
}

// Gives column 0 of the first row, or an empty optional when no row matched. The helper behind it
// fails on values that are not text, so a statement used here has to select a text column.
asio::awaitable<Result<std::optional<std::string>>> read_text(ConnPtr c, const char* context, const char* statement,
                                                               std::vector<Param> params) {
    Request<Raw<std::optional<std::string>>> request = [statement, params = std::move(params)](sqlite3* db) {
        return sql::first_text(db, statement, params);
    };
    auto raw = flatten(co_await c->call(std::move(request)));
    if (!raw) co_return std::unexpected(store_error(context, raw.error()));
    co_return std::move(*raw);
}

// A missing row and a stored text that does not parse both come back as an empty optional; an
// error means that the request itself failed.
asio::awaitable<Result<std::optional<Doc>>> read_doc(ConnPtr c, const char* context, const char* statement,
                                                      std::vector<Param> params) {
    FU_CO_TRY(auto text, co_await read_text(std::move(c), context, statement, std::move(params)));
    if (!text) co_return std::optional<Doc>{};
    co_return parse_doc(*text);
}

// The connection thread only collects the texts. Parsing happens after the await, on the caller's
// executor, so that large documents do not hold up the requests queued behind this one.
asio::awaitable<Result<std::vector<Doc>>> read_docs(ConnPtr c, const char* context, const char* statement,
                                                     std::vector<Param> params) {
    Request<Raw<std::vector<std::string>>> request = [statement, params = std::move(params)](sqlite3* db) {
        return sql::column_texts(db, statement, params);
    };
    auto raw = flatten(co_await c->call(std::move(request)));
    if (!raw) co_return std::unexpected(store_error(context, raw.error()));
    co_return parse_docs(std::move(*raw));
}

// A persona ready to be bound: `id` and `owner` repeat members of the document in `text`, because
// lookups go by columns and not into the JSON.
struct PersonaRow {
    std::string id;
    std::string owner;
    std::string text;
};

// Only the column gets the lower-case owner; the document keeps its own spelling. list_personas
// lower-cases its argument in the same way, and the two must agree or the equality in
// kListPersonas finds nothing.
Raw<PersonaRow> persona_row(const Doc& doc) {
    auto text = to_text(doc);
    if (!text) return std::unexpected(std::move(text.error()));
    return PersonaRow{text_member(doc, "id"), fennimar_utils::utf8::to_lower(text_member(doc, "user_address")),
                      std::move(*text)};
}

// The whole read-merge-write of update_persona, on the connection thread.
Result<std::optional<Doc>> merge_persona(sqlite3* db, const std::string& persona_id, const Doc& members) {
    auto stored = sql::first_text(db, kGetPersona, {persona_id});
    if (!stored) return std::unexpected(store_error("get local persona: ", stored.error()));
    if (!*stored) return std::optional<Doc>{};
    auto doc = parse_doc(**stored);
    if (!doc) return std::optional<Doc>{};
    // The merge is shallow: a given member replaces the stored one whole, and a null is stored as
    // null instead of removing the member. When either side is not an object, the stored content
    // is written back unchanged.
    if (doc->is_object() && members.is_object())
        for (const auto& [key, value] : members.items()) (*doc)[key] = value;
    auto row = persona_row(*doc);
    if (!row) return std::unexpected(store_error("serialize local persona: ", row.error()));
    // Under the id it was read with; a merge naming another id makes a new
    // row, never one over a stored persona.
    const char* statement = row->id == persona_id ? kUpdatePersona : kInsertPersona;
    // The statement has to be chosen before this call, which moves row->id away. Updating "a" with
    // {"id":"b"} arrives here as an insert of "b": row "a" stays as it was, and if "b" is already
    // taken the insert fails.
    auto written = sql::exec(db, statement, params_of(std::move(row->id), std::move(row->owner), std::move(row->text)));
    if (!written) return std::unexpected(store_error("insert local persona: ", written.error()));
    return doc;
}

// Read, merge and write of one stored document, on the connection thread.
// The row is written under the id it was read with: `merge` cannot move it.
struct MergeSpec {
    // Binds the persona id as ?1 and the row id as ?2, and selects the document's text.
    const char* get;
    // Binds the row id as ?1, the persona id as ?2 and the text as ?3; the two ids are in the
    // opposite order to `get`.
    const char* put;
    // The error prefix of the read; merge_request also uses it when the request could not run at
    // all.
    const char* get_context;
    const char* serialize_context;
    const char* put_context;
};

// `keep` false: the merged document is let go before it is written, and the
// answer is an empty document when the row was there.
Result<std::optional<Doc>> merge_row(sqlite3* db, const MergeSpec& spec, const std::string& persona_id,
                                     const std::string& row_id, LocalStore::Merge& merge, bool keep = true) {
    auto stored = sql::first_text(db, spec.get, {persona_id, row_id});
    if (!stored) return std::unexpected(store_error(spec.get_context, stored.error()));
    if (!*stored) return std::optional<Doc>{};
    auto doc = parse_doc(**stored);
    if (!doc) return std::optional<Doc>{};
    // The caller's function runs on the connection thread while the queued requests wait. It must
    // not block on another request to the same store, since that one could start only after this
    // one has ended.
    merge(*doc);
    auto text = to_text(*doc);
    if (!text) return std::unexpected(store_error(spec.serialize_context, text.error()));
    // This assigns an empty document, not an empty optional: has_value() has to stay true, because
    // merge_session reads it as "the row was there". From here on the text alone is held in
    // memory, not the document beside it.
    if (!keep) doc = Doc();
    auto written = sql::exec(db, spec.put, params_of(row_id, persona_id, std::move(*text)));
    if (!written) return std::unexpected(store_error(spec.put_context, written.error()));
    return doc;
}

asio::awaitable<Result<std::optional<Doc>>> merge_request(ConnPtr c, const MergeSpec* spec, std::string persona_id,
                                                          std::string row_id, LocalStore::Merge merge,
                                                          bool keep = true) {
    // The request keeps `spec` as a pointer, so the spec must outlive it; the constants below have
    // static storage. The lambda is mutable because merge_row takes `merge` by non-const
    // reference.
    Request<Result<std::optional<Doc>>> request = [spec, persona_id = std::move(persona_id),
                                                   row_id = std::move(row_id), merge = std::move(merge),
                                                   keep](sqlite3* db) mutable {
        // call() sets its result and resumes the caller only after this function has returned, so
        // an exception from `merge` must not escape. It becomes an error with the serialize
        // prefix, and since `merge` runs before the write, the stored row is unchanged.
        try {
            return merge_row(db, *spec, persona_id, row_id, merge, keep);
        } catch (const std::exception& e) {
            return Result<std::optional<Doc>>(std::unexpected(store_error(spec->serialize_context, e.what())));
        }
    };
    auto merged = co_await c->call(std::move(request));
    if (!merged) co_return std::unexpected(store_error(spec->get_context, merged.error()));
    co_return std::move(*merged);
}

constexpr MergeSpec kSessionMerge{kGetSession, kUpsertSession, "get local session: ", "serialize local session: ",
                                  "upsert local session: "};
constexpr MergeSpec kRoutineMerge{kGetRoutine, kUpsertRoutine, "get local routine: ", "serialize routine: ",
                                  "upsert local routine: "};

}  // namespace

namespace {

// Moves tool details of the older form under (persona, session, call id),
// whole or not at all.
Raw<std::monostate> rekey_tool_details(sqlite3* db) {
    // In the table info, pk is 0 for a column outside the primary key and otherwise its position
    // in the key, counted from 1; session_id gives "2" in the current form. The statement casts it
    // because first_text accepts text only.
    auto key_part = sql::first_text(db, kToolDetailsKeyedByCall, {});
    if (!key_part) return std::unexpected(std::move(key_part.error()));
    // Any answer but "0" means there is nothing to move, so once a database has been rekeyed,
    // later opens stop here.
    if (!*key_part || **key_part != "0") return std::monostate{};
    // IMMEDIATE asks for the write lock at the start, so a competing writer makes this fail before
    // any table has been renamed.
    if (auto begun = sql::exec(db, "BEGIN IMMEDIATE;", {}); !begun) return begun;
    // SQLite rolls back schema changes along with rows, so a failed step brings the old table back
    // under its own name. The result of the rollback is dropped in order to report the error that
    // led to it.
    for (const char* statement : kRekeyToolDetails) {
        if (auto done = sql::exec(db, statement, {}); !done) {
            (void)sql::exec(db, "ROLLBACK;", {});
            return done;
        }
    }
    return sql::exec(db, "COMMIT;", {});
}

}  // namespace

// Operations take their own copy of this pointer, so the connection and its thread last until the
// final pending one is done, even if the store goes first.
LocalStore::LocalStore(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

LocalStore::~LocalStore() = default;

asio::awaitable<Result<std::shared_ptr<LocalStore>>> LocalStore::open(std::filesystem::path path) {
    // A bare file name has no parent path, and then there is no directory to make.
    if (path.has_parent_path()) {
        const std::string parent = fennimar_utils::utf8::lossy(path.parent_path().native());
        if (auto made = fennimar_utils::fs::ensure_dir(parent); !made)
            co_return std::unexpected(fennimar_utils::extend_err(std::move(made.error()), "creating local persona dir"));
    }
    std::shared_ptr<Connection> connection;
    try {
        // This throws when the thread cannot be started. A database that cannot be opened does not
        // show here but in the first request below.
        connection = std::make_shared<Connection>(path.native());
    } catch (const std::system_error& e) {
        co_return std::unexpected(store_error("open local sqlite: ", e.what()));
    }
    // The whole setup is one request and ends at the first statement that fails. What ran before
    // that stays in effect, and the next open copes with it because these statements can be
    // repeated.
    Request<Raw<std::monostate>> schema = [](sqlite3* db) -> Raw<std::monostate> {
        for (const char* statement : kSchema) {
            auto done = sql::exec(db, statement, {});
            if (!done) return done;
        }
        return rekey_tool_details(db);
    };
    auto migrated = flatten(co_await connection->call(std::move(schema)));
    if (!migrated) {
        // After a failed open the request reports just "ConnectionClosed", while open_error()
        // holds SQLite's message. The order matters: only once the request has come back is it
        // settled whether opening failed.
        if (auto open_error = connection->open_error())
            co_return std::unexpected(store_error("open local sqlite: ", *open_error));
        co_return std::unexpected(store_error("migrate local sqlite: ", migrated.error()));
    }
    co_return std::make_shared<LocalStore>(std::move(connection));
}

// Personas and sessions.

asio::awaitable<Result<std::vector<Doc>>> LocalStore::list_personas(const std::string& user_address) const {
    return read_docs(connection_, "list local personas: ", kListPersonas,
                     {fennimar_utils::utf8::to_lower(user_address)});
}

asio::awaitable<Result<std::vector<Doc>>> LocalStore::all_personas() const {
    return read_docs(connection_, "all local personas: ", kAllPersonas, {});
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::get_persona(const std::string& persona_id) const {
    return read_doc(connection_, "get local persona: ", kGetPersona, {persona_id});
}

asio::awaitable<Result<std::optional<std::string>>> LocalStore::persona_owner(const std::string& persona_id) const {
    return read_text(connection_, "get local persona owner: ", kPersonaOwner, {persona_id});
}

asio::awaitable<bool> LocalStore::is_local(const std::string& persona_id) const {
    // Named first: g++ 12 rejects a braced list inside a co_await expression.
    std::vector<Param> params{persona_id};
    // A failed request answers false, just like a missing row or one whose text does not parse. A
    // caller that has to notice the failure uses get_persona.
    auto found = co_await read_doc(connection_, "get local persona: ", kGetPersona, std::move(params));
    co_return found && found->has_value();
}

asio::awaitable<Status> LocalStore::insert_persona(const Doc& doc) const {
    // The document is serialized during the call and not when the result is awaited, so `doc` need
    // not outlive the call. If that fails, no request is queued.
    auto row = persona_row(doc);
    if (!row) return ready(Status(std::unexpected(store_error("serialize local persona: ", row.error()))));
    return write(connection_, "insert local persona: ", kInsertPersona,
                 params_of(std::move(row->id), std::move(row->owner), std::move(row->text)));
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::update_persona(const std::string& persona_id,
                                                                       Doc members) const {
    // The lambda captures nothing, and must not: the lambda object is gone when this method
    // returns, before the coroutine's body has started. Parameters, unlike captures, are kept in
    // the coroutine's own frame, so what the body needs is passed in by value. The other methods
    // that return such a lambda's awaitable rely on the same rule.
    return [](ConnPtr c, std::string id, Doc members) -> asio::awaitable<Result<std::optional<Doc>>> {
        Request<Result<std::optional<Doc>>> request = [id = std::move(id), members = std::move(members)](
                                                          sqlite3* db) -> Result<std::optional<Doc>> {
            try {
                // Exceptions stop here for the same reason as in merge_request: the caller is
                // resumed only when the request returns.
                return merge_persona(db, id, members);
            } catch (const std::exception& e) {
                return std::unexpected(store_error("serialize local persona: ", e.what()));
            }
        };
        auto merged = co_await c->call(std::move(request));
        if (!merged) co_return std::unexpected(store_error("get local persona: ", merged.error()));
        co_return std::move(*merged);
    }(connection_, persona_id, std::move(members));
}

asio::awaitable<Status> LocalStore::delete_persona(const std::string& persona_id) const {
    return [](ConnPtr c, std::string id) -> asio::awaitable<Status> {
        Request<Raw<std::monostate>> request = [id = std::move(id)](sqlite3* db) -> Raw<std::monostate> {
            for (const char* statement : kDeletePersona) {
                auto done = sql::exec(db, statement, {id});
                if (!done) return done;
            }
            return std::monostate{};
        };
        auto raw = flatten(co_await c->call(std::move(request)));
        if (!raw) co_return std::unexpected(store_error("delete local persona: ", raw.error()));
        co_return Status{};
    }(connection_, persona_id);
}

asio::awaitable<Result<std::vector<Doc>>> LocalStore::list_sessions(const std::string& persona_id) const {
    return read_docs(connection_, "list local sessions: ", kListSessions, {persona_id});
}

asio::awaitable<Result<std::optional<std::string>>> LocalStore::session_owner(const std::string& session_id) const {
    return read_text(connection_, "get local session owner: ", kSessionOwner, {session_id});
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::get_session(const std::string& persona_id,
                                                                    const std::string& session_id) const {
    return read_doc(connection_, "get local session: ", kGetSession, {persona_id, session_id});
}

asio::awaitable<Status> LocalStore::upsert_session(const std::string& persona_id, const Doc& doc) const {
    // The row's owner is the `persona_id` argument, whatever the document itself names. An id
    // already stored for another persona is reported as an error by write_owned.
    auto text = to_text(doc);
    if (!text) return ready(Status(std::unexpected(store_error("serialize local session: ", text.error()))));
    return write_owned(connection_, "upsert local session: ", kUpsertSession,
                 params_of(text_member(doc, "id"), persona_id, std::move(*text)));
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::update_session(const std::string& persona_id,
                                                                       const std::string& session_id,
                                                                       Merge merge) const {
    // `merge` edits the stored document in place. The answer is the merged document, or empty when
    // this persona has no readable session of that id; a missing session is not created.
    return merge_request(connection_, &kSessionMerge, persona_id, session_id, std::move(merge));
}

asio::awaitable<Result<bool>> LocalStore::merge_session(const std::string& persona_id, const std::string& session_id,
                                                       Merge merge) const {
    // The last argument spares the caller the merged document. True means that the row was found
    // and written, false that there was nothing to merge into. As this method is a coroutine, its
    // reference arguments are read only when it is awaited and must live until then.
    auto merged = co_await merge_request(connection_, &kSessionMerge, persona_id, session_id, std::move(merge), false);
    if (!merged) co_return std::unexpected(std::move(merged.error()));
    co_return merged->has_value();
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::set_session_members(const std::string& persona_id,
                                                                            const std::string& session_id,
                                                                            Doc members) const {
    // Members are replaced whole: {"a":{"x":1},"b":2} merged with {"a":{"y":3}} gives
    // {"a":{"y":3},"b":2}. If either side is not an object, the stored document is left as it is
    // and simply written again.
    Merge merge = [members = std::move(members)](Doc& stored) {
        if (!stored.is_object() || !members.is_object()) return;
        for (const auto& [key, value] : members.items()) stored[key] = value;
    };
    return update_session(persona_id, session_id, std::move(merge));
}

void LocalStore::set_after_each_request_for_testing(std::function<void(sqlite3*)> hook) const {
    connection_->set_after_each_for_testing(std::move(hook));
}

asio::awaitable<Status> LocalStore::delete_session(const std::string& persona_id,
                                                   const std::string& session_id) const {
    return write(connection_, "delete local session: ", kDeleteSession, {persona_id, session_id});
}

// Canvases, artifacts and tool details.

asio::awaitable<Result<std::optional<Doc>>> LocalStore::get_canvas(const std::string& persona_id,
                                                                   const std::string& session_id) const {
    return read_doc(connection_, "get local canvas: ", kGetCanvas, {persona_id, session_id});
}

asio::awaitable<Status> LocalStore::set_canvas(const std::string& persona_id, const std::string& session_id,
                                               const Doc& doc) const {
    auto text = to_text(doc);
    if (!text) return ready(Status(std::unexpected(store_error("serialize local canvas: ", text.error()))));
    return write(connection_, "set local canvas: ", kSetCanvas, params_of(persona_id, session_id, std::move(*text)));
}

asio::awaitable<Result<std::vector<std::pair<std::string, Doc>>>> LocalStore::list_canvases(
    const std::string& persona_id) const {
    using Pairs = std::vector<std::pair<std::string, Doc>>;
    return [](ConnPtr c, std::string id) -> asio::awaitable<Result<Pairs>> {
        Request<Raw<std::vector<std::pair<std::string, std::string>>>> request = [id = std::move(id)](sqlite3* db) {
            return sql::text_pairs(db, kListCanvases, {id});
        };
        auto raw = flatten(co_await c->call(std::move(request)));
        if (!raw) co_return std::unexpected(store_error("list local canvases: ", raw.error()));
        Pairs out;
        for (auto& [session_id, text] : *raw) {
            auto doc = parse_doc(text);
            // Only non-empty arrays are listed, so a canvas stored as [] or as another JSON type
            // is skipped here, although get_canvas still returns it.
            if (doc && doc->is_array() && !doc->empty()) out.emplace_back(std::move(session_id), std::move(*doc));
        }
        co_return out;
    }(connection_, persona_id);
}

asio::awaitable<Status> LocalStore::delete_canvas(const std::string& persona_id,
                                                  const std::string& session_id) const {
    return write(connection_, "delete local canvas: ", kDeleteCanvas, {persona_id, session_id});
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::get_artifact(const std::string& artifact_id) const {
    return read_doc(connection_, "get local artifact: ", kGetArtifact, {artifact_id});
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::get_artifact_by_path(const std::string& persona_id,
                                                                             const std::string& path) const {
    return read_doc(connection_, "get local artifact by path: ", kGetArtifactByPath, {persona_id, path});
}

asio::awaitable<Status> LocalStore::put_artifact(const Doc& doc) const {
    // The row's id, persona and path are all taken from the document, so these members decide
    // which artifact is replaced; see kPutArtifact.
    auto text = to_text(doc);
    if (!text) return ready(Status(std::unexpected(store_error("serialize local artifact: ", text.error()))));
    return write(connection_, "put local artifact: ", kPutArtifact,
                 params_of(text_member(doc, "id"), text_member(doc, "persona_id"), text_member(doc, "path"),
                           std::move(*text)));
}

asio::awaitable<Result<std::vector<Doc>>> LocalStore::list_artifacts(const std::string& persona_id) const {
    return read_docs(connection_, "list local artifacts: ", kListArtifacts, {persona_id});
}

asio::awaitable<Status> LocalStore::delete_artifact(const std::string& artifact_id) const {
    return write(connection_, "delete local artifact: ", kDeleteArtifact, {artifact_id});
}

asio::awaitable<Result<std::vector<Doc>>> LocalStore::get_tool_details(const std::string& persona_id,
                                                                       const std::string& session_id) const {
    return read_docs(connection_, "get tool details: ", kGetToolDetails, {persona_id, session_id});
}

asio::awaitable<Status> LocalStore::put_tool_detail(const Doc& doc) const {
    std::string id = text_member(doc, "id");
    // A detail without a text id has no key to be stored under; it is skipped and reported as a
    // success.
    if (id.empty()) return ready(Status{});
    auto text = to_text(doc);
    if (!text) return ready(Status(std::unexpected(store_error("serialize tool detail: ", text.error()))));
    return write(connection_, "put tool detail: ", kPutToolDetail,
                 params_of(text_member(doc, "persona_id"), text_member(doc, "session_id"), std::move(id),
                           std::move(*text)));
}

// Settings, routines and the local-serve queue.

asio::awaitable<Result<std::optional<std::string>>> LocalStore::get_setting(const std::string& key) const {
    return read_text(connection_, "get local setting: ", kGetSetting, {key});
}

asio::awaitable<Status> LocalStore::set_setting(const std::string& key, const std::string& value) const {
    return write(connection_, "set local setting: ", kSetSetting, {key, value});
}

asio::awaitable<Status> LocalStore::delete_setting(const std::string& key) const {
    return write(connection_, "delete local setting: ", kDeleteSetting, {key});
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> LocalStore::settings_with_prefix(
    const std::string& prefix) const {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The comparison is exact and by characters: the prefix "a_" finds "a_1" but not "ab1", which
    // a LIKE pattern would also match. An empty prefix lists every setting, and the result is
    // sorted by key.
    return [](ConnPtr c, std::string prefix) -> asio::awaitable<Result<Pairs>> {
        Request<Raw<Pairs>> request = [prefix = std::move(prefix)](sqlite3* db) {
            return sql::text_pairs(db, kSettingsWithPrefix, {prefix});
        };
        auto raw = flatten(co_await c->call(std::move(request)));
        if (!raw) co_return std::unexpected(store_error("list local settings: ", raw.error()));
        co_return std::move(*raw);
    }(connection_, prefix);
}

asio::awaitable<Result<std::vector<Doc>>> LocalStore::list_routines(const std::string& persona_id) const {
    return read_docs(connection_, "list local routines: ", kListRoutines, {persona_id});
}

asio::awaitable<Result<std::vector<Doc>>> LocalStore::all_routines() const {
    return read_docs(connection_, "all local routines: ", kAllRoutines, {});
}

asio::awaitable<Status> LocalStore::upsert_routine(const std::string& persona_id, const Doc& doc) const {
    // As with sessions, the argument decides the owner, and an id held by another persona's
    // routine is refused instead of overwritten.
    auto text = to_text(doc);
    if (!text) return ready(Status(std::unexpected(store_error("serialize routine: ", text.error()))));
    return write_owned(connection_, "upsert local routine: ", kUpsertRoutine,
                 params_of(text_member(doc, "id"), persona_id, std::move(*text)));
}

asio::awaitable<Status> LocalStore::delete_routine(const std::string& routine_id) const {
    return write(connection_, "delete local routine: ", kDeleteRoutine, {routine_id});
}

asio::awaitable<Result<std::optional<Doc>>> LocalStore::update_routine(const std::string& persona_id,
                                                                       const std::string& routine_id,
                                                                       Merge merge) const {
    // kRoutineMerge reads by persona and id together, so a routine of another persona counts as
    // absent and `merge` is not called.
    return merge_request(connection_, &kRoutineMerge, persona_id, routine_id, std::move(merge));
}

asio::awaitable<Status> LocalStore::enqueue_local_serve(const std::string& request_id,
                                                        const std::string& payload) const {
    // The time is taken when the method is called, not when the request runs, so waiting in the
    // queue does not shift it. The cast matches the integer alternative of Param exactly.
    const auto now = static_cast<std::int64_t>(fennimar_utils::time::now_seconds());
    return write(connection_, "enqueue local serve: ", kEnqueueLocalServe, {request_id, payload, now});
}

asio::awaitable<Result<std::vector<LocalServe>>> LocalStore::pending_local_serves(std::int64_t limit) const {
    return [](ConnPtr c, std::int64_t limit) -> asio::awaitable<Result<std::vector<LocalServe>>> {
        Request<Raw<std::vector<std::tuple<std::string, std::string, std::int64_t>>>> request = [limit](sqlite3* db) {
            // SQLite treats a negative LIMIT as no limit at all, and 0 returns no rows.
            return sql::text_text_int(db, kPendingLocalServes, {limit});
        };
        auto raw = flatten(co_await c->call(std::move(request)));
        if (!raw) co_return std::unexpected(store_error("list local serves: ", raw.error()));
        std::vector<LocalServe> out;
        out.reserve(raw->size());
        // `attempts` is the count stored so far; listing does not raise it, only bump_local_serve
        // does.
        for (auto& [id, payload, attempts] : *raw) out.push_back({std::move(id), std::move(payload), attempts});
        co_return out;
    }(connection_, limit);
}

asio::awaitable<Status> LocalStore::bump_local_serve(const std::string& request_id) const {
    // The increment happens inside the statement, so there is no separate read whose value could
    // go stale. An id that is no longer queued changes nothing and still succeeds.
    return write(connection_, "bump local serve: ", kBumpLocalServe, {request_id});
}

asio::awaitable<Status> LocalStore::delete_local_serve(const std::string& request_id) const {
    return write(connection_, "delete local serve: ", kDeleteLocalServe, {request_id});
}

}  // namespace velantrine::server::local
