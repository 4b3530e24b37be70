/*
 * Exercises the persona store through its public calls against real SQLite files in temporary
 * folders, and checks both what comes back and what is left on disk. The store's coroutines are
 * driven to their end by run_async, and must() turns a failed result into an exception carrying
 * the error text. RawDb reaches around the store to plant broken rows, older tables and locks.
 * Fixture tests mostly run as tables of named scenarios, with the database folder wiped and the
 * store reopened before each one. The last tests start many coroutines at once, or hold the file
 * locked, to check ordering, merging and that waiting stays off the caller's thread.
 */
#include "local/db.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "fennimar_utils/async.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using namespace std::chrono_literals;
using vtn::testing::run_async;
using vtn::testing::TempDir;

// A second, plain connection to the same file: plants rows the store would
// never write and reads the schema.
class RawDb {
public:
    // sqlite3_open creates a missing file, which the older-table test relies on to build a
    // database before the store has seen it. The parent folder has to exist already.
    explicit RawDb(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    // ASSERT_EQ returns from exec alone: a statement that fails marks the test as failed, but the
    // calling test carries on with its next line.
    void exec(const std::string& statement) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    }
    std::set<std::string> names(const std::string& query) {
        std::set<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_, query.c_str(), -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        // SQLite will not close a connection that still has open statements, so the statement has
        // to go before the destructor runs.
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Blocks until the open has finished, for use from plain test code outside a coroutine. A failed
// open throws, so callers can use the pointer without checking it.
std::shared_ptr<LocalStore> open_store(const std::filesystem::path& path) {
    auto opened = run_async(LocalStore::open(path));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    return *opened;
}

// Unwraps a result that the test expects to succeed. The value is moved out and returned as a
// temporary, so forms such as `(*must(...))["v"]` hold until the end of the full expression, while
// anything needed longer has to be stored in a variable.
template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

// Overload for calls that report only success or failure. Where a test expects a refusal it leaves
// must() out and checks the status itself.
void must(Status s) {
    if (!s) throw std::runtime_error(s.error().to_string());
}

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(cond)                      \
    if (!(cond)) {                           \
        ADD_FAILURE() << "failed: " #cond;   \
        co_return;                           \
    }

// Documents from JSON text. g++ 12 rejects braced lists inside a co_await
// expression, so the tests spell documents and lists this way.
Doc J(std::string_view text) { return Doc::parse(text); }

template <class... A>
std::vector<std::string> S(A... items) {
    return {std::string(items)...};
}

// Flattens a queue into one string so that order, payload and attempts are compared together. Each
// row ends in a space, the last included: request r1 with payload "first" and one attempt gives
// "r1:first:1 ".
std::string show(const std::vector<LocalServe>& serves) {
    std::string out;
    for (const auto& s : serves) out += s.request_id + ":" + s.payload + ":" + std::to_string(s.attempts) + " ";
    return out;
}

// Keeps the order of the list, so comparing with S(...) checks the order of rows too. A document
// with no `id` shows up as "?" instead of being skipped.
std::vector<std::string> ids(const std::vector<Doc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.value("id", std::string("?")));
    return out;
}

// The inner block ends before the second open, which releases the first store and the raw
// connection. The rows read afterwards therefore come from the file, and running the schema again
// must leave them alone.
TEST(LocalStoreOpen, FirstOpenCreatesTheSchemaAndAReopenKeepsRows) {
    TempDir dir;
    const auto path = dir.path() / "local" / "local.db";
    {
        auto store = open_store(path);
        EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "local"));
        EXPECT_TRUE(std::filesystem::is_regular_file(path));
        RawDb raw(path);
        EXPECT_EQ(raw.names("SELECT name FROM sqlite_master WHERE type = 'table'"),
                  (std::set<std::string>{"personas", "sessions", "canvases", "artifacts", "settings", "routines",
                                         "tool_details", "local_serves"}));
        // SQLite makes its own sqlite_autoindex_ entries for primary keys and unique constraints.
        // They are filtered out so that the comparison covers just the indexes created by name.
        EXPECT_EQ(raw.names("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"),
                  (std::set<std::string>{"personas_user", "sessions_persona", "canvases_persona", "artifacts_path",
                                         "routines_persona"}));
        // WAL mode is recorded in the database file itself, so a separate connection can see that
        // the store switched it on.
        EXPECT_EQ(raw.names("PRAGMA journal_mode"), (std::set<std::string>{"wal"}));
        run_async([&]() -> asio::awaitable<void> {
            must(co_await store->set_setting("kept", "yes"));
            must(co_await store->insert_persona(J(R"({"id": "p1", "user_address": "0xA"})")));
        }());
    }
    auto store = open_store(path);
    run_async([&]() -> asio::awaitable<void> {
        EXPECT_EQ(must(co_await store->get_setting("kept")), "yes");
        auto all = ids(must(co_await store->all_personas()));
        EXPECT_EQ(all, S("p1"));
    }());
}

