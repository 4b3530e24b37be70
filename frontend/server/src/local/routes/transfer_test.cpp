/*
 * Drives the attach and mirror routes end to end against a fake cloud backend and a real workspace
 * on disk. The fixture signs in, adds persona "p" and replaces the model and message services with
 * lambdas that record what they get and obey two switches. A test registers the cloud's answers,
 * sends a request through the app, then checks the reply, the queued messages, the files on disk
 * and the requests the backend saw.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local/routes/routes_fixture_test.hpp"
#include "local/workspace.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

constexpr const char* kAttach = "/api/web/personas/p/sessions/s/attach-blob";
constexpr const char* kMirror = "/api/web/personas/p/artifacts-from-workspace";

// A request body and the error it is answered with.
struct Refusal {
    // Printed when a check fails, to tell which row of the table it was.
    const char* what;
    std::string body;
    unsigned status;
    std::string error;
};

// One call to the send_message double, kept so that tests can check the text and attachments the
// route built.
struct Sent {
    std::string session, text;
    std::vector<Json> attachments;
};

// The service lambdas capture the fixture and read its switches when called, so a test can change
// "vision" or "refuse" between two requests.
struct Transfers : PersonaRoutes {
    Transfers() {
        sign_in();
        add_persona("p", {{"model", "seeing-model"}});
        Services s = recording_services();
        s.model_supports_image = [this](std::string model) -> asio::awaitable<bool> {
            EXPECT_EQ(model, "seeing-model");
            co_return vision;
        };
        s.send_message = [this](std::shared_ptr<LocalRuntime>, Json persona, std::string session, std::string text,
                                std::vector<Json> attachments) -> fennimar_utils::Result<std::string> {
            EXPECT_EQ(text_of(persona, "id"), "p");
            // Refuses before recording, so a refused message does not show up in "sent".
            if (refuse) return fennimar_utils::err("queue closed");
            sent.push_back({std::move(session), std::move(text), std::move(attachments)});
            return std::string("turn-1");
        };
        use_services(std::move(s));
    }
    // Registers the cloud's answer for one artifact. "raw_id" goes into the URL as it stands, so a
    // test must give the encoded form: "a%20b" for the id "a b". A type of nullopt leaves the
    // Content-Type header out.
    void artifact(const std::string& raw_id, std::string body, std::optional<std::string> type, unsigned status = 200) {
        // Captures by copy, because the handler runs long after these arguments are gone.
        backend.server().on("GET", "/api/web/artifacts/" + raw_id + "/content", [=](const net::Request&) {
            net::Response r;
            r.status = status;
            r.body = body;
            if (type) r.headers.emplace_back("Content-Type", *type);
            return r;
        });
    }
    // Writes straight to disk, without the Workspace class, and creates the folders on the way.
    void write_workspace(const std::string& path, const std::string& text) {
        const auto full = workspace("p") / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << text;
    }
    static std::string error_of(const net::Response& r) { return text_of(parsed(r), "error"); }

    bool vision = true;
    bool refuse = false;
    std::vector<Sent> sent;
};

// Mixes good, failing and odd ids in one request to show that the good ones still make a single
// turn, in the order they were asked for.
TEST_F(Transfers, AttachedArtifactsLandInFoldersByTypeAndMakeOneTurn) {
    artifact("a1", "PNG", "image/png; charset=binary");
    artifact("a2", "MP3", "audio/mpeg");
    artifact("a3", "TXT", "text/plain");
    artifact("a4", "RAW", std::nullopt);
    artifact("gone", "", "text/plain", 404);
    artifact("empty", "", "image/png");
    artifact("a%20b", "PDF", "application/pdf");

    // The number 7 is not a string and is dropped. "blob_ids" is ignored because "artifact_ids" is
    // present, which the last check confirms: "x" is never fetched.
    const auto r = call("POST", kAttach,
                        R"({"artifact_ids": ["a1", 7, "gone", "a2", "empty", "a3", "a4", "a b"], "blob_ids": ["x"]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(parsed(r), (Json{{"ok", true}}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session, "s");
    // "gone" (404) and "empty" (no bytes) are missing from the text. The artifact "a3" is
    // text/plain, which has no entry in the extension table, so it ends in ".bin" like the untyped
    // "a4".
    EXPECT_EQ(sent[0].text,
              "[image user/images/a1.png] [file user/audio/a2.mp3] [file user/files/a3.bin] [file user/files/a4.bin] "
              "[file user/files/a b.pdf]");
    ASSERT_EQ(sent[0].attachments.size(), 5u);
    // The cloud sent "image/png; charset=binary"; the parameter is gone from the stored type,
    // which lets the exact extension lookup find "png".
    EXPECT_EQ(sent[0].attachments[0], (Json{{"path", "user/images/a1.png"},
                                            {"mime", "image/png"},
                                            {"size_bytes", 3},
                                            {"artifact_id", "a1"},
                                            {"workspace_path", "user/images/a1.png"},
                                            {"attach_pixels", true}}));
    EXPECT_EQ(sent[0].attachments[1]["attach_pixels"], false);
    EXPECT_EQ(sent[0].attachments[3]["mime"], "application/octet-stream");
    // The attachment carries the id as the client gave it, not the encoded form used in the URL.
    EXPECT_EQ(sent[0].attachments[4]["artifact_id"], "a b");
    EXPECT_EQ(slurp(workspace("p") / "user/images/a1.png"), "PNG");
    EXPECT_EQ(slurp(workspace("p") / "user/files/a b.pdf"), "PDF");
    EXPECT_EQ(backend.count("GET", "/api/web/artifacts/x/content"), 0u);
}

// A large artifact goes to the workspace in pieces: every byte lands, and
// the server holds a few pieces of it.
TEST_F(Transfers, ALargeArtifactIsFetchedToItsFile) {
    // One gibibyte, 1,073,741,824 bytes: large enough that holding the body in memory would stand
    // out clearly from the limit checked below.
    constexpr std::uint64_t kVideo = std::uint64_t{1} << 30;
    backend.server().on("GET", "/api/web/artifacts/v1/content", [](const net::Request&) {
        return vtn::testing::filler_response(kVideo, false, "video/mp4");
    });
    net::Response r;
    const auto growth = vtn::testing::heap_growth_during([&] { r = call("POST", kAttach, R"({"artifact_ids": ["v1"]})"); });
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].attachments.at(0)["size_bytes"], kVideo);
    const auto file = workspace("p") / "user/videos/v1.mp4";
    EXPECT_EQ(std::filesystem::file_size(file), kVideo);
    // Every byte as sent: the filler, from the first to the last.
    std::ifstream in(file, std::ios::binary);
    std::string head(16, '\0'), tail(16, '\0');
    in.read(head.data(), 16);
    in.seekg(-16, std::ios::end);
    in.read(tail.data(), 16);
    EXPECT_EQ(head, std::string(16, 'x'));
    EXPECT_EQ(tail, std::string(16, 'x'));
    // 64 MiB is a sixteenth of the file, so a body held whole would fail here by a wide margin.
    EXPECT_LT(growth, std::size_t{64} << 20);
    // Nothing is left beside the workspaces.
    for (const auto& entry : std::filesystem::directory_iterator(scratch_parent(workspace("p").parent_path())))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".incoming")) << entry.path();
}

// Goes through the error answers first, while nothing may be queued, then sends one request that
// works and one that the message service refuses.
TEST_F(Transfers, AttachRefusals) {
    vision = false;
    artifact("img", "GIF", "image/gif");
    artifact("broken", "", "image/gif", 500);
    // The first four rows are refused before any fetch. In the last one "broken" answers 500 and
    // "missing" has no answer registered, so both are skipped and the text stays empty.
    const std::vector<Refusal> cases{
        {"present but empty artifact_ids win", R"({"artifact_ids": [], "blob_ids": ["img"]})", 400,
         "no artifacts provided"},
        {"artifact_ids of another type", R"({"artifact_ids": "img", "blob_ids": ["img"]})", 400, "no artifacts provided"},
        {"no strings", R"({"blob_ids": [1, null]})", 400, "no artifacts provided"},
        {"not JSON", "[", 400, "no artifacts provided"},
        {"nothing fetched", R"({"blob_ids": ["broken", "missing"]})", 502, "could not fetch the selected artifacts"},
    };
    for (const auto& c : cases) {
        const auto r = call("POST", kAttach, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(error_of(r), c.error) << c.what;
    }
    EXPECT_TRUE(sent.empty());

    // With a model that cannot see, the image is still stored and attached, but its pixels are
    // not.
    const auto blobs = call("POST", kAttach, R"({"blob_ids": ["img"]})");
    ASSERT_EQ(blobs.status, 200u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].attachments[0]["attach_pixels"], false);

    refuse = true;
    const auto refused = call("POST", kAttach, R"({"blob_ids": ["img"]})");
    EXPECT_EQ(refused.status, 500u);
    // The expected text is built from the same error value, so the test does not depend on how
    // to_string words it.
    EXPECT_EQ(error_of(refused), fennimar_utils::err("queue closed").error().to_string());
}

TEST_F(Transfers, MirrorUploadsThenPassesThePublishAnswerOn) {
    write_workspace("notes/plan b.md", "# plan");
    backend.reply_json("POST", "/api/web/personas/p/sync/file", 200, Json{{"ok", true}});
    // Answers 201 rather than 200, so the test can tell a status passed on from a fixed one.
    backend.reply_json("POST", "/api/web/personas/p/artifacts-from-workspace", 201, Json{{"artifact_id", "VTN-9"}});

    const auto r = call("POST", kMirror, R"({"path": "notes/plan b.md"})");
    EXPECT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(parsed(r), (Json{{"artifact_id", "VTN-9"}}));
    const auto requests = backend.requests();
    // The upload must be the first request and the publish the second; the checks below rely on
    // that order.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/web/personas/p/sync/file?path=notes/plan%20b.md");
    EXPECT_EQ(requests[0].body, "# plan");
    EXPECT_EQ(requests[0].header("Content-Type"), "text/markdown");
    EXPECT_EQ(backend.bodies("POST", "/api/web/personas/p/artifacts-from-workspace"),
              (std::vector<Json>{Json{{"path", "notes/plan b.md"}}}));
}

// The backend refuses the upload with 413 throughout, so a row that gets as far as the upload
// shows that status, and none may reach the publish step.
TEST_F(Transfers, MirrorRefusals) {
    write_workspace("a.txt", "A");
    backend.reply_json("POST", "/api/web/personas/p/sync/file", 413, Json{{"error", "big"}});
    const std::vector<Refusal> cases{
        {"path not a string", R"({"path": 5})", 400, "missing or invalid 'path'"},
        {"empty path", R"({"path": ""})", 400, "missing or invalid 'path'"},
        {"missing file", R"({"path": "b.txt"})", 404, "artifact not found"},
        {"outside the workspace", R"({"path": "../p2/a.txt"})", 404, "artifact not found"},
        {"upload refused", R"({"path": "a.txt"})", 413, "mirror upload failed"},
    };
    for (const auto& c : cases) {
        const auto r = call("POST", kMirror, c.body);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(error_of(r), c.error) << c.what;
    }
    EXPECT_EQ(backend.count("POST", "/api/web/personas/p/artifacts-from-workspace"), 0u);

    // Clears the session. The answer is 502 and not 404, so a signed-out upload is reported as a
    // network failure, the one kind the route does not turn into "artifact not found".
    backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt);
    const auto signed_out = call("POST", kMirror, R"({"path": "a.txt"})");
    EXPECT_EQ(signed_out.status, 502u);
    EXPECT_EQ(error_of(signed_out), fennimar_utils::err("not signed in").error().to_string());
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
