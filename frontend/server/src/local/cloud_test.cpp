#include "local/cloud.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using vtn::testing::FakeBackend;
using vtn::testing::run_async;
using vtn::testing::TempHome;

class CloudTest : public ::testing::Test {
protected:
    CloudTest() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
    }
    ~CloudTest() override { backend::credentials::set_credential_store(nullptr); }

    void sign_in(const std::string& token) {
        backend::proxy::WebSessionStore store(default_session_file());
        store.set_session(token, std::string("0xabc"));
    }
    std::optional<std::string> cookie_sent(std::size_t i = 0) const {
        auto all = backend.requests();
        if (i >= all.size()) return std::nullopt;
        auto v = all[i].header("Cookie");
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }

    TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    FakeBackend backend;
};

TEST_F(CloudTest, WithoutASessionNothingIsSent) {
    EXPECT_FALSE(cloud::signed_in());
    auto got = run_async(cloud::get_json("/api/web/personas"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "not signed in");
    EXPECT_FALSE(run_async(cloud::post_json("/x", nlohmann::json::object())));
    EXPECT_FALSE(run_async(cloud::post_empty("/x")));
    EXPECT_FALSE(run_async(cloud::post_bytes("/x", "b", "text/plain")));
    EXPECT_FALSE(run_async(cloud::get_bytes("/x")));
    EXPECT_FALSE(run_async(cloud::del("/x")));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CloudTest, EveryCallReadsTheSessionFileAfresh) {
    backend.reply_json("GET", "/api/web/personas", 200, {{"personas", nlohmann::json::array()}});
    sign_in("first");
    ASSERT_TRUE(run_async(cloud::get_json("/api/web/personas")));
    sign_in("second");
    ASSERT_TRUE(run_async(cloud::get_json("/api/web/personas")));
    EXPECT_EQ(cookie_sent(0), "vtn_web=first");
    EXPECT_EQ(cookie_sent(1), "vtn_web=second");
}

TEST_F(CloudTest, StatusesAreTheCallersToJudge) {
    sign_in("t");
    backend.reply_json("GET", "/err", 500, {{"error", "x"}});
    backend.reply("POST", "/empty", 204, "");
    backend.reply("POST", "/text", 200, "not json", "text/plain");
    backend.reply_json("POST", "/ack", 200, {{"ok", true}});
    auto got = run_async(cloud::get_json("/err"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->body, nlohmann::json({{"error", "x"}}));
    auto empty = run_async(cloud::post_json("/empty", {{"a", 1}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_TRUE(empty->body.is_null());
    auto text = run_async(cloud::post_bytes("/text", "raw", "text/csv"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->body.is_null());
    auto ack = run_async(cloud::post_empty("/ack"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->body, nlohmann::json({{"ok", true}}));
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].body, R"({"a":1})");
    EXPECT_EQ(sent[2].header("Content-Type"), "text/csv");
    EXPECT_EQ(sent[2].body, "raw");
    // An empty POST carries no content type of its own (libcurl would add a form type).
    EXPECT_EQ(sent[3].method, "POST");
    EXPECT_FALSE(sent[3].header("Content-Type").has_value());
    EXPECT_TRUE(sent[3].body.empty());
}

TEST_F(CloudTest, DeleteAcceptsOnly2xxAnd404) {
    sign_in("t");
    const std::pair<unsigned, bool> cases[] = {{200, true}, {204, true}, {404, true}, {403, false}, {500, false}};
    for (const auto& [status, ok] : cases) {
        backend.reply("DELETE", "/api/web/personas/p", status, "");
        auto done = run_async(cloud::del("/api/web/personas/p"));
        EXPECT_EQ(done.has_value(), ok) << status;
        if (!ok) {
            EXPECT_EQ(done.error().message, fmt::format("backend delete /api/web/personas/p failed ({})", status));
        }
    }
}

TEST_F(CloudTest, GetBytesTakesTheMainContentType) {
    sign_in("t");
    backend.reply("GET", "/typed", 200, "hello", "text/plain; charset=utf-8");
    backend.server().on("GET", "/untyped", [](const vtn::testing::Request&) {
        vtn::testing::Response r;
        r.body = "b";
        return r;
    });
    auto typed = run_async(cloud::get_bytes("/typed"));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->body, "hello");
    EXPECT_EQ(typed->content_type, "text/plain");
    auto untyped = run_async(cloud::get_bytes("/untyped"));
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->content_type, std::nullopt);
}

TEST_F(CloudTest, UnreachableBackendNamesThePath) {
    sign_in("secret-token-7");
    ::setenv("VELANTRINE_NATIVE_BACKEND", vtn::testing::kNoBackend, 1);
    auto got = run_async(cloud::get_json("/api/x"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message->starts_with("backend request /api/x: ")) << *got.error().message;
    EXPECT_EQ(got.error().to_string().find("secret-token-7"), std::string::npos);
}

TEST(EncodePath, KeepsSlashesAndEncodesTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a/b c/d.txt", "a/b%20c/d.txt"},
        {"\xC3\xBC~%", "%C3%BC%7E%25"},
        {"A-z_0.9", "A-z_0.9"},
        {"q?x=1&y", "q%3Fx%3D1%26y"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sync::encode_path(in), want) << in;
}

}  // namespace
}  // namespace velantrine::server::local