// A model numbers its calls per conversation at best: the same call id in
// two sessions, or two personas, is two rows; again in one session, one.
TEST(LocalStoreOpen, ToolDetailsAreKeptPerPersonaAndSession) {
    TempDir dir;
    auto store = open_store(dir.path() / "local.db");
    run_async([&]() -> asio::awaitable<void> {
        must(co_await store->put_tool_detail(J(R"({"id": "call_1", "persona_id": "p", "session_id": "s1", "v": 1})")));
        must(co_await store->put_tool_detail(J(R"({"id": "call_1", "persona_id": "p", "session_id": "s2", "v": 2})")));
        must(co_await store->put_tool_detail(J(R"({"id": "call_1", "persona_id": "q", "session_id": "s1", "v": 3})")));
        // One call id was written three times with different owners. Each lookup must find its own
        // value, 1, 2 or 3; a key that left out the persona or the session would have let a later
        // write replace an earlier one.
        EXPECT_EQ(must(co_await store->get_tool_details("p", "s1")).at(0)["v"], 1);
        EXPECT_EQ(must(co_await store->get_tool_details("p", "s2")).at(0)["v"], 2);
        EXPECT_EQ(must(co_await store->get_tool_details("q", "s1")).at(0)["v"], 3);
        // A later turn of one session that counts from call_1 again replaces its row.
        must(co_await store->put_tool_detail(J(R"({"id": "call_1", "persona_id": "p", "session_id": "s1", "v": 4})")));
        // The fourth write repeats persona p, session s1 and call_1, so the row holding 1 must now
        // hold 4 with no second row beside it.
        const auto again = must(co_await store->get_tool_details("p", "s1"));
        CO_ASSERT(again.size() == 1u);
        EXPECT_EQ(again[0]["v"], 4);
    }());
}

// A database of the older form, keyed by the call id alone, is moved under
// the new key at open with every row, and a second open changes nothing.
TEST(LocalStoreOpen, AnOlderToolDetailsTableIsRekeyedAtOpen) {
    TempDir dir;
    const auto path = dir.path() / "local.db";
    {
        // The raw connection lives in its own block so that it is closed, with its tables on disk,
        // before the store opens the same file.
        RawDb raw(path);
        // Here `id` alone is the primary key, so call_1 can exist once in the whole table. The
        // three rows planted below cover two calls in one session and one call of another persona,
        // to show that the move keeps all of them and their owners.
        raw.exec("CREATE TABLE tool_details (id TEXT PRIMARY KEY, persona_id TEXT NOT NULL, "
                 "session_id TEXT NOT NULL, doc TEXT NOT NULL)");
        raw.exec("CREATE INDEX tool_details_session ON tool_details(persona_id, session_id)");
        raw.exec(R"(INSERT INTO tool_details VALUES ('call_1', 'p', 's1', '{"id":"call_1","v":1}'))");
        raw.exec(R"(INSERT INTO tool_details VALUES ('call_2', 'p', 's1', '{"id":"call_2","v":2}'))");
        raw.exec(R"(INSERT INTO tool_details VALUES ('call_9', 'q', 's3', '{"id":"call_9","v":9}'))");
    }
    // The first pass meets the older table and moves it. The second meets the table already in its
    // new form and must find the same rows.
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        auto store = open_store(path);
        run_async([&]() -> asio::awaitable<void> {
            EXPECT_EQ(ids(must(co_await store->get_tool_details("p", "s1"))), S("call_1", "call_2"));
            EXPECT_EQ(ids(must(co_await store->get_tool_details("q", "s3"))), S("call_9"));
            // Under the older key this write would collide with call_1 of session s1. The list
            // read next must still hold call_1 and call_2 for s1, which shows that the new key is
            // in force. On the second pass the same write replaces its own row.
            must(co_await store->put_tool_detail(J(R"({"id": "call_1", "persona_id": "p", "session_id": "s2"})")));
            EXPECT_EQ(ids(must(co_await store->get_tool_details("p", "s1"))), S("call_1", "call_2"));
        }());
        RawDb raw(path);
        // Matches names of any kind, not just tables. A single result means that the older index
        // tool_details_session is gone and that no helper table whose name starts the same way was
        // left behind.
        EXPECT_EQ(raw.names("SELECT name FROM sqlite_master WHERE name LIKE 'tool_details%'"),
                  (std::set<std::string>{"tool_details"}));
    }
}

TEST(LocalStoreOpen, FailuresNameTheirStep) {
    TempDir dir;
    // SQLite does not read the file's content when it opens it, so this file passes the open step
    // and fails at the first schema statement. That is why the expected text names the migrate
    // step and not the open step.
    std::ofstream(dir.path() / "not-a-db") << std::string(4096, 'x');
    std::ofstream(dir.path() / "file") << "a file, not a folder";
    // One path for each step that can fail: content that is not a database, a parent folder that
    // cannot be made because a plain file stands in its way, and a path that is itself a folder.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {dir.path() / "not-a-db", "migrate local sqlite: Error(\"file is not a database\")"},
        {dir.path() / "file" / "sub" / "local.db", "creating local persona dir || could not create directory"},
        {dir.path(), "open local sqlite: unable to open database file"},
    };
    // Just the start of each message is compared, which pins the step and the first part of the
    // cause while leaving the rest of the text free.
    for (const auto& [path, prefix] : cases) {
        SCOPED_TRACE(path);
        auto opened = run_async(LocalStore::open(path));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, fennimar_utils::NetErrorCode::General);
        EXPECT_FALSE(opened.error().file) << "built from a text, no location";
        EXPECT_TRUE(opened.error().message->starts_with(prefix)) << *opened.error().message;
    }
}

