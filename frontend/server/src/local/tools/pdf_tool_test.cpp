/*
 * Runs the PDF tool against a fake HTTP server and a temporary workspace, checking both the text a
 * reply turns into and the errors a call can end in. The fixture stores one small PDF, and its
 * route records each request and answers with whatever status and body the test has set. Tests set
 * those two fields, go through call(), then compare the outcome with the recorded requests.
 */
#include "local/tools/pdf_tool.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "local/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

struct PdfRead : ::testing::Test {
    PdfRead() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        EXPECT_TRUE(run_async(workspace().write(".agent/doc.pdf", "%PDF-1.7 bytes", "application/pdf")));
        // The handler reads status and body when a request arrives, so a test changes the next
        // reply by assigning them, without registering the route again.
        server.on("POST", "/api/web/tools/pdf", [this](const velantrine::net::Request& request) {
            std::lock_guard lock(mutex);
            sent.push_back(request);
            return velantrine::net::Response::text(status, body, "application/json");
        });
    }
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    agent::ToolOutcome call(json args, std::string base = {}) {
        // An empty base would send the tool to the server's own address, so the fake server's URL
        // takes its place.
        if (base.empty()) base = server.base_url();
        return run_async(pdf_read_tool(ToolContext{.workspace = workspace()}, std::move(base)).handler(std::move(args)));
    }

    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    vtn::testing::FakeHttpServer server;
    std::mutex mutex;
    std::vector<velantrine::net::Request> sent;
    unsigned status = 200;
    std::string body;
};

TEST_F(PdfRead, RepliesBecomeTheOutput) {
    // The output is cut at 200,000 characters, not bytes: these 250,000 come back as 200,000 a's,
    // and 199,999 a's, a two-byte é and a "b" lose only the "b".
    const std::string long_text = std::string(249999, 'a') + "\xC3\xA9";  // 250,000 characters
    const std::string cut = std::string(199999, 'a') + "a";
    struct Case {
        unsigned status;
        std::string body;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {200, R"({"pages": 3, "text": "abc"})", true, "3 page(s)\n\nabc"},
        {200, R"({"pages": -1, "text": 5})", true, "0 page(s)\n\n"},
        {200, R"({"pages": 2.5})", true, "0 page(s)\n\n"},
        {200, "not json", true, "0 page(s)\n\n"},
        {200, json{{"pages", 1}, {"text", long_text}}.dump(), true, "1 page(s)\n\n" + cut},
        {200, json{{"pages", 1}, {"text", std::string(199999, 'a') + "\xC3\xA9" + "b"}}.dump(), true,
         "1 page(s)\n\n" + std::string(199999, 'a') + "\xC3\xA9"},
        {422, R"({"error": "not a pdf"})", false, "pdf read failed: not a pdf"},
        {500, "<html>oops</html>", false, "pdf read failed: unknown error"},
        {502, R"({"error": 4})", false, "pdf read failed: unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        status = c.status;
        body = c.body;
        // The spaces around the path must be trimmed, or the stored file would not be found.
        const auto out = call({{"path", " .agent/doc.pdf "}});
        if (c.ok) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(out->joined_text(), c.expected);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message, c.expected);
        }
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().header("Content-Type").value_or(""), "application/pdf");
    EXPECT_EQ(sent.back().body, "%PDF-1.7 bytes");
}

TEST_F(PdfRead, FailuresBeforeAndOfTheRequest) {
    const auto missing = call(json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "`path` is required");
    const auto unreadable = call({{"path", "none.pdf"}});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message.starts_with("read: ")) << unreadable.error().message;
    // The inner server is destroyed at the end of the block, which leaves an address where nothing
    // listens.
    std::string gone;
    {
        vtn::testing::FakeHttpServer closed;
        gone = closed.base_url();
    }
    const auto refused = call({{"path", ".agent/doc.pdf"}}, gone);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, agent::FailureKind::Network);
    EXPECT_TRUE(refused.error().message.starts_with("pdf: ")) << refused.error().message;
    std::lock_guard lock(mutex);
    // The first two calls fail before sending and the third went to another address, so nothing
    // may have reached this server.
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace velantrine::server::local::tools
