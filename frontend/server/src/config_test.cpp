/*
 * Exercises the configuration helpers against real directories, files, sockets and loggers instead
 * of mocks. The file tests run in a temporary home, so runtime_dir() leads into it and device_id()
 * works on files the test has prepared. Much of what is tested is process-wide, so the umask,
 * activity time and default logger are put back afterwards. The base URL can't be reset once set,
 * so its test runs in a child process.
 */
#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fennimar_utils/fs.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so each one gets its own TempHome.
class ConfigTest : public ::testing::Test {
protected:
    fs::path data_dir() const { return home_.data_dir(); }
    vtn::testing::TempHome home_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parents, so a case can write its file right after the data folder was removed.
// The temporary stream closes at the end of the statement, so the text can be read back at once.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// lstat reports on a symlink itself, not on its target. The mask drops the file type and keeps the
// permission and special bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant bits.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(ServerConfigTest, ConstructorsDifferOnlyInModeAndShared) {
    const auto base = ServerConfig::defaults();
    EXPECT_EQ(base.host, "127.0.0.1");
    EXPECT_EQ(base.version, "3.5.9");
    EXPECT_EQ(base.dist_dir, std::nullopt);
    EXPECT_EQ(base.session_file, std::nullopt);
    EXPECT_EQ(base.port, 0);
    EXPECT_EQ(base.ws_port, 9301);
    EXPECT_EQ(base.mode, ServerMode::Tui);
    EXPECT_FALSE(base.shared);

    // Whole structs are compared through the defaulted operator==, so a stray change in another
    // field fails too. `expected` carries over: the shared config must also be in Native mode.
    auto expected = base;
    expected.mode = ServerMode::Native;
    EXPECT_EQ(ServerConfig::native(), expected);
    expected.shared = true;
    EXPECT_EQ(ServerConfig::native_shared(), expected);

    EXPECT_EQ(to_string(ServerMode::Tui), "Tui");
    EXPECT_EQ(to_string(ServerMode::Native), "Native");
}

TEST_F(ConfigTest, PathsLiveUnderHomeAndNothingIsCreated) {
    EXPECT_EQ(runtime_dir(), data_dir());
    EXPECT_EQ(default_session_file(), data_dir() / "session");
    // Checked after both lookups, to show that asking for a path leaves the disk alone when a home
    // exists.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ConfigTest, EnsurePrivateDir) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool ok;
    } cases[] = {
        {"missing is created", [](const fs::path&) {}, true},
        {"loose mode is tightened",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0777);
         },
         true},
        {"symlink to our own directory",
         [](const fs::path& p) {
             fs::create_directory(p.string() + "-target");
             ::chmod((p.string() + "-target").c_str(), 0755);
             // The target is our own directory and would pass the owner check; it is the link
             // itself that O_NOFOLLOW refuses.
             fs::create_directory_symlink(p.string() + "-target", p);
         },
         false},
        {"regular file", [](const fs::path& p) { write_file(p, "x"); }, false},
        {"directory of another user",
         [root](const fs::path& p) {
             fs::create_directory(p);
             if (root) {
                 // Only root can give a directory away. For other users it stays ours and the call
                 // succeeds, hence the expected value `!root` below.
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         },
         !root},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The number is the case's position in the table. The symlink case is third, so it gets
        // private-2, the name used by the last check; keep them in step when adding cases.
        const auto dir = home_.path() / ("private-" + std::to_string(n++));
        c.prepare(dir);
        EXPECT_EQ(ensure_private_dir(dir), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(mode_of(dir), 0700u) << c.name;
        }
    }
    // A refused symlink must not have changed its target either.
    EXPECT_EQ(mode_of(home_.path() / "private-2-target"), 0755u);
}

