// The watch transcoder reads ffmpeg's WAV through its output cap: a file of
// a few KB that decodes to ten hours ends at the cap, a short clip comes
// whole with its sizes set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/proc_status.hpp"
#include "support/temp_home.hpp"
#include "support/test_ffmpeg.hpp"
#include "watch/media.hpp"

namespace velantrine::server::watch {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

TEST(WatchTranscode, TheWavComesThroughTheOutputCap) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    vtn::testing::TempDir dir;
    struct Case {
        const char* what;
        std::string options;
        bool converts;
    };
    const Case cases[] = {
        // 36,000 s at 16 kHz would be 1.15 GB of WAV.
        {"ten hours in 16 KB", "-f lavfi -i anullsrc=r=1000:cl=mono -t 36000 -c:a flac -frame_size 65535", false},
        {"two seconds", "-f lavfi -i sine=frequency=440:duration=2 -c:a flac", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.path() / "in.flac";
        ASSERT_TRUE(vtn::testing::run_ffmpeg(c.options, file));
        const std::string input = bytes_of(file);
        const long before = vtn::testing::reset_peak_kib();
        const auto wav = transcode_to_wav(input);
        if (before > 0) {
            EXPECT_LT(vtn::testing::status_kib("VmHWM") - before, 256 * 1024);
        }
        ASSERT_EQ(wav.has_value(), c.converts);
        if (!wav) continue;
        // 32,000 bytes a second, the RIFF and data sizes as a file would have them.
        EXPECT_NEAR(static_cast<double>(wav->size()), 64'000, 1'000);
        EXPECT_EQ(wav->substr(0, 4), "RIFF");
        EXPECT_EQ(le32(*wav, 4), wav->size() - 8);
        const auto data = wav->find("data");
        ASSERT_NE(data, std::string::npos);
        EXPECT_EQ(le32(*wav, data + 4), wav->size() - data - 8);
    }
}

}  // namespace
}  // namespace velantrine::server::watch
