/*
 * Runs the three vector tools against a fake backend and compares request bodies, answer texts,
 * poll counts and the files left in the workspace. The fixture replaces the one-second wait with a
 * counter, so a job polled 120 times finishes without real delay and the number of waits can be
 * asserted exactly. Each test first scripts the backend's replies, then calls a tool by its
 * catalogue name.
 */
#include "local/tools/vector_tools.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "local/tools/media_fixture_test.hpp"
#include "support/fake_backend_studio.hpp"

namespace velantrine::server::local::tools {
namespace {

using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;
using vtn::testing::serve_vector_frames;
using vtn::testing::serve_vector_job;

// Builds an expected failure of kind Other; tests compare it through shown, as they do the actual
// result.
ToolFailure other(std::string message) { return ToolFailure{FailureKind::Other, std::move(message)}; }

// The workspace starts with one script and the backend with two images of different bytes, so a
// saved file tells which artifact it came from.
struct VectorTools : MediaFixture {
    VectorTools() {
        // The waits between status checks only count here.
        add_vector_tools(
            catalogue, [this] { return base(); },
            [this]() -> boost::asio::awaitable<void> {
                // This closure captures the fixture and is a coroutine, so the tools must keep
                // their copy of it while a wait is pending.
                ++sleeps;
                co_return;
            });
        // The script mixes a valid two-byte character with a lone 0xff, which is not UTF-8, to
        // cover the lossy conversion before sending.
        put("anim.js", "composition({render(ctx, frame) {}}) // caf\xc3\xa9 \xff");
        vtn::testing::serve_artifact(fake, "png-1", 200, "PNG1", "image/png");
        vtn::testing::serve_artifact(fake, "png-2", 200, "PNG2", "image/png");
    }
    std::vector<std::string> frames_saved() const { return names_in("out/animations/frames"); }

