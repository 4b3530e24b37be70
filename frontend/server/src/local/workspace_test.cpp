/*
 * Runs Workspace against real folders in a temporary home, with run_async driving each coroutine
 * to its end before the next check. The path rules are tested first and need no store, so those
 * workspaces hold a null one. The fixture tests then compare three things that a write has to keep
 * in step: the file, its mirror under the blob folder and the artifact row. The last pair of tests
 * starts this same binary as a second process and kills it in the middle of its writes.
 */
#include "local/workspace.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fennimar_utils/fs.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// One message serves both absolute paths and paths with a ".." component.
constexpr const char* kOutside = "path must be relative to the workspace and may not contain '..'";

// Trimming and dropping "./" come before the check for "..": " ./../x" becomes "../x" and is
// refused. A component must be exactly ".." to count, so "a/..b" and "..." pass. What is left is
// appended to the root unchanged, inner "//" and "/./" included.
TEST(WorkspacePaths, ResolveKeepsToolPathsInsideTheRoot) {
    const Workspace ws(nullptr, "p1", "/ws", "/blobs");
    struct Case {
        const char* path;
        const char* resolved;  // empty: the error below
        const char* error;
    };
    const Case cases[] = {
        {"  notes/a.md  ", "/ws/p1/notes/a.md", ""},
        {"././a.txt", "/ws/p1/a.txt", ""},
        {".", "/ws/p1/.", ""},
        {"a/..b", "/ws/p1/a/..b", ""},
        {"...", "/ws/p1/...", ""},
        {"a//b", "/ws/p1/a//b", ""},
        {"a/./b", "/ws/p1/a/./b", ""},
        {".agent/x", "/ws/p1/.agent/x", ""},
        {"./", "", "path is required"},
        {" \t ", "", "path is required"},
        {"", "", "path is required"},
        {"/etc/hosts", "", kOutside},
        {"a/../b", "", kOutside},
        {"..", "", kOutside},
        {" ./../x", "", kOutside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = ws.resolve(c.path);
        if (*c.resolved) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(got->string(), c.resolved);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
    }
}

// The guard reads a path as resolve does, so spaces or "./" in front do not get round it. The
// folder name is matched with its case and as a whole component, while the memory file is matched
// in any case but at the top level alone.
TEST(WorkspacePaths, PublicPathGuard) {
    struct Case {
        const char* path;
        const char* error;  // empty: allowed
    };
    const Case cases[] = {
        {".agent", "the .agent/ directory is read-only"},
        {".agent/skills/x", "the .agent/ directory is read-only"},
        {"./.agent/x", "the .agent/ directory is read-only"},
        {" .agent/x", "the .agent/ directory is read-only"},
        {".Agent/x", ""},
        {".agents/x", ""},
        {"MEMORY.MD", "memory.md is managed by the memory tool"},
        {"./Memory.md", "memory.md is managed by the memory tool"},
        {"notes/memory.md", ""},
        {"memory.md.bak", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = ensure_public_path(c.path);
        if (*c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        } else {
            EXPECT_TRUE(got);
        }
    }
}

// With a null store, the refusal has to come before the store is needed. The ids cover a parent
// link, a separator, an empty name and the folder itself.
TEST(WorkspacePaths, AnUnsafePersonaIdRefusesEveryLocalOperation) {
    vtn::testing::TempHome home;
    for (const char* id : {"..", "a/b", "", "."}) {
        SCOPED_TRACE(id);
        const Workspace ws(nullptr, id, home.path() / "ws", home.path() / "blobs");
        EXPECT_EQ(ws.resolve("a.md").error().message, "invalid persona id");
        EXPECT_EQ(run_async(ws.read("a.md")).error().message, "invalid persona id");
        EXPECT_EQ(run_async(ws.write("a.md", "x", "text/plain")).error().message, "invalid persona id");
    }
    // The refused writes must not have created even the workspaces root.
    EXPECT_FALSE(stdfs::exists(home.path() / "ws"));
}

// The flag is turned on after the copies are made, so copy can see the change just because it
// shares the same atomic. A workspace from own() has no group part left to turn on.
TEST(WorkspacePaths, GroupPartIsSharedByCopiesAndDroppedByOwn) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const Workspace ws = Workspace(nullptr, "p1", "/ws", "/blobs").with_group("c1", flag);
    const Workspace copy = ws;
    const Workspace mine = ws.own();
    EXPECT_FALSE(copy.group_active());
    flag->store(true);
    ASSERT_TRUE(copy.group_active());
    EXPECT_EQ(copy.group_active()->conversation_id, "c1");
    EXPECT_FALSE(mine.group_active());
}

struct WorkspaceFiles : ::testing::Test {
    WorkspaceFiles() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
    }
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    // A file that cannot be opened reads as an empty string.
    std::string file(const stdfs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The outer result tells whether the query worked, the inner one whether a row exists; if
    // either fails, the test fails and an empty Doc comes back. EXPECT is used because ASSERT
    // needs a function that returns void.
    Doc row(const std::string& path) const {
        auto got = run_async(store->get_artifact_by_path("p1", path));
        EXPECT_TRUE(got && *got);
        return got && *got ? **got : Doc();
    }

    // Declared before store, so it is destroyed after it: the fixture lets go of the database
    // before the folder that holds it.
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
};

TEST_F(WorkspaceFiles, WriteLeavesFileMirrorAndOneRowPerPathAsGiven) {
    const auto ws = workspace();
    auto first = run_async(ws.write("notes/2024/a.md", "one", "text/markdown"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->starts_with("vtn-la-"));
    EXPECT_EQ(file(home.path() / "ws/p1/notes/2024/a.md"), "one");
    EXPECT_EQ(file(home.path() / "blobs/p1/notes/2024/a.md"), "one");
    Doc before = row("notes/2024/a.md");
    // The row's blob_hash is the path as given, which is also the file's place below the persona's
    // blob folder.
    EXPECT_EQ(before["blob_hash"], "notes/2024/a.md");
    EXPECT_EQ(before["id"], *first);

    // A rewrite keeps the id and the creation time.
    before["created_at"] = 1000;
    // Plants a creation time that the clock would not give, so a rewrite that set it anew would
    // show.
    ASSERT_TRUE(run_async(store->put_artifact(before)));
    // Empty content is a valid write: it empties the file and records a size of 0.
    auto second = run_async(ws.write("notes/2024/a.md", "", "text/plain"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    const Doc after = row("notes/2024/a.md");
    EXPECT_EQ(after["created_at"], 1000);
    EXPECT_EQ(after["size_bytes"], 0);
    EXPECT_EQ(after["mime"], "text/plain");
    EXPECT_EQ(file(home.path() / "ws/p1/notes/2024/a.md"), "");

    // "./a.md" is the same file as "a.md" but a row of its own.
    ASSERT_TRUE(run_async(ws.write("a.md", "x", "text/markdown")));
    ASSERT_TRUE(run_async(ws.write("./a.md", "y", "text/markdown")));
    EXPECT_NE(row("a.md")["id"], row("./a.md")["id"]);
    EXPECT_EQ(file(home.path() / "ws/p1/a.md"), "y");
}

// A rename cannot cross file systems, so the bytes have to be copied, and a copy can fail half
// way. Until it is complete, the old file, mirror and row must stay as they were.
TEST_F(WorkspaceFiles, AFileFromAnotherFileSystemReplacesTheOldOneWholeOrNotAtAll) {
    struct stat here {}, shm {};
    // Different device numbers show that the two folders are on different file systems; without
    // that the test would not reach the copy.
    if (::stat(home.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system here: /dev/shm is missing or on the test folder's device";
    auto scratch = fennimar_utils::fs::make_scratch_dir("vtn-upload-test", "/dev/shm");
    ASSERT_TRUE(scratch);
    const auto ws = workspace();
    const auto upload = *scratch / "file";
    // The limit set below is 2,000,000 bytes, so the old content fits under it and the new content
    // breaks off part way.
    const std::string old_content(1'000'000, 'o'), new_content(4'000'000, 'n');
    std::ofstream(upload, std::ios::binary) << old_content;
    ASSERT_TRUE(run_async(ws.write_file("doc.bin", upload, "application/octet-stream")));
    // Success consumes the source, as a move does.
    EXPECT_FALSE(stdfs::exists(upload));

    // A full disk part way through the copy (a file size limit here).
    std::ofstream(upload, std::ios::binary) << new_content;
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ ends the process by default. Ignored, it lets the write fail with EFBIG, whose text
    // is the "File too large" expected below.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. The hard limit stays, since an unprivileged process could
    // not raise it again afterwards.
    const rlimit small{2'000'000, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto failed = run_async(ws.write_file("doc.bin", upload, "application/octet-stream"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    // Checked after the limit and the handler are restored, because a failing ASSERT leaves the
    // test at once and would pass both on to later tests.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "write: File too large");
    EXPECT_EQ(file(home.path() / "ws/p1/doc.bin"), old_content);
    EXPECT_EQ(file(home.path() / "blobs/p1/doc.bin"), old_content);
    EXPECT_EQ(row("doc.bin")["size_bytes"], old_content.size());
    std::vector<std::string> beside;
    for (const auto& e : stdfs::directory_iterator(home.path() / "ws/p1")) beside.push_back(e.path().filename());
    // No partly copied temporary file may remain beside the target.
    EXPECT_EQ(beside, std::vector<std::string>{"doc.bin"});

    // Uses the same upload again, so the failed attempt must have left it in place.
    ASSERT_TRUE(run_async(ws.write_file("doc.bin", upload, "application/octet-stream")));
    EXPECT_EQ(file(home.path() / "ws/p1/doc.bin"), new_content);
    EXPECT_EQ(file(home.path() / "blobs/p1/doc.bin"), new_content);
    EXPECT_EQ(row("doc.bin")["size_bytes"], new_content.size());
    stdfs::remove_all(*scratch);
}

// A file moved in (a stopped recording, an upload) and its blob mirror are
// one file on disk: linked, not copied; written again, both follow.
TEST_F(WorkspaceFiles, AFileMovedInIsMirroredWithoutASecondCopy) {
    const auto ws = workspace();
    // Lies beside the persona's folder on the same file system, where a rename and a hard link are
    // possible.
    const auto upload = home.path() / "ws" / "recording.part";
    stdfs::create_directories(upload.parent_path());
    std::ofstream(upload, std::ios::binary) << std::string(1'000'000, 'r');
    ASSERT_TRUE(run_async(ws.write_file("out/captures/rec.mp4", upload, "video/mp4")));
    const auto placed = home.path() / "ws/p1/out/captures/rec.mp4";
    EXPECT_EQ(file(placed), std::string(1'000'000, 'r'));
    // The two names are the workspace file and its mirror; a leftover upload name would make
    // three.
    EXPECT_EQ(stdfs::hard_link_count(placed), 2u);
    EXPECT_EQ(stdfs::equivalent(placed, home.path() / "blobs/p1/out/captures/rec.mp4"), true);
    // Creates a new file, as the earlier move took the old one away. The mirror must then be
    // linked to the new file, or it would still hold the recording.
    std::ofstream(upload, std::ios::binary) << "again";
    ASSERT_TRUE(run_async(ws.write_file("out/captures/rec.mp4", upload, "video/mp4")));
    EXPECT_EQ(file(home.path() / "blobs/p1/out/captures/rec.mp4"), "again");
    EXPECT_EQ(stdfs::hard_link_count(placed), 2u);
}

TEST_F(WorkspaceFiles, AnUnusableStoredIdOrCreationTimeIsReplaced) {
    const auto ws = workspace();
    // The id is a number instead of a string and the time is negative. The write finds this row by
    // persona and path, and must replace both values.
    Doc odd{{"id", 7}, {"persona_id", "p1"}, {"path", "b.md"}, {"created_at", -5}};
    ASSERT_TRUE(run_async(store->put_artifact(odd)));
    auto id = run_async(ws.write("b.md", "x", "text/markdown"));
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("vtn-la-"));
    EXPECT_GE(row("b.md")["created_at"].get<std::int64_t>(), 0);
}

// Neither path contains "..", so the text of the path gives nothing away and the links themselves
// have to be followed. One link is a folder on the way, the other the file itself.
TEST_F(WorkspaceFiles, LinksLeadingOutOfTheFolderAreNotFollowed) {
    const auto ws = workspace();
    const auto outside = home.path() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(home.path() / "ws/p1");
    std::ofstream(outside / "secret.txt") << "secret";
    stdfs::create_directory_symlink(outside, home.path() / "ws/p1/out");
    stdfs::create_symlink(outside / "secret.txt", home.path() / "ws/p1/link.txt");

    EXPECT_EQ(run_async(ws.read("out/secret.txt")).error().message, "read: path leaves the workspace");
    EXPECT_EQ(run_async(ws.read("link.txt")).error().message, "read: path leaves the workspace");
    EXPECT_FALSE(run_async(ws.write("out/new.txt", "x", "text/plain")));
    EXPECT_FALSE(run_async(ws.write("link.txt", "x", "text/plain")));
    // A write that reported failure but still went through the link would show here.
    EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
    EXPECT_EQ(file(outside / "secret.txt"), "secret");
}

// Both paths pass the containment rule, so the message is the operation's name and the system's
// error text.
TEST_F(WorkspaceFiles, ReadFailuresCarryTheSystemText) {
    const auto ws = workspace();
    stdfs::create_directories(home.path() / "ws/p1/dir");
    EXPECT_EQ(run_async(ws.read("missing.md")).error().message, "read: No such file or directory");
    EXPECT_EQ(run_async(ws.read("dir")).error().message, "read: Is a directory");
}

// Marks a process as the child and tells it which folder to write in.
constexpr const char* kWriterDir = "VTN_WORKSPACE_WRITER_DIR";
// Both contents have this length, so any other size at the target means a partial file.
constexpr std::size_t kBig = 4 * 1024 * 1024;

// Runs only as the child of the test below: rewrites one file over and over
// until it is killed.
TEST(WorkspaceKilledWriter, Child) {
    const char* dir = std::getenv(kWriterDir);
    if (!dir) GTEST_SKIP() << "runs only as the child of WorkspaceKilledWriter.LeavesTheOldOrTheNewContent";
    auto store = run_async(LocalStore::open(stdfs::path(dir) / "local.db"));
    ASSERT_TRUE(store);
    const Workspace ws(*store, "p1", stdfs::path(dir) / "ws", stdfs::path(dir) / "blobs");
    // Even rounds write all "a" and odd rounds all "b", so a mix of two writes can be recognised.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(run_async(ws.write("big.txt", std::string(kBig, "ab"[i % 2]), "text/plain")));
}

// SIGKILL cannot be caught, so the writer gets no chance to clean up, and the target must be whole
// at every moment.
TEST(WorkspaceKilledWriter, LeavesTheOldOrTheNewContent) {
    vtn::testing::TempHome home;
    const auto target = home.path() / "ws/p1/big.txt";
    const std::string filter = "--gtest_filter=WorkspaceKilledWriter.Child";
    const std::string env = std::string(kWriterDir) + "=" + home.path().string();
    // The child goes straight on to execve, since fork copies just the calling thread; the fresh
    // process then runs the Child test alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        execve("/proc/self/exe", argv, envp);
        // Reached only when execve fails; _exit skips the exit handlers and buffers copied from
        // the parent.
        _exit(127);
    }
    // Waits up to 200 times 50 ms, about 10 seconds, for the first complete write.
    for (int i = 0; i < 200 && !stdfs::exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Killed the moment a reader would see a partial file, or after a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // With an error code, file_size reports a missing target instead of throwing, and the loop
    // just looks again.
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until) {
        const auto size = stdfs::file_size(target, ec);
        if (!ec && size != kBig) break;
    }
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can no longer change the file read below.
    waitpid(child, &status, 0);
    ASSERT_TRUE(stdfs::exists(target));
    std::ifstream in(target, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), kBig);
    EXPECT_TRUE(got == std::string(kBig, 'a') || got == std::string(kBig, 'b'));
}

}  // namespace
}  // namespace velantrine::server::local
