/*
 * Tests the outbox against a real SQLite store and a fake backend. The first two tests check only
 * the text form of a record; the rest use the fixture, which signs in, opens the store and runs
 * single passes by hand. Rows come in through enqueue or, where age and attempts matter, straight
 * by SQL, and the tests then compare what the backend received with what is still pending. Only
 * the last test starts the flusher itself, on a thread of its own.
 */
#include "local/outbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "local/tunnel.hpp"
#include "log_capture_test.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::outbox {
namespace {

using nlohmann::json;
using vtn::testing::eventually;
using vtn::testing::FakeBackend;
using vtn::testing::run_async;
using vtn::testing::TempHome;
using namespace std::chrono_literals;

// A post counts as a report only under this path; posted_ids and the body checks filter by it.
constexpr const char* kReports = "/api/web/chat/local-serve";

// Two optionals are left empty so that null shows up in the output, and one count is negative to
// show that it passes through with its sign.
LocalServeRecord full_record(std::string id) {
    return LocalServeRecord{
        .request_id = std::move(id),
        .model = "org/m",
        .serving_model = "org/m-q",
        .quantization = "q4",
        .persona_id = "p1",
        .session_id = std::nullopt,
        .billing = "persona",
        .prompt_tokens = 12,
        .completion_tokens = 30,
        .cached_tokens = 8,
        .cache_write_tokens = -1,
        .started_at = 100,
        .finished_at = 105,
        .ttft_ms = std::nullopt,
    };
}

TEST(LocalServeRecordText, WrittenInDeclarationOrderWithNulls) {
    EXPECT_EQ(nlohmann::ordered_json(full_record("r1")).dump(),
              R"({"request_id":"r1","model":"org/m","serving_model":"org/m-q","quantization":"q4",)"
              R"("persona_id":"p1","session_id":null,"billing":"persona","prompt_tokens":12,)"
              R"("completion_tokens":30,"cached_tokens":8,"cache_write_tokens":-1,"started_at":100,)"
              R"("finished_at":105,"ttft_ms":null})");
}

TEST(LocalServeRecordText, ReadBack) {
    // Has no braces, so each case below can close it as it is or add members first.
    const std::string required =
        R"("request_id":"r","model":"m","serving_model":"m","billing":"chat","prompt_tokens":1,)"
        R"("completion_tokens":2,"cached_tokens":3,"cache_write_tokens":4,"started_at":5,"finished_at":6)";
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // Missing and null optionals must read the same and an unknown member must not matter, while
    // one missing required member spoils the whole record.
    const Case cases[] = {
        {"optional members missing", "{" + required + "}", true},
        {"optional members null, unknown member", "{" + required + R"(,"ttft_ms":null,"extra":[1]})", true},
        {"billing missing",
         R"({"request_id":"r","model":"m","serving_model":"m","prompt_tokens":1,"completion_tokens":2,)"
         R"("cached_tokens":3,"cache_write_tokens":4,"started_at":5,"finished_at":6})",
         false},
        {"member twice", "{" + required + R"(,"model":"again"})", false},
        {"negative start", "{" + required + R"(,"started_at":-1})", false},
        {"not JSON", "{" + required, false},
    };
    for (const auto& c : cases) {
        auto read = fennimar_utils::json::parse_record<LocalServeRecord>(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.name;
        // Without this check a wrong verdict would go on to read an empty result.
        if (read && c.readable) {
            EXPECT_EQ(read->billing, "chat") << c.name;
            EXPECT_EQ(read->session_id, std::nullopt) << c.name;
            EXPECT_EQ(read->ttft_ms, std::nullopt) << c.name;
        }
    }
}

// googletest builds a new fixture for each test, so every test starts with its own home, backend
// and database, and no rows carry over.
class Outbox : public ::testing::Test {
protected:
    Outbox() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        // The session file is what makes the process count as signed in; one test removes it to
        // sign out.
        backend::proxy::WebSessionStore session(default_session_file());
        session.set_session(std::string("tok"), std::string("0xabc"));
        std::filesystem::create_directories(home.data_dir());
        store = open();
    }
    // The credential store is set for the whole process and would otherwise stay set for the next
    // test.
    ~Outbox() override { backend::credentials::set_credential_store(nullptr); }

    std::shared_ptr<LocalStore> open() {
        auto opened = run_async(LocalStore::open(db_path()));
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile
        // in a function that has to return one.
        EXPECT_TRUE(opened);
        return opened ? *opened : nullptr;
    }
    std::filesystem::path db_path() const { return home.data_dir() / "local.db"; }

    // A row as the store would hold it, with its own age and attempts.
    void raw_row(const std::string& id, const std::string& payload, std::int64_t created_at, std::int64_t attempts = 0) {
        // A second connection beside the one the open store has; it is closed again before the
        // test goes on.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO local_serves (request_id, payload, attempts, created_at) VALUES (?1, ?2, ?3, ?4)",
                           -1, &stmt, nullptr);
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the binding does not depend on
        // how long the strings live.
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
        // The statement takes the attempts third and the age fourth, the reverse of the
        // parameters.
        sqlite3_bind_int64(stmt, 3, attempts);
        sqlite3_bind_int64(stmt, 4, created_at);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    void raw_record(const std::string& id, std::int64_t created_at, std::int64_t attempts = 0) {
        raw_row(id, nlohmann::ordered_json(full_record(id)).dump(), created_at, attempts);
    }

    // Reading leaves the attempts as they are, so a test may call this between passes.
    std::vector<LocalServe> pending() {
        auto rows = run_async(store->pending_local_serves(-1));
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<LocalServe>{};
    }
    // Ids in the order of the posts the backend recorded; a body without one shows up as a
    // question mark and fails the comparison instead of throwing.
    std::vector<std::string> posted_ids() const {
        std::vector<std::string> out;
        for (const auto& body : backend.bodies("POST", kReports)) out.push_back(body.value("request_id", "?"));
        return out;
    }
    // Default options carry no deliver function, so the real path through tunnel::flush_record
    // runs and the fake backend sees the request. Neither first_wait nor pace plays a part here.
    void pass() { run_async(flush_pass(*store, FlusherOptions{})); }

    // Members are destroyed in reverse order: the store goes first and the temporary home, where
    // its file lies, last.
    TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    FakeBackend backend;
    std::shared_ptr<LocalStore> store;
};

TEST_F(Outbox, ReportCarriesTheMinableModelTheUsageAndNulls) {
    backend.use_local_serve({200});
    run_async(enqueue(store, full_record("r1")));
    pass();
    const auto bodies = backend.bodies("POST", kReports);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], json::parse(R"({"request_id":"r1","model":"org/m","minable_model":"org/m-q",
        "quantization":"q4","persona_id":"p1","session_id":null,"billing":"persona",
        "usage":{"prompt_tokens":12,"completion_tokens":30,"cached_tokens":8,"cache_write_tokens":-1},
        "started_at":100,"finished_at":105,"ttft_ms":null})"));
    // The cookie carries the token the fixture signed in with.
    EXPECT_EQ(backend.requests().at(0).header("Cookie"), "vtn_web=tok");
    EXPECT_TRUE(pending().empty());
}