    // Counts waits since the last reset; a test with several calls has to set it back to 0 itself.
    std::atomic<int> sleeps{0};
};

// Covers the loose side of the job tools: a padded path still finds the file, a text start stays
// text, and the unknown member "other" does not reach the backend.
TEST_F(VectorTools, RenderJobsSendTheScriptAndTheCallsValuesAsGiven) {
    fake.reply_json("POST", "/api/web/vectors", 201, {{"id", "vec-9"}});
    EXPECT_EQ(text("studio_vectors_gif", {{"path", " anim.js "}, {"start", "2"}, {"width", 320}, {"other", 1}}),
              "Vector render job submitted. job_id: \"vec-9\". status: \"pending\". Poll with studio_get_job (kind: "
              "\"vector\") to get the result.");
    // The valid character is unchanged, while the 0xff has become the three bytes of U+FFFD.
    const std::string source = "composition({render(ctx, frame) {}}) // caf\xc3\xa9 \xef\xbf\xbd";
    EXPECT_EQ(fake.bodies("POST", "/api/web/vectors").back(),
              (json{{"kind", "gif"},
                    {"js_source", source},
                    {"start", "2"},
                    {"end", nullptr},
                    {"overrides", {{"width", 320}, {"height", nullptr}, {"fps", nullptr}}}}));
    EXPECT_EQ(fake.requests().back().header("X-Persona-Id").value_or(""), "p1");

    ASSERT_TRUE(call("studio_vectors_video", {{"path", "anim.js"}, {"end", 4.5}, {"fps", 30}}));
    EXPECT_EQ(fake.bodies("POST", "/api/web/vectors").back(),
              (json{{"kind", "video"},
                    {"js_source", source},
                    {"start", nullptr},
                    {"end", 4.5},
                    {"overrides", {{"width", nullptr}, {"height", nullptr}, {"fps", 30}}}}));

    // The error body is not JSON, so no error text can be taken from it and the message ends right
    // after its fixed part, trailing space included.
    fake.reply("POST", "/api/web/vectors", 400, "<html>bad</html>");
    EXPECT_EQ(shown(call("studio_vectors_video", {{"path", "anim.js"}})),
              shown(other("Vector render failed. The job was not submitted. ")));
    // A path of blanks counts as no path.
    EXPECT_EQ(shown(call("studio_vectors_video", {{"path", " "}})),
              shown(ToolFailure{FailureKind::InvalidArguments, "`path` is required"}));
}

TEST_F(VectorTools, FramesComeAtOnceOrAfterTheirJob) {
    // Frame 0 is answered with its artifact, frame 7 with a job id that has to be polled.
    serve_vector_frames(fake, {{0, {200, R"({"artifact_id":"png-1"})"}}, {7, {200, R"({"id":"job-7"})"}}});
    // The 3 is the number of checks answered before the artifact appears: the fourth check brings
    // png-2, hence four sleeps and four GET requests below.
    serve_vector_job(fake, "job-7", 3, {{"artifact_id", "png-2"}});
    // Frame 0 is asked for twice and must be rendered and saved twice. The null height must be
    // accepted like an absent one.
    const auto answer = text("studio_vectors_frame", {{"path", "anim.js"}, {"frames", {0, 7, 0}}, {"height", nullptr}});
    const auto saved = frames_saved();
    ASSERT_EQ(saved.size(), 3u);
    // Three status checks, one second apart, for frame 7 alone.
    EXPECT_EQ(sleeps, 4);
    EXPECT_EQ(fake.count("GET", "/api/web/vectors/job-7"), 4u);
    EXPECT_TRUE(
        answer.starts_with("Rendered 3 frame(s) from 'anim.js'. Use image_view to inspect them:\nframe 0 \u2192 "
                           "out/animations/frames/"))
        << answer;
    // File names are random, so their order says nothing about the frames. The contents are
    // counted instead: two files from png-1 for frame 0 and one from png-2 for frame 7.
    std::size_t pngs = 0, second = 0;
    for (const auto& name : saved) {
        const auto bytes = read("out/animations/frames/" + name);
        pngs += bytes == "PNG1";
        second += bytes == "PNG2";
        EXPECT_NE(answer.find("out/animations/frames/" + name), std::string::npos);
    }
    EXPECT_EQ(pngs, 2u);
    EXPECT_EQ(second, 1u);
    const auto bodies = fake.bodies("POST", "/api/web/vectors");
    ASSERT_EQ(bodies.size(), 3u);
    // Requests go out in the order of the frames argument, so the second body is that of frame 7.
    EXPECT_EQ(bodies[1], (json{{"kind", "image"},
                               {"js_source", "composition({render(ctx, frame) {}}) // caf\xc3\xa9 \xef\xbf\xbd"},
                               {"frame", 7},
                               {"overrides", {{"width", nullptr}, {"height", nullptr}}}}));
}

// Each case scripts one way a frame can fail and checks the message, the number of waits and the
// files stored.
TEST_F(VectorTools, FrameFailuresKeepWhatWasSaved) {
    struct Case {
        std::function<void()> setup;
        json frames;
        std::string failure;
        int sleeps;
        std::size_t saved;  // files stored by the call
    };
    // The cases share one fixture and run in order; each uses its own frame numbers or replaces
    // the reply of an earlier one.
    const Case cases[] = {
        {[this] {
             serve_vector_frames(fake, {{0, {500, R"({"error":"bad script"})"}}});
         },
         {0},
         "frame 0 failed: bad script",
         0,
         0},
        {[this] {
             // An error status with an empty body has no message to show and falls back to
             // "unknown error".
             serve_vector_frames(fake, {{0, {500, ""}}});
         },
         {0},
         "frame 0 failed: unknown error",
         0,
         0},
        {[this] {
             // A success answer with neither an artifact nor an id leaves nothing to poll, so the
             // call stops without sleeping.
             serve_vector_frames(fake, {{0, {200, R"({"status":"queued"})"}}});
         },
         {0},
         "frame submit returned no job id",
         0,
         0},
        {[this] {
             serve_vector_frames(fake, {{1, {200, R"({"id":"j1"})"}}});
             // Two unfinished answers, then the failed state on the third check: three sleeps.
             serve_vector_job(fake, "j1", 2, {{"status", "failed"}});
         },
         {1},
         "frame 1 failed",
         3,
         0},
        {[this] {
             serve_vector_frames(fake, {{2, {200, R"({"id":"j2"})"}}});
             // The job stays unfinished for far longer than the 120 checks the tool makes, so the
             // polling limit ends the call.
             serve_vector_job(fake, "j2", 1000, {});
         },
         {2},
         "frame 2 produced no image",
         120,
         0},
        {[this] {
             // Frame 3 is stored before frame 5 fails, which makes this the one case that leaves a
             // file behind.
             serve_vector_frames(fake, {{3, {200, R"({"artifact_id":"png-1"})"}}, {5, {500, R"({"error":"x"})"}}});
         },
         {3, 5},
         "frame 5 failed: x",
         0,
         1},
        {[this] {
             // No artifact of this id is served, so the render succeeds and the download gets a
             // 404, whose page must not be saved as an image.
             serve_vector_frames(fake, {{4, {200, R"({"artifact_id":"missing"})"}}});
         },
         {4},
         "frame 4 download failed (404 Not Found)",
         0,
         0},
    };
    // A running total, because files from earlier cases stay in the same workspace.
    std::size_t saved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        c.setup();
        sleeps = 0;
        EXPECT_EQ(shown(call("studio_vectors_frame", {{"path", "anim.js"}, {"frames", c.frames}})),
                  shown(other(c.failure)));
        EXPECT_EQ(sleeps, c.sleeps);
        saved += c.saved;
        EXPECT_EQ(frames_saved().size(), saved);
    }
}

// Wrong types and values are refused as InvalidArguments, with the messages matched by a part of
// their text. A fraction is an "invalid type", a negative number an "invalid value", and a number
// written as text is not converted.
TEST_F(VectorTools, FrameArgumentsAreOneRecord) {
    const std::pair<json, std::string> cases[] = {
        {{{"path", "anim.js"}}, "missing field `frames`"},
        {{{"path", "anim.js"}, {"frames", {1.5}}}, "invalid type"},
        {{{"path", "anim.js"}, {"frames", {-1}}}, "invalid value"},
        {{{"path", "anim.js"}, {"frames", {0}}, {"width", -1}}, "invalid value"},
        {{{"path", "anim.js"}, {"frames", {0}}, {"width", "320"}}, "invalid type"},
        {{{"frames", {0}}}, "missing field `path`"},
    };
    for (const auto& [args, message] : cases) {
        const auto got = call("studio_vectors_frame", args);
        ASSERT_FALSE(got) << args.dump();
        EXPECT_EQ(got.error().kind, FailureKind::InvalidArguments) << args.dump();
        EXPECT_NE(got.error().message.find(message), std::string::npos) << got.error().message;
    }
    // An empty list is well formed, so it gets past the record reader and meets the tool's own
    // check.
    EXPECT_EQ(shown(call("studio_vectors_frame", {{"path", "anim.js"}, {"frames", json::array()}})),
              shown(ToolFailure{FailureKind::InvalidArguments, "frames is required"}));
    // None of the refused calls reached the backend.
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace velantrine::server::local::tools
