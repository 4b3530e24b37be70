/*
 * Runs the announce functions against real files, file locks, child processes and loopback sockets
 * under a temporary home. Small guard types play the other side of a claim: a live process, a port
 * that refuses, a port that stays silent, or another holder of the lock. Most tests put a record
 * on disk, call claim_announce through run_async, then check both the result and the exact bytes
 * left in the file. A claim belongs to the whole process and outlasts a single call, so it has to
 * be released before the next one is tried from a clean state.
 */
#include "announce.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "support/run_async.hpp"

namespace velantrine::server {
namespace {

namespace fs = std::filesystem;
using vtn::testing::FakeHttpServer;
using velantrine::net::Response;

using vtn::testing::run_async;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mask drops the file type bits of st_mode, so the result compares directly with a value such
// as 0600.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A ready record with the version that write_announce is expected to put in the file, so tests can
// compare whole files with it.
std::string record(std::uint32_t pid, std::uint16_t port) {
    return announce_json(pid, port, "3.5.9", "ready");
}

// The id of a process that has exited and been reaped.
std::uint32_t dead_pid() {
    // Reaping matters: until waitpid returns, the exited child is a zombie whose pid still counts
    // as existing.
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent, so the child prints
    // none of the test output a second time.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<std::uint32_t>(child);
}

// A child process that stays alive until the guard ends it.
class LiveChild {
public:
    // In the child fork returns 0, and that branch never leaves the constructor; only the parent
    // goes on to run the test body.
    LiveChild() : pid_(::fork()) {
        if (pid_ == 0) {
            ::sleep(60);  // bounded even if the parent never kills it
            ::_exit(0);
        }
    }
    ~LiveChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_;
};

// A loopback port on which nothing listens (it was free a moment ago).
std::uint16_t closed_port() {
    auto port = free_port();
    EXPECT_TRUE(port);
    return port.value_or(1);
}

// Accepts connections into its backlog but never answers them.
class SilentListener {
public:
    // The kernel completes the handshake for connections in the backlog without an accept call. A
    // client therefore connects at once and then waits for a reply, which is a different case from
    // a refused connection.
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        // The address was bound with port 0, so the kernel picked a free one; getsockname reads
        // back which.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Another server's hold on the data directory's lock file.
class ForeignLock {
public:
    // An flock lock belongs to the open file description, not to the process. This separate open
    // therefore conflicts with a claim held by the same process, and no second process is needed
    // to test exclusion.
    explicit ForeignLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(fd_, 0);
        // LOCK_NB makes a lock held elsewhere show up at once as held_ == false instead of
        // blocking the test.
        held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    // Closing the only descriptor also drops the lock.
    ~ForeignLock() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

TEST(AnnounceJsonTest, CompactMembersInOrder) {
    EXPECT_EQ(announce_json(7, 0, "0.0.0", "starting"),
              R"({"pid":7,"port":0,"state":"starting","version":"0.0.0"})");
    EXPECT_EQ(announce_json(4242, 52731, "3.5.9", "ready"),
              R"({"pid":4242,"port":52731,"state":"ready","version":"3.5.9"})");
}

class AnnounceTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home_.data_dir()); }
    // Ends any claim a test made, so the next test starts unlocked.
    void TearDown() override { release_announce(own_pid()); }

    fs::path file() const { return home_.data_dir() / "native-server.json"; }
    fs::path lock_file() const { return home_.data_dir() / "native-server.lock"; }