// Gives each test an open store on a fresh file. Tests that need several independent databases go
// through run_cases, which replaces store_ as it goes.
class LocalStoreTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = open_store(path()); }
    std::filesystem::path path() const { return dir_.path() / "local.db"; }

    // One scenario per row, each on a fresh database.
    using Scenario = std::function<asio::awaitable<void>(LocalStore&, RawDb&)>;
    // Runs the scenarios one after another and names the current one in failure output. CO_ASSERT
    // leaves just the scenario it stands in, so the rows after it still run.
    void run_cases(const std::vector<std::pair<std::string, Scenario>>& cases) {
        for (const auto& [name, scenario] : cases) {
            SCOPED_TRACE(name);
            // The store has to let go of its connection before the files are removed; otherwise it
            // would go on working with a deleted database. The raw connection of the previous row
            // was already closed when its loop pass ended.
            store_.reset();
            std::filesystem::remove_all(dir_.path());
            // remove_all takes the folder itself along with its content, so it is made again here.
            std::filesystem::create_directories(dir_.path());
            store_ = open_store(path());
            // Opened after the store, so the tables exist by the time a scenario plants rows in
            // them.
            RawDb raw(path());
            // The scenario holds references to the store and to `raw`. Both stay alive because
            // run_async returns after the coroutine has finished.
            run_async(scenario(*store_, raw));
        }
    }

    // Members are destroyed in reverse order, so store_ goes first and releases the database
    // before the folder's own destructor runs. Keep this declaration above store_.
    TempDir dir_;
    std::shared_ptr<LocalStore> store_;
};

