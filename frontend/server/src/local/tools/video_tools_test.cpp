// The video tools against recording stand-ins for ffmpeg and ffprobe: the
// exact argument lists, the answers and the failure paths.
#include "local/tools/video_tools.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "boxes/command.hpp"
#include "boxes/host/routes.hpp"
#include "local/tools/media_support.hpp"
#include "local/tools/media_fixture_test.hpp"
#include "local/workspace.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_media_tools.hpp"
#include "support/heap_peak.hpp"
#include "support/process_ended.hpp"
#include "support/scoped_env.hpp"

namespace velantrine::server::local::tools {
namespace {

using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr const char* kVision = "/api/web/tools/vision";

struct VideoTools : MediaFixture {
    VideoTools() {
        // The tools get a callback and not a value, so the base is asked for when a call needs it.
        // The two replies below are defaults for a vision request that works; tests that need
        // another answer register the same route again.
        add_video_tools(catalogue, [this] { return base(); });
        fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", {{{"id", "vision-1"}}}}});
        fake.reply_json("POST", kVision, 200, {{"text", "a red square"}});
    }
    std::string ws(const std::string& relative) const { return (root() / relative).string(); }
    // The single ffmpeg call of the test.
    Args ffmpeg_call() const {
        const auto calls = tools.calls("ffmpeg");
        EXPECT_EQ(calls.size(), 1u);
        return calls.empty() ? Args{} : calls.back();
    }
    // The newest file of a workspace folder.
    std::string only_file(const std::string& folder) const {
        // A wrong number of files is recorded as a failure, yet a name or an empty string still
        // comes back, so the test can go on and show its other differences. The result is relative
        // to the workspace, in the form the tools' answers use.
        const auto names = names_in(folder);
        EXPECT_EQ(names.size(), 1u) << folder;
        return names.empty() ? "" : folder + "/" + names[0];
    }

    // Each call fails as given and leaves nothing in the temporary folder.
    struct FailureCase {
        // `setup` runs just before its own call, and what it changes stays in force for the cases
        // after it unless one of them changes it back.
        std::function<void()> setup;
        json args;
        ToolFailure failure;
    };
    // The array's length is deduced, so a test can pass its table as it stands.
    template <std::size_t N>
    void expect_failures(const std::string& tool, const FailureCase (&cases)[N]) {
        // The cases share one fixture and run in the order of the table, so that order matters:
        // once a case has made ffmpeg fail, the later ones run with a failing ffmpeg too.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.dump());
            c.setup();
            EXPECT_EQ(shown(call(tool, c.args)), shown(c.failure));
            expect_no_temp_files();
        }
    }
    void expect_no_temp_files() const {
        // With the error code given, is_empty returns false instead of throwing when the folder
        // can't be read, so a vanished folder fails the check as well.
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(temp.path(), ec)) << temp.path();
    }

    vtn::testing::FakeMediaTools tools;
    vtn::testing::TempDir temp;
    // Has to follow `temp`, whose path it reads when it is built. Scratch folders made through
    // TMPDIR then land where expect_no_temp_files looks.
    vtn::testing::ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
};

