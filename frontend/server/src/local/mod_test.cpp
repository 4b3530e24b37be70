/*
 * Tests the start-up sequence and the skill upkeep against real folders and a real SQLite file
 * below a temporary directory. StartupTest runs the whole of Startup::init with task starters that
 * only note their names; SkillsTest derives from it and calls migration, top-up and restore
 * directly on an open store. Skill installs are mostly faked by TestSkills, which records the
 * attempts and can fail chosen ones, while some tests use the built-in catalogue. Rows planted by
 * raw SQL carry an owner marker, which tells a row that was rewritten from one that was left
 * alone.
 */
#include "local/mod.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <set>

#include "fennimar_utils/persona/skills.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"
#include "log_capture_test.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "support/unset_members.hpp"

namespace velantrine::server::local {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using server::testing::LogCapture;
using vtn::testing::run_async;
using vtn::testing::TempDir;

Doc parse_doc(std::string_view text) { return Doc::parse(text); }

// A file that is missing or cannot be opened reads as an empty string, so a comparison with real
// content fails without an exception.
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the parent folders too, so tests can name deep paths directly. The stream is a temporary
// and closes at the end of its statement, which puts the text on disk before the function returns.
void put(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The owner column of a persona row as stored: a rewrite of the row puts the
// document's owner there, so a planted marker shows whether it was written.
std::string owner_column(const stdfs::path& db_path, const std::string& id) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT user_address FROM personas WHERE id = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The text is copied into a string here because SQLite's pointer is no longer valid once the
    // statement is finalized. A missing row also gives an empty string, so a caller that expects
    // an empty owner checks first that the persona exists.
    std::string out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// sqlite3_open creates the file if there is none, so this can also lay down a table before the
// store has ever been opened. EXPECT rather than ASSERT lets the clean-up below run after a failed
// statement.
void exec(const stdfs::path& db_path, const std::string& statement) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A persona row whose owner column holds a marker that no write would put there.
void plant_persona(const stdfs::path& db_path, const std::string& doc) {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO personas (id, user_address, doc) VALUES (?1, 'MARKER', ?2)", -1, &stmt, nullptr);
    const Doc parsed = parse_doc(doc);
    // The row's key is taken from the document so that the two agree. A missing id, or one that is
    // no string, is stored under the empty key.
    const std::string key = parsed.contains("id") && parsed["id"].is_string() ? parsed["id"].get<std::string>() : "";
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// A catalogue of three skills; installs are recorded and fail for the
// (persona, skill) pairs listed in `failing`; `on_disk` holds the pairs whose
// files are there.
struct TestSkills {
    // Attempts in order as "persona:skill", with the failing ones included.
    std::vector<std::string> installed;
    std::set<std::string> failing;
    std::set<std::string> on_disk;

    // The functions capture this, so the TestSkills object has to outlive the Deps and whatever
    // was built from them.
    skills::Deps deps() {
        skills::Deps d;
        d.catalogue.by_id = [](std::string_view id) -> std::optional<skills::PlatformSkill> {
            if (id != "alpha" && id != "beta" && id != "gamma") return std::nullopt;
            return skills::PlatformSkill{.id = std::string(id), .name = std::string(id), .description = "", .body = ""};
        };
        // "ghost" is offered here but by_id does not know it. It stands for a default id without a
        // skill behind it: it may appear in lists, yet it can never be installed.
        d.catalogue.defaults = [] { return std::vector<std::string>{"alpha", "beta", "ghost", "gamma"}; };
        d.catalogue.chat_defaults = [] { return std::vector<std::string>{"alpha"}; };
        d.install = [this](const Workspace& ws, const skills::PlatformSkill& skill) -> asio::awaitable<Status> {
            const std::string key = ws.persona_id() + ":" + skill.id;
            // Recorded before the failure check, so a test can see that a failing install was
            // tried; only a successful one reaches on_disk.
            installed.push_back(key);
            if (failing.contains(key)) co_return fennimar_utils::err("write skill " + skill.id + ": boom");
            on_disk.insert(key);
            co_return Status{};
        };
        d.present = [this](const Workspace& ws, const skills::PlatformSkill& skill) -> asio::awaitable<bool> {
            co_return on_disk.contains(ws.persona_id() + ":" + skill.id);
        };
        return d;
    }
};

// Starters that do no background work: they note which one ran and in what order. They capture
// this, so the object must outlive the Startup that holds them.
struct Recorded {
    std::vector<std::string> calls;
    TaskStarters starters() {
        return TaskStarters{
            .inbox_loop = [this](auto, auto) { calls.push_back("inbox"); },
            .room_loop = [this](auto) { calls.push_back("room"); },
            .review_sweeper = [this](auto) { calls.push_back("review"); },
            .outbox_flusher = [this](auto) { calls.push_back("outbox"); },
            .routine_scheduler = [this](auto, auto) { calls.push_back("routines"); },
        };
    }
};

class StartupTest : public ::testing::Test {
protected:
    // Not created by the fixture, so the start-up has to make the data folder itself unless a test
    // puts something there first.
    stdfs::path data() const { return dir_.path() / "data"; }
    stdfs::path local() const { return data() / "local"; }
    stdfs::path db() const { return local() / "local.db"; }
    // A database with the schema, before the start-up runs.
    void make_db() { run_async(LocalStore::open(db())).value(); }
    Status init(Startup& s, std::uint16_t port = 4321) { return run_async(s.init(port, data().string())); }

    TempDir dir_;
    TestSkills skills_;
    Recorded tasks_;
};

TEST_F(StartupTest, FirstStartSetsUpEverythingOnceAndASecondCallStartsNothing) {
    LogCapture log;
    Startup startup({skills_.deps(), tasks_.starters()});
    EXPECT_FALSE(startup.runtime());
    ASSERT_TRUE(init(startup));
    for (const char* folder : {"local", "local/workspaces", "local/blobs"}) EXPECT_TRUE(stdfs::is_directory(data() / folder));
    EXPECT_TRUE(stdfs::is_regular_file(db()));
    ASSERT_TRUE(startup.base_url());
    EXPECT_EQ(*startup.base_url(), "http://127.0.0.1:4321");
    EXPECT_EQ(*startup.blobs_root(), local() / "blobs");
    auto runtime = startup.runtime();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->server_url(), "http://127.0.0.1:4321");
    EXPECT_EQ(runtime->workspaces_root(), (local() / "workspaces").string());
    // unset_members lists the members that were left empty. A member added to TurnServices but not
    // set in process_turn_services makes this fail.
    EXPECT_EQ(vtn::testing::unset_members(*runtime->services()), std::vector<std::size_t>{}) << "every turn service";
    EXPECT_EQ(tasks_.calls, (std::vector<std::string>{"inbox", "room", "review", "outbox", "routines"}));
    EXPECT_TRUE(log.contains("info local persona runtime initialised"));
    // A fresh database: seeded marker, every catalogue id offered, nothing installed.
    EXPECT_EQ(run_async(runtime->store()->get_setting("skills_seeded_v1")).value(), "1");
    // The stored list holds what was offered, not what was installed, so "ghost" is in it although
    // it has no skill.
    EXPECT_EQ(run_async(runtime->store()->get_setting("skills_topup_ids")).value(), R"(["alpha","beta","ghost","gamma"])");
    EXPECT_TRUE(skills_.installed.empty());

    // Another port shows that the second call returns before it reads its arguments: the base URL
    // below still ends in 4321.
    ASSERT_TRUE(init(startup, 9999));
    EXPECT_EQ(tasks_.calls.size(), 5u) << "no second set of tasks";
    EXPECT_EQ(startup.runtime(), runtime);
    EXPECT_EQ(*startup.base_url(), "http://127.0.0.1:4321");
}

// The start removes what a killed server made, by the names only it makes,
// and leaves a user's file that merely looks like a temporary one.
TEST_F(StartupTest, TheStartSweepsOnlyWhatAKilledServerMade) {
    // The child exits at once and is waited for, which gives the id of a process that has ended to
    // put into the file names. _exit keeps the child from running the exit handlers it inherited
    // from the test program.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const stdfs::path files = local() / "workspaces" / "p1" / "user" / "files";
    // Has a process id and a .tmp ending but not the reserved .velantrine-tmp- prefix, so it
    // counts as the user's own.
    const stdfs::path user_file = files / fmt::format(".draft.txt.{}.1.tmp", dead);
    const stdfs::path killed_write = files / fmt::format(".velantrine-tmp-{}-1-draft.txt", dead);
    put(user_file, "the user's");
    put(killed_write, "half a write");
    // Two uploads a kill cut short, and a persona whose id only looks like one.
    for (const char* name : {"aB3xYz", "Qw9eRt"})
        put(local() / fmt::format(".upload-{}-{}", dead, name) / "0", std::string(1000, 'u'));
    // Lies inside the workspaces folder, where the scratch sweep does not look; it searches the
    // folder above, where the two uploads are.
    put(local() / "workspaces" / fmt::format(".upload-{}-zzzzzz", dead) / "memory.md", "a persona's");

    LogCapture log;
    Startup startup({skills_.deps(), tasks_.starters()});
    ASSERT_TRUE(init(startup));
    EXPECT_EQ(slurp(user_file), "the user's");
    EXPECT_FALSE(stdfs::exists(killed_write));
    EXPECT_FALSE(stdfs::exists(local() / fmt::format(".upload-{}-aB3xYz", dead)));
    EXPECT_FALSE(stdfs::exists(local() / fmt::format(".upload-{}-Qw9eRt", dead)));
    EXPECT_EQ(slurp(local() / "workspaces" / fmt::format(".upload-{}-zzzzzz", dead) / "memory.md"), "a persona's");
    // Two folders with one file of 1000 bytes each make the 2000 bytes in the message.
    const std::string removed =
        fmt::format("info Removed 2 stale .upload folders (2000 bytes) from {}", local().string());
    EXPECT_TRUE(log.contains(removed)) << log.text();
    EXPECT_TRUE(log.contains("info Removed 1 stale temp files below")) << log.text();
}

TEST_F(StartupTest, ALocalThatIsAFileStopsTheStartBeforeAnythingIsSet) {
    // put makes the data folder as the parent, so the first thing to fail is the creation of the
    // root itself.
    put(local(), "not a folder");
    Startup startup({skills_.deps(), tasks_.starters()});
    auto st = init(startup);
    ASSERT_FALSE(st);
    // The context from the folder table stands before the message of the folder helper, joined by
    // " || ".
    EXPECT_TRUE(st.error().message->starts_with("creating local persona root || could not create directory"))
        << *st.error().message;
    EXPECT_FALSE(startup.runtime());
    EXPECT_FALSE(startup.base_url());
    EXPECT_FALSE(startup.blobs_root());
    EXPECT_TRUE(tasks_.calls.empty());
}

TEST_F(StartupTest, FailedSkillMaintenanceStillStartsTheRuntime) {
    stdfs::create_directories(local());
    // A settings table of another shape: every settings read fails.
    exec(db(), "CREATE TABLE settings (k TEXT)");
    LogCapture log;
    Startup startup({skills_.deps(), tasks_.starters()});
    ASSERT_TRUE(init(startup));
    EXPECT_TRUE(startup.runtime());
    EXPECT_TRUE(log.contains("warning local persona skill migration: || CODE: General || Message: `get local setting: "
                             "Error(\"no such column: value\")` ||"))
        << log.text();
    EXPECT_TRUE(log.contains("warning local persona skill top-up: ")) << log.text();
    // The warnings do not stop the sequence: the start still reaches its end and calls the five
    // starters.
    EXPECT_EQ(tasks_.calls.size(), 5u);
}

TEST_F(StartupTest, LegacyCanvasesAreClearedAndOnlyTheirOwnBlobGoes) {
    struct Case {
        std::string id;
        std::string canvas;       // JSON of the `canvas` member; empty: no member
        std::string blob;         // a file made under the persona's blob folder
        bool blob_removed;
        bool cleared;             // canvas set to null (else the row is not written)
    };
    const stdfs::path outside = dir_.path() / "outside";
    // Only "a" loses its file, since its key names a file really inside .canvas. "b" steps out
    // again with "..", "c" lies elsewhere and "d" has a number as key, so their files stay. "a" to
    // "f" hold an object and are set to null, even with no key or no file; "g" to "i" hold none,
    // and their rows are not written.
    const std::vector<Case> cases = {
        {"a", R"({"blob_key": ".canvas/a.png"})", ".canvas/a.png", true, true},
        {"b", R"({"blob_key": ".canvas/../b.png"})", "b.png", false, true},
        {"c", R"({"blob_key": "other/c.png"})", "other/c.png", false, true},
        {"d", R"({"blob_key": 5})", ".canvas/5", false, true},
        {"e", R"({"blob_key": ".canvas/gone.png"})", "", false, true},
        {"f", R"({})", "", false, true},
        {"g", "null", "", false, false},
        {"h", R"("text")", "", false, false},
        {"i", "", "", false, false},
    };
    make_db();
    // Skill maintenance that writes nothing (seeded, every catalogue skill
    // offered), so a row that is written was cleared.
    exec(db(), "INSERT INTO settings VALUES ('skills_seeded_v1', '1')");
    // The built-in default ids, because the Startup below uses the built-in catalogue. With
    // another list the top-up would find new skills and could rewrite the rows.
    const std::string offered = Doc(fennimar_utils::persona::skills::default_installed_platform_skills()).dump();
    exec(db(), "INSERT INTO settings VALUES ('skills_topup_ids', '" + offered + "')");
    for (const auto& c : cases) {
        const std::string doc = c.canvas.empty() ? R"({"id": ")" + c.id + R"("})"
                                                 : R"({"id": ")" + c.id + R"(", "canvas": )" + c.canvas + "}";
        plant_persona(db(), doc);
        if (!c.blob.empty()) put(local() / "blobs" / c.id / c.blob, "png");
    }
    // A .canvas folder that is a link out of the blob folder, and a blob that is a link.
    put(outside / "x.png", "keep");
    stdfs::create_directories(local() / "blobs" / "link-dir");
    // The key looks harmless as text, but the folder leads to the outside directory; following it
    // would delete x.png there.
    stdfs::create_directory_symlink(outside, local() / "blobs" / "link-dir" / ".canvas");
    plant_persona(db(), R"({"id": "link-dir", "canvas": {"blob_key": ".canvas/x.png"}})");
    stdfs::create_directories(local() / "blobs" / "link-file" / ".canvas");
    stdfs::create_symlink(outside / "x.png", local() / "blobs" / "link-file" / ".canvas" / "x.png");
    plant_persona(db(), R"({"id": "link-file", "canvas": {"blob_key": ".canvas/x.png"}})");
    // An id that is no folder name: its canvas is cleared, no file is touched.
    put(local() / ".canvas" / "k.png", "keep");
    // Joined to the blobs folder, this id would point at local/.canvas/k.png, the file made on the
    // line above.
    plant_persona(db(), R"({"id": "..", "canvas": {"blob_key": ".canvas/k.png"}})");

    LogCapture log;
    Startup startup({skills::builtin(), tasks_.starters()});
    ASSERT_TRUE(init(startup));
    auto store = startup.runtime()->store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (!c.blob.empty()) {
            EXPECT_EQ(stdfs::exists(local() / "blobs" / c.id / c.blob), !c.blob_removed);
        }
        auto doc = run_async(store->get_persona(c.id)).value();
        ASSERT_TRUE(doc);
        if (c.cleared) {
            EXPECT_TRUE(doc->contains("canvas") && (*doc)["canvas"].is_null());
            // The planted document names no owner, so a rewrite replaces the marker with an empty
            // string.
            EXPECT_EQ(owner_column(db(), c.id), "");
        } else {
            EXPECT_EQ(owner_column(db(), c.id), "MARKER") << "not written";
        }
    }
    EXPECT_TRUE(stdfs::exists(outside / "x.png"));
    // is_symlink looks at the link itself, so this shows that the link was left in place, as the
    // line before shows for its target.
    EXPECT_TRUE(stdfs::is_symlink(local() / "blobs" / "link-file" / ".canvas" / "x.png"));
    EXPECT_TRUE(stdfs::exists(local() / ".canvas" / "k.png"));
    for (const char* id : {"link-dir", "link-file", ".."}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE((*run_async(store->get_persona(id)).value())["canvas"].is_null());
    }
    EXPECT_FALSE(log.contains("clear legacy canvas")) << "a missing blob is no error";
}

// Calls the three upkeep steps one by one on its own store, without a Startup, so each can be
// tested apart from the others and run twice.
class SkillsTest : public StartupTest {
protected:
    void SetUp() override {
        make_db();
        store_ = run_async(LocalStore::open(db())).value();
    }
    Status migrate() {
        return run_async(skills::migrate_existing(store_, local() / "workspaces", local() / "blobs", deps_));
    }
    Status top_up() {
        return run_async(skills::top_up_catalog(store_, local() / "workspaces", local() / "blobs", deps_));
    }
    Status restore() {
        return run_async(skills::restore_missing(store_, local() / "workspaces", local() / "blobs", deps_));
    }
    Doc persona(const std::string& id) { return *run_async(store_->get_persona(id)).value(); }
    // A persona without the member gives a null document, which does not compare equal to an empty
    // list.
    Doc skills_of(const std::string& id) { return persona(id).value("installed_platform_skills", Doc()); }
    void add(const std::string& doc) { run_async(store_->insert_persona(parse_doc(doc))).value(); }

