/*
 * Checks the platform facts against sources other than the functions under test: the compiler's
 * target macros for the names, /proc/meminfo for the memory size, and real process ids for
 * liveness.
 */
#include "platform.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace velantrine::server {
namespace {

TEST(Platform, NamesComeFromTheBuildTarget) {
    EXPECT_EQ(os_name(), "linux");
#if defined(__x86_64__)
    EXPECT_EQ(arch_name(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(arch_name(), "aarch64");
#endif
    EXPECT_EQ(hardware_tag(), "linux-" + std::string(arch_name()));
    EXPECT_EQ(default_node_name(), "velantrine-linux");
}

TEST(Platform, TotalMemoryMatchesMeminfo) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    std::uint64_t kib = 0;
    while (std::getline(in, line)) {
        // "MemTotal:" is nine characters, so substr(9) leaves the padded number; the extraction
        // skips the padding and stops before the unit. "MemTotal:  16 kB" gives 16, compared as
        // 16384 bytes.
        if (line.rfind("MemTotal:", 0) == 0) {
            std::istringstream(line.substr(9)) >> kib;
            break;
        }
    }
    ASSERT_GT(kib, 0u);
    EXPECT_EQ(total_memory_bytes(), kib * 1024);
}

std::uint32_t reaped_child_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // An exited child stays a zombie until it is waited for, and kill(pid, 0) still succeeds on a
    // zombie. Only after waitpid does its pid count as gone.
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

TEST(Platform, ProcessAlive) {
    const struct {
        const char* name;
        std::uint32_t pid;
        bool alive;
    } cases[] = {
        {"pid 0", 0, false},
        {"own process", static_cast<std::uint32_t>(::getpid()), true},
        {"exited and reaped child", reaped_child_pid(), false},
        // Would be kill(-1, 0), "every process", if passed through.
        {"all ones", UINT32_MAX, false},
        {"above INT_MAX", static_cast<std::uint32_t>(INT_MAX) + 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_alive(c.pid), c.alive) << c.name;
    }
}

}  // namespace
}  // namespace velantrine::server
