#include "fennimar_utils/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_home.hpp"

namespace fennimar_utils::fs {
namespace {

namespace stdfs = std::filesystem;
using vtn::testing::TempDir;

std::string io_text(std::errc e) { return std::make_error_code(e).message(); }

void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Restores an environment variable at the end of the scope.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Scratch folders in the system's temporary directory (TMPDIR here): each one
// new and private, whatever another user has put there before.
TEST(FsTest, ScratchFoldersAreNewPrivateAndUnpredictable) {
    TempDir tmp;
    EnvGuard guard("TMPDIR");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // What another local user could plant under the names of a counter scheme.
    TempDir elsewhere;
    for (int n = 0; n < 20; ++n) {
        stdfs::create_directory(tmp.path() / fmt::format("vtn-shot-{}-{}", ::getpid(), n));
        stdfs::create_directory_symlink(elsewhere.path(), tmp.path() / fmt::format("vtn-rec-{}-{}", ::getpid(), n));
    }
    const auto planted = list_dir(tmp.path());
    ASSERT_TRUE(planted);
    std::vector<stdfs::path> made;
    for (int i = 0; i < 20; ++i) {
        for (const char* prefix : {"vtn-shot", "vtn-rec"}) {
            auto dir = make_scratch_dir(prefix);
            ASSERT_TRUE(dir) << dir.error().message();
            EXPECT_EQ(dir->parent_path(), tmp.path());
            EXPECT_TRUE(dir->filename().string().starts_with(std::string(prefix) + "-"));
            EXPECT_EQ(std::count(planted->begin(), planted->end(), dir->filename().string()), 0) << *dir;
            EXPECT_FALSE(stdfs::is_symlink(*dir));
            EXPECT_EQ(mode_of(*dir), 0700u);
            EXPECT_EQ(std::count(made.begin(), made.end(), *dir), 0);
            made.push_back(*dir);
        }
    }
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));
    // Under a given folder; a folder that cannot hold one gives the system's error.
    auto inside = make_scratch_dir("stage", elsewhere.path());
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->parent_path(), elsewhere.path());
    EXPECT_EQ(make_scratch_dir("x", tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(FsTest, ExistenceFollowsLinksAndNeverFails) {
    TempDir d;
    put(d.path() / "f", "x");
    stdfs::create_directory(d.path() / "sub");
    stdfs::create_symlink(d.path() / "f", d.path() / "lf");
    stdfs::create_symlink(d.path() / "sub", d.path() / "ld");
    stdfs::create_symlink(d.path() / "gone", d.path() / "dangling");
    EXPECT_TRUE(file_exists(d.path() / "f"));
    EXPECT_TRUE(file_exists(d.path() / "lf"));
    EXPECT_FALSE(file_exists(d.path() / "sub"));
    EXPECT_TRUE(dir_exists(d.path() / "ld"));
    EXPECT_FALSE(dir_exists(d.path() / "f"));
    EXPECT_FALSE(file_exists(d.path() / "dangling"));
    EXPECT_FALSE(dir_exists(d.path() / "f" / "below-a-file"));
}

TEST(FsTest, EnsureDirCreatesParentsAndLeavesExistingAlone) {
    TempDir d;
    const auto deep = d.path() / "a" / "b" / "c";
    ASSERT_TRUE(ensure_dir(deep));
    EXPECT_TRUE(dir_exists(deep));
    put(deep / "keep", "1");
    ASSERT_TRUE(ensure_dir(deep));
    EXPECT_EQ(slurp(deep / "keep"), "1");
}

TEST(FsTest, EnsureDirOnAFileFails) {
    TempDir d;
    const auto f = d.path() / "file";
    put(f, "x");
    const auto r = ensure_dir(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message->starts_with("could not create directory `" + f.string() + "` || "))
        << *r.error().message;
    EXPECT_FALSE(r.error().file);  // no location
}

TEST(FsTest, WriteCreatesMissingParentsAndReplacesLongerContent) {
    TempDir d;
    const auto p = d.path() / "x" / "y" / "state.json";
    ASSERT_TRUE(write_string_to_file(p, "a long first version"));
    ASSERT_TRUE(write_string_to_file(p, "short"));
    EXPECT_EQ(slurp(p), "short");
    // Only the target remains: no temp files left behind.
    EXPECT_EQ(*list_dir(p.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(FsTest, WriteBareNameGoesToTheWorkingDirectory) {
    TempDir d;
    const auto old = stdfs::current_path();
    stdfs::current_path(d.path());
    const auto r = write_string_to_file("bare.txt", "hello");
    stdfs::current_path(old);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(slurp(d.path() / "bare.txt"), "hello");
}

TEST(FsTest, WriteFailuresCarryThePartsClauses) {
    TempDir d;
    put(d.path() / "file", "x");
    const auto under_file = d.path() / "file" / "sub" / "t.json";
    const auto a = write_string_to_file(under_file, "x");
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().message->starts_with("could not create parent directory for `" + under_file.string() + "` || "))
        << *a.error().message;

    stdfs::create_directory(d.path() / "dir");
    const auto b = write_string_to_file(d.path() / "dir", "x");  // rename over a directory
    ASSERT_FALSE(b);
    EXPECT_EQ(*b.error().message, "could not write file `" + (d.path() / "dir").string() + "` || " + io_text(std::errc::is_a_directory));
    EXPECT_EQ(*list_dir(d.path()), (std::vector<std::string>{"dir", "file"}));  // temp removed
}

TEST(FsTest, SecretFilesAre0600AndOthersKeepTheirMode) {
    TempDir d;
    const mode_t old_mask = ::umask(0);
    const auto secret = d.path() / "key.json";
    const auto normal = d.path() / "state.json";
    const auto s1 = write_secret_file(secret, "k");
    const auto n1 = write_string_to_file(normal, "s");
    ::umask(old_mask);
    ASSERT_TRUE(s1 && n1);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(mode_of(normal), 0666u);

    ::chmod(normal.c_str(), 0640);
    ::chmod(secret.c_str(), 0644);  // a loose key file is tightened on the next save
    ASSERT_TRUE(write_string_to_file(normal, "s2"));
    ASSERT_TRUE(write_secret_file(secret, "k2"));
    EXPECT_EQ(mode_of(normal), 0640u);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(slurp(secret), "k2");
}

TEST(FsTest, ConcurrentWritesOfOnePathLeaveOneWholeVersion) {
    TempDir d;
    const auto p = d.path() / "shared.txt";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&p, t] {
            const std::string text(1000 + t * 997, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_string_to_file(p, text));
        });
    }
    for (auto& th : threads) th.join();
    const std::string got = slurp(p);
    ASSERT_FALSE(got.empty());
    const int t = got[0] - 'a';
    EXPECT_EQ(got, std::string(1000 + t * 997, got[0]));
    EXPECT_EQ(list_dir(d.path())->size(), 1u);
}

TEST(FsTest, WriteThroughASymbolicLinkReplacesTheTargetAndKeepsTheLink) {
    TempDir d;
    const auto data = d.path() / "data";
    const auto elsewhere = d.path() / "elsewhere";
    stdfs::create_directories(data);
    stdfs::create_directories(elsewhere);
    put(elsewhere / "state.json", "old");
    ::chmod((elsewhere / "state.json").c_str(), 0640);
    stdfs::create_symlink("../elsewhere/state.json", data / "state.json");  // relative to the link's folder
    stdfs::create_symlink(data / "state.json", data / "chain.json");         // a link to the link
    stdfs::create_symlink(elsewhere / "key.json", data / "key.json");        // target not there yet

    ASSERT_TRUE(write_string_to_file(data / "state.json", "new"));
    ASSERT_TRUE(write_string_to_file(data / "chain.json", "newer"));
    ASSERT_TRUE(write_secret_file(data / "key.json", "k"));
    EXPECT_EQ(stdfs::read_symlink(data / "state.json"), "../elsewhere/state.json");
    EXPECT_EQ(stdfs::read_symlink(data / "chain.json"), data / "state.json");
    EXPECT_EQ(stdfs::read_symlink(data / "key.json"), elsewhere / "key.json");
    EXPECT_EQ(slurp(elsewhere / "state.json"), "newer");
    EXPECT_EQ(mode_of(elsewhere / "state.json"), 0640u);
    EXPECT_EQ(slurp(elsewhere / "key.json"), "k");
    EXPECT_EQ(mode_of(elsewhere / "key.json"), 0600u);
    EXPECT_EQ(*list_dir(elsewhere), (std::vector<std::string>{"key.json", "state.json"}));

    // A loop of links is refused, the links stay.
    stdfs::create_symlink(data / "b", data / "a");
    stdfs::create_symlink(data / "a", data / "b");
    const auto looped = write_string_to_file(data / "a", "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(*looped.error().message,
              "could not write file `" + (data / "a").string() + "` || " + io_text(std::errc::too_many_symbolic_link_levels));
    EXPECT_TRUE(stdfs::is_symlink(data / "a"));
}

// The pid of a process that has ended.
long gone_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return child;
}

