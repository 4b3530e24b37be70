// The media tools' outputs against their bounds, with the real ffmpeg: a
// FLAC of a few KB that decodes to ten hours, an output cut at its size
// bound, and a three-hour input that still converts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "support/run_async.hpp"
#include "fennimar_utils/process.hpp"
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
    const auto too_large = [](const char* bytes, const char* bound) {
        return fmt::format("other: Error: output too large: {} s of media make about {} bytes, more than the {} "
                           "bytes an output may hold",
                           "36000", bytes, bound);
    };
    struct Case {
        const char* tool;
        json args;
        std::optional<std::string> failure;  // none: an error or a bounded result
    };
    const Case cases[] = {
        // Ten hours of MP3 at MPEG-2's highest rate pass the ceiling; Vorbis
        // at 1 kHz and 1 kHz mono WAV (72 MB) are bounded.
        {"studio_convert_video_to_audio", {{"path", "clips/bomb.flac"}, {"format", "mp3"}},
         too_large("720000000", "671088640")},
        {"studio_convert_video_to_audio", {{"path", "clips/bomb.flac"}, {"format", "ogg"}, {"start", "0"}},
         std::nullopt},
        {"studio_convert_video_to_audio", {{"path", "clips/bomb.flac"}, {"format", "wav"}}, std::nullopt},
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

TEST_F(MediaBounds, AFourHourInputConverts) {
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

    // The figures each format is held to let four hours through at its
    // highest rate (48 kHz stereo WAV, 320 kbit/s MP3, 256 kbit/s Vorbis).
    const auto& b = media::output_bounds();
    struct Row {
        double rate;
        std::uint64_t bound;
    };
    const Row rows[] = {{media::kDefaultPcmRate, b.wav},
                        {media::kMp3MaxRate, b.compressed_audio},
                        {media::kVorbisMaxRate, b.compressed_audio}};
    for (const auto& [rate, bound] : rows) {
        EXPECT_FALSE(media::too_large(4 * 3600, rate, bound)) << rate;
        EXPECT_TRUE(media::too_large(36'000, rate, bound)) << rate;
    }
    EXPECT_GE(b.max_seconds, 6 * 3600);
    EXPECT_TRUE(media::too_large(b.max_seconds + 1, 1, b.video));
}

namespace {

// ffprobe's `format.duration` of a file; none when it tells none.
std::optional<double> probed_seconds(const fs::path& file) {
    const std::string command =
        "ffprobe -v quiet -show_entries format=duration -of csv=p=0 '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char buffer[64] = {};
    const auto n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    try {
        return n > 0 ? std::optional<double>(std::stod(std::string(buffer, n))) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A Matroska file's segment duration (an 8-byte float) said to be `seconds`,
// or, with none, taken out (a Void element of the same size in its place).
void set_mkv_duration(const fs::path& file, std::optional<double> seconds) {
    std::string bytes = bytes_of(file);
    const auto at = bytes.find(std::string("\x44\x89\x88", 3));
    ASSERT_NE(at, std::string::npos);
    if (seconds) {
        const double ms = *seconds * 1000;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &ms, sizeof bits);
        for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = static_cast<char>(bits >> (56 - 8 * i));
    } else {
        bytes.replace(at, 11, std::string("\xEC\x89", 2) + std::string(9, '\0'));
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// Inputs whose probed length is short or missing convert whole, or fail
// naming the bound they reached; never a cut result as a success.
TEST_F(MediaBounds, AProbedLengthNeverShortensAConversion) {
    const auto make = [&](const std::string& options, const std::string& relative) {
        ASSERT_TRUE(vtn::testing::run_ffmpeg(options, root() / relative)) << options;
    };
    // Loud first, quiet after, no Xing header: the first frames' rate makes it look short.
    make("-f lavfi -i anoisesrc=r=8000:a=1:d=20 -f lavfi -i sine=f=200:r=8000:d=180 -filter_complex "
         "[0][1]concat=n=2:v=0:a=1 -c:a libmp3lame -q:a 2 -write_xing 0",
         "clips/vbr.mp3");
    // Two files joined byte for byte: the first one's header tells its own length.
    make("-f lavfi -i sine=f=300:r=8000:d=20 -c:a libmp3lame -q:a 2", "clips/head.mp3");
    make("-f lavfi -i sine=f=500:r=8000:d=100 -c:a libmp3lame -q:a 2", "clips/tail.mp3");
    std::ofstream(root() / "clips/joined.mp3", std::ios::binary)
        << bytes_of(root() / "clips/head.mp3") << bytes_of(root() / "clips/tail.mp3");
    // 200 s of sound in a container that says 30 s, and one that says nothing.
    make("-f lavfi -i sine=f=400:r=8000:d=200 -c:a flac", "clips/short.mkv");
    set_mkv_duration(root() / "clips/short.mkv", 30);
    make("-f lavfi -i sine=f=400:r=8000:d=200 -c:a flac", "clips/none.mkv");
    set_mkv_duration(root() / "clips/none.mkv", std::nullopt);
    for (const auto& [clip, real] : {std::pair{"clips/vbr.mp3", 200.0}, {"clips/joined.mp3", 120.0},
                                     {"clips/short.mkv", 200.0}})
        ASSERT_LT(probed_seconds(root() / clip).value_or(real), 0.9 * real) << clip;
    ASSERT_FALSE(probed_seconds(root() / "clips/none.mkv"));
    // Two hours each at a frame a minute.
    for (int i = 0; i < 4; ++i)
        make("-f lavfi -i color=c=gray:s=16x16:r=1/60:d=7200 -c:v libx264 -pix_fmt yuv420p",
             "clips/part" + std::to_string(i) + ".mp4");
    json parts = json::array();
    for (int i = 0; i < 4; ++i) parts.push_back({{"path", "clips/part" + std::to_string(i) + ".mp4"}});

    struct Case {
        const char* what;
        const char* tool;
        json args;
        double whole;                 // seconds the whole result lasts
        double max_seconds;           // the length ceiling for the row
        std::optional<std::string> failure;
    };
    const double ceiling = media::OutputBounds{}.max_seconds;
    const std::string too_long = "other: Error: the media lasts more than the 100 s an output may";
    const Case cases[] = {
        {"a VBR MP3 without a Xing header", "studio_convert_video_to_audio", {{"path", "clips/vbr.mp3"}}, 200, ceiling, {}},
        {"a joined MP3", "studio_convert_video_to_audio", {{"path", "clips/joined.mp3"}, {"format", "ogg"}}, 120, ceiling, {}},
        {"a container that says it is short", "studio_convert_video_to_audio",
         {{"path", "clips/short.mkv"}, {"format", "wav"}}, 200, ceiling, {}},
        {"a stream with no duration", "studio_convert_video_to_audio", {{"path", "clips/none.mkv"}}, 200, ceiling, {}},
        {"a stream with no duration past the ceiling", "studio_convert_video_to_audio", {{"path", "clips/none.mkv"}},
         200, 100, too_long},
        {"four 2-hour clips stitched", "studio_video_stitch", {{"segments", parts}}, 4 * 7200, ceiling, {}},
        {"four 2-hour clips stitched past the ceiling", "studio_video_stitch", {{"segments", parts}}, 4 * 7200, 100,
         too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        media::output_bounds().max_seconds = c.max_seconds;
        const auto outcome = call(c.tool, c.args);
        if (c.failure) {
            EXPECT_EQ(shown(outcome), *c.failure);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message;
            const auto text = outcome->joined_text();
            const auto at = text.find("out/");
            ASSERT_NE(at, std::string::npos) << text;
            auto relative = text.substr(at, text.find_first_of(" )", at) - at);
            if (relative.ends_with('.')) relative.pop_back();
            const auto seconds = probed_seconds(root() / relative);
            ASSERT_TRUE(seconds) << relative;
            EXPECT_NEAR(*seconds, c.whole, 2 + c.whole / 1000) << relative;
        }
        std::error_code ec;
        fs::remove_all(root() / "out", ec);
    }
}

// The mean level of `seconds` of a file's sound from `from`, in dB (-91 for
// digital silence, as volumedetect gives it); none when it tells none.
std::optional<double> mean_level(const fs::path& file, double from, double seconds) {
    const std::string command = fmt::format(
        "ffmpeg -hide_banner -nostats -nostdin -ss {} -t {} -i '{}' -map 0:a:0 -af volumedetect -f null - 2>&1", from,
        seconds, file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    const auto at = out.find("mean_volume: ");
    if (at == std::string::npos) return std::nullopt;
    try {
        return std::stod(out.substr(at + 13));
    } catch (...) {
        return std::nullopt;
    }
}

// The "out/..." file an answer names.
fs::path saved_file(const fs::path& root, const std::string& answer) {
    const auto at = answer.find("out/");
    if (at == std::string::npos) return {};
    auto relative = answer.substr(at, answer.find_first_of(" )", at) - at);
    if (relative.ends_with('.')) relative.pop_back();
    return root / relative;
}

// A clip whose header says it lasts a sixth of its length, a clip of a frame
// a second, and a track faded at its end: each result lasts what was asked.
TEST_F(MediaBounds, ResultsLastWhatWasAsked) {
    const auto make = [&](const std::string& options, const std::string& relative) {
        ASSERT_TRUE(vtn::testing::run_ffmpeg(options, root() / relative)) << options;
    };
    // A key frame each second, where the ranges start.
    make("-f lavfi -i testsrc=size=64x48:rate=10:d=6 -f lavfi -i sine=f=440:d=6 -c:v libx264 -g 10 -pix_fmt yuv420p "
         "-c:a aac",
         "clips/lies.mkv");
    set_mkv_duration(root() / "clips/lies.mkv", 1);
    ASSERT_LT(probed_seconds(root() / "clips/lies.mkv").value_or(6), 1.5);
    make("-f lavfi -i testsrc=size=64x48:rate=1:d=6 -c:v libx264 -pix_fmt yuv420p", "clips/slow0.mp4");
    make("-f lavfi -i testsrc2=size=64x48:rate=1:d=6 -c:v libx264 -pix_fmt yuv420p", "clips/slow1.mp4");
    // Its picture starts after its sound (Matroska keeps x264's reordering
    // delay): the fade's offset counts from the picture's first frame.
    make("-f lavfi -i testsrc=size=64x48:rate=1:d=6 -f lavfi -i sine=d=6 -c:v libx264 -pix_fmt yuv420p -c:a aac",
         "clips/slow-late.mkv");
    const json lies = {{"path", "clips/lies.mkv"}};
    const json lies_from_0 = {{"path", "clips/lies.mkv"}, {"start", 0}};
    const json lies_from_1 = {{"path", "clips/lies.mkv"}, {"start", 1}};
    struct Case {
        const char* what;
        const char* tool;
        json args;
        double seconds;  // of the result
    };
    const Case cases[] = {
        {"a range given only its start", "studio_extract_video", lies_from_1, 5},
        {"a stitch of a range given only its start", "studio_video_stitch", {{"segments", {lies_from_0, lies}}}, 12},
        {"a fade stitch of two such ranges", "studio_video_stitch",
         {{"segments", {lies_from_0, lies_from_0}}, {"transition", "fade"}}, 11.5},
        {"the sound of a range given only its start", "studio_convert_video_to_audio",
         {{"path", "clips/lies.mkv"}, {"start", "1"}}, 5},
        // The fade starts on the first clip's last frame.
        {"a fade stitch at a frame a second", "studio_video_stitch",
         {{"segments", {{{"path", "clips/slow0.mp4"}}, {{"path", "clips/slow1.mp4"}}}}, {"transition", "fade"}}, 11},
        {"a fade stitch at a frame a second of pictures that start late", "studio_video_stitch",
         {{"segments", {{{"path", "clips/slow-late.mkv"}}, {{"path", "clips/slow-late.mkv"}}}}, {"transition", "fade"}},
         11},
        {"the same of their cuts", "studio_video_stitch",
         {{"segments", {{{"path", "clips/slow-late.mkv"}, {"start", 0}}, {{"path", "clips/slow-late.mkv"}, {"start", 0}}}},
          {"transition", "fade"}},
         11},
        // Matroska and MP4 count time in different units.
        {"a fade stitch of clips from two containers", "studio_video_stitch",
         {{"segments", {{{"path", "clips/slow-late.mkv"}}, {{"path", "clips/slow0.mp4"}}}}, {"transition", "fade"}}, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = call(c.tool, c.args);
        ASSERT_TRUE(outcome) << outcome.error().message;
        const auto seconds = probed_seconds(saved_file(root(), outcome->joined_text()));
        ASSERT_TRUE(seconds) << outcome->joined_text();
        EXPECT_NEAR(*seconds, c.seconds, 0.6) << outcome->joined_text();
        std::error_code ec;
        fs::remove_all(root() / "out", ec);
    }
    EXPECT_TRUE(call("studio_extract_video", lies_from_1)->joined_text().starts_with("Extracted 1s-6.0"));

    // A track faded out over its last two seconds: loud to the fade, fading
    // to its end, never cut to silence.
    make("-f lavfi -i testsrc=size=64x48:rate=10:d=12 -c:v libx264 -pix_fmt yuv420p", "clips/picture.mp4");
    make("-f lavfi -i sine=f=440:d=12 -c:a libmp3lame", "clips/music.mp3");
    const auto mixed = call("studio_video_audio", {{"video_path", "clips/picture.mp4"},
                                                   {"tracks", {{{"audio_path", "clips/music.mp3"}, {"fade_out", 2}}}}});
    ASSERT_TRUE(mixed) << mixed.error().message;
    const auto file = saved_file(root(), mixed->joined_text());
    const auto before = mean_level(file, 8, 1);
    const auto at_fade = mean_level(file, 9.5, 0.4);
    const auto fading = mean_level(file, 10.8, 0.4);
    const auto last = mean_level(file, 11.5, 0.3);
    ASSERT_TRUE(before && at_fade && fading && last);
    EXPECT_GT(*before, -40);
    EXPECT_NEAR(*at_fade, *before, 1.5);
    EXPECT_LT(*fading, *before - 3);
    EXPECT_LT(*last, *fading);
    EXPECT_GT(*last, -80);

    // A video's sound that starts 5 s in (4.87 s: AAC's priming), as a
    // track: it plays from there, and its fades go by the sound itself,
    // trimmed to 10 s and faded out over its last two, or faded in over its
    // first two.
    make("-f lavfi -i color=size=16x16:rate=1:d=30 -itsoffset 5 -f lavfi -i sine=f=440:r=8000:d=25 -map 0 -map 1 "
         "-c:v libx264 -pix_fmt yuv420p -c:a aac",
         "clips/late_music.mp4");
    make("-f lavfi -i testsrc=size=64x48:rate=10:d=20 -c:v libx264 -pix_fmt yuv420p", "clips/picture20.mp4");
    struct Faded {
        const char* what;
        json track;
        double loud;   // a second of it at full level
        double faint;  // and 0.4 s of it well below
    };
    const Faded faded[] = {
        {"faded out at its trimmed end", {{"audio_path", "clips/late_music.mp4"}, {"end", 10}, {"fade_out", 2}}, 10, 14.2},
        {"faded in", {{"audio_path", "clips/late_music.mp4"}, {"fade_in", 2}}, 8, 4.95},
    };
    for (const auto& c : faded) {
        SCOPED_TRACE(c.what);
        const auto out = call("studio_video_audio", {{"video_path", "clips/picture20.mp4"}, {"tracks", {c.track}}});
        ASSERT_TRUE(out) << out.error().message;
        const auto result = saved_file(root(), out->joined_text());
        const auto loud = mean_level(result, c.loud, 1);
        const auto faint = mean_level(result, c.faint, 0.4);
        ASSERT_TRUE(loud && faint);
        EXPECT_GT(*loud, -40);
        EXPECT_LT(*faint, *loud - 6);
        EXPECT_GT(*faint, -80);
    }
}

namespace {

// ffprobe's length of a file's picture and sound streams (none when absent).
struct StreamSeconds {
    std::optional<double> video;
    std::optional<double> audio;
};
StreamSeconds stream_seconds(const fs::path& file) {
    const std::string command = "ffprobe -v quiet -show_entries stream=codec_type,duration -of csv=p=0 '" +
                                file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    StreamSeconds got;
    if (!pipe) return got;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        const auto comma = text.find(',');
        if (comma == std::string::npos) continue;
        double seconds = 0;
        try {
            seconds = std::stod(text.substr(comma + 1));
        } catch (...) {
            continue;
        }
        if (text.starts_with("video")) got.video = seconds;
        if (text.starts_with("audio")) got.audio = seconds;
    }
    ::pclose(pipe);
    return got;
}

}  // namespace

// Real shapes of media: a range of a source longer than any output, sound
// shorter than the picture or starting after it. Each comes out whole with
// the streams it holds; only an output that would pass the longest an
// output may last is refused, before anything runs.
TEST_F(MediaBounds, RangesOfLongSourcesAndOddStreamsComeOutWhole) {
    const auto make = [&](const std::string& options, const std::string& relative) {
        ASSERT_TRUE(vtn::testing::run_ffmpeg(options, root() / relative)) << options;
    };
    // Thirteen hours of a 16x16 picture every ten seconds and 1 kHz sound
    // (under 0.5 MB, made in a second or two); twenty hours of FLAC.
    make("-f lavfi -i color=size=16x16:rate=1/10 -f lavfi -i anullsrc=r=1000:cl=mono -t 46800 -c:v libx264 -g 1 "
         "-pix_fmt yuv420p -c:a alac -frame_size 4096",
         "clips/13h.mp4");
    make("-f lavfi -i anullsrc=r=1000:cl=mono -t 72000 -c:a flac -frame_size 65535", "clips/20h.flac");
    make("-f lavfi -i color=size=16x16:rate=1:d=300 -f lavfi -i anullsrc=r=8000:cl=mono:d=280 -c:v libx264 "
         "-pix_fmt yuv420p -c:a aac",
         "clips/short_sound.mp4");
    make("-f lavfi -i color=size=16x16:rate=1:d=300 -itsoffset 5 -f lavfi -i anullsrc=r=8000:cl=mono:d=295 "
         "-c:v libx264 -pix_fmt yuv420p -c:a aac",
         "clips/late_sound.mp4");
    make("-f lavfi -i color=size=16x16:rate=1:d=60 -c:v libx264 -pix_fmt yuv420p", "clips/minute.mp4");
    const json first_minute = {{"path", "clips/13h.mp4"}, {"start", 0}, {"end", 60}};
    const json short_sound = {{"path", "clips/short_sound.mp4"}};
    struct Case {
        const char* what;
        const char* tool;
        json args;
        std::optional<double> video;  // the result's picture, none: no picture
        std::optional<double> audio;  // and its sound
    };
    const Case cases[] = {
        {"ten minutes of 13 h extracted", "studio_extract_video",
         {{"video_path", "clips/13h.mp4"}, {"start", 600}, {"end", 1200}}, 600, 600},
        {"ten minutes of 13 h to MP3", "studio_convert_video_to_audio",
         {{"path", "clips/13h.mp4"}, {"format", "mp3"}, {"start", "600"}, {"end", "1200"}}, std::nullopt, 600},
        {"the first minute of 13 h stitched twice", "studio_video_stitch",
         {{"segments", {first_minute, first_minute}}}, 120, 120},
        {"13 h as a minute's faded soundtrack", "studio_video_audio",
         {{"video_path", "clips/minute.mp4"}, {"tracks", {{{"audio_path", "clips/13h.mp4"}, {"fade_out", 2}}}}}, 60,
         60},
        {"ten minutes of 20 h FLAC", "studio_convert_video_to_audio",
         {{"path", "clips/20h.flac"}, {"format", "mp3"}, {"start", "0"}, {"end", "600"}}, std::nullopt, 600},
        {"sound shorter than its picture, extracted", "studio_extract_video", {{"video_path", "clips/short_sound.mp4"}},
         300, 280},
        {"sound shorter than its picture, stitched", "studio_video_stitch", {{"segments", {short_sound, short_sound}}},
         600, 580},
        {"sound starting late, to WAV", "studio_convert_video_to_audio",
         {{"path", "clips/late_sound.mp4"}, {"format", "wav"}}, std::nullopt, 295},
        {"sound starting late, to MP3", "studio_convert_video_to_audio",
         {{"path", "clips/late_sound.mp4"}, {"format", "mp3"}}, std::nullopt, 295},
        {"sound starting late, to Vorbis", "studio_convert_video_to_audio",
         {{"path", "clips/late_sound.mp4"}, {"format", "ogg"}}, std::nullopt, 295},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = call(c.tool, c.args);
        ASSERT_TRUE(outcome) << outcome.error().message;
        const auto got = stream_seconds(saved_file(root(), outcome->joined_text()));
        // A stream copy ends on the source's frames: ten seconds of picture
        // and four of sound in the long source.
        EXPECT_EQ(got.video.has_value(), c.video.has_value()) << outcome->joined_text();
        EXPECT_GE(got.video.value_or(0), c.video.value_or(0) - 1) << outcome->joined_text();
        EXPECT_LE(got.video.value_or(0), c.video.value_or(0) + 11) << outcome->joined_text();
        ASSERT_TRUE(got.audio) << outcome->joined_text();
        EXPECT_GE(*got.audio, *c.audio - 1) << outcome->joined_text();
        EXPECT_LE(*got.audio, *c.audio + 9) << outcome->joined_text();
        std::error_code ec;
        fs::remove_all(root() / "out", ec);
    }
    // The whole of 13 h would pass 12: refused before anything is made.
    const std::string past = "other: Error: the media lasts more than the 43200 s an output may";
    EXPECT_EQ(shown(call("studio_extract_video", {{"video_path", "clips/13h.mp4"}})), past);
    EXPECT_EQ(shown(call("studio_convert_video_to_audio", {{"path", "clips/20h.flac"}, {"format", "mp3"}})), past);
    EXPECT_EQ(shown(call("studio_video_stitch", {{"segments", {{{"path", "clips/13h.mp4"}}, first_minute}}})), past);
    EXPECT_EQ(shown(call("studio_extract_video", {{"video_path", "clips/13h.mp4"}, {"start", 0}, {"end", 50000}})),
              "other: Error: output too large: the media lasts 46800 s, more than the 43200 s an output may");
    EXPECT_EQ(names_in("out/videos"), std::vector<std::string>{});
    EXPECT_EQ(names_in("out/audio"), std::vector<std::string>{});
}

// A fade stitch decodes every clip at once: its address space is sized from
// the clips and their frames, so many HD clips or a few 4K ones join whole
// (under the fixed 3 GiB, six 1080p clips failed in x264's malloc). A join
// this machine cannot hold is refused before any copy, naming the limit.
TEST_F(MediaBounds, ManyLargeClipsFadeWithinTheirSizedAddressSpace) {
    struct Case {
        const char* size;
        std::uint64_t pixels;
        std::size_t clips;
    };
    const Case cases[] = {{"1920x1080", 1920ULL * 1080, 10}, {"3840x2160", 3840ULL * 2160, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string clip = std::string("clips/") + c.size + ".mp4";
        ASSERT_TRUE(vtn::testing::run_ffmpeg(std::string("-f lavfi -i testsrc=size=") + c.size +
                                                 ":rate=2:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p",
                                             root() / clip));
        json clips = json::array();
        for (std::size_t i = 0; i < c.clips; ++i) clips.push_back({{"path", clip}});
        const auto outcome = call("studio_video_stitch", {{"segments", clips}, {"transition", "fade"}});
        const auto space = fennimar_utils::media::join_address_space(c.clips, c.pixels);
        if (space > fennimar_utils::media::address_space_ceiling()) {
            EXPECT_TRUE(shown(outcome).find("MiB of address space") != std::string::npos) << shown(outcome);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().message;
        // Each clip lasts a second; each fade overlaps half of one.
        EXPECT_NEAR(probed_seconds(saved_file(root(), outcome->joined_text())).value_or(0),
                    static_cast<double>(c.clips) - 0.5 * static_cast<double>(c.clips - 1), 0.6);
        std::error_code ec;
        fs::remove_all(root() / "out", ec);
    }
    // The measured peaks of such joins fit what they are given; the fixed
    // limit stays the least.
    struct Peak {
        std::size_t inputs;
        std::uint64_t pixels;
        double gib;
    };
    const Peak peaks[] = {{1, 1920ULL * 1080, 0.8},  {5, 1920ULL * 1080, 2.81}, {10, 1920ULL * 1080, 4.58},
                          {1, 3840ULL * 2160, 1.51}, {5, 3840ULL * 2160, 4.07}, {10, 3840ULL * 2160, 6.01},
                          {1, 7680ULL * 4320, 4.55}, {2, 7680ULL * 4320, 7.36}, {10, 7680ULL * 4320, 13.72}};
    for (const auto& p : peaks)
        EXPECT_GT(static_cast<double>(fennimar_utils::media::join_address_space(p.inputs, p.pixels)),
                  p.gib * 1.1 * (1ULL << 30))
            << p.inputs << " x " << p.pixels;
    EXPECT_EQ(fennimar_utils::media::join_address_space(1, 64 * 48), fennimar_utils::media::kAddressSpaceBytes);
}

// The MP3 and Vorbis estimates follow the source's sample rate: a minute at
// 16 kHz fits a bound that a minute at 44.1 kHz would pass.
TEST_F(MediaBounds, TheSoundEstimateFollowsTheSourceRate) {
    ASSERT_TRUE(
        vtn::testing::run_ffmpeg("-f lavfi -i anoisesrc=r=16000:a=1:d=60 -c:a flac", root() / "clips/talk.flac"));
    ASSERT_TRUE(
        vtn::testing::run_ffmpeg("-f lavfi -i anoisesrc=r=44100:a=1:d=60 -c:a flac", root() / "clips/song.flac"));
    media::output_bounds().compressed_audio = 60 * 20'000;
    for (const char* format : {"mp3", "ogg"}) {
        SCOPED_TRACE(format);
        const auto outcome = call("studio_convert_video_to_audio", {{"path", "clips/talk.flac"}, {"format", format}});
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_NEAR(probed_seconds(saved_file(root(), outcome->joined_text())).value_or(0), 60, 1);
    }
    EXPECT_EQ(shown(call("studio_convert_video_to_audio", {{"path", "clips/song.flac"}})),
              "other: Error: output too large: 60 s of media make about 2400000 bytes, more than the 1200000 bytes an "
              "output may hold");
}

// A decoder's threads are pinned and ffmpeg runs within its address space:
// ordinary 4K and 8K frames decode; a frame past 8K is refused from its probe.
TEST_F(MediaBounds, FramesDecodeWithinTheAddressSpaceOrAreRefused) {
    struct Case {
        const char* size;
        bool refused;
    };
    const Case cases[] = {{"3840x2160", false}, {"7680x4320", false}, {"8192x8192", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto clip = root() / "clips" / (std::string(c.size) + ".mp4");
        ASSERT_TRUE(vtn::testing::run_ffmpeg(std::string("-f lavfi -i testsrc=size=") + c.size +
                                                 ":rate=2:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 2",
                                             clip));
        const auto facts = vtn::testing::run_async(media::probe_facts(clip));
        EXPECT_EQ(media::frame_refusal(facts).has_value(), c.refused);
        if (c.refused) continue;
        // The thumbnail's own command: one frame from the second second.
        auto command = fennimar_utils::media::Command::ffmpeg().args({"-ss", "1"});
        command.input(clip, media::kTaken).args({"-frames:v", "1", "-f", "image2pipe", "-vcodec", "mjpeg"});
        command.output("pipe:1", {.bytes = 8 << 20, .seconds = 10});
        const auto& argv = command.argv();
        const auto threads = std::ranges::find(argv, "-threads");
        ASSERT_NE(threads, argv.end());
        EXPECT_EQ(*(threads + 1), "2");
        EXPECT_LT(threads, std::ranges::find(argv, "-i"));
        auto ran = fennimar_utils::process::run_to_end({.program = "ffmpeg", .argv = argv, .media = &command},
                                                       std::chrono::seconds(60), 8 << 20);
        ASSERT_TRUE(ran) << ran.error().to_string();
        EXPECT_TRUE(WIFEXITED(ran->wait_status) && WEXITSTATUS(ran->wait_status) == 0);
        EXPECT_TRUE(ran->out.starts_with("\xFF\xD8"));
    }
}

// A range is estimated by its own length, at the most each format can take;
// an estimate of exactly the bound still runs.
TEST_F(MediaBounds, ARangeOfALongInputIsEstimatedByItsLength) {
    ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i anullsrc=r=8000:cl=mono -t 14400 -c:a flac -frame_size 65535",
                                         root() / "clips/lecture.flac"));
    // Four hours of MP3 or Vorbis would pass this bound; ten minutes do not.
    media::output_bounds().compressed_audio = 100'000'000;
    for (const char* format : {"mp3", "ogg", "wav"}) {
        SCOPED_TRACE(format);
        const auto outcome = call("studio_convert_video_to_audio", {{"path", "clips/lecture.flac"},
                                                                    {"format", format},
                                                                    {"start", "00:00:00"},
                                                                    {"end", "00:10:00"}});
        ASSERT_TRUE(outcome) << outcome.error().message;
        const auto names = names_in("out/audio");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NEAR(probed_seconds(root() / "out/audio" / names[0]).value_or(0), 600, 1);
        std::error_code ec;
        fs::remove_all(root() / "out", ec);
    }
    EXPECT_EQ(shown(call("studio_convert_video_to_audio", {{"path", "clips/lecture.flac"}})),
              "other: Error: output too large: 14400 s of media make about 288000000 bytes, more than the 100000000 "
              "bytes an output may hold");
    // A loud minute at the MP3 encoder's most is exactly the bound: it runs, and nothing cuts it.
    ASSERT_TRUE(vtn::testing::run_ffmpeg("-f lavfi -i anoisesrc=r=44100:a=1:d=60 -ac 2 -c:a flac",
                                         root() / "clips/loud.flac"));
    media::output_bounds().compressed_audio = 60 * static_cast<std::uint64_t>(media::kMp3MaxRate);
    const auto loud = call("studio_convert_video_to_audio", {{"path", "clips/loud.flac"}});
    ASSERT_TRUE(loud) << loud.error().message;
    const auto names = names_in("out/audio");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NEAR(probed_seconds(root() / "out/audio" / names[0]).value_or(0), 60, 1);
}

}  // namespace
}  // namespace velantrine::server::local::tools
