// The biometric record survives a kill in the middle of its write: the file
// holds the old record or the new one, never a torn one.
#include "native/biometric.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fennimar_utils/fs.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace velantrine::server::native::biometric {
namespace {

constexpr const char* kMarkEnv = "VTN_BIOMETRIC_KILLED_MARK";
constexpr const char* kSeamEnv = "VTN_BIOMETRIC_KILLED_AT_SEAM";

const BiometricRecord kOld{.version = 1, .enabled = false};
const BiometricRecord kNew{.version = 1, .enabled = true, .address = "0xabc", .iv = "aXYxMjM0NTY3ODkw", .ciphertext = "c2VhbGVk"};

void mark_and_wait(const std::filesystem::path&) {
    std::ofstream(std::getenv(kMarkEnv)) << "paused";
    std::this_thread::sleep_for(std::chrono::seconds(60));  // bounded should the parent never kill it
}

// Runs only as the child of the test below: writes the new record, stopped
// before its rename when asked, and waits there to be killed.
TEST(BiometricKilled, Child) {
    if (!std::getenv(kMarkEnv)) GTEST_SKIP() << "runs only as the child of BiometricRecord.AKillMidWriteLeavesAWholeRecord";
    if (std::getenv(kSeamEnv)) fennimar_utils::fs::set_before_rename_for_testing(&mark_and_wait);
    ASSERT_TRUE(write_record(kNew));
    mark_and_wait({});
}

TEST(BiometricRecord, AKillMidWriteLeavesAWholeRecord) {
    struct Case {
        const char* what;
        bool at_seam;
        const BiometricRecord& left;
    };
    const Case cases[] = {
        {"killed between the write and the rename", true, kOld},
        {"killed after the write returned", false, kNew},
    };
    for (const auto& c : cases) {
        vtn::testing::TempHome home;
        ASSERT_TRUE(write_record(kOld)) << c.what;
        const auto mark = home.path() / "paused";
        // Built before the fork: the child only calls execve.
        const std::string filter = "--gtest_filter=BiometricKilled.Child";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kMarkEnv) + "=" + mark.string());
        if (c.at_seam) env.push_back(std::string(kSeamEnv) + "=1");
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
            execve("/proc/self/exe", argv, envp.data());
            _exit(127);
        }
        const bool paused = vtn::testing::eventually([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(60));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child) << c.what;
        ASSERT_TRUE(paused) << c.what;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what;

        const auto record = read_record();
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(record->enabled, c.left.enabled) << c.what;
        EXPECT_EQ(record->address, c.left.address) << c.what;
        EXPECT_EQ(record->ciphertext, c.left.ciphertext) << c.what;
        EXPECT_EQ(biometric::status().declined, !c.left.enabled) << c.what;
    }
}

}  // namespace
}  // namespace velantrine::server::native::biometric