TEST_F(LocalStoreTest, PersonasAndSessions) {
    run_cases({
        {"owner lower-cased in the column only",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             // The two escaped bytes are a capital É in UTF-8, and the lookup below uses the small
             // é with a differently cased address. The match shows that both the stored column and
             // the searched address are lower-cased, and beyond ASCII, while the document returned
             // keeps its original spelling.
             must(co_await s.insert_persona(J("{\"id\": \"p\", \"user_address\": \"0xABC\xc3\x89\"}")));
             auto found = must(co_await s.list_personas("0XAbc\xc3\xa9"));
             CO_ASSERT(found.size() == 1u);
             EXPECT_EQ(found[0]["user_address"], "0xABC\xc3\x89");
             EXPECT_TRUE(must(co_await s.list_personas("0xother")).empty());
         }},
        {"missing or numeric id is the empty key",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             // A document without `id` is stored under the empty key. The numeric id 7 is not text
             // and falls to the same key, so the second insert is a duplicate and is refused,
             // leaving "first" in place.
             must(co_await s.insert_persona(J(R"({"name": "first"})")));
             EXPECT_FALSE(co_await s.insert_persona(J(R"({"id": 7, "name": "second"})")));
             EXPECT_EQ(must(co_await s.all_personas()).size(), 1u);
             EXPECT_EQ((*must(co_await s.get_persona("")))["name"], "first");
             must(co_await s.upsert_session("p", J(R"({"id": 3})")));
             EXPECT_TRUE(must(co_await s.get_session("p", "")));
         }},
        {"unknown persona: absent, not local, update writes nothing",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             EXPECT_FALSE(must(co_await s.get_persona("nobody")));
             EXPECT_FALSE(co_await s.is_local("nobody"));
             // The result itself is a success holding no document: must() passes and the inner
             // optional is empty. The list checked next shows that no row was created by the
             // attempt.
             EXPECT_FALSE(must(co_await s.update_persona("nobody", J(R"({"x": 1})"))));
             EXPECT_TRUE(must(co_await s.all_personas()).empty());
         }},
        {"unparsable docs read as absent and are left out of lists",
         [](LocalStore& s, RawDb& raw) -> asio::awaitable<void> {
             must(co_await s.insert_persona(J(R"({"id": "a"})")));
             // Planted between a and c, so the list must step over a bad row in the middle and
             // still return the ones after it instead of failing as a whole.
             raw.exec("INSERT INTO personas VALUES ('bad', '', '{oops')");
             must(co_await s.insert_persona(J(R"({"id": "c"})")));
             auto all = ids(must(co_await s.all_personas()));
             EXPECT_EQ(all, S("a", "c"));
             EXPECT_FALSE(must(co_await s.get_persona("bad")));
             EXPECT_FALSE(co_await s.is_local("bad"));
             EXPECT_FALSE(must(co_await s.update_persona("bad", J(R"({"x": 1})"))));
             raw.exec("INSERT INTO sessions VALUES ('s-bad', 'a', 'nope')");
             must(co_await s.upsert_session("a", J(R"({"id": "s1"})")));
             auto sessions = ids(must(co_await s.list_sessions("a")));
             EXPECT_EQ(sessions, S("s1"));
             EXPECT_FALSE(must(co_await s.get_session("a", "s-bad")));
         }},
        {"update merges top-level members",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.insert_persona(J(R"({"id": "p", "user_address": "0xAA", "keep": 1,
                                                  "nested": {"a": 1, "b": 2}})")));
             // Members are replaced whole and not merged in depth: `nested` ends as {"c": 3}, with
             // a and b gone. A null is stored as a value and does not remove the member, so
             // `canvas` appears in the result, while the unnamed `keep` stays.
             auto merged = must(co_await s.update_persona("p", J(R"({"canvas": null, "nested": {"c": 3}})")));
             CO_ASSERT(merged);
             const Doc expected = J(R"({"id": "p", "user_address": "0xAA", "keep": 1, "canvas": null,
                                        "nested": {"c": 3}})");
             EXPECT_EQ(*merged, expected);
             EXPECT_EQ(*must(co_await s.get_persona("p")), expected);
             // No members: written back as it is, the owner lower-cased again.
             EXPECT_EQ(*must(co_await s.update_persona("p", Doc::object())), expected);
             // The document still says "0xAA", so finding it under "0xaa" shows that rewriting the
             // row lower-cased the owner column again.
             EXPECT_EQ(must(co_await s.list_personas("0xaa")).size(), 1u);
         }},
        {"update with another id leaves the old row",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.insert_persona(J(R"({"id": "old", "v": 1})")));
             // The row written back is keyed by the id in the merged document, not by the id that
             // was asked for. Changing `id` therefore adds a second row with v 2, and "old" keeps
             // v 1.
             must(co_await s.update_persona("old", J(R"({"id": "new", "v": 2})")));
             EXPECT_EQ((*must(co_await s.get_persona("old")))["v"], 1);
             EXPECT_EQ((*must(co_await s.get_persona("new")))["v"], 2);
         }},
        {"delete_persona takes sessions, canvases and artifacts; keeps routines and tool details",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             // One row of each kind is stored under persona p, so that the checks after the delete
             // can tell which kinds go with the persona and which stay.
             must(co_await s.insert_persona(J(R"({"id": "p"})")));
             must(co_await s.upsert_session("p", J(R"({"id": "s"})")));
             must(co_await s.set_canvas("p", "s", J("[1]")));
             must(co_await s.put_artifact(J(R"({"id": "a", "persona_id": "p", "path": "x"})")));
             must(co_await s.upsert_routine("p", J(R"({"id": "r"})")));
             must(co_await s.put_tool_detail(J(R"({"id": "t", "persona_id": "p", "session_id": "s"})")));
             must(co_await s.delete_persona("p"));
             // Deleting an id that was never stored counts as success.
             must(co_await s.delete_persona("never-was"));
             EXPECT_TRUE(must(co_await s.all_personas()).empty());
             EXPECT_TRUE(must(co_await s.list_sessions("p")).empty());
             EXPECT_FALSE(must(co_await s.get_canvas("p", "s")));
             EXPECT_TRUE(must(co_await s.list_artifacts("p")).empty());
             auto routines = ids(must(co_await s.list_routines("p")));
             EXPECT_EQ(routines, S("r"));
             auto details = ids(must(co_await s.get_tool_details("p", "s")));
             EXPECT_EQ(details, S("t"));
         }},
        {"member updates merge in one request; a gone row stays gone",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.upsert_session("p", J(R"({"id": "s", "tasks": [1], "messages": []})")));
             must(co_await s.upsert_routine("p", J(R"({"id": "r", "enabled": true})")));
             // The callback touches `messages` alone. `tasks` must come through unchanged, since
             // the callback is given the stored document and not one supplied by the caller.
             auto session = must(co_await s.update_session("p", "s", [](Doc& d) { d["messages"] = J("[\"m\"]"); }));
             CO_ASSERT(session);
             EXPECT_EQ(*must(co_await s.get_session("p", "s")), J(R"({"id": "s", "tasks": [1], "messages": ["m"]})"));
             // Another persona's row under the same id is not reached.
             EXPECT_FALSE(must(co_await s.update_session("q", "s", [](Doc& d) { d["x"] = 1; })));
             EXPECT_FALSE(must(co_await s.update_routine("q", "r", [](Doc& d) { d["x"] = 1; })));
             auto routine = must(co_await s.update_routine("p", "r", [](Doc& d) { d["enabled"] = false; }));
             CO_ASSERT(routine);
             EXPECT_EQ(must(co_await s.list_routines("p"))[0], J(R"({"id": "r", "enabled": false})"));
             must(co_await s.delete_session("p", "s"));
             bool ran = false;
             // `ran` tells apart two ways of ending up with nothing stored: the callback must not
             // be called at all once the row is gone, and not merely have its result thrown away.
             EXPECT_FALSE(must(co_await s.update_session("p", "s", [&](Doc& d) { ran = true, d["x"] = 1; })));
             EXPECT_FALSE(ran);
             EXPECT_FALSE(must(co_await s.get_session("p", "s")));
         }},
        {"session ids are global: another persona's id is refused; deletes need the right persona",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.upsert_session("p1", J(R"({"id": "s", "v": 1, "messages": ["kept"]})")));
             // The same persona may write its session again, and the document is replaced: v goes
             // from 1 to 2. It is the change of persona in the next call that is refused.
             must(co_await s.upsert_session("p1", J(R"({"id": "s", "v": 2, "messages": ["kept"]})")));
             auto taken = co_await s.upsert_session("p2", J(R"({"id": "s", "messages": []})"));
             CO_ASSERT(!taken);
             EXPECT_EQ(*taken.error().message, "upsert local session: the id belongs to another persona");
             EXPECT_EQ(*must(co_await s.get_session("p1", "s")), J(R"({"id": "s", "v": 2, "messages": ["kept"]})"));
             EXPECT_TRUE(must(co_await s.list_sessions("p2")).empty());
             // A delete naming the wrong persona succeeds but removes nothing, so the session is
             // still there for p1. The same call with p1 removes it.
             must(co_await s.delete_session("p2", "s"));
             EXPECT_TRUE(must(co_await s.get_session("p1", "s")));
             must(co_await s.delete_session("p1", "s"));
             EXPECT_FALSE(must(co_await s.get_session("p1", "s")));
         }},
        {"a taken persona id is refused and the stored persona kept",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.insert_persona(J(R"({"id": "p", "user_address": "0xa", "name": "Ada"})")));
             EXPECT_FALSE(co_await s.insert_persona(J(R"({"id": "p", "user_address": "0xb", "name": "New"})")));
             EXPECT_EQ(*must(co_await s.get_persona("p")), J(R"({"id": "p", "user_address": "0xa", "name": "Ada"})"));
             // Looks through the owner column as well: had the refused insert changed the row in
             // part, persona p would now be listed under 0xb.
             EXPECT_TRUE(must(co_await s.list_personas("0xb")).empty());
         }},
    });
}

