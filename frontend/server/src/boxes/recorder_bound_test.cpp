// A screen recording's bound follows what is captured and the free space.
#include <gtest/gtest.h>

#include <algorithm>

#include "boxes/ops.hpp"

namespace velantrine::server::box_agent {
namespace {

TEST(RecorderBound, FollowsTheCaptureAndTheFreeSpace) {
    constexpr std::uint64_t kPlenty = 1ULL << 50;
    // A moving 4K screen made 7.6 MiB a second with these settings: 20 s fit
    // with room to spare.
    const auto uhd = recording_bound(3840, 2160, 20, kPlenty);
    EXPECT_EQ(uhd, 3840ULL * 2160 * 30 * 28 / 4);
    EXPECT_GT(uhd, 4 * (28ULL * 7'969'178));
    // Never more than half of what is free where it is written.
    EXPECT_EQ(recording_bound(3840, 2160, 600, 1'000'000'000), 500'000'000u);
    EXPECT_EQ(recording_bound(1280, 720, 10, 0), 1u);

    const auto command = recorder_command(":0", 20, "/tmp/r/recording.mp4", uhd);
    const auto& argv = command.argv();
    const auto fs = std::ranges::find(argv, "-fs");
    ASSERT_NE(fs, argv.end());
    EXPECT_EQ(*(fs + 1), std::to_string(uhd + 1));
    EXPECT_EQ(*(fs + 3), "20.000");
    const auto rate = std::ranges::find(argv, "-framerate");
    ASSERT_NE(rate, argv.end());
    EXPECT_EQ(*(rate + 1), "30");
    EXPECT_FALSE(command.refusal());
}

}  // namespace
}  // namespace velantrine::server::box_agent