TEST_F(Outbox, EnqueueKeepsTheFirstRowOfARequestIdAndNeedsAStore) {
    run_async(enqueue(store, full_record("r1")));
    auto again = full_record("r1");
    // The second record differs in its model alone, so the stored payload tells which of the two
    // was kept.
    again.model = "other";
    run_async(enqueue(store, again));
    run_async(enqueue(nullptr, full_record("r2")));
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::parse(rows[0].payload)["model"], "org/m");
}

TEST_F(Outbox, APassTakesTheTwentyOldestAndOldFailuresHoldBackNewerRows) {
    backend.use_local_serve({500});
    // Ages run from 1000 to 1024, so r00 is the oldest. The ids are padded to two digits because
    // they are compared as text below: r09 sorts before r10, and r19 before r20.
    for (int i = 0; i < 25; ++i) raw_record(fmt::format("r{:02}", i), 1000 + i);
    pass();
    const auto first = posted_ids();
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first.front(), "r00");
    EXPECT_EQ(first.back(), "r19");
    for (const auto& row : pending()) EXPECT_EQ(row.attempts, row.request_id < "r20" ? 1 : 0) << row.request_id;

    // The same twenty again: the five newer ones wait until these go.
    backend.server().clear_requests();
    pass();
    EXPECT_EQ(posted_ids(), first);

    backend.use_local_serve({200});
    backend.server().clear_requests();
    pass();
    EXPECT_EQ(posted_ids(), first);
    // The requests are not cleared before this pass: the twenty just delivered and the five newer
    // ones make 25.
    pass();
    EXPECT_EQ(posted_ids().size(), 25u);
    EXPECT_TRUE(pending().empty());
}

