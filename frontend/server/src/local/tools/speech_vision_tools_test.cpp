/*
 * Drives the three tools through their registered handlers against a scripted HTTP server and a
 * temporary workspace. The fixture supplies the model lists, while a test scripts the service
 * route per case and then compares the tool's answer, the form or JSON that was sent and the files
 * on disk. Requests gather on the server throughout a test, so body checks look at the latest one
 * for a path.
 */
#include "local/tools/speech_vision_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using velantrine::net::Request;
using velantrine::net::Response;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// The server's speech, vision and transcription routes and model lists, scripted.
struct SpeechVision : ::testing::Test {
    SpeechVision() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        runtime = std::make_shared<LocalRuntime>(store, server.base_url(), (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        // The lists answer with status 500 and still carry a usable body. Since the calls below
        // work with model "m1", choosing a model depends on the body and not on the status.
        for (const char* list : {"/api/tts/models", "/api/v1/vision/models", "/api/stt/models"})
            server.on("GET", list, [](const Request&) { return Response::json(500, json{{"data", {{{"id", "m1"}}}}}); });
        add_speech_vision_tools(catalogue);
    }

    agent::ToolOutcome call(const std::string& name, json args) {
        // The runtime holds the fake server's address, from which the tools derive their base; the
        // voice must reappear in the speech request.
        ToolContext context{.workspace = workspace(), .voice = "af_heart", .runtime = runtime};
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    Workspace workspace() { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    // Gives an empty string for a missing file, so comparing with the expected bytes also proves
    // that the file exists.
    std::string file(const std::string& relative) {
        std::ifstream in(home.path() / "ws/p1" / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Writes past the workspace, so the file has bytes on disk but no artifact row.
    void put(const std::string& relative, const std::string& bytes) {
        const auto path = home.path() / "ws/p1" / relative;
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The body of the last request to `path`.
    std::string last_body(const std::string& path) {
        std::string body;
        for (const auto& request : server.requests())
            if (request.path == path) body = request.body;
        return body;
    }

    // Declared first and therefore destroyed last, after the store and runtime that use its
    // folders.
    vtn::testing::TempHome home;
    vtn::testing::FakeHttpServer server;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
};

TEST_F(SpeechVision, SpeakSavesTheVoiceMessageByItsType) {
    struct Case {
        std::optional<std::string> mime;
        std::string extension;
        std::string saved_mime;
    };
    // The extension follows an exact match while the record keeps the type as received: a
    // parameter or the x-wav spelling gives "mp3" with the original MIME type. Without a type,
    // both fall back to mp3 and audio/mpeg.
    const std::vector<Case> cases{{"audio/ogg", "ogg", "audio/ogg"},
                                  {"audio/wav", "wav", "audio/wav"},
                                  {"audio/wav; rate=16000", "mp3", "audio/wav; rate=16000"},
                                  {"audio/x-wav", "mp3", "audio/x-wav"},
                                  {std::nullopt, "mp3", "audio/mpeg"}};
    // The id used below is "a/1", so this route is hit only if the slash was escaped.
    server.on("GET", "/api/web/artifacts/a%2F1/content", [](const Request&) { return Response::text(200, "VOICE"); });
    for (const auto& c : cases) {
        json reply{{"artifact_id", "a/1"}};
        if (c.mime) reply["mime"] = *c.mime;
        // The reply is captured by value because the handler stays registered after this iteration
        // ends.
        server.on("POST", "/api/web/tts/speech", [reply](const Request&) { return Response::json(200, reply); });
        auto out = call("speak", {{"text", ""}});
        ASSERT_TRUE(out) << out.error().message;
        const json record = json::parse(out->joined_text())["file_attachment"];
        const std::string path = record["path"];
        EXPECT_TRUE(path.starts_with("out/speech/") && path.ends_with("." + c.extension)) << path;
        EXPECT_EQ(record["mime"], c.saved_mime);
        EXPECT_EQ(record["voice"], true);
        EXPECT_EQ(record["size_bytes"], 5);
        // "out/speech/" is 11 characters long, so the rest of the path is the bare file name.
        EXPECT_EQ(record["filename"], path.substr(11));
        EXPECT_EQ(file(path), "VOICE");
    }
    // The empty text reached the service unchanged instead of being refused.
    EXPECT_EQ(json::parse(last_body("/api/web/tts/speech")), json({{"input", ""}, {"model", "m1"}, {"voice", "af_heart"}}));
}

TEST_F(SpeechVision, SpeakFailures) {
    struct Case {
        unsigned status;
        std::string body;
        unsigned download_status;
        std::string error;
    };
    const std::string long_body(1000, 'x');
    // The cases fail one step later each time: the status of the post, its JSON, the artifact id,
    // then the download. The empty string marks the parser's message, whose wording is not
    // compared.
    const std::vector<Case> cases{
        {503, long_body, 200, "speech failed: " + long_body.substr(0, 300)},
        {200, "not json", 200, ""},
        {200, R"({"artifact_id": 5})", 200, "speech returned no artifact"},
        {200, R"({"artifact_id": "gone"})", 404, "tts download failed (404)"},
    };
    for (const auto& c : cases) {
        // Capturing the case by reference works because the call finishes within the iteration and
        // the next one registers newer handlers.
        server.on("POST", "/api/web/tts/speech", [&](const Request&) { return Response::json_text(c.status, c.body); });
        server.on("GET", "/api/web/artifacts/*", [&](const Request&) { return Response::text(c.download_status, "err"); });
        auto out = call("speak", {{"text", "hi"}});
        ASSERT_FALSE(out) << c.body;
        EXPECT_EQ(out.error().kind, agent::FailureKind::Other);
        if (!c.error.empty()) {
            EXPECT_EQ(out.error().message, c.error);
        }
    }
    // None of the failures above wrote anything; even the folder was not created.
    EXPECT_FALSE(stdfs::exists(home.path() / "ws/p1/out/speech"));
    // An empty list offers no model, so the call ends before the speech request.
    server.on("GET", "/api/tts/models", [](const Request&) { return Response::json(200, json::array()); });
    auto none = call("speak", {{"text", "hi"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "speech is unavailable");
}

TEST_F(SpeechVision, ImageViewDescribesTheWorkspaceImage) {
    put("photo.png", "PNGBYTES");
    // Writing through the workspace gives the photo an artifact row, whose id must come back in
    // the metadata. other.png has none and must report an empty id.
    const auto id = run_async(workspace().write("./photo.png", "PNGBYTES", "image/png"));
    ASSERT_TRUE(id);
    put("other.png", "PNG");
    struct Case {
        std::string path;
        json args;
        unsigned status;
        std::string body;
        std::optional<std::string> text;  // none: fails with `error`
        std::string error;
        std::string prompt;
    };
    // In order: the default prompt with a full answer; an empty prompt that must be sent empty,
    // with a reply lacking `text` that leaves just the heading; and a null prompt that means the
    // default, with an HTML error page that offers no message to quote.
    const std::vector<Case> cases{
        {"./photo.png", {{"path", "./photo.png"}}, 200, R"({"text":"a cat"})",
         "Image: ./photo.png (image/png, 8 bytes)\n\na cat", "", "Describe this image in detail."},
        {"other.png", {{"path", "other.png"}, {"prompt", ""}}, 200, "{}", "Image: other.png (image/png, 3 bytes)\n\n",
         "", ""},
        {"other.png", {{"path", "other.png"}, {"prompt", nullptr}}, 502, "<html>", std::nullopt,
         "vision failed: unknown error", "Describe this image in detail."},
    };
    for (const auto& c : cases) {
        server.on("POST", "/api/web/tools/vision", [&](const Request&) { return Response::json_text(c.status, c.body); });
        auto out = call("image_view", c.args);
        const std::string body = last_body("/api/web/tools/vision");
        // A blank line ends the part's headers and a line break ends its value, so with an empty
        // prompt this matches only a part that is really empty. It is checked before the outcome,
        // as the failing case sends its form too.
        EXPECT_NE(body.find("name=\"prompt\"\r\n\r\n" + c.prompt + "\r\n"), std::string::npos) << body;
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is
        // compared. "./photo.png" must be sent as "photo.png".
        EXPECT_NE(body.find("filename=\"" + c.path.substr(c.path.rfind('/') + 1) + "\""), std::string::npos);
        if (!c.text) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(out) << out.error().message;
        const json answer = json::parse(out->joined_text());
        EXPECT_EQ(answer["text"], *c.text);
        EXPECT_EQ(answer["viewed_media"]["path"], c.path);
        EXPECT_EQ(answer["viewed_media"]["artifact_id"], c.path == "./photo.png" ? *id : "");
    }
}

TEST_F(SpeechVision, AudioTranscribeFailsOnAnErrorStatus) {
    put("rec.ogg", "OGG");
    struct Case {
        unsigned status;
        std::string body;
        bool ok;
        std::string text;
    };
    // A 200 whose body is not an object still succeeds with an empty transcript. With a 500, the
    // service's own error is quoted if there is one, otherwise "unknown error".
    const std::vector<Case> cases{{200, R"({"text":"hello"})", true, "Transcript of rec.ogg:\n\nhello"},
                                  {200, "[]", true, "Transcript of rec.ogg:\n\n"},
                                  {500, R"({"error":"busy"})", false, "transcription failed: busy"},
                                  {500, "x", false, "transcription failed: unknown error"}};
    for (const auto& c : cases) {
        server.on("POST", "/api/web/tools/stt", [&](const Request&) { return Response::json_text(c.status, c.body); });
        auto out = call("audio_transcribe", {{"path", "rec.ogg"}});
        ASSERT_EQ(out.has_value(), c.ok) << c.body;
        EXPECT_EQ(out ? out->joined_text() : out.error().message, c.text);
    }
    // The form is the same in the four cases, so looking at the last one is enough.
    const std::string body = last_body("/api/web/tools/stt");
    EXPECT_NE(body.find("name=\"response_format\"\r\n\r\njson"), std::string::npos) << body;
    EXPECT_NE(body.find("filename=\"rec.ogg\""), std::string::npos) << body;
}

}  // namespace
}  // namespace velantrine::server::local::tools