// A start under the usual umask 022: the data folder, the store with its
// journal and the files written later are the user's alone.
TEST_F(ConfigTest, AStartMakesTheDataFolderAndTheStorePrivate) {
    // umask() returns the old mask while setting the new one, so one initialiser does both. The
    // destructor restores it even when an ASSERT leaves the test early, which matters because
    // make_data_private() sets 077 for the whole process.
    struct RestoreUmask {
        mode_t old = ::umask(022);
        ~RestoreUmask() { ::umask(old); }
    } restore;
    fs::create_directories(data_dir() / "old");
    ::chmod(data_dir().c_str(), 0755);
    write_file(data_dir() / "old" / "local.db", "");  // an earlier version's store, 0644
    // From here new files get at most 0666 & ~077 = 0600, and new folders 0777 & ~077 = 0700.
    make_data_private(data_dir());
    EXPECT_EQ(mode_of(data_dir()), 0700u);

    fs::create_directories(data_dir() / "local");
    for (const fs::path& db : {data_dir() / "local" / "local.db", data_dir() / "old" / "local.db"}) {
        SCOPED_TRACE(db.string());
        auto store = vtn::testing::run_async(local::LocalStore::open(db));
        ASSERT_TRUE(store) << store.error().to_string();
        // A umask doesn't touch existing files, so the old store can reach 0600 only if opening it
        // changes its mode.
        EXPECT_EQ(mode_of(db), 0600u);
        // The journal need not exist at this moment, so its mode is checked only when it does.
        if (fs::exists(db.string() + "-wal")) {
            EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
        }
    }
    EXPECT_EQ(mode_of(data_dir() / "local"), 0700u);
    ASSERT_TRUE(fennimar_utils::fs::write_string_to_file(data_dir() / "state.json", "{}"));
    EXPECT_EQ(mode_of(data_dir() / "state.json"), 0600u);
}

TEST_F(ConfigTest, DeviceIdFromFile) {
    // The first two rows keep the stored text, the other four must lead to a new id. The bytes of
    // the last row aren't white space, so they survive trimming and only the UTF-8 check turns
    // them down.
    const struct {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::string> kept;  // the id returned when the file is kept
    } cases[] = {
        {"padded id is trimmed, file untouched", "  my-device-id \n", "my-device-id"},
        {"non-UUID text is returned as is", "abc", "abc"},
        {"missing file", std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt},
        {"only white space", " \n\t\r ", std::nullopt},
        {"not UTF-8", std::string("\xff\xfe\xfd"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = data_dir() / "device_id";
        std::error_code ignored;
        // Removes the whole folder, so the missing-file case also shows that device_id() creates
        // the directory.
        fs::remove_all(data_dir(), ignored);
        if (c.content) write_file(path, *c.content);

        const auto read = device_id();
        ASSERT_TRUE(read) << read.error().to_string();
        const std::string id = *read;
        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
            // Compared with the untrimmed content: the padding is still there, so the file wasn't
            // rewritten.
            EXPECT_EQ(read_file(path), *c.content);
            continue;
        }
        EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
        EXPECT_EQ(read_file(path), id);  // 36 characters, no line end
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(device_id().value(), id);  // stable from now on
    }
}

// A fresh id would leave every turn and inbox item sent to the stored one
// unfetched: an id that cannot be read, or a new one that cannot be stored,
// is an error, and the file stays as it was.
TEST_F(ConfigTest, DeviceIdThatCannotBeReadOrStoredIsAnError) {
    const auto path = data_dir() / "device_id";
    write_file(path, "787d6a58-0000-4000-8000-000000000001");
    // None of these means that the file is absent, so none may lead to a new id.
    for (const int error : {EMFILE, EIO, EACCES}) {
        SCOPED_TRACE(error);
        fennimar_utils::fs::fail_next_open_for_testing("device_id", error);
        const auto failed = device_id();
        ASSERT_FALSE(failed);
        // The system's own message must be part of the error, so the cause reaches the caller.
        EXPECT_NE(failed.error().to_string().find(std::error_code(error, std::generic_category()).message()),
                  std::string::npos)
            << failed.error().to_string();
        EXPECT_EQ(read_file(path), "787d6a58-0000-4000-8000-000000000001");
        // The injected failure is used up by then, and the stored id comes back unchanged.
        EXPECT_EQ(device_id().value(), "787d6a58-0000-4000-8000-000000000001");
    }
    std::error_code ignored;
    fs::remove_all(data_dir(), ignored);
    // With a regular file in place of the folder, nothing below it can be opened or created.
    write_file(data_dir(), "a file where the directory should be");
    EXPECT_FALSE(device_id());
    // Asked again because an id that couldn't be stored must not be remembered and returned by a
    // later call.
    EXPECT_FALSE(device_id());
}

TEST(WindowIdTest, FreshRandomV4) {
    const auto a = new_window_id();
    const auto b = new_window_id();
    EXPECT_TRUE(std::regex_match(a, kUuidV4)) << a;
    EXPECT_TRUE(std::regex_match(b, kUuidV4)) << b;
    EXPECT_NE(a, b);
}

TEST(PortTest, ResolvePort) {
    auto config = ServerConfig::defaults();
    config.port = 8080;
    // Taken as configured, free or not.
    EXPECT_EQ(resolve_port(config), 8080);

    config.port = 0;
    auto port = resolve_port(config);
    ASSERT_TRUE(port) << port.error().to_string();
    ASSERT_GT(*port, 0);
    // Not reserved: we can bind it ourselves.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(*port);
    // Works because free_port() has closed its probe socket, which never carried a connection that
    // could hold the port in TIME_WAIT.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Keeps the process-wide activity clock as it was before the test.
class ActivityTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = LAST_ACTIVITY.load(); }
    void TearDown() override { LAST_ACTIVITY.store(saved_); }
    std::int64_t saved_ = 0;
};

