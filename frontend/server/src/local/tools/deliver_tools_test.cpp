#include "local/tools/deliver_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/multipart.hpp"
#include "local/db.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// One upload as the artifact route received it.
struct Upload {
    std::string field;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
    int parts = 0;
};

Upload split_upload(const velantrine::net::Request& request) {
    Upload out;
    const auto boundary = fennimar_utils::multipart::boundary_of(request.header("Content-Type").value_or(""));
    if (!boundary) return out;
    fennimar_utils::multipart::Parser parser(*boundary);
    parser.feed(request.body);
    parser.finish();
    for (int i = 0; i < 100; ++i) {
        auto event = parser.next();
        if (!event) break;
        using Kind = fennimar_utils::multipart::Event::Kind;
        if (event->kind == Kind::End || event->kind == Kind::NeedMore) break;
        if (event->kind == Kind::Head) {
            ++out.parts;
            out.field = event->head.name;
            out.filename = event->head.filename;
            out.content_type = event->head.content_type;
        }
        if (event->kind == Kind::Data) out.data += event->data;
    }
    return out;
}

struct DeliverTools : ::testing::Test {
    DeliverTools() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        add_deliver_tools(catalogue);
        artifacts.on("POST", "/api/web/artifacts", [this](const velantrine::net::Request& request) {
            std::lock_guard lock(mutex);
            uploads.push_back(split_upload(request));
            return velantrine::net::Response::json(reply_status, reply);
        });
    }
    ~DeliverTools() override { backend::credentials::set_credential_store(nullptr); }

    ToolContext context(std::optional<std::string> room = std::nullopt, bool group = false) {
        ToolContext c{.workspace = workspace(), .session_id = "s1", .conversation_id = std::move(room)};
        c.group_flag = std::make_shared<std::atomic<bool>>(group);
        if (c.conversation_id) c.workspace = c.workspace.with_group(*c.conversation_id, c.group_flag);
        return c;
    }
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    agent::ToolOutcome send(json args, const ToolContext& c) {
        return run_async(catalogue.makers.at("send_file")(c).handler(std::move(args)));
    }
    agent::ToolOutcome send(json args) { return send(std::move(args), context()); }
    agent::ToolOutcome create(json args, std::string base = {}) {
        if (base.empty()) base = artifacts.base_url();
        return run_async(artifacts_create_tool(context(), std::move(base)).handler(std::move(args)));
    }
    std::string write(const std::string& path, const std::string& bytes, const std::string& mime) {
        auto id = run_async(workspace().write(path, bytes, mime));
        EXPECT_TRUE(id);
        return id ? *id : "";
    }
    void put(const std::string& relative, const std::string& bytes) {
        const auto path = home.path() / "ws/p1" / relative;
        stdfs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::vector<Upload> received() {
        std::lock_guard lock(mutex);
        return uploads;
    }

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend backend;
    vtn::testing::FakeHttpServer artifacts;
    std::shared_ptr<LocalStore> store;
    Catalogue catalogue;
    std::mutex mutex;
    std::vector<Upload> uploads;
    unsigned reply_status = 200;
    json reply = {{"artifacts", {{{"id", "art-1"}}}}};
};

