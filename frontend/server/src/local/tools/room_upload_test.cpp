// Media results for a room's shared workspace and clips sent to the vision
// model go out read from their files: the fake backend gets them whole, byte
// for byte, under their content type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/multipart.hpp"
#include "local/tools/media_fixture_test.hpp"
#include "local/tools/media_support.hpp"
#include "local/tools/video_tools.hpp"
#include "support/test_ffmpeg.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// What one request to a route carried.
struct Received {
    // The path with its query, still percent-encoded as it was sent.
    std::string target;
    std::string content_type;
    std::string body;
};

// Bytes no text file holds, with every byte value.
std::string mixed_bytes(std::size_t n) {
    std::string out(n, '\0');
    // The cast keeps the low byte. Since 7919 is odd, 256 consecutive indexes give all 256 values:
    // 0, 239, 222 and so on. The shifted index changes the pattern at every 512 bytes, so
    // neighbouring blocks differ and a lost or swapped one shows up in a comparison.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919) ^ (i >> 9));
    return out;
}

// Adds a shared room to the media fixture: uploads to conversation c1 are recorded under the mutex
// and answered with an artifact id.
struct RoomUpload : MediaFixture {
    void SetUp() override {
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
        add_video_tools(catalogue, [this] { return base(); });
        fake.server().on("POST", "/api/web/conversations/c1/workspace/file*",
                         [this](const velantrine::net::Request& request) {
                             std::lock_guard lock(mutex);
                             received.push_back({request.target, std::string(request.header("Content-Type").value_or("")),
                                                 request.body});
                             return velantrine::net::Response::json(200, {{"artifact_id", "art-1"}});
                         });
    }
    // The same files as workspace(), but tied to conversation c1, the id the upload route above is
    // registered for.
    Workspace room() const { return workspace().with_group("c1", std::make_shared<std::atomic<bool>>(true)); }
    // Builds the tool anew with the room's workspace in its context, so what it stores also goes
    // to the room. A name missing from the catalogue throws from at().
    agent::ToolOutcome call_in_room(const std::string& name, json args) {
        ToolContext context{.workspace = room(), .runtime = runtime};
        return vtn::testing::run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    // Hands out a copy, so a test can inspect it without holding the mutex. The mutex is not
    // recursive: don't call this while holding it.
    std::vector<Received> uploads() {
        std::lock_guard lock(mutex);
        return received;
    }

    std::mutex mutex;
    std::vector<Received> received;
};

TEST_F(RoomUpload, AStoredResultReachesTheRoomWholeWithItsType) {
    struct Case {
        const char* relative;
        const char* mime;
        std::size_t size;
    };
    // 3 MiB is far more than a small buffer holds, and one byte is the smallest result that is not
    // empty. The space in "b c.wav" makes the path need encoding in the query.
    const Case cases[] = {{"out/videos/a.mp4", "video/mp4", 3u << 20}, {"out/audio/b c.wav", "audio/wav", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const std::string bytes = mixed_bytes(c.size);
        put(c.relative, bytes);
        const auto stored = vtn::testing::run_async(media::store_output(
            room(), root() / c.relative, c.relative, c.mime, media::output_bound(1u << 30), "empty"));
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(*stored, c.size);
        const auto sent = uploads();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].target, "/api/web/conversations/c1/workspace/file?path=" + sync::encode_path(c.relative));
        EXPECT_EQ(sent[0].content_type, c.mime);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of megabytes of
        // binary.
        EXPECT_TRUE(sent[0].body == bytes) << sent[0].body.size() << " bytes";
        std::lock_guard lock(mutex);
        // Without this the next case would find two uploads and fail its count of one.
        received.clear();
    }
}

TEST_F(RoomUpload, AResultWhoseFileIsGoneFailsAndNothingIsWritten) {
    // No file was put at this path, so the store has to fail before it sends a request.
    const auto stored = vtn::testing::run_async(media::store_output(
        room(), root() / "out/none.mp4", "out/none.mp4", "video/mp4", media::output_bound(1u << 30), "empty"));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(uploads().empty());
}