    std::shared_ptr<LocalStore> store_;
    // Safe to initialise here because skills_ belongs to the base class and is therefore
    // constructed earlier and destroyed later.
    skills::Deps deps_ = skills_.deps();
};

TEST_F(SkillsTest, MigrationSeedsPersonasWithoutSkillsOnce) {
    add(R"({"id": "empty", "installed_platform_skills": []})");
    // A list without any string counts as having no skills, so it is replaced by the defaults; a
    // single string, as in the next persona, is enough to be left alone.
    add(R"({"id": "numbers", "installed_platform_skills": [1]})");
    add(R"({"id": "has-x", "installed_platform_skills": ["x"]})");
    add(R"({"id": "missing"})");
    add(R"({"id": "chat", "is_simple_chat": true})");
    add(R"({"id": "own-memory"})");
    add(R"({"id": "failing", "installed_platform_skills": []})");
    add(R"({"id": 42})");
    // An id with a slash cannot name one folder. This persona is skipped with a log line, and no
    // folder "a" appears below the workspaces.
    add(R"({"id": "a/b"})");
    put(local() / "workspaces" / "own-memory" / "memory.md", "my own notes");
    // For this persona alpha is installed, beta fails and gamma is no longer tried. Its list stays
    // empty, although alpha was installed.
    skills_.failing = {"failing:beta"};
    LogCapture log;
    ASSERT_TRUE(migrate());

    const Doc all = parse_doc(R"(["alpha", "beta", "ghost", "gamma"])");
    for (const char* id : {"empty", "numbers", "missing", "own-memory"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(skills_of(id), all) << "the whole default list, also an id without a skill";
    }
    EXPECT_EQ(skills_of("has-x"), parse_doc(R"(["x"])"));
    EXPECT_EQ(skills_of("chat"), parse_doc(R"(["alpha"])"));
    EXPECT_EQ(skills_of("failing"), parse_doc("[]"));
    EXPECT_TRUE(log.contains("warning seed skills for failing: || CODE: General || Message: `write skill beta: boom`"))
        << log.text();
    EXPECT_TRUE(log.contains("skill seeding skips persona \"a/b\"")) << log.text();
    // Personas come in the order they were added and skills in catalogue order. "ghost" is missing
    // because no skill was found for it, although it is written into the lists.
    EXPECT_EQ(skills_.installed,
              (std::vector<std::string>{"empty:alpha", "empty:beta", "empty:gamma", "numbers:alpha", "numbers:beta",
                                        "numbers:gamma", "missing:alpha", "missing:beta", "missing:gamma",
                                        "chat:alpha", "own-memory:alpha", "own-memory:beta", "own-memory:gamma",
                                        "failing:alpha", "failing:beta"}));

    const auto ws = local() / "workspaces";
    EXPECT_EQ(slurp(ws / "empty" / "memory.md"), skills::kMemoryTemplate);
    // Pins the length of the template; the artifact record checked below has to give the same 251
    // bytes.
    EXPECT_EQ(skills::kMemoryTemplate.size(), 251u);
    EXPECT_EQ(slurp(ws / "own-memory" / "memory.md"), "my own notes");
    EXPECT_FALSE(stdfs::exists(ws / "chat" / "memory.md"));
    EXPECT_FALSE(stdfs::exists(ws / "has-x" / "memory.md"));
    EXPECT_FALSE(stdfs::exists(ws / "a"));
    auto record = run_async(store_->get_artifact_by_path("empty", "memory.md")).value();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["mime"], "text/markdown");
    EXPECT_EQ((*record)["size_bytes"], 251);
    EXPECT_EQ(run_async(store_->get_setting("skills_seeded_v1")).value(), "1");

    // The next start seeds nobody, also a persona that has no skills now.
    add(R"({"id": "later", "installed_platform_skills": []})");
    // Emptied so that the check after the second run sees only that run's installs.
    skills_.installed.clear();
    ASSERT_TRUE(migrate());
    EXPECT_TRUE(skills_.installed.empty());
    EXPECT_EQ(skills_of("later"), parse_doc("[]"));
}

TEST_F(SkillsTest, TopUpOffersEachNewSkillOnce) {
    // Only alpha has been offered before, so beta, ghost and gamma are new in this run.
    run_async(store_->set_setting("skills_topup_ids", R"(["alpha"])")).value();
    add(R"({"id": "one", "installed_platform_skills": ["alpha"]})");
    add(R"({"id": "mixed", "installed_platform_skills": [7, "beta"]})");
    add(R"({"id": "chat", "is_simple_chat": true, "installed_platform_skills": []})");
    add(R"({"id": "failing", "installed_platform_skills": []})");
    add(R"({"id": 42})");
    add(R"({"id": ".."})");
    // Planted with the marker because it already has both new skills that can be installed; the
    // marker then shows whether the row was saved without need.
    plant_persona(db(), R"({"id": "complete", "installed_platform_skills": ["beta", "gamma"]})");
    skills_.failing = {"failing:beta"};
    LogCapture log;
    ASSERT_TRUE(top_up());

    EXPECT_EQ(skills_of("one"), parse_doc(R"(["alpha", "beta", "gamma"])"));
    // The 7 is dropped when the list is rewritten, beta is not installed a second time and gamma
    // is appended.
    EXPECT_EQ(skills_of("mixed"), parse_doc(R"(["beta", "gamma"])"));
    EXPECT_EQ(skills_of("chat"), parse_doc("[]"));
    // Unlike the seeding, the top-up goes on after a failure: beta is left out, gamma is still
    // installed and listed.
    EXPECT_EQ(skills_of("failing"), parse_doc(R"(["gamma"])"));
    EXPECT_EQ(owner_column(db(), "complete"), "MARKER") << "nothing installed, not written";
    EXPECT_TRUE(log.contains("warning skill top-up failing: install beta: || CODE: General || Message: `write skill beta: boom`"))
        << log.text();
    EXPECT_TRUE(log.contains("skill top-up skips persona \"..\"")) << log.text();
    EXPECT_EQ(skills_.installed, (std::vector<std::string>{"one:beta", "one:gamma", "mixed:gamma", "failing:beta",
                                                            "failing:gamma"}));
    // The list is saved in spite of the failed install, which is why the second run below has
    // nothing new to offer.
    EXPECT_EQ(run_async(store_->get_setting("skills_topup_ids")).value(), R"(["alpha","beta","ghost","gamma"])");

    // The failed install is not tried again.
    skills_.installed.clear();
    ASSERT_TRUE(top_up());
    EXPECT_TRUE(skills_.installed.empty());
}

TEST_F(SkillsTest, AnUnreadableOfferListMakesEverySkillNew) {
    // Text that is no JSON, an array without strings and an object in place of an array are each
    // read as "nothing offered yet".
    for (const char* stored : {"not json", "[1]", R"({"a": 1})"}) {
        SCOPED_TRACE(stored);
        run_async(store_->set_setting("skills_topup_ids", stored)).value();
        // Gives each round a fresh persona; in the first round there is none to delete, and that
        // must not be an error.
        run_async(store_->delete_persona("p")).value();
        run_async(store_->insert_persona(parse_doc(R"({"id": "p", "installed_platform_skills": ["beta"]})"))).value();
        skills_.installed.clear();
        ASSERT_TRUE(top_up());
        EXPECT_EQ(skills_.installed, (std::vector<std::string>{"p:alpha", "p:gamma"}));
        // beta keeps its place at the front and the two new ones follow in catalogue order.
        EXPECT_EQ(skills_of("p"), parse_doc(R"(["beta", "alpha", "gamma"])"));
        EXPECT_EQ(run_async(store_->get_setting("skills_topup_ids")).value(), R"(["alpha","beta","ghost","gamma"])");
    }
}

TEST_F(SkillsTest, RestoreInstallsListedSkillsWhoseFilesAreMissing) {
    add(R"({"id": "half", "installed_platform_skills": ["alpha", "beta", "ghost", 7, "gamma"]})");
    add(R"({"id": "chat", "is_simple_chat": true, "installed_platform_skills": ["alpha"]})");
    add(R"({"id": "failing", "installed_platform_skills": ["beta", "gamma"]})");
    add(R"({"id": ".."})");
    // Of the list of "half", alpha and gamma are present, "ghost" has no skill and 7 is no string,
    // which leaves beta as the one to install.
    skills_.on_disk = {"half:alpha", "half:gamma"};
    skills_.failing = {"failing:beta"};
    LogCapture log;
    ASSERT_TRUE(restore());
    // The chat persona is restored as well, since its own list names alpha. A failing beta does
    // not keep gamma from being tried.
    EXPECT_EQ(skills_.installed, (std::vector<std::string>{"half:beta", "chat:alpha", "failing:beta", "failing:gamma"}));
    EXPECT_TRUE(log.contains("warning skill restore failing: install beta: || CODE: General || Message: `write skill beta: boom`"))
        << log.text();
    EXPECT_EQ(skills_of("half"), parse_doc(R"(["alpha", "beta", "ghost", 7, "gamma"])")) << "the list stays";

    // What is on disk now is not installed again; the failed one is tried at the next start.
    skills_.installed.clear();
    ASSERT_TRUE(restore());
    EXPECT_EQ(skills_.installed, (std::vector<std::string>{"failing:beta"}));
}

// A persona whose creation was killed part way: the document lists every
// default skill, the workspace holds only some, one of them cut short.
TEST_F(StartupTest, StartUpInstallsTheSkillsAKilledCreationLeftOut) {
    namespace catalogue = fennimar_utils::persona::skills;
    make_db();
    const auto ids = catalogue::default_installed_platform_skills();
    // Three are needed to cover the three states: one skill complete, one with its file missing
    // and at least one never installed.
    ASSERT_GE(ids.size(), 3u);
    {
        auto store = run_async(LocalStore::open(db())).value();
        run_async(store->insert_persona(Doc{{"id", "p"}, {"installed_platform_skills", ids}})).value();
        // With seeding marked as done and all defaults marked as offered, the first two steps have
        // nothing to install, so what appears later comes from the restore.
        run_async(store->set_setting("skills_seeded_v1", "1")).value();
        run_async(store->set_setting("skills_topup_ids", Doc(ids).dump())).value();
        const Workspace ws(store, "p", local() / "workspaces", local() / "blobs");
        for (std::size_t i = 0; i < 2; ++i)
            ASSERT_TRUE(run_async(skills::install(ws, *catalogue::platform_skill_by_id(ids[i]))));
    }
    const auto skill_md = [&](const std::string& id) { return local() / "workspaces/p/.agent/skills" / id / "SKILL.md"; };
    // The rest of the skill's folder stays, so a check for the folder alone would take this skill
    // as installed.
    stdfs::remove(skill_md(ids[1]));

    Startup startup({skills::builtin(), tasks_.starters()});
    ASSERT_TRUE(init(startup));
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        // Compares the content for every id, so the skill that was complete before the start has
        // to be intact too.
        EXPECT_EQ(slurp(skill_md(id)), catalogue::platform_skill_by_id(id)->body);
        EXPECT_TRUE(run_async(startup.runtime()->store()->get_artifact_by_path("p", ".agent/skills/" + id + "/SKILL.md"))
                        .value());
    }
}

