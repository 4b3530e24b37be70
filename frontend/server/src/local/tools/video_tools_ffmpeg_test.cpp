// The video tools with the real ffmpeg on tiny clips made at run time: the
// files they leave are checked with ffprobe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/test_ffmpeg.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/json.hpp"
#include "local/tools/media_fixture_test.hpp"
#include "local/tools/video_tools.hpp"
#include "local/workspace.hpp"
#include "support/scoped_env.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What ffprobe reads of a file: its streams' kinds and codecs, and its length.
struct Probed {
    std::vector<std::string> kinds;
    std::vector<std::string> codecs;
    double duration = 0;
};

// Nothing comes back when ffprobe can't be started, exits with an error, prints no valid JSON or
// lists no streams, so a caller needs just one check before it reads the fields.
std::optional<Probed> probe(const fs::path& file) {
    const std::string command =
        "ffprobe -v quiet -print_format json -show_format -show_streams '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    // The pipe is drained to its end before it is closed: closing early could stop ffprobe in the
    // middle of its output, and the exit status would then say nothing about the file.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    auto parsed = fennimar_utils::json::parse_json(out);
    if (!parsed || !parsed->contains("streams")) return std::nullopt;
    Probed probed;
    for (const auto& stream : (*parsed)["streams"]) {
        // A missing field adds an empty string instead of being skipped, so entry i of `kinds` and
        // entry i of `codecs` stay about the same stream.
        probed.kinds.push_back(stream.value("codec_type", ""));
        probed.codecs.push_back(stream.value("codec_name", ""));
    }
    // ffprobe prints the duration as a JSON string such as "2.000000", hence the conversion. A
    // container without one counts as 0 seconds.
    probed.duration = std::stod((*parsed)["format"].value("duration", "0"));
    return probed;
}