TEST(FsTest, StaleTempFilesOfGoneWritersAreRemoved) {
    TempDir d;
    const long dead = gone_pid();
    ASSERT_GT(dead, 0);
    const long own = ::getpid();
    const long live = 1;  // init never exits

    const struct {
        std::string name;
        bool removed;
    } files[] = {
        {fmt::format(".velantrine-tmp-{}-3-state.json", dead), true},
        {fmt::format(".velantrine-tmp-{}-0-seed.json", dead), true},
        {fmt::format(".velantrine-tmp-{}-1-state.json", own), false},   // may be in the middle of a write
        {fmt::format(".velantrine-tmp-{}-1-state.json", live), false},
        {".velantrine-tmp-state.json", false},
        {fmt::format("velantrine-tmp-{}-3-state.json", dead), false},
        {fmt::format(".velantrine-tmp-{}-3-", dead), false},
        {fmt::format(".velantrine-tmp-{}-x-a", dead), false},
        {fmt::format(".velantrine-tmp-{}3-a", dead), false},
        {fmt::format(".velantrine-tmp-{}-3-v1.2-9.json", dead), true},  // dashes and digits in the file's own name
        // A user's file in the form older writers used is never ours to take.
        {fmt::format(".draft.txt.{}.1.tmp", dead), false},
        {"notes.txt", false},
    };
    for (const auto& f : files) put(d.path() / f.name, "x");
    // Only regular files, and only in the folder itself.
    const auto dir_named = fmt::format(".velantrine-tmp-{}-1-dir", dead);
    const auto link_named = fmt::format(".velantrine-tmp-{}-1-link", dead);
    stdfs::create_directory(d.path() / dir_named);
    stdfs::create_symlink(d.path() / "notes.txt", d.path() / link_named);
    stdfs::create_directory(d.path() / "sub");
    const auto below = d.path() / "sub" / fmt::format(".velantrine-tmp-{}-1-state.json", dead);
    put(below, "x");

    EXPECT_EQ(remove_stale_temp_files(d.path()), 3u);
    for (const auto& f : files) EXPECT_EQ(stdfs::exists(d.path() / f.name), !f.removed) << f.name;
    EXPECT_TRUE(stdfs::is_directory(d.path() / dir_named));
    EXPECT_TRUE(stdfs::is_symlink(d.path() / link_named));
    EXPECT_TRUE(stdfs::exists(below));
    EXPECT_EQ(remove_stale_temp_files(d.path() / "missing"), 0u);
    // The sweep of a whole tree reaches below, and only what is stale.
    EXPECT_EQ(remove_stale_temp_files_below(d.path()), 1u);
    EXPECT_FALSE(stdfs::exists(below));
    EXPECT_TRUE(stdfs::exists(d.path() / fmt::format(".velantrine-tmp-{}-1-state.json", own)));
}