TEST_F(LocalStoreTest, CanvasesArtifactsAndToolDetails) {
    run_cases({
        {"canvas list keeps only non-empty arrays",
         [](LocalStore& s, RawDb& raw) -> asio::awaitable<void> {
             EXPECT_FALSE(must(co_await s.get_canvas("p", "s0")));
             // An empty array is a stored canvas and can be read back, yet it does not count for
             // the list. Of the four rows in this scenario, empty array, filled array, object and
             // broken text, just `slides` may be listed.
             must(co_await s.set_canvas("p", "empty", J("[]")));
             EXPECT_EQ(*must(co_await s.get_canvas("p", "empty")), J("[]"));
             must(co_await s.set_canvas("p", "slides", J(R"(["one"])")));
             must(co_await s.set_canvas("p", "object", J(R"({"a": 1})")));
             raw.exec("INSERT INTO canvases VALUES ('p', 'broken', '[1,')");
             auto listed = must(co_await s.list_canvases("p"));
             CO_ASSERT(listed.size() == 1u);
             EXPECT_EQ(listed[0].first, "slides");
             EXPECT_EQ(listed[0].second, J(R"(["one"])"));
         }},
        {"canvas replaced whole, per persona",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.set_canvas("p", "s", J("[1]")));
             must(co_await s.set_canvas("p", "s", J("[2]")));
             // The session id is the same but the persona differs, so this is a row of its own. It
             // must keep [3] through the replacement and the delete under p.
             must(co_await s.set_canvas("q", "s", J("[3]")));
             EXPECT_EQ(*must(co_await s.get_canvas("p", "s")), J("[2]"));
             EXPECT_EQ(*must(co_await s.get_canvas("q", "s")), J("[3]"));
             must(co_await s.delete_canvas("p", "s"));
             must(co_await s.delete_canvas("p", "none"));
             EXPECT_FALSE(must(co_await s.get_canvas("p", "s")));
             EXPECT_TRUE(must(co_await s.get_canvas("q", "s")));
         }},
        {"a new artifact id takes over the path",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.put_artifact(J(R"({"id": "old", "persona_id": "p", "path": "a.txt"})")));
             // A persona has one artifact per path. Storing "new" at a.txt removes the row of
             // "old" altogether, so it can no longer be found by its id either.
             must(co_await s.put_artifact(J(R"({"id": "new", "persona_id": "p", "path": "a.txt"})")));
             EXPECT_FALSE(must(co_await s.get_artifact("old")));
             EXPECT_EQ((*must(co_await s.get_artifact_by_path("p", "a.txt")))["id"], "new");
             EXPECT_FALSE(must(co_await s.get_artifact_by_path("q", "a.txt")));
             // An existing id with a new path moves.
             must(co_await s.put_artifact(J(R"({"id": "new", "persona_id": "p", "path": "b.txt"})")));
             EXPECT_FALSE(must(co_await s.get_artifact_by_path("p", "a.txt")));
             must(co_await s.delete_artifact("new"));
             must(co_await s.delete_artifact("none"));
             EXPECT_TRUE(must(co_await s.list_artifacts("p")).empty());
         }},
        {"artifact keys that are missing or not text are empty",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             must(co_await s.put_artifact(J(R"({"v": 1})")));
             // Neither document has an id, persona or path, so both map to the same empty keys and
             // the second replaces the first, leaving v 2.
             must(co_await s.put_artifact(J(R"({"v": 2})")));
             EXPECT_EQ((*must(co_await s.get_artifact("")))["v"], 2);
             // The path 5 is a number and is stored as the empty path, which is where the lookup
             // below finds it.
             must(co_await s.put_artifact(J(R"({"id": "n", "persona_id": "p", "path": 5})")));
             EXPECT_TRUE(must(co_await s.get_artifact_by_path("p", "")));
         }},
        {"unparsable artifact and tool detail docs are left out",
         [](LocalStore& s, RawDb& raw) -> asio::awaitable<void> {
             must(co_await s.put_artifact(J(R"({"id": "a1", "persona_id": "p", "path": "1"})")));
             raw.exec("INSERT INTO artifacts VALUES ('a2', 'p', '2', 'not json')");
             must(co_await s.put_artifact(J(R"({"id": "a3", "persona_id": "p", "path": "3"})")));
             EXPECT_FALSE(must(co_await s.get_artifact("a2")));
             auto artifacts = ids(must(co_await s.list_artifacts("p")));
             EXPECT_EQ(artifacts, S("a1", "a3"));
             must(co_await s.put_tool_detail(J(R"({"id": "t1", "persona_id": "p", "session_id": "s"})")));
             // Names its columns instead of relying on their order, unlike the inserts planted in
             // the other tables. The row sits between t1 and t3 so that the list has to pass over
             // it.
             raw.exec("INSERT INTO tool_details (id, persona_id, session_id, doc) VALUES ('t2', 'p', 's', '{')");
             must(co_await s.put_tool_detail(J(R"({"id": "t3", "persona_id": "p", "session_id": "s"})")));
             auto details = ids(must(co_await s.get_tool_details("p", "s")));
             EXPECT_EQ(details, S("t1", "t3"));
         }},
        {"tool details without a usable id are dropped; no session id is the empty one",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             // Four ids that cannot serve as a key: empty, numeric, null and missing. must()
             // passes for each because dropping a detail is reported as success, so the empty list
             // below is the evidence that nothing was stored.
             for (const char* text : {R"({"id": "", "persona_id": "p", "session_id": "s"})",
                                      R"({"id": 4, "persona_id": "p", "session_id": "s"})",
                                      R"({"id": null, "persona_id": "p", "session_id": "s"})",
                                      R"({"persona_id": "p", "session_id": "s"})"})
                 must(co_await s.put_tool_detail(J(text)));
             EXPECT_TRUE(must(co_await s.get_tool_details("p", "s")).empty());
             must(co_await s.put_tool_detail(J(R"({"id": "t", "persona_id": "p"})")));
             // A detail without a session is stored under the empty session id. It is found there,
             // and must not turn up in session s.
             EXPECT_TRUE(must(co_await s.get_tool_details("p", "s")).empty());
             EXPECT_EQ(must(co_await s.get_tool_details("p", "")).size(), 1u);
         }},
    });
}