// `before`, the input guard, "-i" and `file`, then `after`.
Args with_input(Args before, const std::string& file, const Args& after) {
    // The guard belongs to the input that follows it, since ffmpeg applies options to the next
    // file named. Calls can therefore be nested, each passing its result as `before`, to give
    // every one of several inputs its own guard.
    const auto guard = fennimar_utils::media::input_guard(fennimar_utils::media::Demuxers::Containers);
    before.insert(before.end(), guard.begin(), guard.end());
    before.insert(before.end(), {"-i", file});
    before.insert(before.end(), after.begin(), after.end());
    return before;
}
// ffprobe's arguments for one file.
Args probe_args(const std::string& file) {
    // The same guard as for ffmpeg, but the file comes last and without "-i".
    Args args{"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams"};
    const auto guard = fennimar_utils::media::input_guard(fennimar_utils::media::Demuxers::Containers);
    args.insert(args.end(), guard.begin(), guard.end());
    args.push_back(file);
    return args;
}
// The bound in front of an output, as the tools write it.
Args bounded(std::uint64_t bytes, const std::string& seconds, const std::string& out) {
    // The limit is one byte above the bound: a bound of 1000 appears as "-fs 1001". Both options
    // stand right before the output because that is the file ffmpeg applies them to.
    return {"-fs", std::to_string(bytes + 1), "-t", seconds, out};
}
Args plus(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A reference and not a copy, so a test that lowers a bound through media::output_bounds() changes
// what is read here too.
const auto& kBounds = media::output_bounds();
// 43200 s is 12 hours, written with three decimals just as the tools write their times, because
// the argument lists are compared as text.
constexpr const char* kLongest = "43200.000";

TEST(WatchedVideoMime, ComesFromTheExactExtension) {
    // The match is exact and takes the last extension: "x.tar.webm" is webm, while "DEMO.MOV" in
    // capitals falls back to video/mp4. A dot in a folder's name doesn't count, so "dir.v/clip"
    // has no extension and gets the fallback too.
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp4", "video/mp4"},        {"clips/demo.webm", "video/webm"}, {"b.mov", "video/quicktime"},
        {"c.mkv", "video/x-matroska"}, {"clips/DEMO.MOV", "video/mp4"},   {"noext", "video/mp4"},
        {"x.tar.webm", "video/webm"},  {"dir.v/clip", "video/mp4"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(watched_video_mime(path), mime) << path;
}

TEST_F(VideoTools, WatchUploadsTheWholeFileUnlessARangeIsGivenAsText) {
    put("clips/demo.webm", "WEBMDATA");
    // The positions are JSON numbers here, and this tool takes a range only as text. They are
    // passed over without an error: ffmpeg isn't run and the whole file goes up.
    EXPECT_EQ(text("video_watch", {{"path", "clips/demo.webm"}, {"start", 10}, {"end", 20}}), "a red square");
    EXPECT_TRUE(tools.calls("ffmpeg").empty());
    const auto sent = fake.requests().back();
    EXPECT_NE(sent.body.find("name=\"file\"; filename=\"demo.webm\""), std::string::npos);
    EXPECT_NE(sent.body.find("Content-Type: video/webm"), std::string::npos);
    EXPECT_NE(sent.body.find("WEBMDATA"), std::string::npos);
    EXPECT_NE(sent.body.find("vision-1"), std::string::npos);
    EXPECT_NE(sent.body.find("Describe this video in detail: what happens, the "
                             "setting, text shown, and any changes "
                             "over time."),
              std::string::npos);

    struct Case {
        json args;
        Args expected;  // with {trim} for the segment
    };
    const std::string source = ws("clips/demo.webm");
    // Each key that holds text becomes an option, and an absent one is left out. The last case
    // shows that an empty string counts as given: it still cuts a segment, with an empty "-ss"
    // value.
    const Case cases[] = {
        {{{"start", "10"}, {"end", "20"}},
         with_input({"-y", "-ss", "10", "-to", "20"}, source, plus({"-c", "copy"}, bounded(kBounds.upload, kLongest, "{trim}")))},
        {{{"end", "00:00:05"}},
         with_input({"-y", "-to", "00:00:05"}, source, plus({"-c", "copy"}, bounded(kBounds.upload, kLongest, "{trim}")))},
        {{{"start", ""}}, with_input({"-y", "-ss", ""}, source, plus({"-c", "copy"}, bounded(kBounds.upload, kLongest, "{trim}")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        json args = c.args;
        args["path"] = "clips/demo.webm";
        EXPECT_EQ(text("video_watch", args), "a red square");
        const auto call = tools.calls("ffmpeg").back();
        ASSERT_EQ(call.size(), c.expected.size());
        // The segment's name is made anew in each call, so it is taken from the recorded
        // arguments. Its folder, prefix and extension are checked first, and then it replaces
        // {trim} so that the whole list can be compared.
        const std::string trim = call.back();
        EXPECT_TRUE(trim.starts_with(ws("out/.trim-")) && trim.ends_with(".mp4")) << trim;
        auto expected = c.expected;
        expected.back() = trim;
        EXPECT_EQ(call, expected);
        // The segment went up under the source's name and type, and is gone.
        const auto body = fake.requests().back().body;
        EXPECT_NE(body.find("filename=\"demo.webm\""), std::string::npos);
        EXPECT_NE(body.find("Content-Type: video/webm"), std::string::npos);
        EXPECT_NE(body.find("\r\nmedia\r\n"), std::string::npos);
        EXPECT_EQ(names_in("out"), std::vector<std::string>{});
    }
}

TEST_F(VideoTools, WatchFailures) {
    put("v.mp4", "MP4");
    // The failing ffmpeg set by the fourth case stays, but the cases after it give no range and so
    // never run it; their errors come from the vision service alone.
    const FailureCase cases[] = {
        {[] {}, {{"start", 1}}, invalid("`path` is required")},
        {[] {}, {{"path", "../v.mp4"}}, workspace().resolve("../v.mp4").error()},
        {[] {}, {{"path", "missing.mp4"}}, vtn::testing::run_async(workspace().read("missing.mp4")).error()},
        {[this] { tools.fail_ffmpeg(); }, {{"path", "v.mp4"}, {"start", "1"}}, other_failure("ffmpeg trim failed")},
        {[this] {
             // An empty model list leaves nobody to ask, so the call ends before an upload is
             // tried.
             fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", json::array()}});
         },
         {{"path", "v.mp4"}},
         other_failure("vision is unavailable")},
        // Either list shape names the model.
        {[this] {
             fake.reply_json("GET", "/api/v1/vision/models", 200, {{"models", {{{"id", "m"}}}}});
             // The service's own words are passed on when the body is JSON with an `error`. A
             // later case answers with the plain text "down", which holds no such field and
             // becomes "unknown error".
             fake.reply("POST", kVision, 502, R"({"error":"model overloaded"})");
         },
         {{"path", "v.mp4"}},
         other_failure("vision failed: model overloaded")},
        {[this] { fake.reply("POST", kVision, 500, "down"); },
         {{"path", "v.mp4"}},
         other_failure("vision failed: unknown error")},
    };
    expect_failures("video_watch", cases);
    // No segment is left behind by the failed trim.
    EXPECT_EQ(names_in("out"), std::vector<std::string>{});

    // A successful reply without a `text` field is no failure: the tool answers with an empty
    // string.
    fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", {{{"id", "m"}}}}});
    fake.reply("POST", kVision, 200, R"({"other":1})");
    EXPECT_EQ(text("video_watch", {{"path", "v.mp4"}}), "");
}

TEST_F(VideoTools, BoxWatchWithOneFrameAndItsFailures) {
    use_box("b1", {{"content_base64", "bW92aWU="}});
    // The stand-in leaves a single file in the frame folder.
    const json answer = json::parse(text("box_video_watch", {{"box", "b1"}, {"path", "/srv/v.mp4"}}));
    const auto call = tools.calls("ffmpeg").back();
    // The 18 arguments are 9 up to and including the input ("-y", six of the guard, "-i", the
    // path), 8 options and the output. The indices below rest on this: call[8] is the input file.
    ASSERT_EQ(call.size(), 18u);
    // The box's bytes are opened under the input guard, in the call's own folder.
    EXPECT_EQ((Args(call.begin(), call.begin() + 9)), with_input({"-y"}, call[8], {}));
    EXPECT_TRUE(fs::path(call[8]).parent_path().filename().string().starts_with("vtn-box-video-")) << call[8];
    EXPECT_EQ((Args(call.begin() + 9, call.end() - 1)),
              (Args{"-vf", "fps=1/2", "-frames:v", "3", "-fs", std::to_string(kBounds.frame + 1), "-t", kLongest}));
    // The output is a numbered pattern, since one run may write up to three pictures.
    EXPECT_TRUE(call.back().ends_with("/frame%02d.png")) << call.back();
    const std::string saved = only_file("out/frames");
    EXPECT_EQ(answer["description"], "a red square");
    EXPECT_EQ(answer["file_attachment"]["path"], saved);
    EXPECT_EQ(answer["file_attachment"]["size_bytes"], 5);
    const auto sent = fake.requests().back().body;
    // A frame goes up in the field `image_file` under a fixed name, whereas a whole video goes up
    // in `file` under its own name.
    EXPECT_NE(sent.find("name=\"image_file\"; filename=\"frame.png\""), std::string::npos);
    EXPECT_NE(sent.find("Describe this video frame in detail."), std::string::npos);
    expect_no_temp_files();

    // The first case has no box at all, yet the wrongly typed path is the error reported. In the
    // last one ffmpeg is still set to fail, so the decoding error shows that the bytes are decoded
    // before ffmpeg is started.
    const FailureCase cases[] = {
        {[] {}, {{"path", 5}}, invalid("invalid type: integer `5`, expected a string")},
        {[this] { tools.fail_ffmpeg(); }, {{"box", "b1"}, {"path", "v.mp4"}}, other_failure("ffmpeg failed")},
        {[this] {
             // "%" is not in the base64 alphabet, so this content can't be decoded.
             fake.server().on("POST", "/api/web/tools/boxes/command", [](const velantrine::net::Request&) {
                 return velantrine::net::Response::json(200, {{"ok", true}, {"result", {{"content_base64", "%%"}}}});
             });
         },
         {{"box", "b1"}, {"path", "v.mp4"}},
         other_failure("could not decode the box video")},
    };
    expect_failures("box_video_watch", cases);
    // The one frame is from the successful call above; none of the failures added another.
    EXPECT_EQ(names_in("out/frames").size(), 1u);
}

// A video as large as a box read may be, handed over as a file: fetched in
// pieces beside the workspaces, sampled there, gone with the call; one past
// the size the host took fails naming it.
TEST_F(VideoTools, BoxWatchSamplesAHandedOverFileInPlace) {
    const std::uint64_t limit = box_agent::kFsReadLimit;
    use_box("b1", {{"file_token", "t1"}, {"size", limit}});
    // Atomic because the request handler reads it while the test sets it for each pass.
    std::atomic<std::uint64_t> served = limit;
    fake.server().on("GET", "/api/web/tools/boxes/files/t1", [&served](const velantrine::net::Request& request) {
        // The file is refused without the right key, so a pass that succeeds also proves that the
        // tool sends the key when it fetches the file.
        const auto key = velantrine::net::get_header(request.headers, boxes::kToolKeyHeader);
        if (!key || *key != boxes::tool_key()) return velantrine::net::Response::error(401, "missing or invalid tool key");
        return vtn::testing::filler_response(served.load(), false, "video/mp4");
    });
    const auto incoming_left = [this] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(scratch_parent(home.path() / "ws")))
            if (entry.path().filename().string().starts_with(".incoming")) ++n;
        return n;
    };
    // The size announced with the token stays at the limit in both passes; just the body served
    // grows by one byte. The second failure must therefore come from counting what arrives, not
    // from the announcement.
    for (const std::uint64_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        served = size;
        const std::size_t calls = tools.calls("ffmpeg").size();
        std::optional<agent::ToolOutcome> out;
        // 16 << 20 is 16 MiB. The call may not use more heap than that, whatever the file's size,
        // so keeping the body in memory instead of writing it out would show here.
        const auto growth = vtn::testing::heap_growth_during([&] { out = call("box_video_watch", {{"box", "b1"}, {"path", "/srv/v.mp4"}}); });
        EXPECT_LT(growth, std::size_t{16} << 20);
        EXPECT_EQ(incoming_left(), 0u);
        expect_no_temp_files();
        if (size > limit) {
            // The message names the limit and not the larger size served, and the failure counts
            // as a network one. The unchanged number of ffmpeg calls below shows that a cut-off
            // file is never sampled.
            EXPECT_EQ(shown(*out), shown(ToolFailure{FailureKind::Network,
                                                     fmt::format("box file: response body exceeds {} bytes", limit)}));
            EXPECT_EQ(tools.calls("ffmpeg").size(), calls);
            continue;
        }
        ASSERT_TRUE(*out) << out->error().message;
        EXPECT_EQ(json::parse((*out)->joined_text())["description"], "a red square");
        // ffmpeg read the fetched file where it landed.
        const auto ffmpeg = tools.calls("ffmpeg").back();
        // Index 8 is the input path, behind "-y", the six guard arguments and "-i". The size is
        // checked first so that a shorter list fails the test instead of being read past its end.
        ASSERT_GT(ffmpeg.size(), 8u);
        EXPECT_TRUE(fs::path(ffmpeg[8]).parent_path().filename().string().starts_with(".incoming-")) << ffmpeg[8];
    }
}

TEST_F(VideoTools, InfoReportsTheFirstStreamWhateverItsKind) {
    put("a.mp4", "x");
    put("b.mp4", "x");
    put("c.mp4", "x");
    // Sizes and durations are strings in ffprobe's format section, and the report repeats them as
    // written: "3.000000" stays "3.000000 s".
    tools.probe("a.mp4", {{"format", {{"size", "1234"}, {"duration", "3.000000"}}},
                          {"streams", {{{"width", 640}, {"height", 480}, {"codec_name", "h264"}}}}});
    // The first stream is the sound, so the report gives codec aac and 0x0, although the second
    // stream does have a width.
    tools.probe("b.mp4", {{"format", {{"size", "9"}, {"duration", "1.5"}}},
                          {"streams", {{{"codec_type", "audio"}, {"codec_name", "aac"}}, {{"width", 64}}}}});
    // A width of 64.0 is a fraction type and a height of -1 is negative. Neither is taken as a
    // size, so both show as 0, and the fields that are missing show as "?".
    tools.probe("c.mp4", {{"streams", {{{"width", 64.0}, {"height", -1}}}}});
    EXPECT_EQ(text("video_info", {{"path", " a.mp4 "}}),
              "path: a.mp4\nsize: 1234 bytes\nduration: 3.000000 s\nresolution: "
              "640x480\ncodec: h264");
    EXPECT_EQ(text("image_info", {{"path", "b.mp4"}}),
              "path: b.mp4\nsize: 9 bytes\nduration: 1.5 s\nresolution: "
              "0x0\ncodec: aac");
    EXPECT_EQ(text("video_info", {{"path", "c.mp4"}}),
              "path: c.mp4\nsize: ? bytes\nduration: ? s\nresolution: 0x0\ncodec: ?");
    // The path was given as " a.mp4 ": the spaces are gone both from the report and from the
    // argument ffprobe received.
    EXPECT_EQ(tools.calls("ffprobe").at(0), probe_args(ws("a.mp4")));
    EXPECT_EQ(shown(call("video_info", {{"path", "unknown.mp4"}})), shown(other_failure("ffprobe failed")));
}

TEST_F(VideoTools, ExtractWritesThreeDecimalsAndReportsTheShortestForm) {
    put("clips/v.mp4", "x");
    tools.probe("v.mp4", {{"format", {{"duration", "3.0"}}}, {"streams", {{{"codec_type", "video"}}}}});
    // The probed length of each result. Without it the results would have no length to read, as
    // the sources get theirs from the line above by file name.
    tools.outputs_last("3.0");
    struct Case {
        json args;
        std::string ss, to, range, length;
    };
    // Numbers are written for ffmpeg with three decimals and in the answer in their shortest form:
    // 1.5 becomes "1.500" and "1.5s". With no `end` the probed 3.0 is used. The last case gives
    // `start` as the text "5", which doesn't count as a number here, so the cut begins at 0.
    const Case cases[] = {
        {{{"video_path", "clips/v.mp4"}, {"start", 1.5}, {"end", 12}}, "1.500", "12.000", "1.5s-12s", kLongest},
        // The probed end is not checked against the start.
        {{{"video_path", "clips/v.mp4"}, {"start", 5}}, "5.000", "3.000", "5s-3s", kLongest},
        {{{"path", "clips/v.mp4"}, {"start", "5"}, {"end", 2.25}}, "0.000", "2.250", "0s-2.25s", kLongest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto answer = text("studio_extract_video", c.args);
        const auto call = tools.calls("ffmpeg").back();
        // "-y" and the range make 5 arguments, the guard 6, the input 2, "-c copy" 2 and the
        // bounded output 5: 20 in all.
        ASSERT_EQ(call.size(), 20u);
        const std::string out = call.back();
        const std::string relative = fs::relative(out, root()).string();
        EXPECT_EQ(call, with_input({"-y", "-ss", c.ss, "-to", c.to}, ws("clips/v.mp4"),
                                   plus({"-c", "copy"}, bounded(kBounds.video, c.length, out))));
        // "out/videos/" has 11 characters, the generated name 36 and ".mp4" 4, so the path is 51
        // characters long.
        EXPECT_TRUE(relative.starts_with("out/videos/") && relative.size() == 11 + 36 + 4) << relative;
        EXPECT_EQ(answer, "Extracted " + c.range + " of clips/v.mp4 into a new video (5 bytes). Saved to " + relative +
                              ". Use send_file to deliver it to the user.");
        EXPECT_EQ(read(relative), "media");
    }
    const std::vector<std::string> stored = names_in("out/videos");
    // Three runs on the same source leave three files: each result gets a name of its own and
    // replaces none before it.
    EXPECT_EQ(stored.size(), 3u);
    // The artifact row of each result is in the store.
    for (const auto& name : stored)
        EXPECT_TRUE(
            vtn::testing::run_async(store->get_artifact_by_path("p1", "out/videos/" + name)).value_or(std::nullopt));
}

TEST_F(VideoTools, ExtractFailures) {
    put("v.mp4", "x");
    // A given `end` is compared with `start`, and equal values are refused too. Without an `end`
    // the tool has to probe for the length, which is why the cases with just a path fail in
    // ffprobe, while those with an `end` get as far as ffmpeg.
    const FailureCase cases[] = {
        {[] {}, {{"start", 1}}, invalid("`path` is required")},
        {[] {}, {{"path", "v.mp4"}, {"start", 5}, {"end", 5}}, invalid("`end` must be greater than `start`")},
        {[] {}, {{"path", "v.mp4"}}, other_failure("ffprobe failed")},
        {[this] {
             // The probe succeeds here, but "n/a" can't be read as a number of seconds, which is
             // an error of its own.
             tools.probe("v.mp4", {{"format", {{"duration", "n/a"}}}});
         },
         {{"path", "v.mp4"}},
         other_failure("no duration")},
        {[this] { tools.ffmpeg_writes(""); },
         {{"path", "v.mp4"}, {"end", 1}},
         other_failure("Error: failed to extract the video segment.")},
        {[this] { tools.fail_ffmpeg(); }, {{"path", "v.mp4"}, {"end", 1}}, other_failure("ffmpeg failed")},
    };
    expect_failures("studio_extract_video", cases);
    // PATH now points to an empty folder, so no program can be found. The call gives an `end` and
    // needs no probe, so ffmpeg is the program the error names.
    vtn::testing::ScopedEnv no_programs("PATH", temp.path().c_str());
    auto missing = call("studio_extract_video", {{"path", "v.mp4"}, {"end", 1}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("ffmpeg unavailable: ")) << missing.error().message;
}

TEST_F(VideoTools, AProgramThatNeverEndsIsKilledAtItsLimitAndThePoolGoesOn) {
    put("v.mp4", "x");
    tools.probe("v.mp4", {{"format", {{"duration", "3.0"}}}});
    // The limits are shared by the whole process. The destructor puts them back even when an
    // ASSERT leaves the test early, so that later tests don't run with limits of one second.
    struct Restored {
        media::Limits saved = media::limits();
        ~Restored() { media::limits() = saved; }
    } restored;
    // With nothing added per second of media, the limit stays at 1 s whatever the clip's length,
    // which is what lets the message "timed out after 1 s" be compared word for word.
    media::limits() = {.probe = std::chrono::seconds(1),
                       .conversion_start = std::chrono::seconds(1),
                       .per_media_second = 0,
                       .unknown_length = std::chrono::seconds(1)};
    struct Case {
        std::string program, tool;
        json args;
    };
    const Case cases[] = {
        {"ffprobe", "video_info", {{"path", "v.mp4"}}},
        {"ffmpeg", "studio_extract_video", {{"path", "v.mp4"}, {"end", 2}}},
        {"ffmpeg", "studio_convert_video_to_audio", {{"path", "v.mp4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        tools.hang(c.program);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(shown(call(c.tool, c.args)), shown(other_failure(c.program + " timed out after 1 s")));
        // The call must end through the limit of 1 s; the other 3 s are room for a slow machine to
        // start and kill the program.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        tools.hang(c.program, false);
        const auto pids = tools.hung_pids(c.program);
        // Each hung run records two processes, and both have to be gone: killing just the one that
        // was started would leave the other running.
        ASSERT_EQ(pids.size(), 2u);
        // The second process may end a little after the call returns, so it is given up to 100
        // waits of 20 ms, or 2 s, before the check.
        for (int i = 0; i < 100 && !vtn::testing::process_ended(pids[1]); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const pid_t pid : pids) EXPECT_TRUE(vtn::testing::process_ended(pid)) << pid;
        // The blocking pool's thread is free again: a file call answers at once.
        const auto read_start = std::chrono::steady_clock::now();
        EXPECT_EQ(vtn::testing::run_async(workspace().read("v.mp4")).value_or(""), "x");
        EXPECT_LT(std::chrono::steady_clock::now() - read_start, std::chrono::milliseconds(500));
    }
}

TEST_F(VideoTools, ConvertPassesPositionsAsWrittenAndNamesTheRange) {
    put("v.mp4", "x");
    struct Case {
        // The positions go in front of the input, so ffmpeg seeks in the source and doesn't decode
        // what lies before the start.
        json args;
        Args before, after;  // around "-i" and the source
        std::string codec, extension, mime, range;
    };
    // Without a format the result is an mp3, and the format's case doesn't matter. Positions given
    // as text go to ffmpeg unchanged, "1.5" as well as "00:00:10". In the last case `start` is the
    // number 5: it is left out both of the arguments and of the range in the answer.
    const Case cases[] = {
        {{}, {}, {}, "libmp3lame", "mp3", "audio/mpeg", ""},
        {{{"format", "MP3"}, {"start", "1.5"}, {"end", "00:00:10"}},
         {"-ss", "1.5", "-to", "00:00:10"},
         {},
         "libmp3lame",
         "mp3",
         "audio/mpeg",
         " (1.5 to 00:00:10)"},
        {{{"format", "wav"}, {"start", "2"}}, {"-ss", "2"}, {}, "pcm_s16le", "wav", "audio/wav", " (from 2)"},
        {{{"format", "Ogg"}, {"end", "00:00:10"}, {"start", 5}},
         {"-to", "00:00:10"},
         {},
         "libvorbis",
         "ogg",
         "audio/ogg",
         " (to 00:00:10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // The first case's empty braces make a JSON null, which is turned into an object so that
        // the path can be added to it.
        json args = c.args.is_null() ? json::object() : c.args;
        args["path"] = "v.mp4";
        const auto answer = text("studio_convert_video_to_audio", args);
        const auto call = tools.calls("ffmpeg").back();
        Args before{"-y"};
        before.insert(before.end(), c.before.begin(), c.before.end());
        Args expected = with_input(before, ws("v.mp4"), c.after);
        expected.insert(expected.end(), {"-vn", "-c:a", c.codec, "-q:a", "2"});
        // Uncompressed sound has a size bound of its own; mp3 and ogg share the one for compressed
        // audio. The output's name is taken from the call because it is generated.
        expected = plus(expected, bounded(c.extension == "wav" ? kBounds.wav : kBounds.compressed_audio, kLongest,
                                          call.back()));
        EXPECT_EQ(call, expected);
        const std::string relative = fs::relative(call.back(), root()).string();
        EXPECT_TRUE(relative.starts_with("out/audio/") && relative.ends_with("." + c.extension)) << relative;
        EXPECT_EQ(answer, "Extracted audio from v.mp4" + c.range + " and saved to " + relative + " (5 bytes, " +
                              c.mime + "). Use send_file to deliver it to the user.");
    }
    // The format is put in lower case before it is looked up, so the message says 'aac' for "AAC".
    auto aac = call("studio_convert_video_to_audio", {{"path", "v.mp4"}, {"format", "AAC"}});
    ASSERT_FALSE(aac);
    EXPECT_EQ(shown(aac), shown(invalid("Error: unsupported audio format 'aac'. Supported: mp3, wav, ogg.")));
    tools.fail_ffmpeg();
    EXPECT_EQ(shown(call("studio_convert_video_to_audio", {{"path", "v.mp4"}})),
              shown(other_failure("Error: ffmpeg failed to extract audio. The video may have "
                          "no audio track or the format is "
                          "unsupported.")));
}

struct Stitch : VideoTools {
    Stitch() {
        // The clips have content but no probe answers, so ffprobe fails on them until a test
        // supplies some.
        for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) put(std::string("clips/") + name, "x");
    }
    json clips(std::initializer_list<json> segments) const { return json{{"segments", segments}}; }
};

TEST_F(Stitch, JoinsPlainlyThroughTheQuotedClipList) {
    // The apostrophe would end a quoted name in the concat list, so this clip shows what the list
    // holds for such a file.
    put("clips/it's.mp4", "x");
    // Just "fade" asks for the cross-fade; another word such as "crossfade" is no error and gives
    // the plain join.
    const auto answer = text(
        "studio_video_stitch",
        {{"segments", {{{"path", "clips/a.mp4"}}, {{"path", "clips/it's.mp4"}}, {{"path", "clips/b.mp4"}, {"end", 4}}}},
         {"transition", "crossfade"}});
    const auto calls = tools.calls("ffmpeg");
    // The first call cuts the one clip with a range, the next two copy the whole clips and the
    // last joins them. The scratch folder's name is generated, so it is read from the first call's
    // output.
    ASSERT_EQ(calls.size(), 4u);
    const std::string cut = calls[0].back();
    const fs::path scratch = fs::path(cut).parent_path();
    EXPECT_EQ(calls[0], with_input({"-y", "-ss", "0.000", "-to", "4.000"}, ws("clips/b.mp4"),
                                   plus({"-c", "copy"}, bounded(kBounds.video, kLongest, cut))));
    EXPECT_EQ(scratch.parent_path(), temp.path());
    EXPECT_TRUE(scratch.filename().string().starts_with("vtn-stitch-")) << cut;
    // The list names stream copies of the workspace clips, made under the guard.
    const std::string copy_a = (scratch / "copy-0.mp4").string();
    const std::string copy_quoted = (scratch / "copy-1.mp4").string();
    EXPECT_EQ(calls[1], with_input({"-y"}, ws("clips/a.mp4"), plus({"-c", "copy"}, bounded(kBounds.video, kLongest, copy_a))));
    EXPECT_EQ(calls[2],
              with_input({"-y"}, ws("clips/it's.mp4"), plus({"-c", "copy"}, bounded(kBounds.video, kLongest, copy_quoted))));
    // The concat demuxer hands its whitelists on to the clips it opens.
    const std::string containers(fennimar_utils::media::demuxer_list(fennimar_utils::media::Demuxers::Containers));
    // "-safe 0" is needed because the list holds absolute paths, which the concat demuxer refuses
    // by default.
    EXPECT_EQ(calls[3], (Args{"-y", "-threads", "2", "-f", "concat", "-safe", "0", "-protocol_whitelist", "file", "-format_whitelist",
                              "concat," + containers, "-i", (scratch / "concat.txt").string(), "-c", "copy", "-fs",
                              std::to_string(kBounds.video + 1), "-t", kLongest, (scratch / "joined.mp4").string()}));
    // The list follows the order of the segments and not the order in which the files were made:
    // the cut was made first but stands last. The copies have plain names, so the apostrophe of
    // the source never reaches the list.
    EXPECT_EQ(tools.concat_lists(), "file '" + copy_a + "'\nfile '" + copy_quoted + "'\nfile '" + cut + "'\n");
    const std::string saved = only_file("out/videos");
    EXPECT_EQ(answer, "Stitched 3 clips into a single video. Saved to " + saved +
                          " (5 bytes). Use send_file to deliver it to the user.");
    expect_no_temp_files();
}

TEST_F(Stitch, FadesPlaceEachCrossFadeHalfASecondBeforeTheEnd) {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
        tools.probe(name, {{"format", {{"duration", "4.000000"}}}, {"streams", {{{"codec_type", "video"}}}}});
    // Three 4-second clips with two fades of half a second.
    tools.outputs_last("11.0");
    const auto segments = json{{{"path", "clips/a.mp4"}}, {{"path", "clips/b.mp4"}}, {{"path", "clips/c.mp4"}}};
    ASSERT_TRUE(call("studio_video_stitch", {{"segments", segments}, {"transition", "fade"}}));
    auto args = tools.calls("ffmpeg").back();
    const Args inputs =
        with_input(with_input(with_input({"-y"}, ws("clips/a.mp4"), {}), ws("clips/b.mp4"), {}), ws("clips/c.mp4"), {});
    Args expected = inputs;
    // The first fade starts at 4 - 0.5 = 3.5. The joined part then lasts 4 + 4 - 0.5 = 7.5 s, so
    // the second starts at 7.5 - 0.5 = 7.0, and the whole is 12 - 1 = 11 s long. settb gives the
    // inputs one time base, without which xfade refuses to join them.
    expected.insert(expected.end(), {"-filter_complex",
                                     "[0:v]settb=AVTB[t0];[1:v]settb=AVTB[t1];[2:v]settb=AVTB[t2];"
                                     "[t0][t1]xfade=transition=fade:duration=0.5:offset=3.500[v1];"
                                     "[v1][t2]xfade=transition=fade:duration=0.5:offset=7.000[v2]",
                                     "-map", "[v2]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "fast",
                                     "-crf", "18", "-threads", "4", "-fs", std::to_string(kBounds.video + 1), "-t", kLongest, args.back()});
    EXPECT_EQ(args, expected);
    // Every clip is probed, and the result, for its streams and its own length.
    const auto probes = tools.calls("ffprobe");
    // Three clips, then two probes of the result, make five.
    ASSERT_EQ(probes.size(), 5u);
    EXPECT_TRUE(probes.back().back().ends_with("joined.mp4")) << probes.back().back();

    // A clip whose duration is unknown drops its cross-fade.
    fs::remove(tools.dir() / "probe/a.mp4");
    ASSERT_TRUE(call("studio_video_stitch", {{"segments", segments}, {"transition", "fade"}}));
    args = tools.calls("ffmpeg").back();
    expected = inputs;
    expected.insert(expected.end(),
                    {"-filter_complex",
                     "[0:v]settb=AVTB[t0];[2:v]settb=AVTB[t2];"
                     "[t0][t2]xfade=transition=fade:duration=0.5:offset=3.500[v2]",
                     "-map", "[v2]",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "fast", "-crf", "18", "-threads", "4", "-fs",
                     std::to_string(kBounds.video + 1), "-t", kLongest, args.back()});
    EXPECT_EQ(args, expected);

    // With no duration at all the clips are joined plainly from the list.
    fs::remove(tools.dir() / "probe/b.mp4");
    // c.mp4 still has its duration, but it is the last clip and no fade starts at its end, so its
    // length alone places none.
    ASSERT_TRUE(call("studio_video_stitch", {{"segments", segments}, {"transition", "fade"}}));
    args = tools.calls("ffmpeg").back();
    ASSERT_GE(args.size(), 3u);
    // The first seven arguments are enough to tell a join from the list from a filter graph; the
    // full list is compared in the test of the plain join.
    EXPECT_EQ((Args(args.begin(), args.begin() + 7)), (Args{"-y", "-threads", "2", "-f", "concat", "-safe", "0"}));
    expect_no_temp_files();
}

TEST_F(Stitch, Failures) {
    const json a = {{"path", "clips/a.mp4"}};
    // Segments are counted from 0, so the second one is "segment 1". An object in place of the
    // list counts as too few segments, even with two entries. A line break in a path is refused,
    // since each line of the concat list is an instruction of its own.
    const FailureCase cases[] = {
        {[] {}, {{"segments", {a}}}, invalid("Error: at least 2 segments are required to stitch.")},
        {[] {}, {{"segments", {{"0", a}, {"1", a}}}}, invalid("Error: at least 2 segments are required to stitch.")},
        {[] {}, {{"segments", {a, {{"start", 1}}}}}, invalid("Error: segment 1 is missing a 'path'.")},
        {[] {}, {{"segments", {a, {{"path", ""}}}}}, invalid("Error: segment 1 is missing a 'path'.")},
        {[] {},
         {{"segments", {a, {{"path", "clips/b.mp4\nfile '/etc/passwd"}}}}},
         invalid("Error: segment 1 has an invalid 'path'.")},
        // The first range is cut before the second fails to probe.
        {[] {},
         {{"segments", {{{"path", "clips/a.mp4"}, {"end", 1}}, {{"path", "clips/b.mp4"}, {"start", 1}}}}},
         other_failure("ffprobe failed")},
        {[this] { tools.fail_ffmpeg(); },
         {{"segments", {a, {{"path", "clips/b.mp4"}, {"end", 2}}}}},
         other_failure("Error: failed to stitch the video clips. The clips may have "
               "incompatible formats.")},
        {[] {}, {{"segments", {a, a}}}, other_failure("Error: failed to stitch the video clips.")},
    };
    expect_failures("studio_video_stitch", cases);
    EXPECT_EQ(names_in("out/videos"), std::vector<std::string>{});
    // Removing the status file lets ffmpeg succeed again. An exit without error that leaves an
    // empty file still has to be a failure.
    fs::remove(tools.dir() / "ffmpeg.status");
    tools.ffmpeg_writes("");
    EXPECT_EQ(shown(call("studio_video_stitch", {{"segments", {a, a}}})),
              shown(other_failure("Error: failed to stitch the video clips.")));
    expect_no_temp_files();
}

// A result shorter than its clips is an error that says what came out, and
// nothing is saved.
TEST_F(Stitch, AShortResultIsAnError) {
    for (const char* name : {"a.mp4", "b.mp4"})
        tools.probe(name, {{"format", {{"duration", "600.0"}}},
                           {"streams", {{{"codec_type", "video"}}, {{"codec_type", "audio"}}}}});
    tools.outputs_last("700.05");
    // A start of 0 takes the clip in whole, so 600 + 600 = 1200 s are asked.
    const json segments = {{{"path", "clips/a.mp4"}, {"start", 0}}, {{"path", "clips/b.mp4"}}};
    // Lengths are shown with at most one decimal and with a thousands separator: 700.05 appears as
    // 700.1 and 1200 as 1,200.
    EXPECT_EQ(shown(call("studio_video_stitch", {{"segments", segments}})),
              "other: Error: the result is 700.1 s of the 1,200 s asked");
    EXPECT_EQ(names_in("out/videos"), std::vector<std::string>{});
    expect_no_temp_files();
    // A result 0.1 s short of the 1200 s still passes, as joined clips seldom add up exactly.
    tools.outputs_last("1199.9");
    EXPECT_TRUE(call("studio_video_stitch", {{"segments", segments}}));
}

// Stream copies are counted before any is made: the join of a list holds
// them all, a fade stitch's cuts share the scratch bound.
TEST_F(Stitch, CopiesThatCannotFitAreRefusedBeforeTheyAreMade) {
    for (const char* name : {"a.mp4", "b.mp4"}) {
        put(std::string("clips/") + name, std::string(600, 'x'));
        tools.probe(name, {{"format", {{"duration", "4.0"}}}, {"streams", {{{"codec_type", "video"}}}}});
    }
    media::output_bounds().video = 1000;
    media::output_bounds().scratch = 500;
    // Taken whole, the clips count with their full size: 600 + 600 = 1200 bytes, over the 1000 set
    // for an output.
    const json whole = {{{"path", "clips/a.mp4"}}, {{"path", "clips/b.mp4"}}};
    // A cut counts by its share of the clip's length: 2 of 4 s of 600 bytes is 300, so the two
    // make 600 bytes, over the 500 set for scratch copies.
    const json halves = {{{"path", "clips/a.mp4"}, {"end", 2}}, {{"path", "clips/b.mp4"}, {"end", 2}}};
    const std::pair<json, std::string> cases[] = {
        {{{"segments", whole}},
         "other: Error: output too large: the clips hold about 1200 bytes, more than the 1000 bytes an output may hold"},
        {{{"segments", halves}, {"transition", "fade"}},
         "other: Error: output too large: the clips hold about 600 bytes, more than the 500 bytes a stitch may copy"},
    };
    for (const auto& [args, failure] : cases) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(shown(call("studio_video_stitch", args)), failure);
    }
    // So are fades whose encode would pass its ceiling.
    media::limits().encode_ceiling = std::chrono::seconds(60);
    // Clips taken whole are read where they lie and not copied for a fade, so the scratch bound
    // doesn't stop this call and the time limit of the encode decides.
    EXPECT_EQ(shown(call("studio_video_stitch", {{"segments", whole}, {"transition", "fade"}})),
              "other: Error: the fades would take more than the 60 s an encode may run; join fewer or shorter clips");
    // The limits belong to the whole process and are put back for the tests that follow; the
    // bounds are restored in the same way at the end.
    media::limits() = media::Limits{};
    // None of the three refusals started ffmpeg: they rest on sizes and probed lengths alone.
    EXPECT_TRUE(tools.calls("ffmpeg").empty());
    // Halves of the clips fit the list's bound.
    tools.outputs_last("4.0");
    // The same 600 bytes that were too many for the fade's scratch copies pass here, since a plain
    // join is held to the output's 1000.
    EXPECT_TRUE(call("studio_video_stitch", {{"segments", halves}}));
    media::output_bounds() = media::OutputBounds{};
    expect_no_temp_files();
}

// An encode's limit comes from its frames and their size at the slowest
// pace, above what the encode takes at the pace measured; work past the
// ceiling is refused. The sound estimates follow the source's rate.
TEST(MediaEstimates, LimitsFollowTheWork) {
    struct Case {
        const char* what;
        double frames, pixels;
        double measured_fps;  // with the tool's own encode command
    };
    // The first case has 360,000 frames, which at 62.6 a second take about 5,750 s. The second has
    // 432,000 at about 5 a second, or some 85,800 s. The limit has to lie above these times, or a
    // sound encode would be killed.
    const Case cases[] = {
        {"two 2-hour 1080p25 clips", 2 * 7200 * 25, 1920 * 1080, 62.6},
        {"two 1-hour 4K60 clips", 2 * 3600 * 60, 3840 * 2160, 210 / 41.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The work is frames times pixels in each, so a larger picture raises the limit just as a
        // longer clip does.
        const auto limit = media::encode_limit(c.frames * c.pixels);
        ASSERT_TRUE(limit);
        EXPECT_GT(static_cast<double>(limit->count()), c.frames / c.measured_fps);
        EXPECT_GT(limit->count(), 1800);
    }
    // 648,000 frames of 7680 by 4320 are about 2.1e13 pixels, past the ceiling, so no limit is
    // returned. The factor 7680.0 makes the product floating point; in int it would overflow.
    EXPECT_FALSE(media::encode_limit(3 * 3600 * 60 * 7680.0 * 4320));

    // A fresh set of bounds and not the shared one, so the result doesn't depend on what another
    // test has set.
    const auto bound = media::OutputBounds{}.compressed_audio;
    const double lecture = 6 * 3600;
    // Six hours are 21,600 s. At the highest rate for 16 kHz sound they fit the bound, and at the
    // one for 44.1 kHz they don't, so the source's sample rate decides whether a long recording is
    // accepted.
    EXPECT_FALSE(media::too_large(lecture, media::mp3_max_rate(16'000), bound));
    EXPECT_FALSE(media::too_large(lecture, media::vorbis_max_rate(16'000), bound));
    EXPECT_TRUE(media::too_large(lecture, media::mp3_max_rate(44'100), bound));
    // With the sample rate unknown the highest rate is assumed, so an estimate can come out too
    // large but not too small.
    EXPECT_EQ(media::mp3_max_rate(std::nullopt), media::kMp3MaxRate);
}

TEST(AudioPanExpression, KeywordsAndClampedPositions) {
    // Keywords must match exactly; "Left" or a number after a space leaves the channels as they
    // are. A position p is held to -1 to 1 and puts (1 - p) / 2 of the sound left and (1 + p) / 2
    // right: 0.5 gives 0.25 and 0.75, and 7 counts as 1. "0" is not the same as "center": it mixes
    // both channels into each side at one half.
    const std::pair<const char*, const char*> cases[] = {
        {"left", "stereo|c0=c0+c1|c1=0"},
        {"right", "stereo|c0=0|c1=c0+c1"},
        {"center", "stereo|c0=c0|c1=c1"},
        {"Left", "stereo|c0=c0|c1=c1"},
        {" 0.5", "stereo|c0=c0|c1=c1"},
        {"", "stereo|c0=c0|c1=c1"},
        {"0.5", "stereo|c0=0.2500*c0+0.2500*c1|c1=0.7500*c0+0.7500*c1"},
        {"-1", "stereo|c0=1.0000*c0+1.0000*c1|c1=0.0000*c0+0.0000*c1"},
        {"7", "stereo|c0=0.0000*c0+0.0000*c1|c1=1.0000*c0+1.0000*c1"},
        {"+0.5", "stereo|c0=0.2500*c0+0.2500*c1|c1=0.7500*c0+0.7500*c1"},
        {"5e-1", "stereo|c0=0.2500*c0+0.2500*c1|c1=0.7500*c0+0.7500*c1"},
        {"0", "stereo|c0=0.5000*c0+0.5000*c1|c1=0.5000*c0+0.5000*c1"},
    };
    for (const auto& [pan, expression] : cases) EXPECT_EQ(audio_pan_expression(pan), expression) << pan;
}

struct Soundtrack : VideoTools {
    Soundtrack() {
        put("clips/v.mp4", "x");
        for (const char* name : {"voice.mp3", "music.mp3", "fx.wav"}) put(std::string("audio/") + name, "x");
        // A fade-out ends where the track's packets end: 30 s of music.
        tools.probe("music.mp3", {{"format", {{"duration", "30.0"}}}, {"streams", {{{"codec_type", "audio"}}}}});
        // The result is given the same length as the video, so the check for results that come out
        // too short passes.
        tools.outputs_last("12.345678");
        // The video has a sound stream, so `keep_original` has something to keep; the test for a
        // silent video replaces this answer.
        tools.probe("v.mp4", {{"format", {{"duration", "12.345678"}}},
                              {"streams", {{{"codec_type", "video"}}, {{"codec_type", "audio"}}}}});
    }
    // The chains of the last run's filter graph; none without one.
    std::vector<std::string> chains() const {
        // The argument after "-filter_complex" is the whole graph, with its chains separated by
        // semicolons: "a;b" gives two entries.
        const auto args = tools.calls("ffmpeg").back();
        const auto at = std::ranges::find(args, "-filter_complex");
        std::vector<std::string> out;
        if (at == args.end()) return out;
        std::stringstream graph(*(at + 1));
        for (std::string chain; std::getline(graph, chain, ';');) out.push_back(chain);
        return out;
    }
    // Input 0 is the video, so a lone track is input 1 and its chain the first of the graph. The
    // call has to succeed, or the chains read here would be those of an earlier run.
    std::string chain_of(const json& track) {
        EXPECT_TRUE(call("studio_video_audio", {{"video_path", "clips/v.mp4"}, {"tracks", {track}}}));
        return chains().at(0);
    }
};

// Each source ends in these filters, so that everything reaches amix and sidechaincompress with
// the same sample rate and in stereo.
constexpr const char* kStereo = "aresample=48000:async=1,aformat=sample_rates=48000:channel_layouts=stereo";

TEST_F(Soundtrack, TheWorkedExampleDucksThroughASplitPreparedTrack) {
    const json args = {{"video_path", "clips/v.mp4"},
                       {"keep_original", true},
                       {"tracks",
                        {{{"audio_path", "audio/voice.mp3"}, {"start", 1.5}, {"volume", 1.2}, {"fade_in", 0.5}},
                         {{"audio_path", "audio/music.mp3"},
                          {"volume", 0.4},
                          {"fade_out", 2},
                          {"duck", json::object()},
                          {"eq", {{"low_gain", 3}}}}}}};
    const auto answer = text("studio_video_audio", args);
    const std::string stereo = kStereo;
    // A filter's output can be used just once, so the voice is split: one copy is heard in the mix
    // and the other controls the compressor. The start of 1.5 s becomes 1500 ms, and the fade-out
    // begins at 30 - 2 = 28 s. An empty `duck` object takes the defaults, and one equalizer gain
    // writes all three bands.
    EXPECT_EQ(chains(), (std::vector<std::string>{
                            "[1:a]adelay=1500:all=1,volume=1.2000,afade=t=in:st=0:d=0.500," + stereo + "[pre0]",
                            "[2:a]volume=0.4000,afade=t=out:st=28.000:d=2.000,"
                            "equalizer=f=100:width_type=q:width=0.5:g=3,equalizer=f=1000:width_"
                            "type=q:width=0.5:g=0,"
                            "equalizer=f=10000:width_type=q:width=0.5:g=0," +
                                stereo + "[pre1]",
                            "[pre0]asplit=2[pre0_0][pre0_1]",
                            "[pre0_1]amix=inputs=1:duration=first:dropout_transition=0[sc1]",
                            "[pre1][sc1]sidechaincompress=threshold=0.10000:ratio=10:attack=100:"
                            "release=500[ducked1]",
                            "[0:a]" + stereo + "[orig]",
                            "[orig][pre0_0][ducked1]amix=inputs=3:duration=first:dropout_"
                            "transition=0[mixed]",
                            "[mixed]anull,apad[out]",
                        }));
    const auto call = tools.calls("ffmpeg").back();
    const std::string out = call.back();
    std::string graph;
    // The chains are joined again with semicolons, so the graph is compared as one argument in its
    // place in the list.
    for (const auto& chain : chains()) graph += (graph.empty() ? "" : ";") + chain;
    const Args inputs =
        with_input(with_input(with_input({"-y"}, ws("clips/v.mp4"), {}), ws("audio/voice.mp3"), {}), ws("audio/music.mp3"), {});
    Args expected = inputs;
    // The picture is copied and just the sound encoded. The graph's apad adds silence without end,
    // and "-shortest" then stops at the end of the picture, so the sound can't make the result
    // shorter than the video.
    expected.insert(expected.end(), {"-filter_complex", graph, "-map", "0:v:0", "-c:v", "copy", "-map", "[out]",
                                     "-c:a", "aac", "-shortest", "-fs", std::to_string(kBounds.video + 1), "-t", kLongest, out});
    EXPECT_EQ(call, expected);
    // The video and the faded track are probed for their streams, the result
    // for its streams and its own length.
    const auto probes = tools.calls("ffprobe");
    // The voice isn't among them: a track's length is needed just to place a fade-out, and the
    // voice has none.
    ASSERT_EQ(probes.size(), 4u);
    EXPECT_EQ(probes[0], probe_args(ws("clips/v.mp4")));
    EXPECT_EQ(probes[1], probe_args(ws("audio/music.mp3")));
    EXPECT_EQ(probes[2].back(), out);
    const std::string relative = fs::relative(out, root()).string();
    EXPECT_EQ(answer, "Processed 2 audio track(s) (kept original audio) on video. Saved to " + relative +
                          " (5 bytes). Use send_file to deliver it to the user.");
    EXPECT_EQ(read(relative), "media");
}

TEST_F(Soundtrack, TrackChains) {
    const std::string stereo = kStereo;
    // An `end` that doesn't lie after `start` is ignored; otherwise the length is their
    // difference, 5.5 - 2 = 3.5. Delays are rounded to whole milliseconds and never negative:
    // 0.0005 s gives 1. Volume is held to 0 to 2, and at exactly 1 no filter is written. `pan` is
    // read as text, so the number 0.5 has no effect. `path` stands in for a missing `audio_path`.
    const std::pair<json, std::string> cases[] = {
        {{{"path", "audio/fx.wav"}}, stereo},
        {{{"audio_path", "audio/fx.wav"}, {"end", 5}}, "atrim=duration=5.000," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"start", 6}, {"end", 5}}, "adelay=6000:all=1," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"start", 2}, {"end", 5.5}},
         "atrim=duration=3.500,adelay=2000:all=1," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"start", 0.0005}}, "adelay=1:all=1," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"start", -2}}, "adelay=0:all=1," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"volume", 3}}, "volume=2.0000," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"volume", -1}}, "volume=0.0000," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"volume", 1}, {"fade_in", -1}, {"fade_out", 0}}, stereo},
        // The fade ends where the sound ends on the video's timeline: at the
        // track's end, or at its `end` when that comes first.
        {{{"audio_path", "audio/music.mp3"}, {"start", 2}, {"fade_out", 1}},
         "adelay=2000:all=1,afade=t=out:st=31.000:d=1.000," + stereo},
        {{{"audio_path", "audio/music.mp3"}, {"start", 2}, {"end", 10}, {"fade_out", 1}},
         "atrim=duration=8.000,adelay=2000:all=1,afade=t=out:st=9.000:d=1.000," + stereo},
        {{{"audio_path", "audio/music.mp3"}, {"fade_out", 40}}, "afade=t=out:st=0.000:d=40.000," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"pan", "left"}}, "pan=stereo|c0=c0+c1|c1=0," + stereo},
        {{{"audio_path", "audio/fx.wav"}, {"pan", 0.5}}, stereo},
        {{{"audio_path", "audio/fx.wav"}, {"eq", json::object()}}, stereo},
        {{{"audio_path", "audio/fx.wav"}, {"eq", {{"low_gain", 0}, {"mid_gain", 0.0}}}}, stereo},
        {{{"audio_path", "audio/fx.wav"}, {"eq", {{"mid_gain", -2.5}, {"high_gain", 100}}}},
         "equalizer=f=100:width_type=q:width=0.5:g=0,equalizer=f=1000:width_type="
         "q:width=0.5:g=-2.5,"
         "equalizer=f=10000:width_type=q:width=0.5:g=100," +
             stereo},
        // A lone ducked track has nobody to duck under.
        {{{"audio_path", "audio/fx.wav"}, {"duck", true}}, stereo},
    };
    for (const auto& [track, filters] : cases) {
        SCOPED_TRACE(track.dump());
        // The fades worked out: music from 2 lasts until 32, so a fade of 1 s starts at 31. An
        // `end` of 10 comes first and moves it to 9. A fade of 40 s is longer than the track, and
        // its start is held at 0.
        EXPECT_EQ(chain_of(track), "[1:a]" + filters + "[pre0]");
        // A single source goes straight to the last chain, with no amix in between; "anull" stands
        // where a master volume would be.
        EXPECT_EQ(chains().back(), "[pre0]anull,apad[out]");
    }
}

TEST_F(Soundtrack, MixingLevelsAndDuckingValues) {
    const json two = {{{"audio_path", "audio/voice.mp3"}},
                      {{"audio_path", "audio/music.mp3"},
                       {"duck", {{"threshold", 10}, {"reduction", 0.5}, {"attack", 5}, {"release", 0.00001}}}}};
    ASSERT_TRUE(call("studio_video_audio", {{"video_path", "clips/v.mp4"}, {"master_volume", 5}, {"tracks", two}}));
    auto got = chains();
    ASSERT_EQ(got.size(), 7u);
    // Each value is out of range and is brought to its limit, except the last. The threshold of 10
    // dB would be above 1 and is held to 1, the ratio of 0.5 is raised to 1, and an attack of 5 s,
    // or 5000 ms, is held to 2000. The release of 0.00001 s is 0.01 ms.
    EXPECT_EQ(got[4],
              "[pre1][sc1]sidechaincompress=threshold=1.00000:ratio=1:"
              "attack=2000:release=0.01[ducked1]");
    EXPECT_EQ(got[5],
              "[pre0_0][ducked1]amix=inputs=2:duration=first:dropout_"
              "transition=0[mixed]");
    // The master volume has the same top as a track's, so 5 becomes 2.
    EXPECT_EQ(got[6], "[mixed]volume=2.0000,apad[out]");

    // Every ducked track is compressed by the mix of all the others.
    const json three = {{{"path", "audio/voice.mp3"}, {"duck", {{"threshold", -80}}}},
                        {{"path", "audio/music.mp3"}, {"duck", nullptr}},
                        {{"path", "audio/fx.wav"}}};
    // `keep_original` is the text "yes" and not the boolean true, so the video's own sound stays
    // out of the graph. The second track's `duck` is null, which still asks for ducking with the
    // defaults.
    ASSERT_TRUE(
        call("studio_video_audio",
             {{"video_path", "clips/v.mp4"}, {"keep_original", "yes"}, {"master_volume", 0.8}, {"tracks", three}}));
    got = chains();
    // The first three chains prepare the tracks and are skipped. Each ducked track is needed
    // twice, for its own compressor and for the other's control mix; the third is needed by both
    // control mixes and the final one, hence its split in three. The threshold of -80 dB would be
    // 0.0001 and is raised to the lowest value, 0.00098. Ducked tracks come out already compressed
    // in the final mix.
    EXPECT_EQ((std::vector<std::string>(got.begin() + 3, got.end())),
              (std::vector<std::string>{
                  "[pre0]asplit=2[pre0_0][pre0_1]",
                  "[pre1]asplit=2[pre1_0][pre1_1]",
                  "[pre2]asplit=3[pre2_0][pre2_1][pre2_2]",
                  "[pre1_0][pre2_0]amix=inputs=2:duration=first:dropout_"
                  "transition=0[sc0]",
                  "[pre0_0][sc0]sidechaincompress=threshold=0.00098:ratio=10:"
                  "attack=100:release=500[ducked0]",
                  "[pre0_1][pre2_1]amix=inputs=2:duration=first:dropout_"
                  "transition=0[sc1]",
                  "[pre1_1][sc1]sidechaincompress=threshold=0.10000:ratio=10:"
                  "attack=100:release=500[ducked1]",
                  "[ducked0][ducked1][pre2_2]amix=inputs=3:duration=first:"
                  "dropout_transition=0[mixed]",
                  "[mixed]volume=0.8000,apad[out]",
              }));
}

TEST_F(Soundtrack, KeepingTheOriginalAloneAndRemovingAllAudio) {
    const auto kept =
        text("studio_video_audio", {{"video_path", "clips/v.mp4"}, {"keep_original", true}, {"tracks", json::array()}});
    // An empty track list doesn't count as removal when the original is kept: the sound is still
    // prepared and encoded, just without a mix.
    EXPECT_EQ(chains(), (std::vector<std::string>{std::string("[0:a]") + kStereo + "[orig]", "[orig]anull,apad[out]"}));
    EXPECT_TRUE(
        kept.starts_with("Processed 0 audio track(s) (kept original "
                         "audio) on video. Saved to out/videos/"))
        << kept;

    // A video without sound and nothing to add: no graph and no audio mapping.
    tools.probe("v.mp4", {{"format", {{"duration", "2"}}}, {"streams", {{{"codec_type", "video"}}}}});
    ASSERT_TRUE(call("studio_video_audio", {{"video_path", "clips/v.mp4"}, {"keep_original", true}}));
    auto args = tools.calls("ffmpeg").back();
    // `keep_original` was asked for, but the probe shows no sound stream. Naming [0:a] in a graph
    // would make ffmpeg fail, so just the picture is mapped.
    EXPECT_EQ(args, with_input({"-y"}, ws("clips/v.mp4"),
                               plus({"-map", "0:v:0", "-c:v", "copy"}, bounded(kBounds.video, kLongest, args.back()))));

    // No duration: the longest an output may last.
    fs::remove(tools.dir() / "probe/v.mp4");
    ASSERT_TRUE(call("studio_video_audio", {{"video_path", "clips/v.mp4"}, {"tracks", {{{"path", "audio/fx.wav"}}}}}));
    args = tools.calls("ffmpeg").back();
    const auto length = std::ranges::find(args, "-t");
    ASSERT_NE(length, args.end());
    EXPECT_EQ(*(length + 1), kLongest);

    // The number 1 is not the boolean true, so nothing is kept, and with no tracks the call
    // removes the sound. The video's probe answer was deleted above, so the removal has to work
    // without a known length.
    const auto removed = text("studio_video_audio", {{"video_path", " clips/v.mp4 "}, {"keep_original", 1}});
    args = tools.calls("ffmpeg").back();
    // Removal needs no graph: the streams are copied and "-an" leaves out the sound.
    EXPECT_EQ(args, with_input({"-y"}, ws("clips/v.mp4"), plus({"-c", "copy", "-an"}, bounded(kBounds.video, kLongest, args.back()))));
    const std::string relative = fs::relative(args.back(), root()).string();
    EXPECT_EQ(removed, "Removed all audio from video. Saved to " + relative +
                           " (5 bytes). Use send_file to deliver it to the user.");
}

TEST_F(Soundtrack, Failures) {
    const json ok = {{"audio_path", "audio/fx.wav"}};
    // An empty `audio_path` is an error even when `path` is there: the second name is used just
    // when the first is absent. The ffmpeg failure set by the fourth case also meets the fifth,
    // where removing the sound has a shorter message than mixing.
    const FailureCase cases[] = {
        {[] {}, {{"tracks", {ok}}}, invalid("`video_path` is required")},
        {[] {},
         {{"video_path", "clips/v.mp4"}, {"tracks", {ok, {{"volume", 1}}}}},
         invalid("Error: track 1 is missing 'audio_path'.")},
        {[] {},
         {{"video_path", "clips/v.mp4"}, {"tracks", {{{"audio_path", ""}, {"path", "audio/fx.wav"}}}}},
         invalid("Error: track 0 is missing 'audio_path'.")},
        {[this] { tools.fail_ffmpeg(); },
         {{"video_path", "clips/v.mp4"}, {"tracks", {ok}}},
         other_failure("Error: failed to process the video audio. The video or audio "
               "file may be in an unsupported format.")},
        {[] {}, {{"video_path", "clips/v.mp4"}}, other_failure("ffmpeg failed")},
        {[this] {
             // This undoes the failure set two cases earlier; from here on ffmpeg succeeds but
             // leaves an empty file, which the last case relies on too.
             fs::remove(tools.dir() / "ffmpeg.status");
             tools.ffmpeg_writes("");
         },
         {{"video_path", "clips/v.mp4"}, {"tracks", {ok}}},
         other_failure("Error: failed to process the video audio.")},
        // Removing the audio fails the same way on an empty result.
        {[] {}, {{"video_path", "clips/v.mp4"}}, other_failure("Error: failed to process the video audio.")},
    };
    // Seven cases, of which the first three are refused for their arguments; the other four each
    // start ffmpeg once.
    expect_failures("studio_video_audio", cases);
    // A failed run never starts before every track was read.
    EXPECT_EQ(tools.calls("ffmpeg").size(), 4u);
    // An empty or failed result must not stay behind in the workspace, where it could be taken for
    // a finished video.
    EXPECT_EQ(names_in("out/videos"), std::vector<std::string>{});
}

}  // namespace
}  // namespace velantrine::server::local::tools