TEST(FsTest, ScratchFoldersOfAKilledMakerAreRemoved) {
    TempDir d;
    const long dead = gone_pid();
    ASSERT_GT(dead, 0);
    const auto mine = make_scratch_dir("vtn-upload", d.path());
    ASSERT_TRUE(mine);
    const struct {
        std::string name;
        bool removed;
    } dirs[] = {
        {fmt::format("vtn-upload-{}-aB3xYz", dead), true},
        {fmt::format("vtn-upload-{}-aB3xY", dead), false},
        {fmt::format("vtn-upload-{}-aB3xYz", 1), false},          // alive
        {fmt::format("vtn-upload-x{}-aB3xYz", dead), false},
        {fmt::format("vtn-upload-more-{}-aB3xYz", dead), false},  // another prefix's
        {fmt::format("vtn-stitch-{}-aB3xYz", dead), false},
    };
    for (const auto& dir : dirs) {
        stdfs::create_directory(d.path() / dir.name);
        put(d.path() / dir.name / "part", "x");
    }
    TempDir elsewhere;
    put(elsewhere.path() / "keep", "x");
    stdfs::create_directory_symlink(elsewhere.path(), d.path() / fmt::format("vtn-upload-{}-link00", dead));
    put(d.path() / fmt::format("vtn-upload-{}-file00", dead), "x");

    stdfs::create_directory(d.path() / fmt::format("vtn-upload-{}-aB3xYz", dead) / "deeper");
    put(d.path() / fmt::format("vtn-upload-{}-aB3xYz", dead) / "deeper" / "body", std::string(4096, 'b'));
    std::uintmax_t bytes = 0;
    EXPECT_EQ(remove_stale_scratch_dirs(d.path(), "vtn-upload", &bytes), 1u);
    EXPECT_EQ(bytes, 4097u);  // what the removed folder held, not what was left
    for (const auto& dir : dirs) EXPECT_EQ(stdfs::exists(d.path() / dir.name), !dir.removed) << dir.name;
    EXPECT_TRUE(stdfs::exists(*mine)) << "this process's own";
    EXPECT_TRUE(stdfs::exists(elsewhere.path() / "keep"));
    EXPECT_TRUE(stdfs::is_symlink(d.path() / fmt::format("vtn-upload-{}-link00", dead)));
    EXPECT_EQ(remove_stale_scratch_dirs(d.path() / "missing", "vtn-upload"), 0u);
}

