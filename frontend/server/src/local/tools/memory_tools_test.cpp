/*
 * Runs both tools through the catalogue against a real temporary folder, database and runtime, so
 * argument reading, file access, locking and recording are tested together. Tables of cases drive
 * most tests, and a row may build on the file its predecessors left. Failures are brought about by
 * test hooks on opening files, which stay armed until used or reset, so the point at which a test
 * arms or resets them matters. Two tests use a second thread to check that edits and approvals
 * respect the same lock.
 */
#include "local/tools/memory_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "local/db.hpp"
#include "local/runtime/files.hpp"
#include "local/runtime/runtime.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

struct MemoryTools : ::testing::Test {
    MemoryTools() {
        stdfs::create_directories(home.path() / "ws" / "p1");
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        runtime = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        add_memory_tools(catalogue);
    }
    // Builds a new context and Tool for each call, so calls share only the store, the runtime and
    // the disk. Passing the runtime is what gives them a common memory lock.
    agent::ToolOutcome call(const std::string& name, json args) {
        ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = "s1",
                            .runtime = runtime};
        // The Tool is a temporary that lives to the end of this full expression, long enough for
        // run_async to finish the coroutine that uses its captures.
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    // Gives "" for a missing file as well as an empty one, so a test can compare before and after
    // without checking that the file exists.
    std::string file() {
        std::ifstream in(home.path() / "ws" / "p1" / "memory.md");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared first, hence destroyed last, after the fixture has let go of the store and runtime
    // that were given paths inside it.
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
};

// The rows share one memory.md and depend on their order: the second adds "Name: Ada", the third
// lists it, and the last moves it to the archive.
TEST_F(MemoryTools, ListsOrAppliesOneWholeBatch) {
    using agent::FailureKind;
    const json add_user{{"action", "add"}, {"section", "user"}, {"content", "Name: Ada"}};
    struct Case {
        json args;
        std::string text;  // the answer, or the start of the failure's message
        std::optional<FailureKind> failure = std::nullopt;
        bool changes = false;
    };
    // The third row shows that 'list' wins over operations, since its remove would otherwise
    // delete the name. The sixth pairs a valid add with a remove that matches nothing, and the add
    // must not survive.
    const Case cases[] = {
        {{{"action", "list"}}, ""},
        {add_user, "Memory updated.", std::nullopt, true},
        {{{"action", "list"}, {"operations", {{{"action", "remove"}, {"old_text", "Name: Ada"}}}}}, "Name: Ada"},
        {{{"action", "LIST"}}, "Error: ", FailureKind::Other},
        {{{"operations", json::array()}}, "`operations` must be a non-empty array", FailureKind::InvalidArguments},
        {{{"operations",
           {{{"action", "add"}, {"section", "archive"}, {"content", "old trip"}},
            {{"action", "remove"}, {"old_text", "nowhere to be found"}}}}},
         "Error: ",
         FailureKind::Other},
        {{{"operations",
           {{{"action", "remove"}, {"old_text", "Name: Ada"}},
            {{"action", "add"}, {"section", "archive"}, {"content", "Name: Ada"}}}}},
         "Memory updated.",
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        const std::string before = file();
        const auto out = call("memory", c.args);
        if (c.failure) {
            ASSERT_FALSE(out) << c.args.dump();
            EXPECT_EQ(out.error().kind, *c.failure) << c.args.dump() << " " << out.error().message;
            EXPECT_TRUE(out.error().message.starts_with(c.text)) << out.error().message;
        } else {
            ASSERT_TRUE(out) << c.args.dump() << " " << out.error().message;
            // A listing also holds headings and other entries, so it is searched for the text,
            // while the answer to an edit is compared whole. The first row's "" is found in any
            // string, so that row only proves that listing a missing file succeeds.
            if (c.args.value("action", "") == "list") EXPECT_NE(out->joined_text().find(c.text), std::string::npos);
            else EXPECT_EQ(out->joined_text(), c.text);
        }
        // Checked for failures too: a refused row must leave the content as it was.
        EXPECT_EQ(file() != before, c.changes) << c.args.dump();
    }
    // The name is still there because the last batch added it back after removing it, and "old
    // trip" is absent because its batch failed as a whole.
    EXPECT_NE(file().find("Name: Ada"), std::string::npos);
    EXPECT_EQ(file().find("old trip"), std::string::npos);
    auto row = run_async(store->get_artifact_by_path("p1", "memory.md"));
    // Two layers: the query must succeed and must also have found a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row)["mime"], "text/markdown");
}

// About 1 MiB of multi-byte text, the bulk in the archive, within the tool's
// character limits.
std::string large_memory() {
    std::string text = "# Memory\n\n## User\n- Name: Ada\n\n## Archive\n";
    // The finished line has 28 characters in 69 bytes: 8 bytes up to the space after "café", 60
    // for the dashes, 1 for the newline. After the 42-byte head, 15197 such lines bring the text
    // to 1048635 bytes, just over 1 MiB, so a limit counted in bytes would act far sooner than one
    // counted in characters.
    std::string line = "- caf\xc3\xa9 ";
    for (int i = 0; i < 20; ++i) line += "\xe2\x80\x94";  // an em dash: three bytes, one character
    line += "\n";
    while (text.size() < (1u << 20)) text += line;
    return text;
}

// A memory.md the tool cannot read, or could only rewrite lossy, is never
// replaced by the new entries alone: the edit is refused with the reason and
// the file stays byte for byte. Only a missing file starts empty.
TEST_F(MemoryTools, AnEditOfAFileItCannotReadIsRefused) {
    const stdfs::path folder = home.path() / "ws" / "p1";
    const stdfs::path memory = folder / "memory.md";
    const std::string kept = "# Memory\n\n## User\n- Name: Ada. Allergic to peanuts\n\n## Archive\n- moved to Brest\n";
    // Binary mode keeps the bytes exact, and the temporary stream is closed at the end of the
    // statement, before the tool opens the file.
    const auto put = [](const stdfs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto read = [](const stdfs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Returns a closure so that the failure is armed when its row runs, not while the table is
    // built. The error is captured by value because this lambda's parameter is gone by then.
    const auto fails_once = [&](int error) {
        return [&, error] {
            put(memory, kept);
            fennimar_utils::fs::fail_next_open_for_testing("memory.md", error);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string reason;   // in the refusal; empty: the edit goes through
        stdfs::path checked;  // the file whose bytes must stay
    };
    // In the link row the checked file is real.md, as that holds the bytes. In the row that is not
    // UTF-8 the literal is split after \xe9 because the following "a" is a hex digit and would be
    // read as part of the escape.
    const Case cases[] = {
        {"no descriptor at the open", fails_once(EMFILE), "Too many open files", memory},
        {"no permission", fails_once(EACCES), "Permission denied", memory},
        {"an I/O error", fails_once(EIO), "Input/output error", memory},
        {"a link the opener refuses",
         [&] {
             put(folder / "real.md", kept);
             stdfs::create_symlink("real.md", memory);
             set_openat2_refused_for_testing(true);
         },
         "link", folder / "real.md"},
        {"not UTF-8", [&] { put(memory, "# Memory\n- Montr\xe9" "al, caf\xe9\n"); }, "not UTF-8", memory},
        {"a folder", [&] { stdfs::create_directory(memory); }, "not a regular file", memory},
        {"missing", [] {}, "", memory},
    };
    const json add{{"action", "add"}, {"section", "user"}, {"content", "Likes tea"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears whatever the previous row left, be it file, folder or link. Removing a link does
        // not remove its target, so real.md goes separately; the error code keeps a missing path
        // from throwing.
        stdfs::remove_all(memory, ec);
        stdfs::remove(folder / "real.md", ec);
        c.arrange();
        // Asked after arrange, as that decides what is there. The folder row has no bytes to
        // compare.
        const bool was_file = stdfs::is_regular_file(c.checked);
        const std::string before = was_file ? read(c.checked) : "";
        const auto out = call("memory", add);
        // Reset before the first ASSERT, which returns from the test on failure and would leave
        // the refusal on for later tests.
        set_openat2_refused_for_testing(false);
        if (c.reason.empty()) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_NE(read(memory).find("Likes tea"), std::string::npos);
            continue;
        }
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().message.find(c.reason), std::string::npos) << out.error().message;
        EXPECT_NE(out.error().message.find("nothing was changed"), std::string::npos) << out.error().message;
        if (was_file) {
            EXPECT_EQ(read(c.checked), before);
        }
    }
    // The largest of its kind goes through: a 1 MiB memory.md of multi-byte
    // text, reached through a link inside the folder, keeps every byte but the edit's.
    std::error_code ec;
    // The last row created memory.md, and create_symlink fails on a path that exists.
    stdfs::remove_all(memory, ec);
    const std::string big = large_memory();
    put(folder / "real.md", big);
    stdfs::create_symlink("real.md", memory);
    const auto out = call("memory", add);
    ASSERT_TRUE(out) << out.error().message;
    // The edit must land in the target and leave the link itself in place.
    EXPECT_TRUE(stdfs::is_symlink(memory));
    const std::string after = read(folder / "real.md");
    EXPECT_NE(after.find("Likes tea"), std::string::npos);
    EXPECT_NE(after.find(big.substr(big.find("## Archive"), 4096)), std::string::npos);
    EXPECT_EQ(after.find("\xef\xbf\xbd"), std::string::npos);  // no U+FFFD
}

// The tool's edits and approved proposals read and write the same file under
// one lock: on a large memory.md, interleaved, neither undoes the other.
TEST_F(MemoryTools, EditsAndApprovalsInterleavedKeepEveryEntry) {
    std::ofstream(home.path() / "ws" / "p1" / "memory.md", std::ios::binary) << large_memory();
    constexpr int kEach = 100;
    // Each round proposes one add and approves it at once, while the main thread edits through the
    // tool. Both sides rewrite the whole file, so one read outside the lock could lose an entry of
    // the other.
    auto approving = std::async(std::launch::async, [this] {
        for (int i = 0; i < kEach; ++i) {
            const auto ops = fennimar_utils::persona::memory::parse_ops(
                json{{"action", "add"}, {"section", "archive"}, {"content", "approved " + std::to_string(i)}});
            EXPECT_TRUE(ops);
            const auto record = runtime->begin_memory_proposal("p1", "s1", *ops, "add");
            EXPECT_TRUE(run_async(runtime->resolve_approval_with_effects(record->id, ApprovalDecision::Once)));
        }
    });
    for (int i = 0; i < kEach; ++i) {
        const json edit{{"action", "add"}, {"section", "archive"}, {"content", "edited " + std::to_string(i)}};
        const auto out = call("memory", edit);
        // Returning early here is fine for the other thread: the destructor of a future from
        // std::async waits for it, so the fixture outlives its use of this.
        ASSERT_TRUE(out) << out.error().message;
    }
    // Both writers must be done before the file is read.
    approving.get();
    // Each entry a line of its own.
    const std::string text = "\n" + file() + "\n";
    for (int i = 0; i < kEach; ++i) {
        // The newlines on both sides keep "edited 1" from being satisfied by "edited 10".
        EXPECT_NE(text.find("\nedited " + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_NE(text.find("\napproved " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos);
}

TEST_F(MemoryTools, ListingAMemoryItCannotReadIsAnError) {
    std::ofstream(home.path() / "ws" / "p1" / "memory.md") << "# Memory\n- Name: Ada\n";
    // Armed for one open only: the first listing uses it up, and the second reads the same file
    // normally.
    fennimar_utils::fs::fail_next_open_for_testing("memory.md", EMFILE);
    const auto failed = call("memory", json{{"action", "list"}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("Too many open files"), std::string::npos) << failed.error().message;
    const auto listed = call("memory", json{{"action", "list"}});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_NE(listed->joined_text().find("Name: Ada"), std::string::npos);
}

TEST_F(MemoryTools, EditsWaitForTheSharedMemoryLock) {
    auto lock = runtime->memory_lock("p1");
    // Held before the edit starts, so the other thread cannot get in first.
    std::unique_lock held(*lock);
    auto editing = std::async(std::launch::async, [this] {
        return call("memory", json{{"action", "add"}, {"section", "ongoing"}, {"content", "ship it"}});
    });
    // EXPECT, not ASSERT, until the unlock: an early return would destroy editing before held, and
    // its destructor would wait for a thread that is itself waiting for this mutex.
    EXPECT_EQ(editing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(file(), "");
    held.unlock();
    ASSERT_EQ(editing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(editing.get());
    EXPECT_NE(file().find("ship it"), std::string::npos);
}

TEST_F(MemoryTools, SearchesMemoryAndSessions) {
    std::ofstream(home.path() / "ws" / "p1" / "memory.md") << "# Memory\n\n## User\n- likes Paris\n";
    // With the line in memory.md this makes 16 possible hits, more than the cap of 10, so the cap
    // shows in the output.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(run_async(store->upsert_session(
            "p1", json{{"id", "s" + std::to_string(i)},
                       {"messages", {{{"id", "m"}, {"role", "user"}, {"content", "paris trip " + std::to_string(i)}}}}})));
    using agent::FailureKind;
    struct Case {
        json args;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {{{"query", "   "}}, "memory_search requires a non-empty 'query'."},
        {json::object(), "missing field `query`"},
        {{{"query", "paris"}, {"limit", -1}}, "invalid value: integer `-1`, expected u64"},
        {{{"query", "paris"}, {"limit", 50}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = call("memory_search", c.args);
        if (c.failure) {
            ASSERT_FALSE(out) << c.args.dump();
            EXPECT_EQ(out.error(), (agent::ToolFailure{FailureKind::InvalidArguments, *c.failure}));
        } else {
            ASSERT_TRUE(out) << out.error().message;
        }
    }
    const auto capped = call("memory_search", json{{"query", " paris "}, {"limit", 50}});
    const auto ten = call("memory_search", json{{"query", "paris"}, {"limit", 10}});
    ASSERT_TRUE(capped && ten);
    // Equal output shows two things at once: 50 is cut to 10, and the spaces around the query do
    // not count.
    EXPECT_EQ(capped->joined_text(), ten->joined_text());
    // The lower-case query matches "Paris", and the memory hit keeps its place among the ten
    // although 15 sessions match as well.
    EXPECT_NE(ten->joined_text().find("likes Paris"), std::string::npos);
}

}  // namespace
}  // namespace velantrine::server::local::tools