TEST_F(ActivityTest, IdleSecs) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));

    touch_activity();
    // One second is allowed, since the clock may tick between the two calls.
    EXPECT_LE(idle_secs(), 1);
    EXPECT_GE(idle_secs(), 0);

    LAST_ACTIVITY.store(0);  // never touched
    // `now` was read earlier than the clock inside idle_secs(), so the comparisons leave two
    // seconds of slack.
    EXPECT_NEAR(static_cast<double>(idle_secs()), static_cast<double>(now), 2.0);

    LAST_ACTIVITY.store(now + 100);  // clock went back
    EXPECT_NEAR(static_cast<double>(idle_secs()), -100.0, 2.0);

    // Subtracting the minimum adds 2^63 to the current time, which no int64 can hold, so the
    // result must saturate.
    LAST_ACTIVITY.store(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(idle_secs(), std::numeric_limits<std::int64_t>::max());
}

TEST(CryptoProviderTest, SecondInstallKeepsTheFirstAndSaysSo) {
    std::ostringstream captured;
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "crypto-capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    // The message is logged at debug level, which spdlog's default info level would drop.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    // Another test in this process may have run the first install already. The second call is a
    // later one in either case, so the text appears regardless of test order.
    install_crypto_provider();
    install_crypto_provider();
    // Put back before the checks: the sink holds a reference to `captured`, which ends with this
    // test.
    spdlog::set_default_logger(previous);

    EXPECT_THAT(captured.str(), ::testing::HasSubstr("already installed"));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

// The base URL is process-wide and set once, so check it in a fresh process.
TEST(RestBaseUrlDeathTest, FirstValueStays) {
    // The threadsafe style starts the test binary anew for the child, so the URL is unset there
    // whatever ran before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 needs both an empty value at first and port 4100
    // surviving the later 4200. The parent's own URL stays untouched.
    EXPECT_EXIT(
        {
            const bool unset = !rest_base_url();
            set_rest_base_url(4100);
            set_rest_base_url(4200);
            std::exit(unset && rest_base_url() == "http://127.0.0.1:4100" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velantrine::server