// A private folder on another file system than `than` (/dev/shm is a tmpfs),
// or nothing when this machine has none.
std::optional<stdfs::path> folder_elsewhere(const stdfs::path& than) {
    struct stat a {}, b {};
    if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
    auto made = make_scratch_dir("vtn-move-test", "/dev/shm");
    if (!made) return std::nullopt;
    return *made;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `fn` in a child process and gives its exit code.
template <class F>
int in_child(F fn) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(fn());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FsTest, AMoveAcrossFileSystemsReplacesTheTargetWholeOrNotAtAll) {
    TempDir d;
    const auto elsewhere = folder_elsewhere(d.path());
    if (!elsewhere) GTEST_SKIP() << "no second file system here: /dev/shm is missing or on the test folder's device";
    const auto source = *elsewhere / "upload";
    const auto target = d.path() / "doc.bin";
    const std::string old_content(1'000'000, 'o'), new_content(4'000'000, 'n');
    put(target, old_content);
    put(source, new_content);

    // A file size limit makes the copy fail part way, as a full disk does.
    const int failed = in_child([&] {
        const rlimit limit{1 << 20, 1 << 20};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto moved = move_file_over(source, target);
        return moved ? 0 : moved.error() == std::errc::file_too_large ? 2 : 3;
    });
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(slurp(target), old_content);
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.bin"});
    EXPECT_EQ(slurp(source), new_content) << "the source stays for its owner";

    ASSERT_TRUE(move_file_over(source, target));
    EXPECT_EQ(slurp(target), new_content);
    EXPECT_FALSE(stdfs::exists(source));
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.bin"});
    EXPECT_EQ(move_file_over(source, target).error(), std::errc::no_such_file_or_directory);
    stdfs::remove_all(*elsewhere);
}