struct RealFfmpeg : MediaFixture {
    // The check sits in SetUp because a skip raised here also keeps the test body from running, so
    // a machine without the programs reports a skip and not a failure.
    void SetUp() override {
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        add_video_tools(catalogue, [this] { return base(); });
        // ffmpeg doesn't create the folders of its output, so both must exist before the first
        // clip is made.
        fs::create_directories(root() / "clips");
        fs::create_directories(root() / "audio");
        // Two seconds of picture and a tone; a tone alone for the tracks.
        make("clips/a.mp4",
             "-f lavfi -i testsrc=duration=2:size=64x48:rate=10 -f lavfi -i sine=frequency=440:duration=2 "
             "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
        // The size, frame rate and codecs match those of a.mp4, so a join by stream copy and a
        // cross-fade can both take the pair.
        make("clips/b.mp4",
             "-f lavfi -i testsrc2=duration=2:size=64x48:rate=10 -f lavfi -i sine=frequency=550:duration=2 "
             "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
        // With clips of 2 s, the voice at 1 s is shorter than the picture and the music at 3 s is
        // longer, which lets a mix show that its length follows the picture.
        make("audio/voice.mp3", "-f lavfi -i sine=frequency=660:duration=1 -c:a libmp3lame");
        make("audio/music.mp3", "-f lavfi -i sine=frequency=220:duration=3 -c:a libmp3lame");
    }
    // A failed ASSERT leaves just this function; SetUp goes on and makes the remaining files. The
    // command's input options are added to the failure message.
    void make(const std::string& relative, const std::string& inputs) {
        ASSERT_TRUE(vtn::testing::run_ffmpeg(inputs, root() / relative)) << inputs;
    }
    // The "out/..." path an answer names.
    static std::string saved_path(const std::string& answer) {
        // "Saved to out/videos/x.mp4. Use" gives "out/videos/x.mp4": the next space ends the path
        // and the sentence's full stop is dropped. Without a later space the rest of the answer is
        // taken.
        const auto at = answer.find("out/");
        if (at == std::string::npos) return "";
        auto path = answer.substr(at, answer.find(' ', at) - at);
        if (path.ends_with('.')) path.pop_back();
        return path;
    }
    // A result that can't be probed is recorded as a failure with the tool's answer, and an empty
    // value is returned, so the checks that follow fail as well instead of reading a missing
    // optional.
    Probed probed(const std::string& answer) {
        const auto path = saved_path(answer);
        auto got = probe(root() / path);
        EXPECT_TRUE(got) << answer;
        return got.value_or(Probed{});
    }

    vtn::testing::TempDir temp;
    // Must stay below `temp`: members are built in order and this one reads the folder's path. It
    // is also destroyed first, while the folder still exists.
    vtn::testing::ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
};

using Kinds = std::vector<std::string>;

TEST_F(RealFfmpeg, ExtractAndConvertGiveTheStreamsAsked) {
    auto cut = probed(text("studio_extract_video", {{"video_path", "clips/a.mp4"}, {"start", 0.5}, {"end", 1.5}}));
    EXPECT_EQ(cut.kinds, (Kinds{"video", "audio"}));
    // The bounds are wide around the 1 s asked because a stream copy can't cut between packets as
    // exactly as an encode can.
    EXPECT_GT(cut.duration, 0.5);
    EXPECT_LT(cut.duration, 1.8);

    // Each format is paired with the codec name ffprobe reports, which can differ from the
    // format's own: a wav file holds pcm_s16le.
    const std::pair<const char*, const char*> formats[] = {{"mp3", "mp3"}, {"wav", "pcm_s16le"}, {"ogg", "vorbis"}};
    for (const auto& [format, codec] : formats) {
        SCOPED_TRACE(format);
        auto sound = probed(text("studio_convert_video_to_audio",
                                 {{"path", "clips/a.mp4"}, {"format", format}, {"start", "0.5"}, {"end", "1.5"}}));
        EXPECT_EQ(sound.kinds, Kinds{"audio"});
        EXPECT_EQ(sound.codecs, Kinds{codec});
        // The range 0.5 to 1.5, not 1.5 s from the seek point.
        EXPECT_NEAR(sound.duration, 1.0, 0.15);
    }
}

TEST_F(RealFfmpeg, PlainAndFadedStitches) {
    // The first clip is taken whole (2 s) and the second from 0.5 to 2 (1.5 s), so a plain join
    // lasts 3.5 s.
    const json segments = {{{"path", "clips/a.mp4"}}, {{"path", "clips/b.mp4"}, {"start", 0.5}, {"end", 2}}};
    auto plain = probed(text("studio_video_stitch", {{"segments", segments}}));
    EXPECT_EQ(plain.kinds, (Kinds{"video", "audio"}));
    EXPECT_NEAR(plain.duration, 3.5, 0.3);

    auto faded = probed(text("studio_video_stitch", {{"segments", segments}, {"transition", "fade"}}));
    // The cross-fade overlaps half a second and keeps no sound.
    EXPECT_EQ(faded.kinds, Kinds{"video"});
    EXPECT_EQ(faded.codecs, Kinds{"h264"});
    // 3.5 s of clips less the 0.5 s overlap leaves 3.0 s.
    EXPECT_NEAR(faded.duration, 3.0, 0.3);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(temp.path(), ec));
}

TEST_F(RealFfmpeg, TheWorkedExampleWithDuckingRuns) {
    const json args = {{"video_path", "clips/a.mp4"},
                       {"keep_original", true},
                       {"tracks",
                        {{{"audio_path", "audio/voice.mp3"}, {"start", 0.5}, {"volume", 1.2}, {"fade_in", 0.5}},
                         {{"audio_path", "audio/music.mp3"},
                          {"volume", 0.4},
                          {"fade_out", 1},
                          {"duck", json::object()},
                          {"eq", {{"low_gain", 3}}}}}}};
    // The voice starts at 0.5 and ends at 1.5, the music would run to 3 s, yet the result must
    // keep the 2 s of the picture.
    auto mixed = probed(text("studio_video_audio", args));
    EXPECT_EQ(mixed.kinds, (Kinds{"video", "audio"}));
    EXPECT_EQ(mixed.codecs, (Kinds{"h264", "aac"}));
    EXPECT_NEAR(mixed.duration, 2.0, 0.2);

    // With no tracks and no `keep_original` the tool strips the sound, so a single video stream is
    // left.
    auto silent = probed(text("studio_video_audio", {{"video_path", "clips/a.mp4"}, {"tracks", json::array()}}));
    EXPECT_EQ(silent.kinds, Kinds{"video"});
}

TEST_F(RealFfmpeg, WatchingARangeLeavesNoSegment) {
    fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", {{{"id", "vision-1"}}}}});
    fake.reply_json("POST", "/api/web/tools/vision", 200, {{"text", "test pattern"}});
    EXPECT_EQ(text("video_watch", {{"path", "clips/a.mp4"}, {"start", "0.5"}, {"end", "1.5"}}), "test pattern");
    const auto body = fake.requests().back().body;
    // An MP4 file starts with an "ftyp" box, so finding the word in the request shows that a real
    // container was uploaded.
    EXPECT_NE(body.find("ftyp"), std::string::npos);
    EXPECT_EQ(names_in("out"), std::vector<std::string>{});
}

// From a box that answers in base64, and as a file this computer's host hands over.
TEST_F(RealFfmpeg, BoxWatchDescribesThreeFramesAndKeepsTheFirst) {
    // At one frame every two seconds, 8 s would give more than three frames, so the cap of three
    // is put to work as well.
    make("clips/long.mp4", "-f lavfi -i testsrc=duration=8:size=64x48:rate=10 -c:v libx264 -pix_fmt yuv420p");
    std::ifstream in(root() / "clips/long.mp4", std::ios::binary);
    const std::string video((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    use_box("b1", {{"content_base64", fennimar_utils::base64_encode(video)}});
    fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", {{{"id", "vision-1"}}}}});
    // The handler holds its own share of the counter, and the test can set it back to zero between
    // the two passes.
    auto described = std::make_shared<std::atomic<int>>(0);
    fake.server().on("POST", "/api/web/tools/vision", [described](const velantrine::net::Request&) {
        return velantrine::net::Response::json(200, {{"text", "frame " + std::to_string(++*described)}});
    });
    // The first pass uses the base64 answer set up above. The second registers the command route
    // anew, so the same call now receives a token and has to fetch the file by it.
    for (const bool handed_over : {false, true}) {
        SCOPED_TRACE(handed_over);
        if (handed_over) {
            fake.server().on("POST", "/api/web/tools/boxes/command", [size = video.size()](const velantrine::net::Request&) {
                return velantrine::net::Response::json(200, {{"ok", true}, {"result", {{"file_token", "t1"}, {"size", size}}}});
            });
            fake.server().on("GET", "/api/web/tools/boxes/files/t1", [video](const velantrine::net::Request&) {
                return velantrine::net::Response::text(200, video, "application/octet-stream");
            });
        }
        *described = 0;
        // Each pass saves one frame. Without this the second pass would find two names and fail
        // the size check below.
        fs::remove_all(root() / "out/frames");
        const json answer = json::parse(text("box_video_watch", {{"box", "b1"}, {"path", "/srv/long.mp4"}}));
        EXPECT_EQ(answer["description"], "frame 1\n\nframe 2\n\nframe 3");
        const auto saved = names_in("out/frames");
        ASSERT_EQ(saved.size(), 1u);
        const std::string path = "out/frames/" + saved[0];
        // The artifact id is made during the call, so it is copied from the answer; the other
        // fields are compared with the file on disk.
        EXPECT_EQ(answer["file_attachment"], (json{{"artifact_id", answer["file_attachment"]["artifact_id"]},
                                                   {"filename", saved[0]},
                                                   {"mime", "image/png"},
                                                   {"path", path},
                                                   {"size_bytes", fs::file_size(root() / path)},
                                                   {"workspace_path", path}}));
        EXPECT_TRUE(read(path).starts_with("\x89PNG"));
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(temp.path(), ec));
        for (const auto& entry : fs::directory_iterator(scratch_parent(home.path() / "ws")))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".incoming")) << entry.path();
    }
}

}  // namespace
}  // namespace velantrine::server::local::tools
