#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_ffmpeg.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/search_path.hpp"
#include "watch/watch_fixture_test.hpp"

namespace velantrine::server::watch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtn::testing::ScopedEnv;

// A file that cannot be opened reads as empty, so a caller that needs content must check for it.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct MediaTest : WatchFixture {
    std::string token;
    fs::path tmp = home.path() / "tmp";
    // The server has to run before a watch can be paired with it. Session s1 is the only one
    // listed for persona p.
    MediaTest() {
        start();
        token = pair_watch();
        web.set_sessions("p", json::array({{{"id", "s1"}}}));
        fs::create_directories(tmp);
    }
    // The query names session "other" on purpose, to show that the server makes its own choice.
    // Without a content_type the header is left out, which is a different case from sending it
    // empty.
    vtn::testing::PinnedReply upload(std::string body, std::optional<std::string> content_type) {
        vtn::testing::PinnedRequest req;
        req.method = "POST";
        req.target = "/watch/upload?persona_id=p&session_id=other";
        req.body = std::move(body);
        req.headers.emplace_back("Authorization", "Bearer " + token);
        if (content_type) req.headers.emplace_back("Content-Type", *content_type);
        else req.no_content_type = true;
        return *vtn::testing::pinned_https(server->port(), fingerprint, req);
    }
    // Makes a 0.3 s tone of 440 Hz. The format options stand between input and output, so they
    // apply to the output.
    std::string ffmpeg_clip(const std::string& name, const std::vector<std::string>& format) {
        const fs::path out = tmp / name;
        std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3"};
        args.insert(args.end(), format.begin(), format.end());
        args.push_back(out.string());
        EXPECT_TRUE(vtn::testing::run_ffmpeg(std::move(args)));
        return read_bytes(out);
    }
    // Needs tmp/work to exist, since is_empty throws for a missing path, and TMPDIR to point
    // there.
    bool temp_is_empty() { return fs::is_empty(tmp / "work"); }
};

TEST_F(MediaTest, UploadIsAMultipartForm) {
    const std::string upstream = "/api/web/personas/p/sessions/s1/upload";
    web.reply("POST", upstream, 201, R"({"uploaded":true})");
    struct Case {
        std::optional<std::string> content_type;
        std::string part_type;
    } cases[] = {{std::nullopt, "audio/wav"}, {"audio/aac", "audio/aac"}};
    for (const auto& c : cases) {
        // Forgets the round before, so that exactly one POST is expected each time.
        backend.server().clear_requests();
        // The explicit length of 10 keeps the zero byte and what follows; a plain literal would
        // end after "RIFF".
        auto reply = upload(std::string("RIFF\0voice", 10), c.content_type);
        EXPECT_EQ(reply.status, 201);
        EXPECT_EQ(reply.body, R"({"uploaded":true})");
        std::vector<vtn::testing::Request> seen;
        for (auto& r : backend.requests())
            if (r.method == "POST") seen.push_back(r);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, upstream);  // resolve_session's choice, not the query's session
        const std::string ct(seen[0].header("Content-Type").value_or(""));
        ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
        const std::string boundary = ct.substr(ct.find('=') + 1);
        EXPECT_EQ(seen[0].body, "--" + boundary +
                                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\n"
                                    "Content-Type: " + c.part_type + "\r\n\r\n" + std::string("RIFF\0voice", 10) +
                                    "\r\n--" + boundary + "--\r\n");
    }
    backend.server().clear_requests();
    EXPECT_EQ(body(upload("", "audio/wav"))["error"], "empty body");
    // An empty Content-Type is refused, while an absent one falls back to audio/wav.
    EXPECT_EQ(upload("x", "").status, 400);
    // The requests were cleared above, so this shows that neither refused upload reached the
    // backend.
    EXPECT_EQ(backend.count("POST", upstream), 0u);
}