// A link in place of the target holds no second copy: the same file under
// both names, the old target gone, no temp name left; linked again over
// itself, still one. Across file systems it is a copy.
TEST(FsTest, ALinkOverTheTargetIsTheSameFileOrACopyElsewhere) {
    TempDir d;
    const auto source = d.path() / "recording.mp4";
    const auto target = d.path() / "mirror" / "recording.mp4";
    stdfs::create_directories(target.parent_path());
    put(source, std::string(100'000, 'r'));
    put(target, "old");
    ASSERT_TRUE(link_or_copy_over(source, target));
    EXPECT_EQ(slurp(target), std::string(100'000, 'r'));
    EXPECT_EQ(stdfs::hard_link_count(source), 2u);
    ASSERT_TRUE(link_or_copy_over(source, target));
    EXPECT_EQ(stdfs::hard_link_count(source), 2u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"recording.mp4"});

    const auto elsewhere = folder_elsewhere(d.path());
    if (!elsewhere) GTEST_SKIP() << "no second file system here: /dev/shm is missing or on the test folder's device";
    const auto copied = *elsewhere / "recording.mp4";
    ASSERT_TRUE(link_or_copy_over(source, copied));
    EXPECT_EQ(slurp(copied), std::string(100'000, 'r'));
    EXPECT_EQ(stdfs::hard_link_count(source), 2u);
    stdfs::remove_all(*elsewhere);
}

TEST(FsTest, AKilledMoveAcrossFileSystemsLeavesTheOldOrTheNewFile) {
    TempDir d;
    const auto elsewhere = folder_elsewhere(d.path());
    if (!elsewhere) GTEST_SKIP() << "no second file system here: /dev/shm is missing or on the test folder's device";
    const auto source = *elsewhere / "upload";
    const auto target = d.path() / "doc.bin";
    const std::string old_content(1'000'000, 'o'), new_content(8'000'000, 'n');
    int torn = 0;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        put(target, old_content);
        put(source, new_content);
        const pid_t child = ::fork();
        if (child == 0) ::_exit(move_file_over(source, target) ? 0 : 1);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string got = slurp(target);
        EXPECT_TRUE(got == old_content || got == new_content) << got.size() << " bytes";
        // A kill in the middle leaves its temp file; the start-up sweep takes it.
        torn += names_in(d.path()).size() > 1;
        remove_stale_temp_files(d.path());
        EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.bin"});
    }
    RecordProperty("killed_mid_copy", torn);
    stdfs::remove_all(*elsewhere);
}

TEST(FsTest, ReadFileFailures) {
    TempDir d;
    const auto missing = d.path() / "missing";
    const auto a = read_file_to_string(missing);
    ASSERT_FALSE(a);
    EXPECT_EQ(*a.error().message, "could not read file `" + missing.string() + "` || " + io_text(std::errc::no_such_file_or_directory));

    const auto bad = d.path() / "bad";
    put(bad, "ok\xff");
    const auto b = read_file_to_string(bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(*b.error().message, "could not read file `" + bad.string() + "` || stream did not contain valid UTF-8");

    const auto c = read_file_to_string(d.path());
    ASSERT_FALSE(c);
    EXPECT_EQ(*c.error().message, "could not read file `" + d.path().string() + "` || " + io_text(std::errc::is_a_directory));

    put(d.path() / "good", "h\xc3\xa9llo\n");
    EXPECT_EQ(*read_file_to_string(d.path() / "good"), "h\xc3\xa9llo\n");
}

// Only a file that is not there reads as none; every other failure is one,
// so that no caller takes it for an empty file and writes that back.
TEST(FsTest, ReadIfExistsTellsMissingFromEveryFailure) {
    TempDir d;
    put(d.path() / "good", "h\xc3\xa9\xffllo");  // bytes, not text: no UTF-8 rule here
    const auto missing = read_if_exists(d.path() / "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_EQ(read_if_exists(d.path() / "good")->value(), "h\xc3\xa9\xffllo");

    const struct {
        const char* name;
        int error;
    } faults[] = {{"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EIO", EIO}, {"EACCES", EACCES}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        fail_next_open_for_testing("good", fault.error);
        const auto failed = read_if_exists(d.path() / "good");
        ASSERT_FALSE(failed);
        EXPECT_EQ(*failed.error().message, "could not read file `" + (d.path() / "good").string() + "` || " +
                                               std::error_code(fault.error, std::generic_category()).message());
        // Armed once: the next read is the file's.
        EXPECT_EQ(read_if_exists(d.path() / "good")->value(), "h\xc3\xa9\xffllo");
    }
    // A folder where a file should be is no missing file; a file where a folder should be leaves none.
    EXPECT_FALSE(read_if_exists(d.path()));
    EXPECT_FALSE(read_if_exists(d.path() / "good" / "below")->has_value());
}

TEST(FsTest, ListDirSortsByBytesAndSkipsNonUtf8Names) {
    TempDir d;
    for (const char* n : {"b", "A", "a"}) put(d.path() / n, "");
    stdfs::create_directory(d.path() / "dir");
    put(d.path() / "bad\xff", "");
    EXPECT_EQ(*list_dir(d.path()), (std::vector<std::string>{"A", "a", "b", "dir"}));

    stdfs::create_directory(d.path() / "empty");
    EXPECT_TRUE(list_dir(d.path() / "empty")->empty());

    const auto missing = d.path() / "nope";
    const auto r = list_dir(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().message, "could not read directory `" + missing.string() + "` || " + io_text(std::errc::no_such_file_or_directory));
}

TEST(FsTest, HomeComesFromHomeThenTheAccountRecord) {
    EnvGuard guard("HOME");
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(*get_home_path(), "/some/where");

    ::setenv("HOME", "/bad\xff\xfe/x\xe2\x82", 1);  // two bad bytes, then a truncated sequence
    EXPECT_EQ(*get_home_path(), "/bad\xef\xbf\xbd\xef\xbf\xbd/x\xef\xbf\xbd");

    ::unsetenv("HOME");
    passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir && *pw->pw_dir) EXPECT_EQ(*get_home_path(), pw->pw_dir);
    else EXPECT_EQ(*get_home_path().error().message, "could not determine home directory");
}

TEST(FsTest, ContainedPathKeepsPathsAndTheirLinksBelowTheRoot) {
    TempDir dir;
    const auto root = dir.path() / "root";
    const auto outside = dir.path() / "outside";
    stdfs::create_directories(root / "inner");
    stdfs::create_directories(outside);
    put(outside / "secret", "s");
    stdfs::create_directory_symlink(outside, root / "dirlink");
    stdfs::create_symlink(outside / "secret", root / "filelink");
    stdfs::create_symlink(outside / "missing", root / "dangling");
    stdfs::create_directory_symlink(root / "inner", root / "innerlink");
    stdfs::create_symlink("inner", root / "relative_inner");
    using R = PathRefusal;
    struct Case {
        std::string path;
        std::optional<R> refusal;  // none: accepted
    };
    const Case cases[] = {
        {"a.txt", std::nullopt},
        {"new/deeper/a.txt", std::nullopt},
        {".", std::nullopt},
        {"inner/x", std::nullopt},
        {"innerlink/x", std::nullopt},
        {"relative_inner/x", std::nullopt},
        {"a/..b", std::nullopt},
        {"", R::Empty},
        {"/etc/passwd", R::NotRelative},
        {"a/../b", R::NotRelative},
        {"..", R::NotRelative},
        {std::string("memory.md\0x", 11), R::InvalidCharacter},
        {std::string(".agent\0/x", 9), R::InvalidCharacter},
        {"dirlink", R::LeavesRoot},
        {"dirlink/secret", R::LeavesRoot},
        {"dirlink/new/x", R::LeavesRoot},
        {"filelink", R::LeavesRoot},
        {"dangling", R::LeavesRoot},
        {"dangling/x", R::LeavesRoot},
        {std::string(NAME_MAX, 'n'), std::nullopt},
        {std::string(NAME_MAX + 1, 'n'), R::TooLong},
        {"a/" + std::string(NAME_MAX + 1, 'n') + "/b", R::TooLong},
        // The server's temp names, in any part: only its own writer makes them.
        {".velantrine-tmp-1-2-notes.md", R::Reserved},
        {"sub/.velantrine-tmp-x/y", R::Reserved},
        // Names that only look like one go through.
        {".draft.txt.99999.1.tmp", std::nullopt},
        {"velantrine-tmp-1-2-notes.md", std::nullopt},
        {".velantrine-tmp", std::nullopt},
        {"sub/.Velantrine-tmp-1-2-x", std::nullopt},
        {[] {
             std::string deep;
             while (deep.size() < PATH_MAX) deep += std::string(200, 'd') + "/";
             return deep;
         }(),
         R::TooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto got = contained_path(root, c.path);
        if (!c.refusal) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, root / c.path);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.refusal);
        }
    }
    // A root that does not exist yet holds what would be made below it.
    EXPECT_TRUE(contained_path(dir.path() / "later", "a/b"));
    // A root reached through a link is judged by its real place.
    stdfs::create_directory_symlink(root, dir.path() / "rootlink");
    EXPECT_TRUE(contained_path(dir.path() / "rootlink", "innerlink/x"));
    EXPECT_FALSE(contained_path(dir.path() / "rootlink", "dirlink/x"));
}

// A relative path of folders of 200 bytes and a last name of `name` bytes
// that makes `root`/it exactly `total` bytes long.
std::string relative_of(const stdfs::path& root, std::size_t total, std::size_t name) {
    std::size_t left = total - root.native().size() - 1 - name;  // the separator before the name
    std::string out;
    while (left > 0) {
        const std::size_t folder = std::min<std::size_t>(left - 1, 200);
        if (folder == 0) {  // one byte left: a separator alone cannot take it
            out.back() = 'f';
            out += "/";
            left = 0;
            break;
        }
        out += std::string(folder, 'd') + "/";
        left -= folder + 1;
    }
    return out + std::string(name, 'n');
}

TEST(FsTest, TooLongCountsTheTemporaryNameOfTheWrite) {
    TempDir d;
    const stdfs::path root = d.path();
    // ".velantrine-tmp-{pid}-{counter}-{name}" beside the target: 48 bytes more at most.
    constexpr std::size_t kTemp = 48;
    struct Row {
        std::size_t total, name;
        bool refused;
    };
    const Row rows[] = {
        {PATH_MAX - 1 - kTemp, 10, false},
        {PATH_MAX - kTemp, 10, true},
        {PATH_MAX - 10, 10, true},  // the whole path fits, its temporary name would not
        {PATH_MAX - 1, 10, true},
        {PATH_MAX, 10, true},
        // A long name is cut to 180 bytes in the temporary one: the path itself decides.
        {PATH_MAX - 1, 250, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} bytes, a name of {}", row.total, row.name));
        const std::string relative = relative_of(root, row.total, row.name);
        ASSERT_EQ((root / relative).native().size(), row.total);
        const auto contained = contained_path(root, relative);
        EXPECT_EQ(!contained && contained.error() == PathRefusal::TooLong, row.refused);
        EXPECT_EQ(longest_write_path(root / relative) >= PATH_MAX, row.refused);
        // What the rule lets through can be written.
        if (!row.refused) {
            EXPECT_TRUE(write_string_to_file(*contained, "x"));
            stdfs::remove_all(root / relative.substr(0, relative.find('/')));
        }
    }
    // A write that fails after making folders takes them away again.
    const std::string relative = relative_of(root, PATH_MAX - 10, 10);
    const auto failed = write_string_to_file(root / relative, "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message->starts_with("could not write file `")) << *failed.error().message;
    EXPECT_TRUE(stdfs::is_empty(root));
}

TEST(FsTest, ReadFileBytesStopsAtTheLimit) {
    TempDir dir;
    put(dir.path() / "f", "0123456789");
    EXPECT_EQ(read_file_bytes(dir.path() / "f").value(), "0123456789");
    EXPECT_EQ(read_file_bytes(dir.path() / "f", 4).value(), "0123");
    EXPECT_EQ(read_file_bytes(dir.path() / "f", 0).value(), "");
    put(dir.path() / "bad", "\xff\xfe");
    EXPECT_EQ(read_file_bytes(dir.path() / "bad").value(), "\xff\xfe");  // raw bytes, not text
    EXPECT_EQ(read_file_bytes(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file_bytes(dir.path()).error(), std::errc::is_a_directory);
}

TEST(FsTest, ScratchDirIsPrivateAndGoesWithItsContent) {
    stdfs::path kept;
    {
        auto scratch = ScratchDir::create("vtn-fs-test");
        ASSERT_TRUE(scratch);
        kept = scratch->path();
        EXPECT_TRUE(kept.filename().string().starts_with("vtn-fs-test"));
        EXPECT_EQ(mode_of(kept) & 0777, 0700u);
        put(kept / "x", "x");
        ScratchDir moved(std::move(*scratch));
        EXPECT_EQ(moved.path(), kept);
    }
    EXPECT_FALSE(stdfs::exists(kept));
}

TEST(FsTest, AnAppendedLogIsCutToItsNewestBytesPastTheCap) {
    TempDir dir;
    const auto log = dir.path() / "serial.log";
    // The child's side: a descriptor opened for appending before the cut.
    const int child = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(child, 0);
    auto write_all = [&](const std::string& text) { ASSERT_EQ(::write(child, text.data(), text.size()), ssize_t(text.size())); };
    auto content = [&] {
        std::ifstream in(log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    write_all(std::string(100, 'a'));
    bound_appended_log(log, 100, 10);
    EXPECT_EQ(content(), std::string(100, 'a'));  // at the cap: kept whole
    write_all(std::string(40, 'b') + "0123456789");
    bound_appended_log(log, 100, 10);
    EXPECT_EQ(content(), "0123456789");
    // The writer's next bytes land at the new end, not at its old offset.
    write_all("next");
    EXPECT_EQ(content(), "0123456789next");
    EXPECT_EQ(stdfs::file_size(log), 14u);
    ::close(child);
    // A link in its place is never followed.
    const auto target = dir.path() / "target";
    std::ofstream(target) << std::string(200, 't');
    stdfs::remove(log);
    stdfs::create_symlink(target, log);
    bound_appended_log(log, 100, 10);
    EXPECT_EQ(stdfs::file_size(target), 200u);
}

// A log's tail is read from its end: the last bytes of a file of any size,
// the whole of a short one, nothing of a missing one or a folder.
TEST(FsTest, ATailIsTheLastBytesOfTheFile) {
    TempDir dir;
    const auto log = dir.path() / "a.log";
    std::ofstream(log) << std::string(1 << 20, 'x') << "last line\n";
    EXPECT_EQ(read_file_tail(log, 10), "last line\n");
    EXPECT_EQ(read_file_tail(log, 12), "xxlast line\n");
    std::ofstream(dir.path() / "short.log") << "short";
    EXPECT_EQ(read_file_tail(dir.path() / "short.log", 64), "short");
    EXPECT_EQ(read_file_tail(dir.path() / "missing.log", 64), "");
    EXPECT_EQ(read_file_tail(dir.path(), 64), "");
}

// A scratch file is made new and private, never over what was there; one not
// closed whole is gone.
TEST(FsTest, ANewFileIsMadeNewPrivateAndWhole) {
    TempDir dir;
    const auto made = dir.path() / "made";
    ASSERT_TRUE(write_new_file(made, "abc"));
    EXPECT_EQ(*read_file_to_string(made), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto target = dir.path() / "target";
    std::ofstream(target) << "old";
    stdfs::create_symlink(target, dir.path() / "link");
    for (const auto& taken : {target, dir.path() / "link"}) {
        EXPECT_FALSE(write_new_file(taken, "new")) << taken;
        EXPECT_EQ(*read_file_to_string(target), "old");
    }
    {
        auto half = NewFile::create(dir.path() / "half");
        ASSERT_TRUE(half);
        ASSERT_TRUE(half->write("part"));
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "half"));
    auto pieces = NewFile::create(dir.path() / "pieces");
    ASSERT_TRUE(pieces);
    ASSERT_TRUE(pieces->write("a") && pieces->write("b") && pieces->close());
    EXPECT_EQ(*read_file_to_string(dir.path() / "pieces"), "ab");
}

}  // namespace
}  // namespace fennimar_utils::fs
