#include "fennimar_utils/process.hpp"

#include <fcntl.h>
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

// What a child of `spawn` wrote to its standard output, and its exit status.
std::pair<std::string, int> run_capturing(fennimar_utils::process::SpawnOptions options) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    options.stdio[1] = out[1];
    auto pid = fennimar_utils::process::spawn(options);
    ::close(out[1]);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = -1;
    if (pid) ::waitpid(*pid, &status, 0);
    return {text, status};
}

// Descriptors opened without close-on-exec, here or by a library, stay here.
TEST(SpawnTest, TheChildSeesOnlyItsThreeStandardDescriptors) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    const int dup_fd = ::dup(leaky[1]);
    ASSERT_GE(dup_fd, 0);
    // The shell lists its own table; ls, a child of it, opens the folder itself.
    const auto [text, status] = run_capturing({.program = "/bin/sh", .argv = {"sh", "-c", "ls /proc/$$/fd; exit 0"}});
    EXPECT_EQ(text, "0\n1\n2\n");
    EXPECT_EQ(status, 0);
    ::close(leaky[0]);
    ::close(leaky[1]);
    ::close(dup_fd);
}

TEST(SpawnTest, StandardDescriptorsEnvironmentAndFolder) {
    vtn::testing::TempDir dir;
    {
        std::ofstream(dir.path() / "in.txt") << "from a file";
    }
    const int in = ::open((dir.path() / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const auto env = fennimar_utils::process::environment_with({{"VTN_A", "1"}, {"VTN_A", "2"}, {"PATH", "/bin"}});
    EXPECT_EQ(std::count(env.begin(), env.end(), "VTN_A=2"), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VTN_A="); }), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
    const auto [text, status] = run_capturing({.program = "sh",  // found on our PATH
                                               .argv = {"sh", "-c", "cat; echo \" $VTN_A $PATH $(pwd)\"; echo e >&2"},
                                               .env = env,
                                               .stdio = {in, -1, fennimar_utils::process::kDevNull},
                                               .cwd = dir.path()});
    EXPECT_EQ(text, "from a file 2 /bin " + std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(status, 0);
    ::close(in);
    auto missing = fennimar_utils::process::spawn({.program = "/nonexistent/tool", .argv = {"tool"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
