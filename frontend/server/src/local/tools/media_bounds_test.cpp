// The media tools' outputs against their bounds, with the real ffmpeg: a
// FLAC of a few KB that decodes to ten hours, an output cut at its size
// bound, and a three-hour input that still converts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "local/tools/media_fixture_test.hpp"
#include "local/tools/media_support.hpp"
#include "local/tools/video_tools.hpp"
#include "support/proc_status.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ffmpeg.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr long kPeakGrowthKib = 256 * 1024;

struct MediaBounds : MediaFixture {
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        add_video_tools(catalogue, [this] { return base(); });
        fs::create_directories(root() / "clips");
        // Ten hours of silence at 1 kHz in 64k-sample frames: 16 KB.
        ASSERT_TRUE(vtn::testing::run_ffmpeg(
            "-f lavfi -i anullsrc=r=1000:cl=mono -t 36000 -c:a flac -frame_size 65535", root() / "clips/bomb.flac"));
        ASSERT_LT(fs::file_size(root() / "clips/bomb.flac"), 512u * 1024);
    }
    void TearDown() override { media::output_bounds() = media::OutputBounds{}; }

    // The bound of an output file, by its kind.
    static std::uint64_t bound_of(const fs::path& file) {
        const auto& b = media::output_bounds();
        const auto ext = file.extension();
        if (ext == ".wav") return b.wav;
        if (ext == ".mp3" || ext == ".ogg") return b.compressed_audio;
        return b.video;
    }
    // Every file the tools left, in the workspace's out folder and the scratch folder.
    std::vector<fs::path> left() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& top : {root() / "out", temp.path()})
            for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file()) out.push_back(it->path());
        return out;
    }

    vtn::testing::TempDir temp;
    vtn::testing::ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
};

TEST_F(MediaBounds, ADecodeBombGivesAnErrorOrABoundedResult) {
    const json bomb = {{"path", "clips/bomb.flac"}};
    const std::string kTooLong =
        "other: Error: output too large: the media lasts 36000 s, more than the 21600 s an output may";
    struct Case {
        const char* tool;
        json args;
        std::optional<std::string> failure;  // none: an error or a bounded result
    };
    const Case cases[] = {
        // Ten hours is more than an output may last, whatever its rate.
        {"studio_convert_video_to_audio", {{"path", "clips/bomb.flac"}, {"format", "mp3"}}, kTooLong},
        {"studio_convert_video_to_audio", {{"path", "clips/bomb.flac"}, {"format", "ogg"}, {"start", "1"}}, kTooLong},
        {"studio_convert_video_to_audio", {{"path", "clips/bomb.flac"}, {"format", "wav"}}, kTooLong},
        {"studio_extract_video", {{"video_path", "clips/bomb.flac"}, {"start", 0}}, std::nullopt},
        {"studio_video_stitch", {{"segments", {bomb, {{"path", "clips/bomb.flac"}, {"end", 36000}}}}}, std::nullopt},
        {"studio_video_audio", {{"video_path", "clips/bomb.flac"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
        const long before = vtn::testing::reset_peak_kib();
        const auto outcome = call(c.tool, c.args);
        if (before > 0) {
            EXPECT_LT(vtn::testing::status_kib("VmHWM") - before, kPeakGrowthKib);
        }
        if (c.failure) {
            EXPECT_EQ(shown(outcome), *c.failure);
        }
        for (const auto& file : left()) EXPECT_LT(fs::file_size(file), bound_of(file)) << file;
        std::error_code ec;
        fs::remove_all(root() / "out", ec);
    }
}

TEST_F(MediaBounds, AnOutputAtItsSizeBoundIsAnErrorAndGoes) {
    ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -pix_fmt yuv420p",
                                         root() / "clips/clip.mp4"));
    ASSERT_GT(fs::file_size(root() / "clips/clip.mp4"), 8u * 1024);
    // The stream copy has no estimate before it runs: -fs cuts it, ffmpeg exits 0.
    media::output_bounds().video = 8 * 1024;
    EXPECT_EQ(shown(call("studio_video_audio", {{"video_path", "clips/clip.mp4"}})),
              "other: Error: output too large: it reached the 8192 bytes an output may hold");
    EXPECT_EQ(names_in("out/videos"), std::vector<std::string>{});

    // With a known rate the refusal comes first: an hour at 1 kHz is 7.2 MB of WAV.
    ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i anullsrc=r=1000:cl=mono -t 3600 -c:a flac -frame_size 65535",
                                         root() / "clips/hour.flac"));
    media::output_bounds().wav = 4 << 20;
    EXPECT_EQ(shown(call("studio_convert_video_to_audio", {{"path", "clips/hour.flac"}, {"format", "wav"}})),
              "other: Error: output too large: 3600 s of media make about 7200000 bytes, more than the 4194304 "
              "bytes an output may hold");
    EXPECT_EQ(names_in("out/audio"), std::vector<std::string>{});
}

TEST_F(MediaBounds, AThreeHourInputConverts) {
    ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i anullsrc=r=8000:cl=mono -t 10800 -c:a flac -frame_size 65535",
                                         root() / "clips/long.flac"));
    const auto answer = call("studio_convert_video_to_audio", {{"path", "clips/long.flac"}, {"format", "wav"}});
    ASSERT_TRUE(answer) << answer.error().message;
    const auto names = names_in("out/audio");
    ASSERT_EQ(names.size(), 1u);
    // 10,800 s of 16-bit samples at 8 kHz, and the header.
    const auto size = fs::file_size(root() / "out/audio" / names[0]);
    EXPECT_GE(size, 172'800'000u);
    EXPECT_LT(size, 172'801'000u);
    EXPECT_NE(answer->joined_text().find(std::to_string(size) + " bytes"), std::string::npos);

    // The figures each format is held to let three hours through.
    const auto& b = media::output_bounds();
    struct Row {
        double rate;
        std::uint64_t bound;
    };
    for (const auto& [rate, bound] : {Row{192'000, b.wav}, Row{media::kCompressedAudioRate, b.compressed_audio}}) {
        EXPECT_FALSE(media::too_large(10'800, rate, bound)) << rate;
        EXPECT_TRUE(media::too_large(36'000, rate, bound)) << rate;
    }
    EXPECT_TRUE(media::too_large(b.max_seconds + 1, 1, b.video));
}

}  // namespace
}  // namespace velantrine::server::local::tools
