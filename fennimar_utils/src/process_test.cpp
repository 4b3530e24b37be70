#include "fennimar_utils/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DetachedSpawnTest, RunsInItsOwnSessionWithNullStdioAndLeavesNoZombie) {
    vtn::testing::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    int inheritable[2];
    ASSERT_EQ(::pipe(inheritable), 0);
    // The program records its pid, then lives long enough to be inspected.
    ASSERT_TRUE(fennimar_utils::process::spawn_detached(
        "/bin/sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 5", pid_file.string()}));

    std::string pid;
    for (int i = 0; i < 200 && pid.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        pid = read_all(pid_file);
    }
    ASSERT_FALSE(pid.empty());
    pid.erase(pid.find_last_not_of("\n") + 1);

    // A session of its own, so closing our terminal does not hang it up.
    const pid_t session = ::getsid(std::stoi(pid));
    EXPECT_GT(session, 0);
    EXPECT_NE(session, ::getsid(0));
    // Only the three standard descriptors, all on /dev/null; the pipe open here is not passed on.
    // The loader briefly holds descriptors of its own while the program starts: look again
    // until they are gone, an inherited one would stay.
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::vector<std::string> fds;
    for (int i = 0; i < 100 && fds != expected; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        fds.clear();
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
            auto target = std::filesystem::read_symlink(fd.path(), ec);
            if (!ec) fds.push_back(fd.path().filename().string() + " " + target.string());
        }
        std::sort(fds.begin(), fds.end());
    }
    EXPECT_EQ(fds, expected);
    EXPECT_TRUE(no_children_left());
    ::kill(std::stoi(pid), SIGKILL);
    ::close(inheritable[0]);
    ::close(inheritable[1]);
}

TEST(DetachedSpawnTest, ReportsWhyTheProgramCouldNotRun) {
    auto st = fennimar_utils::process::spawn_detached("/nonexistent/velantrine", {"--serve"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "No such file or directory");

    vtn::testing::TempDir dir;
    auto not_executable = fennimar_utils::process::spawn_detached(dir.path(), {});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().message, "Permission denied");
    EXPECT_TRUE(no_children_left());
}

}  // namespace