TEST_F(MediaTest, AudioIsAlwaysWav) {
    ScopedEnv tmpdir("TMPDIR", (tmp / "work").c_str());
    fs::create_directories(tmp / "work");
    // The clip is written to tmp and not to tmp/work, which must stay empty for the later checks.
    const std::string mp3 = ffmpeg_clip("clip.mp3", {"-f", "mp3"});
    ASSERT_FALSE(mp3.empty());
    web.reply("GET", "/api/web/artifacts/a-mp3/content", 200, mp3, "audio/mpeg");
    // The id holds a slash, which must reach the backend escaped as one path segment.
    web.reply("GET", "/api/web/artifacts/a%2Fwav/content", 200, "RIFFxxxxWAVE", "audio/X-WAV");
    web.reply("GET", "/api/web/artifacts/gone/content", 404, "{\"error\":\"x\"}");
    // A playlist naming a local file: ffmpeg must not follow it.
    web.reply("GET", "/api/web/artifacts/list/content", 200,
              "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + (tmp / "clip.mp3").string() + "\n#EXT-X-ENDLIST\n",
              "application/vnd.apple.mpegurl");

    auto converted = call("GET", "/watch/audio?artifact_id=a-mp3&path=ignored", {}, token);
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(converted.header("content-type"), "audio/wav");
    // A plain WAV header takes 44 bytes, so a longer body holds samples too.
    ASSERT_GT(converted.body.size(), 44u);
    EXPECT_EQ(converted.body.substr(0, 4), "RIFF");
    EXPECT_EQ(converted.body[22], 1);  // mono
    // The sample rate is little-endian from byte 24: 0x80 and 0x3E make 0x3E80, which is 16000.
    // The cast keeps 0x80 from turning negative.
    EXPECT_EQ(static_cast<unsigned char>(converted.body[24]) | static_cast<unsigned char>(converted.body[25]) << 8, 16000);
    EXPECT_TRUE(temp_is_empty());

    // Each plus decodes to a blank that the server trims, and %2F to the slash. The 12-byte body
    // is no playable audio, so getting it back unchanged shows that ffmpeg was skipped.
    auto passed = call("GET", "/watch/audio?artifact_id=+a%2Fwav+", {}, token);
    EXPECT_EQ(passed.body, "RIFFxxxxWAVE");
    EXPECT_EQ(passed.header("content-type"), "audio/wav");

    auto playlist = call("GET", "/watch/audio?artifact_id=list", {}, token);
    EXPECT_EQ(playlist.status, 502);
    EXPECT_EQ(body(playlist)["error"], "audio transcode failed");
    EXPECT_TRUE(temp_is_empty());

    auto gone = call("GET", "/watch/audio?artifact_id=gone", {}, token);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "");
    EXPECT_EQ(body(call("GET", "/watch/audio?artifact_id=+&path=+", {}, token))["error"], "missing artifact_id");

    {
        // PATH names a folder that this test does not create, so ffmpeg cannot be found and the
        // transcode has to fail cleanly.
        ScopedEnv no_path("PATH", (tmp / "empty").c_str());
        auto missing = call("GET", "/watch/audio?artifact_id=a-mp3", {}, token);
        EXPECT_EQ(missing.status, 502);
        EXPECT_EQ(body(missing)["error"], "audio transcode failed");
        EXPECT_TRUE(temp_is_empty());
    }
}

TEST_F(MediaTest, AudioByWorkspacePath) {
    web.reply("GET", "/api/web/artifacts/a2/content", 200, "RIFF", "audio/wav");
    // The first v.wav has an empty id and is passed over for a2. e.wav stands only under
    // "entries", which is not consulted because "files" is an array.
    web.reply("GET", "/api/web/personas/p/list-flat/audio", 200,
              json{{"files", {{{"path", "v.wav"}, {"artifact_id", ""}}, {{"path", "v.wav"}, {"artifact_id", "a2"}}}},
                   {"entries", {{{"path", "e.wav"}, {"artifact_id", "a3"}}}}}
                  .dump());
    EXPECT_EQ(call("GET", "/watch/audio?persona_id=p&path=+v.wav+", {}, token).body, "RIFF");
    EXPECT_EQ(body(call("GET", "/watch/audio?persona_id=p&path=e.wav", {}, token))["error"], "voice file not found");
}

TEST_F(MediaTest, ArtifactKeepsItsContentType) {
    web.reply("GET", "/api/web/artifacts/t/content", 200, "text", "text/plain; charset=utf-8");
    // Sends no Content-Type, for the fallback checked below.
    web.reply("GET", "/api/web/artifacts/b/content", 200, "bytes", std::nullopt);
    auto text = call("GET", "/watch/artifact?artifact_id=t", {}, token);
    EXPECT_EQ(text.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text.body, "text");
    EXPECT_EQ(call("GET", "/watch/artifact?artifact_id=b", {}, token).header("content-type"), "application/octet-stream");
    EXPECT_EQ(body(call("GET", "/watch/artifact?artifact_id=", {}, token))["error"], "missing artifact_id");
}

}  // namespace
}  // namespace velantrine::server::watch::testing