TEST_F(LocalStoreTest, SettingsRoutinesAndTheQueue) {
    run_cases({
        {"settings stored exactly, last write wins",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             EXPECT_FALSE(must(co_await s.get_setting("k")));
             // An empty value is still a stored setting, distinct from the absent one read just
             // before. The later write with a leading space and a newline must come back without
             // trimming.
             must(co_await s.set_setting("k", ""));
             EXPECT_EQ(must(co_await s.get_setting("k")), "");
             must(co_await s.set_setting("k", "v1"));
             must(co_await s.set_setting("k", " v2\n"));
             EXPECT_EQ(must(co_await s.get_setting("k")), " v2\n");
         }},
        {"settings by prefix take the prefix literally; a deleted one is gone",
         [](LocalStore& s, RawDb&) -> asio::awaitable<void> {
             using Pairs = std::vector<std::pair<std::string, std::string>>;
             // Near misses for the prefixes used below. "in", "inx:a" and "in_:a" must stay out of
             // the results for "in:". Had "i%" been taken as a LIKE pattern it would match all six
             // keys; taken literally it matches "i%:a" alone. "in:b" is written before "in:a" so
             // that sorting by key is visible.
             const std::vector<std::string> keys{"in:b", "in:a", "in", "inx:a", "i%:a", "in_:a"};
             for (const auto& key : keys) must(co_await s.set_setting(key, key));
             const Pairs both{{"in:a", "in:a"}, {"in:b", "in:b"}}, percent{{"i%:a", "i%:a"}}, left{{"in:b", "in:b"}};
             EXPECT_EQ(must(co_await s.settings_with_prefix("in:")), both);
             EXPECT_EQ(must(co_await s.settings_with_prefix("i%")), percent);
             must(co_await s.delete_setting("in:a"));
             must(co_await s.delete_setting("none"));
             EXPECT_FALSE(must(co_await s.get_setting("in:a")));
             EXPECT_EQ(must(co_await s.settings_with_prefix("in:")), left);
         }},
        {"routine keys: missing id is empty, another persona's id is refused",
         [](LocalStore& s, RawDb& raw) -> asio::awaitable<void> {
             must(co_await s.upsert_routine("p", J(R"({"name": "a"})")));
             // The numeric id counts as missing, so this replaces the routine above under the
             // empty key and the list holds one entry. Adding r makes two, and the refused write
             // under q changes neither list.
             must(co_await s.upsert_routine("p", J(R"({"id": 9, "name": "b"})")));
             EXPECT_EQ(must(co_await s.list_routines("p")).size(), 1u);
             must(co_await s.upsert_routine("p", J(R"({"id": "r"})")));
             EXPECT_FALSE(co_await s.upsert_routine("q", J(R"({"id": "r"})")));
             EXPECT_EQ(must(co_await s.list_routines("p")).size(), 2u);
             EXPECT_TRUE(must(co_await s.list_routines("q")).empty());
             raw.exec("INSERT INTO routines VALUES ('bad', 'q', '[')");
             // The planted row does not parse and is left out: the two counted are the routine
             // with the empty key and r.
             EXPECT_EQ(must(co_await s.all_routines()).size(), 2u);
             must(co_await s.delete_routine("r"));
             must(co_await s.delete_routine("none"));
             EXPECT_EQ(must(co_await s.list_routines("p")).size(), 1u);
         }},
        {"queue keeps the first payload and its order after a bump",
         [](LocalStore& s, RawDb& raw) -> asio::awaitable<void> {
             EXPECT_TRUE(must(co_await s.pending_local_serves(10)).empty());
             must(co_await s.enqueue_local_serve("r1", "first"));
             must(co_await s.enqueue_local_serve("r1", "second"));
             must(co_await s.bump_local_serve("r1"));
             // Queuing an id that is already there changes nothing, before or after a bump. The
             // row keeps its first payload and its attempt count, so r1 reads "first" with 1 and
             // is not reset to 0.
             must(co_await s.enqueue_local_serve("r1", "third"));
             EXPECT_EQ(show(must(co_await s.pending_local_serves(10))), "r1:first:1 ");
             // Three calls queued in different seconds, planted with their times.
             raw.exec("DELETE FROM local_serves");
             // `attempts` is left to the column's default, which the next check reads back as 0.
             // The times are set by hand because rows queued within one test could share a time
             // and leave their order unproven.
             raw.exec("INSERT INTO local_serves (request_id, payload, created_at) VALUES ('a', 'pa', 100), "
                      "('b', 'pb', 200), ('c', 'pc', 300)");
             EXPECT_EQ(show(must(co_await s.pending_local_serves(2))), "a:pa:0 b:pb:0 ");
             // Two bumps bring a to 2 attempts, yet it stays at the head: order follows the time
             // of queuing, not the number of tries. Bumping an unknown id is a success without
             // effect.
             must(co_await s.bump_local_serve("a"));
             must(co_await s.bump_local_serve("a"));
             must(co_await s.bump_local_serve("none"));
             EXPECT_EQ(show(must(co_await s.pending_local_serves(1))), "a:pa:2 ");
             // A limit of 0 gives no rows, while -1 lifts the limit and gives all three.
             EXPECT_TRUE(must(co_await s.pending_local_serves(0)).empty());
             EXPECT_EQ(must(co_await s.pending_local_serves(-1)).size(), 3u);
             must(co_await s.delete_local_serve("a"));
             must(co_await s.delete_local_serve("none"));
             EXPECT_EQ(show(must(co_await s.pending_local_serves(1))), "b:pb:0 ");
         }},
    });
}

