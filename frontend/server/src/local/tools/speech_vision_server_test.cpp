// The speech, vision, transcription and PDF tools through the server's own
// forwarding to a fake cloud, as in a running app.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/credential_store.hpp"
#include "backend/proxy.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/tools/box_tools.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "router.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using velantrine::net::Request;
using velantrine::net::Response;
using vtn::testing::run_async;

// Two servers stand in a row: the tools call `server`, whose router forwards to `cloud`. The
// speech, vision and transcription tools set no Cookie header themselves, so a session cookie seen
// at the cloud proves that the forwarding step added it.
TEST(MediaToolsThroughTheServer, ReachTheCloudWithTheWebSession) {
    vtn::testing::TempHome home;
    auto creds = std::make_shared<backend::credentials::MemoryCredentialStore>();
    backend::credentials::set_credential_store(creds);
    vtn::testing::FakeBackend cloud;
    cloud.use_as_backend();
    auto sessions = std::make_shared<backend::proxy::WebSessionStore>(default_session_file());
    // The token set here is the one looked for at the end as "vtn_web=tok".
    sessions->set_session(std::string("tok"), std::string("0xabc"));

    // One body serves the three model lists, so "cloud-model" is the id that the speech request
    // must carry later.
    for (const char* list : {"/api/tts/models", "/api/v1/vision/models", "/api/stt/models"})
        cloud.reply_json("GET", list, 200, json{{"data", {{{"id", "cloud-model"}}}}});
    cloud.reply_json("POST", "/api/web/tts/speech", 200, json{{"artifact_id", "sp1"}, {"mime", "audio/ogg"}});
    cloud.reply("GET", "/api/web/artifacts/sp1/content", 200, "OGGDATA");
    cloud.reply_json("POST", "/api/web/tools/vision", 200, json{{"text", "a cat"}});
    cloud.reply_json("POST", "/api/web/tools/stt", 200, json{{"text", "hello"}});
    cloud.reply_json("POST", "/api/web/tools/pdf", 200, json{{"pages", 2}, {"text", "P"}});

    // The server: its forwarding for everything, and a box that holds one PDF.
    RouteTable table;
    table.push_back(backend::proxy::catch_all_route());
    RestContext ctx;
    ctx.state = std::make_shared<state::StateLock>();
    ctx.shutdown = std::make_shared<ShutdownHandles>();
    // The router shares this very session store, so its forwarding finds the session that was set
    // above.
    ctx.web_sessions = sessions;
    ctx.native = true;
    auto router = std::make_shared<velantrine::server::Router>(std::move(table), std::move(ctx));
    vtn::testing::FakeHttpServer server;
    // The handler receives a const request, so it hands the router a copy of its own; the copy
    // lives in the coroutine frame until the awaited response is ready.
    server.on_async("*", "/api/*", [router](const Request& request) -> boost::asio::awaitable<Response> {
        Request copy = request;
        co_return co_await router->handle(copy);
    });
    // Newer routes are tried first.
    server.on("POST", "/api/web/tools/boxes/command", [](const Request&) {
        return Response::json(200, json{{"ok", true}, {"result", {{"content_base64", "JVBERg=="}}}});
    });

    auto opened = run_async(LocalStore::open(home.path() / "local.db"));
    ASSERT_TRUE(opened);
    auto store = *opened;
    // The persona must list box b1, the box that the PDF call below names.
    ASSERT_TRUE(run_async(store->insert_persona(json{{"id", "p1"}, {"user_address", "0xabc"}, {"box_ids", {"b1"}}})));
    auto runtime = std::make_shared<LocalRuntime>(store, server.base_url(), (home.path() / "ws").string(),
                                                  (home.path() / "blobs").string());
    Catalogue catalogue;
    add_speech_vision_tools(catalogue);
    add_box_tools(catalogue);
    ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                        .voice = "af_heart",
                        .runtime = runtime};
    // A lambda that returns a string cannot use ASSERT, so a failed call records its message and
    // yields an empty string.
    const auto call = [&](const std::string& name, json args) {
        auto out = run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
        EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message);
        return out ? out->joined_text() : std::string();
    };
    std::filesystem::create_directories(home.path() / "ws/p1");
    // Both files are put on disk without an artifact row, which is enough for the tools to read
    // them; the MIME type then comes from the file name.
    std::ofstream(home.path() / "ws/p1/pic.png") << "PNG";
    std::ofstream(home.path() / "ws/p1/rec.mp3") << "MP3";

    const json spoken = json::parse(call("speak", {{"text", "hi"}}));
    EXPECT_EQ(spoken["file_attachment"]["mime"], "audio/ogg");
    // This tool answers with JSON that holds the text next to its metadata, so the text is taken
    // out first. The transcript and PDF results are plain text.
    EXPECT_EQ(json::parse(call("image_view", {{"path", "pic.png"}})).value("text", ""),
              "Image: pic.png (image/png, 3 bytes)\n\na cat");
    EXPECT_EQ(call("audio_transcribe", {{"path", "rec.mp3"}}), "Transcript of rec.mp3:\n\nhello");
    EXPECT_EQ(call("box_pdf_read", {{"box", "b1"}, {"path", "d.pdf"}}), "PDF (2 pages):\n\nP");

    for (const char* path : {"/api/web/tts/speech", "/api/web/tools/vision", "/api/web/tools/stt", "/api/web/tools/pdf"}) {
        // Kept in a local so that both reverse iterators, and the cookie view read from the found
        // request, refer to one list that stays alive. Searching backwards finds the latest
        // request for the path.
        const auto requests = cloud.requests();
        const auto it = std::find_if(requests.rbegin(), requests.rend(), [&](const Request& r) { return r.path == path; });
        ASSERT_NE(it, requests.rend()) << path;
        const auto cookie = velantrine::net::get_header(it->headers, "Cookie");
        ASSERT_TRUE(cookie) << path;
        EXPECT_NE(cookie->find("vtn_web=tok"), std::string_view::npos) << path;
    }
    // The input comes from the arguments, the model from the forwarded list and the voice from the
    // tool context.
    EXPECT_EQ(cloud.bodies("POST", "/api/web/tts/speech").at(0),
              json({{"input", "hi"}, {"model", "cloud-model"}, {"voice", "af_heart"}}));
    // The server stops first, so no request is still being forwarded when the credential store is
    // taken away.
    server.stop();
    backend::credentials::set_credential_store(nullptr);
}

}  // namespace
}  // namespace velantrine::server::local::tools
