// The agent's shell is ended once an output passes what a reply keeps, with
// all it started, instead of being read until its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "boxes/command.hpp"
#include "support/process_ended.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::box_agent {
namespace {

using namespace std::chrono_literals;

TEST(RunLocalCommand, AnEndlessOutputEndsTheShellAtItsCap) {
    vtn::testing::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    const auto start = std::chrono::steady_clock::now();
    auto r = vtn::testing::run_async(run_local_command("sleep 60 & echo $! > " + pid_file.string() + "; yes", 60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text.size(), kOutputCap + kTruncatedMarker.size());
    EXPECT_TRUE(r->stdout_text.ends_with(kTruncatedMarker));
    EXPECT_EQ(r->code, -1);
    std::ifstream in(pid_file);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    for (int i = 0; i < 200 && !vtn::testing::process_ended(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(vtn::testing::process_ended(sleeper));
}

}  // namespace
}  // namespace velantrine::server::box_agent