    vtn::testing::TempHome home_;
};

TEST_F(AnnounceTest, ReadersTakeOnlyWellTypedMembers) {
    // Each case lists the port and the pid that the two readers should find. Port 0 in a starting
    // record reads as no port, while its pid still counts. Wide integers keep their low bits:
    // 4294967338 is 2^32 + 42 and gives pid 42, and 70000 - 65536 gives port 4464. A single
    // invalid byte makes the whole record unreadable, even though pid and port are well formed.
    const struct {
        const char* name;
        std::optional<std::string> content;
        std::optional<std::uint16_t> port;
        std::optional<std::uint32_t> owner;
    } cases[] = {
        {"no file", std::nullopt, std::nullopt, std::nullopt},
        {"starting record", announce_json(4242, 0, "0.0.0", "starting"), std::nullopt, 4242},
        {"ready record", record(4242, 52731), 52731, 4242},
        {"empty file", "", std::nullopt, std::nullopt},
        {"invalid JSON", R"({"pid":4242,"port":)", std::nullopt, std::nullopt},
        {"not an object", "[4242,52731]", std::nullopt, std::nullopt},
        {"numbers as text", R"({"pid":"4242","port":"52731"})", std::nullopt, std::nullopt},
        {"negative", R"({"pid":-1,"port":-1})", std::nullopt, std::nullopt},
        {"fractional", R"({"pid":4242.5,"port":8080.5})", std::nullopt, std::nullopt},
        {"missing members", R"({"state":"ready"})", std::nullopt, std::nullopt},
        {"other members ignored", R"({"extra":[1],"port":8080,"pid":9})", 8080, 9},
        {"low bits of wide numbers", R"({"pid":4294967338,"port":70000})", 4464, 42},
        {"invalid UTF-8", "{\"pid\":1,\"port\":8080,\"state\":\"\xff\"}", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removing the file first keeps a case without content from reading the record of the case
        // before it.
        fs::remove(file(), ignored);
        if (c.content) write_file(file(), *c.content);
        EXPECT_EQ(read_announce_port(), c.port);
        EXPECT_EQ(announce_owner(), c.owner);
    }
}

TEST_F(AnnounceTest, ClaimOfAFreeDirectoryThenReadyRecord) {
    ASSERT_TRUE(run_async(claim_announce()));
    // With no earlier file the claim itself writes a starting record. Taking over a stale file
    // leaves an empty one instead, as later tests check.
    EXPECT_EQ(read_file(file()), announce_json(own_pid(), 0, "0.0.0", "starting"));
    EXPECT_EQ(read_announce_port(), std::nullopt);

    ASSERT_TRUE(write_announce(ServerConfig::native_shared(), 52731));
    EXPECT_EQ(read_file(file()), announce_json(own_pid(), 52731, "3.5.9", "ready"));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(read_announce_port(), 52731);

    // The atomic write leaves no temp file behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.data_dir())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"native-server.json", "native-server.lock"}));
}

TEST_F(AnnounceTest, ReadyRecordReplacesAnOpenFileAndTightensMode) {
    // The old content is longer than any record, so a write over it in place would leave a tail of
    // x behind.
    write_file(file(), std::string(200, 'x'));
    ::chmod(file().c_str(), 0644);
    ASSERT_TRUE(write_announce(ServerConfig::defaults(), 8080));
    EXPECT_EQ(read_file(file()), record(own_pid(), 8080));
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(AnnounceTest, ReadyRecordFailureCarriesContext) {
    // With a regular file in place of the directory the write fails whatever the user's rights,
    // even for root.
    fs::remove_all(home_.data_dir());
    write_file(home_.data_dir(), "a file where the directory should be");
    auto written = write_announce(ServerConfig::defaults(), 8080);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message->starts_with("write announce file || "))
        << written.error().to_string();
}

TEST_F(AnnounceTest, LiveForeignOwnerKeepsTheDirectoryOnlyWithoutTheLock) {
    LiveChild owner;
    // Nothing listens on the port: without the lock a live pid alone is enough.
    const auto content = record(owner.pid(), closed_port());
    write_file(file(), content);
    fs::create_directory(lock_file());  // the lock cannot be opened
    EXPECT_FALSE(run_async(claim_announce()));
    // A refused claim must leave the other server's record untouched, byte for byte.
    EXPECT_EQ(read_file(file()), content);

    // With the lock free no server holds the directory: the pid belongs to an
    // unrelated process now.
    fs::remove(lock_file());
    EXPECT_TRUE(run_async(claim_announce()));
    EXPECT_EQ(read_file(file()), "");
}

TEST_F(AnnounceTest, HealthyServerOnTheAnnouncedPortKeepsTheDirectory) {
    FakeHttpServer server;
    server.on("GET", "/api/native/caps", [](const auto&) {
        return Response::json_text(200, R"({"app":"velantrine","version":"3.5.9"})");
    });
    // The probe goes straight to the loopback port, whatever proxy the environment names.
    ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", closed_port()).c_str(), 1);
    // Takes the variable out of the environment when the test ends, because later tests run in the
    // same process.
    struct Unset {
        ~Unset() { ::unsetenv("http_proxy"); }
    } unset;
    // Whether the pid is dead or our own, only the port decides.
    for (const auto pid : {dead_pid(), own_pid()}) {
        const auto content = record(pid, server.port());
        write_file(file(), content);
        EXPECT_FALSE(run_async(claim_announce())) << "pid " << pid;
        EXPECT_EQ(read_file(file()), content);
    }
    // Two claims make two requests, so each claim probes the port once.
    EXPECT_EQ(server.count("GET", "/api/native/caps"), 2u);
}

TEST_F(AnnounceTest, StaleFileIsReplacedByAnEmptyOne) {
    // None leaves port 0 in the record, Closed names a port that refuses connections, and Caps
    // runs a server that answers with the case's status and body.
    enum class Peer { None, Closed, Caps };
    const struct {
        const char* name;
        bool own;  // the file names this process, else a dead one
        Peer peer;
        unsigned status;
        std::string body;
    } cases[] = {
        {"dead pid, starting record", false, Peer::None, 0, ""},
        {"own pid, nothing listening", true, Peer::Closed, 0, ""},
        {"dead pid, nothing listening", false, Peer::Closed, 0, ""},
        {"status 500", false, Peer::Caps, 500, R"({"app":"velantrine"})"},
        {"body not JSON", false, Peer::Caps, 200, "velantrine"},
        {"another app", false, Peer::Caps, 200, R"({"app":"other"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeHttpServer> server;
        std::uint16_t port = 0;
        if (c.peer == Peer::Closed) port = closed_port();
        if (c.peer == Peer::Caps) {
            server.emplace();
            server->on("GET", "/api/native/caps", [&c](const auto&) {
                return Response::json_text(c.status, c.body);
            });
            port = server->port();
        }
        write_file(file(), record(c.own ? own_pid() : dead_pid(), port));
        EXPECT_TRUE(run_async(claim_announce()));
        EXPECT_TRUE(fs::is_regular_file(file()));
        EXPECT_EQ(read_file(file()), "");
        // The server was asked exactly once: a wrong answer is neither retried nor skipped.
        if (server) {
            EXPECT_EQ(server->count("GET", "/api/native/caps"), 1u);
        }
        // The successful claim holds the lock, so it is given up here and the next case starts
        // unclaimed.
        release_announce(own_pid());
    }
}

TEST_F(AnnounceTest, SilentPortCountsAsStaleAfterThreeSeconds) {
    SilentListener silent;
    write_file(file(), record(dead_pid(), silent.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_async(claim_announce()));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound proves the claim really waited for an answer, with 100 ms of slack on the 3
    // s limit; the upper bound rules out a second full wait.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(6));
    EXPECT_EQ(read_file(file()), "");
}

TEST_F(AnnounceTest, LockHolderExcludesOtherClaimers) {
    {
        ForeignLock other(lock_file());
        ASSERT_TRUE(other.held());
        // Even with no announce file, or a stale one, the lock holder serves the directory.
        EXPECT_FALSE(run_async(claim_announce()));
        // A refused claim must not create the announce file either.
        EXPECT_FALSE(fs::exists(file()));
        const auto stale = record(dead_pid(), 0);
        write_file(file(), stale);
        EXPECT_FALSE(run_async(claim_announce()));
        EXPECT_EQ(read_file(file()), stale);
    }
    ASSERT_TRUE(run_async(claim_announce()));
    // Now we hold it for the life of the claim...
    EXPECT_FALSE(ForeignLock(lock_file()).held());
    release_announce(own_pid());
    // ...and give it up with the release.
    EXPECT_TRUE(ForeignLock(lock_file()).held());
}

TEST_F(AnnounceTest, ReleaseRemovesOnlyOurOwnRecord) {
    // The pid one above ours only has to differ from ours; no such process need exist. An empty
    // file names no owner, so it stays.
    const struct {
        const char* name;
        std::optional<std::string> content;
        bool removed;
    } cases[] = {
        {"own record", record(own_pid(), 8080), true},
        {"rewritten by another server", record(own_pid() + 1, 8080), false},
        {"empty file", "", false},
        {"no file", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(file(), ignored);
        if (c.content) write_file(file(), *c.content);
        release_announce(own_pid());
        // The file should exist exactly when the case wrote one and does not expect its removal.
        EXPECT_EQ(fs::exists(file()), c.content && !c.removed);
    }
}

}  // namespace
}  // namespace velantrine::server