TEST_F(LocalStoreTest, IdsThatLookLikeSqlAreData) {
    run_async([&]() -> asio::awaitable<void> {
        // Text with meaning in SQL: both kinds of quote, a numbered parameter, a statement that
        // would drop a table, and a comment. Each must be stored and found as plain data.
        const std::vector<std::string> nasty = {"it's", "\"q\"", "?1", "x'); DROP TABLE personas;--", ";--"};
        for (const auto& id : nasty) {
            Doc persona = {{"id", id}, {"user_address", id}};
            Doc session = {{"id", id}};
            must(co_await store_->insert_persona(persona));
            must(co_await store_->upsert_session(id, session));
            must(co_await store_->set_setting(id, id));
        }
        // Reading starts after all ids are written, so damage that one of them did to an earlier
        // row or to a table would show here.
        for (const auto& id : nasty) {
            SCOPED_TRACE(id);
            EXPECT_EQ((*must(co_await store_->get_persona(id)))["id"], id);
            EXPECT_EQ(must(co_await store_->list_personas(id)).size(), 1u);
            EXPECT_EQ((*must(co_await store_->get_session(id, id)))["id"], id);
            EXPECT_EQ(must(co_await store_->get_setting(id)), id);
        }
        EXPECT_EQ(must(co_await store_->all_personas()).size(), nasty.size());
    }());
}

TEST_F(LocalStoreTest, FailedStatementsCarryTheContextAndSqlitesMessage) {
    RawDb raw(path());
    // The tables are dropped by the other connection while the store is open, so its next
    // statements on them fail inside SQLite while its own connection remains open.
    raw.exec("DROP TABLE settings");
    raw.exec("DROP TABLE personas");
    run_async([&]() -> asio::awaitable<void> {
        auto got = co_await store_->get_setting("k");
        CO_ASSERT(!got);
        EXPECT_EQ(*got.error().message, "get local setting: Error(\"no such table: settings\")");
        auto inserted = co_await store_->insert_persona(J(R"({"id": "p"})"));
        EXPECT_EQ(*inserted.error().message, "insert local persona: Error(\"no such table: personas\")");
        // The connection stays usable.
        must(co_await store_->upsert_routine("p", J(R"({"id": "r"})")));
        // A document the writer refuses is never sent.
        Doc refused = {{"id", "r"}, {"name", "\xff"}};
        // The byte \xff is not valid UTF-8, so the JSON library throws while turning the document
        // into text. The message names the serialize step, which shows that the failure came
        // before any SQL.
        auto bad = co_await store_->upsert_routine("p", refused);
        CO_ASSERT(!bad);
        EXPECT_TRUE(bad.error().message->starts_with("serialize routine: [json.exception.type_error.316]"))
            << *bad.error().message;
    }());
}