struct RoomUploadFfmpeg : RoomUpload {
    void SetUp() override {
        // The shell returns 0 only when both programs are found. The skip leaves SetUp at once,
        // and googletest then does not run the test body.
        if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ffmpeg is not installed";
        RoomUpload::SetUp();
        fs::create_directories(root() / "clips");
        // Two seconds of a 64x48 test picture at 10 frames a second, about 20 frames, with a 440
        // Hz tone as its sound.
        ASSERT_TRUE(vtn::testing::run_ffmpeg(
            "-f lavfi -i testsrc=duration=2:size=64x48:rate=10 -f lavfi -i sine=frequency=440:duration=2 "
            "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest",
            root() / "clips/a.mp4"));
    }
};

TEST_F(RoomUploadFfmpeg, AToolsVideoResultGoesToTheRoomAsWritten) {
    const auto outcome = call_in_room("studio_video_audio", {{"video_path", "clips/a.mp4"}});
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].content_type, "video/mp4");
    const std::string prefix = "/api/web/conversations/c1/workspace/file?path=out/videos/";
    ASSERT_TRUE(sent[0].target.starts_with(prefix)) << sent[0].target;
    // The file ffmpeg wrote is what went out.
    const std::string relative = sent[0].target.substr(sent[0].target.find("path=") + 5);
    EXPECT_TRUE(sent[0].body == read(relative)) << sent[0].body.size() << " bytes";
    // An MP4 names its file type in an "ftyp" box, so finding it shows that a real video was sent
    // and not just any bytes.
    EXPECT_NE(sent[0].body.find("ftyp"), std::string::npos);
    EXPECT_NE(outcome->joined_text().find(std::to_string(sent[0].body.size()) + " bytes"), std::string::npos);
}

// The clip part of a watch form, as the vision route reads it.
struct WatchPart {
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

// Feeds the whole body to the parser at once, then pulls events and keeps only the part named
// "file". Without a boundary in the content type the result stays empty.
WatchPart clip_part(const velantrine::net::Request& request) {
    WatchPart out;
    const auto boundary = fennimar_utils::multipart::boundary_of(request.header("Content-Type").value_or(""));
    if (!boundary) return out;
    fennimar_utils::multipart::Parser parser(*boundary);
    parser.feed(request.body);
    parser.finish();
    bool in_file = false;
    // The limit of 100 events keeps a parser that never reports its end from hanging the test.
    for (int i = 0; i < 100; ++i) {
        auto event = parser.next();
        if (!event) break;
        using Kind = fennimar_utils::multipart::Event::Kind;
        if (event->kind == Kind::End || event->kind == Kind::NeedMore) break;
        if (event->kind == Kind::Head) {
            // Set again at each part's head, so the data of the form's other fields is skipped.
            in_file = event->head.name == "file";
            if (in_file) {
                out.filename = event->head.filename;
                out.content_type = event->head.content_type;
            }
        }
        // One part may arrive as several data events, so they are appended in order.
        if (event->kind == Kind::Data && in_file) out.data += event->data;
    }
    return out;
}

TEST_F(RoomUpload, AWatchedClipIsSentWholeInItsForm) {
    // Gives the tool one vision model to find when it asks for the list.
    fake.reply_json("GET", "/api/v1/vision/models", 200, {{"data", {{{"id", "vision-1"}}}}});
    std::vector<WatchPart> parts;
    fake.server().on("POST", "/api/web/tools/vision", [&](const velantrine::net::Request& request) {
        std::lock_guard lock(mutex);
        parts.push_back(clip_part(request));
        return velantrine::net::Response::json(200, {{"text", "seen"}});
    });
    // 5 MiB, so a clip cut short or sent only in part would not compare equal.
    const std::string bytes = mixed_bytes(5u << 20);
    put("clips/big.webm", bytes);
    EXPECT_EQ(text("video_watch", {{"path", "clips/big.webm"}}), "seen");
    std::lock_guard lock(mutex);
    ASSERT_EQ(parts.size(), 1u);
    // The form carries the bare file name without its folder.
    EXPECT_EQ(parts[0].filename, "big.webm");
    EXPECT_EQ(parts[0].content_type, "video/webm");
    EXPECT_TRUE(parts[0].data == bytes) << parts[0].data.size() << " bytes";
}

}  // namespace
}  // namespace velantrine::server::local::tools