// Personas whose creation was killed before memory.md was written, beside
// ones whose memory is their own.
TEST_F(StartupTest, StartUpWritesTheMemoryTemplateAKilledCreationLeftOut) {
    make_db();
    const stdfs::path ws = local() / "workspaces";
    // The carriage return and the control byte would show a text conversion or a rewrite of the
    // file.
    const std::string own = "# Memory\n\nmine\r\n\x01";
    {
        auto store = run_async(LocalStore::open(db())).value();
        for (const char* doc : {R"({"id": "bare", "installed_platform_skills": []})",
                                R"({"id": "chat", "is_simple_chat": true, "installed_platform_skills": []})",
                                R"({"id": "own", "installed_platform_skills": []})",
                                R"({"id": "linked", "installed_platform_skills": []})"})
            run_async(store->insert_persona(parse_doc(doc))).value();
        // The marker rules out the one-time seeding as the source of the template found below.
        run_async(store->set_setting("skills_seeded_v1", "1")).value();
        const std::string offered = Doc(fennimar_utils::persona::skills::default_installed_platform_skills()).dump();
        run_async(store->set_setting("skills_topup_ids", offered)).value();
    }
    put(ws / "own" / "memory.md", own);
    stdfs::create_directories(ws / "linked");
    // The link's target does not exist, so a check that follows links would report no memory.md
    // and a plain write would create the target outside the workspace.
    stdfs::create_symlink(dir_.path() / "nowhere.md", ws / "linked" / "memory.md");

    Startup startup({skills::builtin(), tasks_.starters()});
    ASSERT_TRUE(init(startup));
    EXPECT_EQ(slurp(ws / "bare" / "memory.md"), skills::kMemoryTemplate);
    EXPECT_TRUE(run_async(startup.runtime()->store()->get_artifact_by_path("bare", "memory.md")).value());
    // symlink_status does not follow links, so this shows that nothing of that name is there, not
    // even a dangling link.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(ws / "chat" / "memory.md")));
    EXPECT_EQ(slurp(ws / "own" / "memory.md"), own) << "left byte for byte";
    EXPECT_TRUE(stdfs::is_symlink(ws / "linked" / "memory.md"));
    EXPECT_FALSE(stdfs::exists(dir_.path() / "nowhere.md")) << "nothing written through the link";
}

}  // namespace
}  // namespace velantrine::server::local
