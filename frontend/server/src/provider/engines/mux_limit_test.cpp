// The video mux waits through the capped, time-limited run: an ffmpeg that
// never ends returns at the limit its frames give, with nothing left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "provider/engines/video.hpp"
#include "support/process_ended.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::engines {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VideoMux, AStandInThatNeverEndsReturnsAtItsLimit) {
    vtn::testing::TempDir dir;
    const auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    const auto pid_file = dir.path() / "pid";
    // It never reads its frames and never ends.
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho $$ > " << pid_file.string() << "\nexec sleep 999\n";
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    video::Generation g;
    g.frame_count = 2;
    g.width = 256;
    g.height = 256;
    g.frames = std::string(2 * 256 * 256 * 3, '\0');  // more than a pipe holds
    g.audio = video::Audio{std::string(64, '\0'), 8000, 1};
    EXPECT_EQ(video::mux_limit(g), 30s);
    const auto scratch = dir.path() / "scratch";
    const auto start = std::chrono::steady_clock::now();
    auto result = video::mux_to_mp4(scratch, g, bin.string() + ":/usr/bin:/bin", 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.value_or("").find("ffmpeg timed out after 1 s"), std::string::npos)
        << result.error().to_string();
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    EXPECT_TRUE(vtn::testing::process_ended(pid));
    EXPECT_TRUE(fs::is_empty(scratch));

    // A long generation gets a second for each 8 frames.
    g.frame_count = 241;
    EXPECT_EQ(video::mux_limit(g), 60s);
}

}  // namespace
}  // namespace velantrine::server::provider::engines
