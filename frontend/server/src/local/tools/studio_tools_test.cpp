/*
 * Runs the studio tools through the catalogue against a fake backend and compares the exact JSON
 * sent, the exact text returned and the files left in the workspace. The fixture registers the
 * tools with the fake's address, answers uploads with numbered ids and accepts jobs; a derived
 * fixture adds poll replies. Most tests are tables of cases run in a loop over one fixture, so
 * request logs and upload numbering are reset between cases where the counts matter. One test also
 * measures heap growth, to show that large results are not held in memory.
 */
#include "local/tools/studio_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local/tools/media_fixture_test.hpp"
#include "support/fake_backend_studio.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"

namespace velantrine::server::local::tools {
namespace {

using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;


// Every test based on this starts with the tools registered, uploads served, the three job routes
// answering 200 and five small files ready as references.
struct StudioTools : MediaFixture {
    StudioTools() {
        // The address is passed as a callable that asks the fixture at call time, matching how the
        // tools look up their base on each call.
        add_studio_tools(catalogue, [this] { return base(); });
        vtn::testing::serve_artifact_uploads(fake);
        for (const char* path : {"/api/web/images", "/api/web/videos", "/api/web/music"})
            fake.reply_json("POST", path, 200, {{"id", "job-1"}, {"status", "queued"}});
        for (const char* name : {"a.png", "b.png", "c.png", "clip.mp4", "voice.mp3"}) put(name, name);
    }
    // The body and persona header of the last job request to `path`.
    json last_body(const std::string& path) const {
        // Gives a null JSON value when nothing was posted, so a comparison with an expected body
        // fails plainly instead of reading past an empty list.
        const auto bodies = fake.bodies("POST", path);
        return bodies.empty() ? json() : bodies.back();
    }
    std::string last_persona_header(const std::string& path) const {
        std::string out;
        // There is no early exit, so a later matching request overwrites an earlier one and the
        // last one wins.
        for (const auto& request : fake.requests())
            if (request.method == "POST" && request.path == path)
                out = std::string(request.header("X-Persona-Id").value_or(""));
        return out;
    }
    // Counts upload requests, whether or not they succeeded, which lets a test tell how far a
    // handler got before it stopped.
    std::size_t uploads() const { return fake.count("POST", "/api/web/artifacts"); }
};

TEST(StudioExtension, ContentTypeFirstThenTheKind) {
    struct Case {
        const char* mime;
        const char* kind;
        const char* extension;
    };
    // The kind "x" matches no fallback, so those rows can pass with a non-mp4 extension only
    // through the content type. The first row and the "video/mp4" with "image" row set type and
    // kind against each other, and the type wins. "IMAGE/PNG" shows that the type is matched with
    // its case; the rows after it leave the decision to the kind.
    const Case cases[] = {
        {"image/png", "music", "png"},
        {"image/jpeg", "x", "jpg"},
        {"image/gif", "x", "gif"},
        {"image/webp", "x", "webp"},
        {"video/mp4", "image", "mp4"},
        {"video/webm", "x", "webm"},
        {"audio/mpeg", "x", "mp3"},
        {"audio/mp3", "x", "mp3"},
        {"audio/wav", "x", "wav"},
        {"audio/x-wav", "x", "wav"},
        {"audio/ogg", "x", "ogg"},
        {"audio/flac", "x", "flac"},
        {"audio/aac", "x", "aac"},
        {"audio/opus", "x", "opus"},
        {" video/mp4; codecs=avc1 ", "x", "mp4"},
        {"IMAGE/PNG", "video", "mp4"},
        {"application/octet-stream", "image", "png"},
        {"", "gif", "png"},
        {"", "music", "mp3"},
        {"", "video", "mp4"},
        {"text/plain", "", "mp4"},
    };
    // The type and kind are printed with a failure, since the extension alone wouldn't tell which
    // row broke.
    for (const auto& c : cases) EXPECT_EQ(studio_extension(c.mime, c.kind), c.extension) << c.mime << " " << c.kind;
}

TEST_F(StudioTools, JobBodiesTakeOnlyQualifyingArguments) {
    struct Case {
        const char* tool;
        // The route whose last request is inspected; it has to be the one that belongs to `tool`.
        const char* path;
        json args;
        json body;  // as the backend got it
    };
    // Each row mixes good and bad arguments, and the expected body lists just those that survive.
    // An empty model goes while a resolution of " " stays; n 2 stays while 2.0, 0 and -1 go. In
    // the first video row edit_mode is dropped because no previous_job_id is given, and the clip
    // with a start but no end loses its range. In the music row n may be -1, and the seed
    // 9007199254740993, which is 2^53 + 1, would come out changed if it passed through a double.
    const Case cases[] = {
        {"studio_generate_image",
         "/api/web/images",
         {{"prompt", " \n a cat \n"},
          {"model", ""},
          {"resolution", " "},
          {"n", 2},
          {"reference_strength", 1},
          {"references", {"a.png", 5, "  ", "b.png"}}},
         {{"prompt", "a cat"},
          {"resolution", " "},
          {"n", 2},
          {"reference_strength", 1.0},
          {"input_references", {{{"artifact_id", "ref-1"}}, {{"artifact_id", "ref-2"}}}}}},
        {"studio_generate_image",
         "/api/web/images",
         {{"prompt", "p"}, {"n", 2.0}, {"aspect_ratio", "16:9"}, {"references", "a.png"}},
         {{"prompt", "p"}, {"aspect_ratio", "16:9"}}},
        {"studio_generate_image", "/api/web/images", {{"prompt", "p"}, {"n", 0}}, {{"prompt", "p"}}},
        {"studio_generate_image", "/api/web/images", {{"prompt", "p"}, {"n", -1}}, {{"prompt", "p"}}},
        {"studio_generate_video",
         "/api/web/videos",
         {{"prompt", "p"},
          {"duration", 5},
          {"edit_mode", "extend"},
          {"references", {"a.png", "b.png"}},
          {"video_references", {{{"path", "clip.mp4"}, {"start", 1}}, {{"path", " "}}, "clip.mp4"}},
          {"audio_references", {{{"path", "voice.mp3"}, {"start", 1}, {"end", 4}}}}},
         {{"prompt", "p"},
          {"duration", 5},
          {"frame_images",
           {{{"artifact_id", "ref-1"}, {"frame_type", "first_frame"}},
            {{"artifact_id", "ref-2"}, {"frame_type", "last_frame"}}}},
          {"input_references",
           {{{"artifact_id", "ref-3"}, {"role", "reference"}},
            {{"artifact_id", "ref-4"}, {"role", "reference"}, {"start", 1.0}, {"end", 4.0}}}}}},
        {"studio_generate_video",
         "/api/web/videos",
         {{"prompt", "p"}, {"duration", 3}, {"previous_job_id", "job-0"}, {"edit_mode", "edit"}, {"model", "m"}},
         {{"prompt", "p"}, {"duration", 3}, {"previous_job_id", "job-0"}, {"edit_mode", "edit"}, {"model", "m"}}},
        {"studio_generate_music",
         "/api/web/music",
         {{"prompt", "p"},
          {"n", -1},
          {"duration", 2.5},
          {"bpm", 120},
          {"seed", 9007199254740993LL},
          {"lyrics", "la"},
          {"reference", "voice.mp3"}},
         {{"prompt", "p"},
          {"n", -1},
          {"bpm", 120},
          {"seed", 9007199254740993LL},
          {"lyrics", "la"},
          {"reference_artifact_id", "ref-1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // Without this, last_body could return the request of an earlier row when the current call
        // sends none.
        fake.server().clear_requests();
        vtn::testing::serve_artifact_uploads(fake);  // ids from ref-1 again
        // The call has to succeed as well: arguments that don't qualify are dropped, they are not
        // errors.
        EXPECT_TRUE(call(c.tool, c.args));
        const json got = last_body(c.path);
        // The whole body is compared, so an extra key fails the row just as a missing one does.
        EXPECT_EQ(got, c.body);
        // The persona comes from the workspace and not from the arguments, so it is the same in
        // every row.
        EXPECT_EQ(last_persona_header(c.path), "p1");
    }
    // 1 reaches the backend written as a floating-point number.
    fake.server().clear_requests();
    ASSERT_TRUE(call("studio_generate_image", {{"prompt", "p"}, {"reference_strength", 1}}));
    // The raw text is searched because the JSON library treats 1 and 1.0 as equal, so the
    // comparison of bodies above can't see the difference.
    EXPECT_NE(fake.requests().back().body.find("\"reference_strength\":1.0"), std::string::npos);
}

// Shows that a refused call submits no job, and that the prompt and duration checks send no
// reference either. Rows with references prove the order: they would count an upload if the check
// came later.
TEST_F(StudioTools, ChecksComeBeforeUploads) {
    struct Case {
        const char* tool;
        json args;
        ToolFailure failure;
        // How many uploads had been made when the call was refused.
        std::size_t uploads;
    };
    // The duration rows cover a number with a point, a string, zero and a negative, which all get
    // the same message as a missing duration would.
    const Case cases[] = {
        {"studio_generate_image",
         {{"prompt", "  "}, {"references", {"a.png"}}},
         invalid("Error: studio_generate_image requires a non-empty 'prompt'"),
         0},
        {"studio_generate_music",
         {{"prompt", 5}},
         invalid("Error: studio_generate_music requires a non-empty 'prompt'"),
         0},
        {"studio_generate_video",
         {{"duration", 5}},
         invalid("Error: studio_generate_video requires a non-empty 'prompt'"),
         0},
        {"studio_generate_video",
         {{"prompt", "p"}, {"duration", 5.0}, {"references", {"a.png"}}},
         invalid("Error: studio_generate_video requires a 'duration' in seconds (>= 1)"),
         0},
        {"studio_generate_video",
         {{"prompt", "p"}, {"duration", "5"}},
         invalid("Error: studio_generate_video requires a 'duration' in seconds (>= 1)"),
         0},
        {"studio_generate_video",
         {{"prompt", "p"}, {"duration", 0}},
         invalid("Error: studio_generate_video requires a 'duration' in seconds (>= 1)"),
         0},
        {"studio_generate_video",
         {{"prompt", "p"}, {"duration", -3}},
         invalid("Error: studio_generate_video requires a 'duration' in seconds (>= 1)"),
         0},
        // The third frame is met after the first two went up.
        {"studio_generate_video",
         {{"prompt", "p"}, {"duration", 5}, {"references", {"a.png", "b.png", "c.png"}}},
         invalid("Error: at most two image references are supported (first and last frame)."),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        fake.server().clear_requests();
        // Both sides go through the same formatter, so the kind of failure is compared along with
        // its message.
        EXPECT_EQ(shown(call(c.tool, c.args)), shown(c.failure));
        EXPECT_EQ(uploads(), c.uploads);
        // No job may have been posted on these routes, even in the row where two images had
        // already been uploaded.
        EXPECT_EQ(fake.count("POST", "/api/web/videos") + fake.count("POST", "/api/web/images"), 0u);
    }
}

// Covers what the agent reads after a submission, good or bad, and then the two ways a reference
// can fail: refused by the backend or missing from the workspace.
TEST_F(StudioTools, JobRepliesAndUploadFailures) {
    struct Case {
        unsigned status;
        std::string body;
        std::string shown;
    };
    // The second row has neither id nor status and is still a success, with "" and "pending"
    // filled in. In the last row the error reply has no body, so the message ends after the fixed
    // sentence and its space.
    const Case cases[] = {
        {200, R"({"id":"j7","status":"queued"})",
         "ok: Image generation job submitted. job_id: \"j7\". status: \"queued\". Poll with studio_get_job (kind: "
         "\"image\") to get the result."},
        {200, "{}",
         "ok: Image generation job submitted. job_id: \"\". status: \"pending\". Poll with studio_get_job (kind: "
         "\"image\") to get the result."},
        {402, R"({"error":"not enough credits"})",
         "other: Image generation failed. The job was not submitted. not enough credits"},
        {500, "", "other: Image generation failed. The job was not submitted. "},
    };
    for (const auto& c : cases) {
        // Replaces the fixture's standing reply for this route, so each row sees its own answer.
        fake.reply("POST", "/api/web/images", c.status, c.body);
        EXPECT_EQ(shown(call("studio_generate_image", {{"prompt", "p"}})), c.shown);
    }
    // From here on each upload is refused with 413, which also holds for the missing-file call at
    // the end of the test.
    fake.server().on("POST", "/api/web/artifacts", [](const auto&) {
        return velantrine::net::Response::json(413, {{"error", "too large"}});
    });
    const auto failed = call("studio_generate_music", {{"prompt", "p"}, {"reference", "voice.mp3"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, FailureKind::Other);
    // Only the start and the backend's own words are checked; the text between them belongs to the
    // upload helper, not to the studio tools.
    EXPECT_TRUE(failed.error().message.starts_with("Error uploading reference 'voice.mp3': "))
        << failed.error().message;
    EXPECT_NE(failed.error().message.find("too large"), std::string::npos);
    // A missing file fails as the workspace read does, before any upload.
    const auto missing = call("studio_generate_image", {{"prompt", "p"}, {"references", {"nope.png"}}});
    // The expected error is taken from a real read of the same name, so the test holds the two
    // together without repeating the wording. As uploads are refused at this point, an attempted
    // one would give a different message.
    EXPECT_EQ(shown(missing), shown(vtn::testing::run_async(workspace().read("nope.png")).error()));
}

// Adds poll replies to the fixture above, which supplies the tools and the fake backend.
struct StudioJobs : StudioTools {
    void job(const std::string& segment, const std::string& id, const json& reply, unsigned status = 200) {
        // A JSON string is sent as its bare text, without quotes, so a case can deliver a body
        // that isn't JSON; any other value is serialised.
        fake.reply("GET", "/api/web/" + segment + "/" + id, status,
                   reply.is_string() ? reply.get<std::string>() : reply.dump());
    }
};

// Follows a finished job from poll to saved file for each kind, including an absent one, unknown
// ones and one that isn't a string.
TEST_F(StudioJobs, KindsChooseThePathTheFolderAndTheFallbackType) {
    struct Case {
        json kind;  // null: absent
        const char* segment;
        const char* content_type;  // "" for none
        std::string job_kind;      // the vector job's reply "kind", when set
        std::string folder, extension, what;
    };
    // An absent kind and the number 7 both act as "image". The unknown "images" and the empty
    // string poll the image route but save under out/videos as mp4. In the vector rows the reply's
    // own kind is shown in brackets and picks the extension when the type is of no help: "gif"
    // with application/octet-stream gives png.
    const Case cases[] = {
        {nullptr, "images", "image/jpeg", "", "out/images/", "jpg", "image"},
        {"image", "images", "", "", "out/images/", "png", "image"},
        {"video", "videos", "video/mp4; codecs=\"avc1\"", "", "out/videos/", "mp4", "video"},
        {"music", "music", "", "", "out/music/", "mp3", "music"},
        {"vector", "vectors", "image/gif", "gif", "out/animations/", "gif", "vector (gif)"},
        {"vector", "vectors", "application/octet-stream", "gif", "out/animations/", "png", "vector (gif)"},
        {"vector", "vectors", "", "", "out/animations/", "mp4", "vector (video)"},
        {"images", "images", "", "", "out/videos/", "mp4", "images"},
        {"", "images", "", "", "out/videos/", "mp4", ""},
        {7, "images", "", "", "out/images/", "png", "image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.dump());
        // The slash in the artifact id and the space in the job id are there on purpose: the fake
        // answers only at "art%2F1" and "j%201", so an unescaped id would find nothing.
        json reply{{"status", "completed"}, {"artifact_id", "art/1"}};
        if (!c.job_kind.empty()) reply["kind"] = c.job_kind;
        job(c.segment, "j%201", reply);
        vtn::testing::serve_artifact(fake, "art%2F1", 200, "RESULT", c.content_type);
        // The outer spaces are expected to be gone and the inner one kept, as the answer names the
        // job "j 1".
        json args{{"job_id", " j 1 "}};
        if (!c.kind.is_null()) args["kind"] = c.kind;
        const auto answer = text("studio_get_job", args);
        // The file name is random, so the path is cut out of the answer, from the folder up to the
        // next space, and then used for the remaining checks.
        const auto at = answer.find(c.folder);
        ASSERT_NE(at, std::string::npos) << answer;
        const auto path = answer.substr(at, answer.find(' ', at) - at);
        EXPECT_TRUE(path.ends_with("." + c.extension)) << path;
        // "RESULT" has 6 bytes, which is the size the answer has to report.
        EXPECT_EQ(answer, "Job \"j 1\" completed. The generated " + c.what + " was saved to " + path +
                              " (6 bytes). Use send_file to deliver it to the user.");
        EXPECT_EQ(read(path), "RESULT");
        // A file on disk isn't enough: the save must also have left an artifact row for the
        // persona, under the same path.
        const auto row = vtn::testing::run_async(store->get_artifact_by_path("p1", path));
        ASSERT_TRUE(row && *row);
    }
}

// Every row ends without a saved file, and most of the unhappy endings are answered as ordinary
// text rather than as failures.
TEST_F(StudioJobs, StatusesAndDownloadFailures) {
    struct Case {
        unsigned status;
        json reply;
        std::string answer;
    };
    // A body that isn't JSON reads as pending, while an empty status is shown as it is, since only
    // an absent one gets the default. An empty error adds no colon. The 404 row says "completed"
    // in its body to prove that the HTTP status is looked at first, and the artifact "gone" is not
    // served, so its download gives 404.
    const Case cases[] = {
        {200, {{"status", "pending"}}, "Job \"j\" status: \"pending\". Poll again shortly."},
        {200, {{"status", "in_progress"}}, "Job \"j\" status: \"in_progress\". Poll again shortly."},
        {200, "not json", "Job \"j\" status: \"pending\". Poll again shortly."},
        {200, {{"status", "running"}}, "Job \"j\" status: \"running\"."},
        {200, {{"status", ""}}, "Job \"j\" status: \"\"."},
        {200, {{"status", "failed"}, {"error", "nsfw"}}, "Job \"j\" status: \"failed\": nsfw. No file was saved."},
        {200, {{"status", "expired"}, {"error", ""}}, "Job \"j\" status: \"expired\". No file was saved."},
        {200, {{"status", "cancelled"}}, "Job \"j\" status: \"cancelled\". No file was saved."},
        {200, {{"status", "completed"}}, "Job \"j\" completed but no artifact was returned."},
        {200,
         {{"status", "completed"}, {"artifact_id", "gone"}},
         "Job \"j\" completed but the artifact download failed (404 Not Found)."},
        {404, {{"status", "completed"}}, "Could not check the job status."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        job("images", "j", c.reply, c.status);
        EXPECT_EQ(text("studio_get_job", {{"job_id", "j"}}), c.answer);
    }
    // A blank job id is refused as a missing one, and this time as a failure, not as text.
    EXPECT_EQ(shown(call("studio_get_job", {{"job_id", " "}})), shown(invalid("`job_id` is required")));
    // Checked once after all the rows: none of them may have left anything under the output
    // folder.
    EXPECT_EQ(names_in("out"), std::vector<std::string>{});
}

// Through a stand-in backend: a job poll is a status document, held within
// its small ceiling; an artifact far past any reply held whole goes to the
// workspace in pieces (256 MiB here, declared and chunked).
TEST_F(StudioJobs, AHugePollIsRefusedAndALargeArtifactIsSavedWhole) {
    // 1 GiB, far above the 4 MiB that a poll reply may have, so reading it whole would show
    // clearly in the heap figure.
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
    // 256 MiB, eight times the growth allowed below, so a copy held whole in memory can't pass.
    constexpr std::uint64_t kLarge = std::uint64_t{256} << 20;
    fake.server().on("GET", "/api/web/images/padded",
                     [](const velantrine::net::Request&) { return vtn::testing::filler_response(kHuge, false); });
    agent::ToolOutcome polled;
    const auto poll_growth =
        vtn::testing::heap_growth_during([&] { polled = call("studio_get_job", {{"job_id", "padded"}}); });
    EXPECT_EQ(shown(polled), "network: job: the job poll reply is larger than the 4 MiB it may be");
    // The message alone would also fit a reply that was read whole and then refused; the limit of
    // 16 MiB shows that reading stopped early.
    EXPECT_LT(poll_growth, std::size_t{16} << 20);

    // With a declared length the size is known beforehand, with chunks it is known only at the
    // end; the answer must report the same byte count both ways.
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared);
        const std::string id = declared ? "declared" : "chunked";
        job("videos", id, {{"status", "completed"}, {"artifact_id", id}});
        fake.server().on("GET", "/api/web/artifacts/" + id + "/content", [declared](const velantrine::net::Request&) {
            // The content follows a pattern instead of one repeated byte, so the check on the
            // saved file can notice missing or misplaced pieces.
            return vtn::testing::pattern_response(kLarge, declared, "video/mp4");
        });
        std::string answer;
        const auto growth = vtn::testing::heap_growth_during(
            [&] { answer = text("studio_get_job", {{"job_id", id}, {"kind", "video"}}); });
        const auto at = answer.find("out/videos/");
        ASSERT_NE(at, std::string::npos) << answer;
        const auto path = answer.substr(at, answer.find(' ', at) - at);
        EXPECT_NE(answer.find(fmt::format("({} bytes)", kLarge)), std::string::npos) << answer;
        // Compares the file on disk, since the reported size alone wouldn't prove that the content
        // arrived intact.
        EXPECT_TRUE(vtn::testing::holds_pattern((root() / path).string(), kLarge));
        // Covers the download and the copy into the workspace together, as both happen inside the
        // measured call.
        EXPECT_LT(growth, std::size_t{32} << 20);
    }
}

// Checks the printed lines whole, so the order of the parts and the separators are fixed as well
// as the values.
TEST_F(StudioTools, ModelListsShowEachKindsParts) {
    // The records are built to be partly wrong. img-a belongs to two kinds and carries a number
    // among its resolutions, a numeric price and "yes" for audio, all to be ignored. img-b has 4.0
    // and 1 where an integer and a boolean are needed, and img-c a negative count. Two records
    // lack a usable id, and the last element isn't an object. The song has an empty resolution
    // list and a price "x" that can't be read.
    fake.set_chat_models(json::array({
        {{"id", "img-a"},
         {"name", "Image A"},
         {"kinds", {"image", "video"}},
         {"max_n", 4},
         {"supports_seed", true},
         {"supported_resolutions", {"1K", 2, "2K"}},
         {"supported_aspect_ratios", {"1:1"}},
         {"pricing_skus", {{"std", "0.08"}, {"cheap", "0.04"}, {"num", 0.01}}},
         {"min_duration", 2},
         {"max_duration", 8},
         {"supports_audio", "yes"}},
        {{"id", "img-b"}, {"kinds", {"image"}}, {"max_n", 4.0}, {"supports_seed", 1}},
        {{"id", "img-c"}, {"kinds", {"image"}}, {"max_n", -1}},
        {{"id", ""}, {"kinds", {"image"}}},
        {{"name", "no id"}, {"kinds", {"image"}}},
        {{"id", "vid-only-min"}, {"kinds", {"video"}}, {"min_duration", 2}, {"supports_audio", true}},
        {{"id", "song"},
         {"name", "Song"},
         {"kinds", {"music"}},
         {"min_duration", 10},
         {"max_duration", 240},
         {"max_n", 2},
         {"supports_lyrics", true},
         {"supports_reference_audio", true},
         {"task_types", {"text2music", "cover"}},
         {"pricing", {{"music", {{"per_second", "0.01"}}}}},
         {"supported_resolutions", json::array()},
         {"pricing_skus", {{"a", "0.5"}, {"b", "x"}}}},
        "not a record",
    }));
    // img-a has durations too, but they belong to the video line and don't appear here. The price
    // is 0.04 and not 0.01, because the lowest value isn't a string.
    EXPECT_EQ(text("studio_list_image_models", json::object()),
              "Available image models (pass the id as the 'model' argument to studio_generate_image):\n"
              "- img-a (Image A) \u00b7 max 4 image(s) \u00b7 seed supported \u00b7 resolutions: 1K, 2K \u00b7 "
              "ratios: 1:1 \u00b7 from $0.04/image\n"
              "- img-b ()\n"
              "- img-c ()");
    // The argument isn't even an object, which shows that the list tools don't look at it. img-a
    // comes back with other parts and a price per second, and a minimum duration alone prints
    // nothing.
    EXPECT_EQ(text("studio_list_video_models", "ignored"),
              "Available video models (pass the id as the 'model' argument to studio_generate_video):\n"
              "- img-a (Image A) \u00b7 2-8s \u00b7 seed supported \u00b7 resolutions: 1K, 2K \u00b7 ratios: 1:1 "
              "\u00b7 from $0.04/second\n"
              "- vid-only-min () \u00b7 audio supported");
    // The two prices come from different members: the per-second one first, then the lowest
    // readable SKU, where "0.5" is printed with two decimals.
    EXPECT_EQ(text("studio_list_music_models", json::object()),
              "Available music models (pass the id as the 'model' argument to studio_generate_music):\n"
              "- song (Song) \u00b7 10-240s \u00b7 max 2 track(s) \u00b7 lyrics/reference audio \u00b7 tasks: "
              "text2music, cover \u00b7 from $0.01/second \u00b7 from $0.50/second");

    // Four ways to end with no lines: an empty list, records of another kind only, an error
    // status, and a reply without `data`. The agent gets the same sentence for each.
    const std::pair<unsigned, std::string> empty[] = {
        {200, R"({"data":[]})"}, {200, R"({"data":[{"id":"x","kinds":["video"]}]})"}, {500, "down"}, {200, "{}"}};
    for (const auto& [status, body] : empty) {
        // Overrides the models set above, so the song is no longer there to be listed.
        fake.reply("GET", "/api/models", status, body);
        EXPECT_EQ(text("studio_list_music_models", json::object()), "No models are currently available.") << body;
    }
}

}  // namespace
}  // namespace velantrine::server::local::tools