TEST_F(DeliverTools, SendFileDescribesTheRowOfThePathAsPassed) {
    const std::string png_id = write("out/a.png", "PNGDATA", "image/png");
    const std::string notes_id = write("notes.txt", "hi", "text/plain");
    // A row with nothing but its path: every member falls back.
    ASSERT_TRUE(run_async(store->put_artifact({{"persona_id", "p1"}, {"path", "bare/"}})));

    const auto attachment = [](json id, const char* caption, const char* filename, const char* mime,
                               const char* path, json size) {
        return json{{"file_attachment",
                     {{"artifact_id", id}, {"caption", caption}, {"filename", filename}, {"mime", mime},
                      {"path", path}, {"size_bytes", size}, {"workspace_path", path}}}};
    };
    struct Case {
        json args;
        json expected;
    };
    const Case cases[] = {
        {{{"path", "out/a.png"}}, attachment(png_id, "", "a.png", "image/png", "out/a.png", 7)},
        {{{"path", "out/a.png"}, {"caption", "Your cat"}}, attachment(png_id, "Your cat", "a.png", "image/png", "out/a.png", 7)},
        {{{"path", "out/a.png"}, {"caption", nullptr}}, attachment(png_id, "", "a.png", "image/png", "out/a.png", 7)},
        {json::array({"notes.txt", "hello"}), attachment(notes_id, "hello", "notes.txt", "text/plain", "notes.txt", 2)},
        {{{"path", "bare/"}}, attachment("", "", "", "application/octet-stream", "bare/", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = send(c.args);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->joined_text(), c.expected.dump());
    }
}

TEST_F(DeliverTools, SendFileRefusals) {
    write("out/a.png", "PNGDATA", "image/png");
    put("loose.png", "on disk, never recorded");
    struct Case {
        json args;
        agent::FailureKind kind;
        const char* message;
    };
    const Case cases[] = {
        {json::object(), agent::FailureKind::InvalidArguments, "missing field `path`"},
        {{{"path", "out/a.png"}, {"caption", 5}}, agent::FailureKind::InvalidArguments,
         "invalid type: integer `5`, expected a string"},
        {"out/a.png", agent::FailureKind::InvalidArguments,
         "invalid type: string \"out/a.png\", expected struct SendFileArgs"},
        // The lookup is exact: no trimming, no "./", no file without a row.
        {{{"path", "./out/a.png"}}, agent::FailureKind::NotFound, "file not found in the workspace"},
        {{{"path", " out/a.png"}}, agent::FailureKind::NotFound, "file not found in the workspace"},
        {{{"path", "loose.png"}}, agent::FailureKind::NotFound, "file not found in the workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = send(c.args);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, c.kind);
        EXPECT_EQ(out.error().message, c.message);
    }
}

TEST_F(DeliverTools, ArtifactsCreateUploadsTheTrimmedPathsFile) {
    write("out/images/cat.png", "PNGDATA", "image/png");
    const auto out = create({{"path", "  out/images/cat.png \n"}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->joined_text(),
              "Exported 'out/images/cat.png' to user artifacts (id: art-1, image/png, 7 bytes). The user can now "
              "access this in the Studio gallery.");
    const auto sent = received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].parts, 1);
    EXPECT_EQ(sent[0].field, "file");
    EXPECT_EQ(sent[0].filename, "cat.png");
    EXPECT_EQ(sent[0].content_type, "image/png");
    EXPECT_EQ(sent[0].data, "PNGDATA");

    // Each call is a new artifact.
    ASSERT_TRUE(create({{"path", "out/images/cat.png"}}));
    EXPECT_EQ(received().size(), 2u);
}

TEST_F(DeliverTools, ArtifactsCreateRefusesBeforeUploading) {
    put(".agent/skills/x.md", "skill");
    put(".agent/x", "x");
    const std::string agent_text = "Error: cannot export files from the platform-managed .agent/ directory.";
    struct Case {
        json args;
        agent::FailureKind kind;
        std::string message;
    };
    const Case cases[] = {
        {json::object(), agent::FailureKind::InvalidArguments, "`path` is required"},
        {{{"path", "   "}}, agent::FailureKind::InvalidArguments, "`path` is required"},
        {{{"path", "/.agent/skills/x.md"}}, agent::FailureKind::InvalidArguments, agent_text},
        {{{"path", ".agent/x"}}, agent::FailureKind::InvalidArguments, agent_text},
        // ".agent" alone passes this check and fails at the read (a folder).
        {{{"path", ".agent"}}, agent::FailureKind::Other, ""},
        {{{"path", "missing.png"}}, agent::FailureKind::Other, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = create(c.args);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, c.kind);
        if (!c.message.empty()) EXPECT_EQ(out.error().message, c.message);
        else EXPECT_TRUE(out.error().message.starts_with("read: ")) << out.error().message;
    }
    EXPECT_TRUE(received().empty());
}

TEST_F(DeliverTools, UploadRepliesBecomeItsErrors) {
    struct Case {
        unsigned status;
        json reply;
        std::string expected;  // the id, or the error text
        bool ok;
    };
    const Case cases[] = {
        {201, {{"artifacts", {{{"id", "a9"}}, {{"id", "b0"}}}}}, "a9", true},
        {200, {{"artifacts", json::array()}}, "Error parsing export response: no artifact id", false},
        {200, {{"artifacts", {{{"id", 7}}}}}, "Error parsing export response: no artifact id", false},
        {200, "not an object", "Error parsing export response: no artifact id", false},
        {413, {{"error", "too large"}}, "Error exporting artifact: too large", false},
        {500, {{"error", 3}}, "Error exporting artifact: upload failed", false},
        {302, {{"artifacts", {{{"id", "x"}}}}}, "Error exporting artifact: upload failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        reply_status = c.status;
        reply = c.reply;
        const auto id = run_async(upload_artifact_bytes_to(artifacts.base_url(), "a/b/c.bin", "xyz", "application/zip"));
        if (c.ok) {
            ASSERT_TRUE(id) << id.error().message;
            EXPECT_EQ(*id, c.expected);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().message, c.expected);
        }
    }

    // A name without "/" is the file name; a bad MIME text sends nothing.
    const auto before = received().size();
    reply_status = 200;
    reply = {{"artifacts", {{{"id", "ok"}}}}};
    ASSERT_TRUE(run_async(upload_artifact_bytes_to(artifacts.base_url(), "plain.txt", "", "text/plain")));
    EXPECT_EQ(received().back().filename, "plain.txt");
    EXPECT_EQ(received().back().data, "");
    const auto bad = run_async(upload_artifact_bytes_to(artifacts.base_url(), "x", "y", "not a type"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(received().size(), before + 1);

    std::string gone;
    {
        vtn::testing::FakeHttpServer closed;
        gone = closed.base_url();
    }
    const auto unreachable = run_async(upload_artifact_bytes_to(gone, "x", "y", "text/plain"));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, agent::FailureKind::Network);
    EXPECT_TRUE(unreachable.error().message.starts_with("artifact upload: ")) << unreachable.error().message;
}

TEST_F(DeliverTools, InTheRoomBothToolsAreTheRoomsCalls) {
    backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
    backend.server().on("POST", "/api/web/tools/persona", [](const velantrine::net::Request& request) {
        const json body = json::parse(request.body);
        velantrine::net::Response r;
        r.body = json{{"text", "room " + body["tool"].get<std::string>()}}.dump();
        return r;
    });
    write("out/a.png", "PNGDATA", "image/png");
    const auto room = context("c1", true);
    const auto sent = send({{"path", "out/a.png"}}, room);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->joined_text(), "room send_file");
    const auto created = run_async(artifacts_create_tool(room, artifacts.base_url()).handler({{"path", ".agent/x"}}));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->joined_text(), "room artifacts_create");
    EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace velantrine::server::local::tools