TEST_F(LocalStoreTest, ConcurrentCallersKeepTheirOwnOrder) {
    constexpr int kTasks = 64;
    constexpr int kWrites = 10;
    run_async(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Sized for one message per write, 64 × 10 = 640. Each writer sends when its write is
            // done, which lets the test wait for coroutines it started detached.
            fennimar_utils::async::Channel<int> done(kTasks * kWrites);
            for (int t = 0; t < kTasks; ++t) {
                // Each task fires its writes in order without awaiting the
                // replies; the queue must apply them in that order.
                auto strand = asio::make_strand(ex);
                // A strand starts the coroutines in the order they were spawned, so for one key
                // the writes 0 to 9 reach the store in order, while different keys mix freely. `t`
                // and `w` are captured by copy because the loops move on before the coroutines
                // run.
                for (int w = 0; w < kWrites; ++w)
                    asio::co_spawn(strand, [&, t, w]() -> asio::awaitable<void> {
                        must(co_await store_->set_setting("k" + std::to_string(t), std::to_string(w)));
                        co_await done.send(1);
                    }, asio::detached);
            }
            // Reading the settings has to wait for all 640 messages; an earlier read could see a
            // value that is still due to be replaced.
            for (int i = 0; i < kTasks * kWrites; ++i) co_await done.receive();
            // Each key must end at "9", its last write. Any other digit means that two writes of
            // one task were applied out of order.
            for (int t = 0; t < kTasks; ++t)
                EXPECT_EQ(must(co_await store_->get_setting("k" + std::to_string(t))), std::to_string(kWrites - 1));
        }(),
        4);
}

TEST_F(LocalStoreTest, ConcurrentUpdatesOfOnePersonaLoseNoMember) {
    // Each of the 32 callers adds a member of its own, m0 to m31, to the same document. If reading
    // and writing back were separate requests, two callers could start from the same document and
    // the later write would drop the earlier member.
    constexpr int kUpdates = 32;
    run_async(
        [&]() -> asio::awaitable<void> {
            must(co_await store_->insert_persona(J(R"({"id": "p"})")));
            auto ex = co_await asio::this_coro::executor;
            fennimar_utils::async::Channel<int> done(kUpdates);
            for (int i = 0; i < kUpdates; ++i)
                asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                    Doc member = {{"m" + std::to_string(i), i}};
                    auto merged = must(co_await store_->update_persona("p", std::move(member)));
                    EXPECT_TRUE(merged);
                    co_await done.send(1);
                }, asio::detached);
            for (int i = 0; i < kUpdates; ++i) co_await done.receive();
            // must() returns a temporary optional, so the document is taken into a variable of its
            // own before the loop reads from it.
            auto doc = *must(co_await store_->get_persona("p"));
            // A lost member reads as -1, which equals none of the expected numbers 0 to 31.
            for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(doc.value("m" + std::to_string(i), -1), i);
        }(),
        4);
}

TEST_F(LocalStoreTest, ALongRequestDoesNotStallTheCallersThread) {
    // Another connection holds the write lock, so the store's write waits in
    // SQLite's busy handler, on the connection thread only.
    RawDb other(path());
    // Takes the lock before the store is asked to write, so that the write is sure to find the
    // file locked.
    other.exec("BEGIN EXCLUSIVE");
    // Gives up the lock from a second thread, because the test's own thread is busy in run_async
    // by then. Until the commit about 600 ms later, the store's write cannot go through.
    std::thread release([&] {
        std::this_thread::sleep_for(600ms);
        other.exec("COMMIT");
    });
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto start = std::chrono::steady_clock::now();
        // Stays empty if the timer has not fired by the time the write returns, which the
        // CO_ASSERT below catches before the value is read.
        std::optional<std::chrono::steady_clock::duration> timer_fired;
        // The timer shares the caller's executor. If the waiting write blocked that thread, the
        // timer could not be handled until the lock was released, near 600 ms instead of 100.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ex, 100ms);
            co_await timer.async_wait(asio::use_awaitable);
            timer_fired = std::chrono::steady_clock::now() - start;
        }, asio::detached);
        must(co_await store_->set_setting("k", "v"));
        const auto write_took = std::chrono::steady_clock::now() - start;
        CO_ASSERT(timer_fired);
        // 400 ms lies well between the two outcomes, about 100 ms on a free thread and about 600
        // ms on a blocked one, which leaves room for a slow machine.
        EXPECT_LT(*timer_fired, 400ms);
        // Shows that the write really had to wait, without which the timer check would prove
        // nothing. The bound is below 600 ms because `start` is taken after the releasing thread
        // was launched.
        EXPECT_GE(write_took, 500ms);
    }());
    // A std::thread must be joined before it is destroyed, and this one uses `other`, which
    // therefore has to outlive it.
    release.join();
}

}  // namespace
}  // namespace velantrine::server::local