TEST_F(Outbox, ARowIsPostedThirtyTwoTimesThenDroppedWithAWarning) {
    backend.use_local_serve({409});
    // Starting at 31 shows the last post and the drop in two passes instead of thirty-three.
    raw_record("r", 1000, 31);
    velantrine::server::testing::LogCapture log;
    pass();
    EXPECT_EQ(posted_ids().size(), 1u);  // a 409 is no delivery
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].attempts, 32);
    pass();
    EXPECT_EQ(posted_ids().size(), 1u);
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(log.contains("warning local-serve: dropping undeliverable metadata r after 32 attempts")) << log.text();
}

TEST_F(Outbox, UnreadablePayloadIsDeletedUnpostedAndAMissingOptionalIsPostedAsNull) {
    backend.use_local_serve({200});
    // Lacks billing and is the older of the two, so the pass meets it first and has to go on to
    // the good one.
    raw_row("bad", R"({"request_id":"bad","model":"m","serving_model":"m","prompt_tokens":1,"completion_tokens":2,)"
                   R"("cached_tokens":3,"cache_write_tokens":4,"started_at":5,"finished_at":6})",
            1000);
    raw_row("good", R"({"request_id":"good","model":"m","serving_model":"m","billing":"chat","prompt_tokens":1,)"
                    R"("completion_tokens":2,"cached_tokens":3,"cache_write_tokens":4,"started_at":5,"finished_at":6})",
            1001);
    pass();
    const auto bodies = backend.bodies("POST", kReports);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["request_id"], "good");
    for (const char* optional : {"quantization", "persona_id", "session_id", "ttft_ms"})
        EXPECT_TRUE(bodies[0].contains(optional) && bodies[0][optional].is_null()) << optional;
    EXPECT_TRUE(pending().empty());
}

TEST_F(Outbox, OfflineCountsAsAFailedAttempt) {
    // Nothing listens there; the fake backend puts the addresses back afterwards.
    for (const char* name : {"VELANTRINE_BACKEND_URL", "VELANTRINE_NATIVE_BACKEND"}) ::setenv(name, "http://127.0.0.1:1", 1);
    // The addresses change after the fixture has signed in, so the post is tried and fails; signed
    // out, the count would stay 0.
    run_async(enqueue(store, full_record("r1")));
    pass();
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0].attempts, 1);
}

TEST_F(Outbox, SignedOutPassesKeepTheRecordsUntried) {
    std::filesystem::remove(default_session_file());
    run_async(enqueue(store, full_record("r1")));
    // A single counted attempt would take this row to 32, and the next pass would drop it.
    raw_record("r2", 1000, 31);
    // More passes than a record's attempts allow.
    for (int i = 0; i < 40; ++i) pass();
    EXPECT_TRUE(backend.requests().empty());
    const auto rows = pending();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.attempts, row.request_id == "r2" ? 31 : 0) << row.request_id;

    backend::proxy::WebSessionStore(default_session_file()).set_session(std::string("tok"), std::string("0xabc"));
    backend.use_local_serve({200});
    pass();
    // r2 comes first although it was added second: its created_at of 1000 is older than the time
    // r1 was stored with.
    EXPECT_EQ(posted_ids(), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_TRUE(pending().empty());
}

TEST_F(Outbox, RowsSurviveARestartAndTheFlusherDeliversThem) {
    run_async(enqueue(store, full_record("r1")));
    // The old store is let go before the file is opened again, as in a restart.
    store.reset();
    store = open();
    ASSERT_EQ(pending().size(), 1u);

    // The first post gets 503 and leaves the row with one attempt; the next pass, about 10 ms
    // later, gets 200 and deletes it.
    backend.use_local_serve({503, 200});
    boost::asio::io_context ioc;
    spawn_flusher(ioc.get_executor(), store, FlusherOptions{.first_wait = 10ms, .pace = 10ms});
    // The thread runs for ten seconds at most, so a flusher that delivers nothing fails the test
    // rather than hanging it.
    std::thread runner([&] { ioc.run_for(10s); });
    EXPECT_TRUE(eventually([&] { return posted_ids().size() == 2 && pending().empty(); }));
    // The flusher has no end of its own: stopping the context ends its run, and the join has to
    // come before ioc is destroyed.
    ioc.stop();
    runner.join();
    // A store request the flusher left in flight answers before the context goes.
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(posted_ids(), (std::vector<std::string>{"r1", "r1"}));
}

}  // namespace
}  // namespace velantrine::server::local::outbox
