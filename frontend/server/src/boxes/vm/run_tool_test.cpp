// The boot's helper tools wait through the one capped, time-limited run: a
// stand-in that prints and never ends returns at its limit with nothing of
// it left, and one that prints past the cap is an error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "boxes/vm/vm.hpp"
#include "support/process_ended.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::boxes::vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path stand_in(const fs::path& dir, const std::string& body) {
    const auto path = dir / "qemu-img";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(VmRunTool, ATimeLimitAndAnOutputCap) {
    vtn::testing::TempDir dir;
    const auto pids = dir.path() / "pids";
    // Its JSON, then it hangs with a grandchild holding the pipe.
    const auto hanging = stand_in(dir.path(), "echo '{\"virtual-size\": 1}'\nsleep 999 &\necho $$ $! > " +
                                                  pids.string() + "\nwait\n");
    const auto start = std::chrono::steady_clock::now();
    auto run = vtn::testing::run_async(run_tool({hanging.string(), "info", "--output=json", "x"}, true, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "qemu-img timed out after 1 s");
    std::istringstream both{[&] {
        std::ifstream in(pids);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }()};
    pid_t child = 0, sleeper = 0;
    ASSERT_TRUE(both >> child >> sleeper);
    for (int i = 0; i < 200 && !vtn::testing::process_ended(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(vtn::testing::process_ended(child));
    EXPECT_TRUE(vtn::testing::process_ended(sleeper));

    const auto loud = stand_in(dir.path(), "exec yes\n");
    run = vtn::testing::run_async(run_tool({loud.string()}, true, 30s));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "output over 1048576 bytes");

    const auto quiet = stand_in(dir.path(), "echo made\nexit 3\n");
    run = vtn::testing::run_async(run_tool({quiet.string()}, true, 5s));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->code, 3);
    EXPECT_EQ(run->out, "made\n");
}

}  // namespace
}  // namespace velantrine::server::boxes::vm
