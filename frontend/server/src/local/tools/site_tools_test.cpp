/*
 * Runs the two tools against a fake backend and a temporary home, and checks what gets uploaded,
 * what the bridge route then receives, and which failures stop before the bridge. The fixture's
 * constructor signs in a session, opens the local store, registers the tools and scripts a
 * successful reply for the three routes; tests then replace single replies. A call builds a fresh
 * workspace over the same store and folders, so files a test writes beforehand are visible to the
 * handler.
 */
#include "local/tools/site_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/base64.hpp"
#include "local/db.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using agent::FailureKind;
using nlohmann::json;
using vtn::testing::run_async;

constexpr const char* kBridge = "/api/web/tools/persona";
constexpr const char* kSite = "/api/web/personas/p1/sync/site";
constexpr const char* kFile = "/api/web/personas/p1/sync/file";

struct SiteTools : ::testing::Test {
    SiteTools() {
        // The credential store is set through a free function and outlives the fixture unless
        // cleared, so the destructor resets it to null and the next test does not inherit this
        // one's session.
        backend::credentials::set_credential_store(creds);
        fake.use_as_backend();
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        // A constructor cannot use the ASSERT macros, because their failure path is a return
        // statement; EXPECT records the failure instead.
        EXPECT_TRUE(opened);
        store = *opened;
        std::filesystem::create_directories(home.path() / "ws" / "p1");
        add_site_tools(catalogue);
        fake.reply_json("POST", kBridge, 200, {{"text", "done"}});
        fake.reply_json("POST", kSite, 200, {{"ok", true}});
        fake.reply_json("POST", kFile, 200, {{"ok", true}});
    }
    ~SiteTools() override { backend::credentials::set_credential_store(nullptr); }

    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    // Goes through the workspace, so the file gets an artifact row as well as bytes on disk. The
    // default type is text/html whatever the name says, which the image upload test relies on.
    void file(const std::string& path, const std::string& content, const std::string& mime = "text/html") {
        ASSERT_TRUE(run_async(workspace().write(path, content, mime)));
    }
    // Builds the tool anew from its maker and runs the handler to the end. The context holds just
    // a workspace, so these tools must work without a voice or a runtime. An unregistered name
    // throws from at().
    agent::ToolOutcome call(const std::string& name, json args) {
        ToolContext context{.workspace = workspace()};
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeBackend fake;
    std::shared_ptr<LocalStore> store;
    Catalogue catalogue;
};

TEST_F(SiteTools, UploadsEveryReadableFileOfTheFolderThenHandsOver) {
    file("site/index.html", "<h1>hi</h1>");
    file("site/css/a.css", "b{}", "text/css");
    // This file and sitemap.txt share the letters "site" with the wanted folder but lie outside
    // it, so a plain prefix match without the slash would wrongly upload them.
    file("site2/index.html", "other");
    file("sitemap.txt", "no");
    // Written and then deleted from disk: the artifact row remains but the bytes cannot be read.
    // The upload must leave such a file out and still succeed.
    file("site/gone.js", "x", "text/javascript");
    std::filesystem::remove(home.path() / "ws" / "p1" / "site" / "gone.js");
    // The reverse setup: a row without a MIME type, with the bytes put on disk directly. The
    // upload is expected to fall back to application/octet-stream, and the two bytes 01 02 become
    // "AQI=".
    ASSERT_TRUE(run_async(store->put_artifact({{"id", "raw"}, {"persona_id", "p1"}, {"path", "site/raw.bin"}})));
    std::ofstream(home.path() / "ws" / "p1" / "site" / "raw.bin") << "\x01\x02";

    // The spaces are trimmed but the slashes stay: both the upload path and the bridge argument
    // are "/site/", while the files are matched and named as "site/...".
    auto got = call("site_host", {{"site", " /site/ "}, {"subdomain", "shop"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->joined_text(), "done");

    auto upload = fake.bodies("POST", kSite).at(0);
    EXPECT_EQ(upload["path"], "/site/");
    auto files = upload["files"];
    // Sorted by path because the order of the uploaded files is not part of what is checked.
    std::sort(files.begin(), files.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
    EXPECT_EQ(files, (json{{{"path", "site/css/a.css"}, {"mime", "text/css"}, {"content_base64", "Ynt9"}},
                           {{"path", "site/index.html"},
                            {"mime", "text/html"},
                            {"content_base64", fennimar_utils::base64_encode("<h1>hi</h1>")}},
                           {{"path", "site/raw.bin"}, {"mime", "application/octet-stream"}, {"content_base64", "AQI="}}}));
    EXPECT_EQ(fake.bodies("POST", kBridge).at(0),
              (json{{"persona_id", "p1"}, {"tool", "site_host"}, {"args", {{"site", "/site/"}, {"subdomain", "shop"}}}}));
}

TEST_F(SiteTools, SiteHostRefusals) {
    file("site/index.html", "x");
    struct Case {
        json args;
        agent::ToolFailure failure;
    };
    // Spaces trim to nothing, so the argument counts as missing. "/" names no folder, and "sit" is
    // a mere prefix of "site", so both find no files.
    const Case cases[] = {
        {{{"site", "   "}}, {FailureKind::InvalidArguments, "`site` is required"}},
        {{{"site", "/"}}, {FailureKind::InvalidArguments, "the site directory has no files"}},
        {{{"site", "sit"}}, {FailureKind::InvalidArguments, "the site directory has no files"}},
    };
    for (const auto& c : cases) {
        auto got = call("site_host", c.args);
        ASSERT_FALSE(got) << c.args.dump();
        EXPECT_EQ(got.error(), c.failure) << c.args.dump();
    }
    // The refusals above come before any network traffic, not just before the bridge call.
    EXPECT_TRUE(fake.requests().empty());

    fake.reply_json("POST", kSite, 413, {{"error", "too large"}});
    auto refused = call("site_host", {{"site", "site"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (agent::ToolFailure{FailureKind::Other, "site upload failed: too large"}));
    // A body that is not JSON has no error field to quote, so the message falls back to "unknown
    // error".
    fake.reply("POST", kSite, 500, "nope");
    EXPECT_EQ(call("site_host", {{"site", "site"}}).error().message, "site upload failed: unknown error");
    EXPECT_EQ(fake.count("POST", kBridge), 0u);
}

TEST_F(SiteTools, ANonTextSubdomainIsNotPassedOn) {
    file("site/index.html", "x");
    // A number, a null and an array are each dropped from the forwarded arguments without failing
    // the call; the bridge sees `site` alone.
    for (const json& subdomain : {json(5), json(nullptr), json::array()})
        ASSERT_TRUE(call("site_host", {{"site", "site"}, {"subdomain", subdomain}}));
    for (const auto& body : fake.bodies("POST", kBridge)) EXPECT_EQ(body["args"], (json{{"site", "site"}}));
}

TEST_F(SiteTools, MessageContactMirrorsEachFileThenSendsTheArgumentsUnchanged) {
    file("notes/a b&c.md", "# a", "text/markdown");
    // Stored as text/html by the helper's default, yet the upload is expected to say image/png:
    // the header follows the file name, not the stored type.
    file("img/x.png", "PNG");
    // The 3 in the list is not a path. It causes no upload and no failure, and it still reaches
    // the bridge, since the arguments are passed on as given.
    const json args{{"contact", "c1"}, {"message", "see"}, {"files", {"notes/a b&c.md", 3, "img/x.png"}}};
    auto got = call("message_contact", args);
    ASSERT_TRUE(got) << got.error().message;

    std::vector<std::pair<std::string, std::string>> uploads;
    for (const auto& request : fake.requests())
        if (request.path == kFile) {
            uploads.emplace_back(request.query, request.body);
            EXPECT_EQ(request.header("Content-Type").value_or(""),
                      request.body == "PNG" ? "image/png" : "text/markdown");
        }
    // Space and ampersand are escaped in the query (%20, %26) while the slash stays, and the
    // uploads follow the order of the list.
    EXPECT_EQ(uploads, (std::vector<std::pair<std::string, std::string>>{{"path=notes/a%20b%26c.md", "# a"},
                                                                         {"path=img/x.png", "PNG"}}));
    EXPECT_EQ(fake.bodies("POST", kBridge).at(0),
              (json{{"persona_id", "p1"}, {"tool", "message_contact"}, {"args", args}}));
}

TEST_F(SiteTools, MessageContactStopsAtTheFirstFailedUpload) {
    file("a.txt", "a");
    file("b.txt", "b");
    struct Case {
        json files;
        unsigned status;
        json answer;
        agent::ToolFailure failure;
        std::size_t uploads;
    };
    // A file that cannot be read stops the call before any upload, even though a.txt exists; its
    // error is not compared, hence the empty failure. When the first upload is refused, a count of
    // 1 proves that b.txt was never tried. The backend's own error text is passed on without a
    // prefix.
    const Case cases[] = {
        {{"missing.txt", "a.txt"}, 200, json::object(), {}, 0},
        {{"a.txt", "b.txt"}, 507, {{"error", "quota"}}, {FailureKind::Other, "quota"}, 1},
        {{"a.txt", "b.txt"}, 500, json(), {FailureKind::Other, "mirror upload failed"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.dump());
        // Cleared so that the counts below belong to this case alone.
        fake.server().clear_requests();
        fake.reply_json("POST", kFile, c.status, c.answer);
        auto got = call("message_contact", {{"contact", "c1"}, {"message", "m"}, {"files", c.files}});
        ASSERT_FALSE(got);
        if (c.uploads > 0) {
            EXPECT_EQ(got.error(), c.failure);
        }
        EXPECT_EQ(fake.count("POST", kFile), c.uploads);
        EXPECT_EQ(fake.count("POST", kBridge), 0u);
    }
}

TEST_F(SiteTools, WithoutFilesMessageContactGoesStraightToTheBridge) {
    // `files` is a string here, not a list, so it counts as no files: a.txt does not exist, and
    // the call succeeds all the same.
    ASSERT_TRUE(call("message_contact", {{"contact", "c1"}, {"message", "hi"}, {"files", "a.txt"}}));
    EXPECT_EQ(fake.count("POST", kFile), 0u);
    EXPECT_EQ(fake.count("POST", kBridge), 1u);
}

}  // namespace
}  // namespace velantrine::server::local::tools
