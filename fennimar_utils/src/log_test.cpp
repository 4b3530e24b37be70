#include "fennimar_utils/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "fennimar_utils/fs.hpp"
#include "support/temp_home.hpp"

namespace fennimar_utils::log {
namespace {

namespace stdfs = std::filesystem;
using vtn::testing::TempDir;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LogTest, ParseLevel) {
    using L = spdlog::level::level_enum;
    EXPECT_EQ(parse_level("trace"), L::trace);
    EXPECT_EQ(parse_level("DEBUG"), L::debug);
    EXPECT_EQ(parse_level(" info "), L::info);
    EXPECT_EQ(parse_level("warn"), L::warn);
    EXPECT_EQ(parse_level("error"), L::err);
    EXPECT_EQ(parse_level("off"), L::off);
    EXPECT_EQ(parse_level(""), std::nullopt);
    EXPECT_EQ(parse_level("verbose"), std::nullopt);
    EXPECT_EQ(parse_level("my_crate=debug"), std::nullopt);
}

// The logger is process-wide, so each scenario runs in a child process.
TEST(LogDeathTest, InitCreatesTheFolderKeepsTheFirstLoggerAndAppends) {
    TempDir d;
    const auto first = d.path() / "logs" / "deeper" / "server.log";
    const auto second = d.path() / "other.log";
    ASSERT_TRUE(fs::write_string_to_file(first, "old line\n"));
    EXPECT_EXIT(
        {
            ::unsetenv(kLevelEnv);
            bool ok = bool(init_to_file(first));
            spdlog::debug("hidden-debug");
            spdlog::info("first-info");
            ok = ok && bool(init_to_file(second));  // succeeds, first logger stays
            spdlog::info("still-first");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = slurp(first);
    EXPECT_TRUE(text.starts_with("old line\n")) << text;
    EXPECT_NE(text.find("first-info"), std::string::npos) << text;
    EXPECT_NE(text.find("still-first"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden-debug"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour codes in the file";
    EXPECT_FALSE(fs::file_exists(second));
}

// A program the process starts never holds the log open.
TEST(LogDeathTest, TheLogFileIsCloseOnExec) {
    TempDir d;
    const auto path = d.path() / "server.log";
    EXPECT_EXIT(
        {
            bool ok = bool(init_to_file(path));
            spdlog::info("a line");
            int found = 0;
            for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
                std::error_code ec;
                if (stdfs::read_symlink(entry.path(), ec) != path) continue;
                ++found;
                ok = ok && (::fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC);
            }
            std::_Exit(ok && found == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(slurp(path).find("a line"), std::string::npos);
}

// Someone running the server on a terminal sees its records there; a pipe or
// file on standard error gets none of them.
TEST(LogDeathTest, RecordsReachStandardErrorOnlyWhileItIsATerminal) {
    TempDir d;
    const auto path = d.path() / "tty.log";
    EXPECT_EXIT(
        {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(3);
            const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
            if (slave < 0 || ::dup2(slave, STDERR_FILENO) < 0) std::_Exit(3);
            const bool ok = bool(init_to_file(path));
            spdlog::info("seen on the terminal");
            std::string seen;
            char buf[512];
            for (int i = 0; i < 50 && seen.find("seen on the terminal") == std::string::npos; ++i) {
                pollfd p = {};
                p.fd = master;
                p.events = POLLIN;
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            }
            std::_Exit(ok && seen.find("seen on the terminal") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(slurp(path).find("seen on the terminal"), std::string::npos);
    const auto piped = d.path() / "piped.log";
    EXPECT_EXIT(
        {
            const bool ok = bool(init_to_file(piped));
            spdlog::info("only in the file");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("only in the file")));
    EXPECT_NE(slurp(piped).find("only in the file"), std::string::npos);
}

TEST(LogDeathTest, LevelComesFromTheEnvironment) {
    TempDir d;
    const auto path = d.path() / "debug.log";
    EXPECT_EXIT(
        {
            ::setenv(kLevelEnv, "debug", 1);
            const bool ok = bool(init_to_file(path));
            spdlog::trace("hidden-trace");
            spdlog::debug("shown-debug");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = slurp(path);
    EXPECT_NE(text.find("shown-debug"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden-trace"), std::string::npos) << text;

    const auto bad = d.path() / "bad.log";
    EXPECT_EXIT(
        {
            ::setenv(kLevelEnv, "nonsense", 1);
            const bool ok = bool(init_to_file(bad)) && level_from_env() == spdlog::level::info;
            spdlog::debug("hidden-debug");
            spdlog::info("shown-info");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string bad_text = slurp(bad);
    EXPECT_NE(bad_text.find("shown-info"), std::string::npos) << bad_text;
    EXPECT_EQ(bad_text.find("hidden-debug"), std::string::npos) << bad_text;
}

TEST(LogDeathTest, FailuresLeaveNoLoggerAndAllowARetry) {
    TempDir d;
    ASSERT_TRUE(fs::write_string_to_file(d.path() / "file", "x"));
    const auto good = d.path() / "good.log";
    const std::string dir = d.path().string();
    EXPECT_EXIT(
        {
            const auto a = init_to_file(d.path() / "file" / "server.log");
            const auto b = init_to_file(d.path());  // a directory
            const bool texts = !a && *a.error().message == "could not create log directory: Not a directory" &&
                               !b && *b.error().message == "could not open log file: Is a directory" &&
                               !a.error().file;
            const bool retry = bool(init_to_file(good));
            spdlog::info("after-retry");
            std::_Exit(texts && retry ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_NE(slurp(good).find("after-retry"), std::string::npos);
}

}  // namespace
}  // namespace fennimar_utils::log
