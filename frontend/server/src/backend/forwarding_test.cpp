/*
 * Sends requests through the whole REST application to a fake backend and checks both what the
 * caller gets and what the backend received. The cases cover refusal without a bearer key, plain
 * forwarding, a locked wallet, login on demand, the subscription nudge and replies that break off.
 * Each test starts from a fresh fixture, so a master key exists only where the test sets one or
 * logs in.
 */
#include "backend/forwarding.hpp"

#include <gtest/gtest.h>

#include "backend/fixture_test.hpp"

namespace velantrine::server {
namespace {

using testing::BackendFixture;

using Forwarding = BackendFixture;

TEST_F(Forwarding, EveryRouteNeedsTheBearerKey) {
    // With a master key in place, the missing bearer key is the only reason left for a 401.
    set_master_key("mk");
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/feeds/news"}, {"GET", "/api/feeds/news/categories"}, {"GET", "/api/feeds/news/status"},
             {"GET", "/api/feeds/news/1"}, {"POST", "/api/feeds/news/subscribe"}, {"GET", "/api/keys"},
             {"DELETE", "/api/keys/1"}, {"GET", "/api/models"}, {"GET", "/api/metrics/summary"},
             {"GET", "/api/metrics/history"}, {"GET", "/api/metrics/keys"}, {"GET", "/api/personas"}}) {
        EXPECT_EQ(call(method, path, "", false).status, 401u) << path;
    }
    // The refusal has to come before any forwarding, so the backend must have seen nothing at all.
    EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(Forwarding, PassesThroughWithoutTheLocalQuery) {
    set_master_key("mk");
    backend.reply("GET", "/api/feeds/news", 200, R"({"items":[]})");
    auto r = call("GET", "/api/feeds/news?limit=5");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"items":[]})");
    // The local "?limit=5" must be gone from the target that the backend saw.
    EXPECT_EQ(backend.requests().back().target, "/api/feeds/news");

    // An error status with a body that is not JSON must come through as it is, not be turned into
    // a 502 or wrapped in an error object.
    backend.reply("GET", "/api/metrics/history", 503, "busy");
    auto m = call("GET", "/api/metrics/history?period=1");
    EXPECT_EQ(m.status, 503u);
    EXPECT_EQ(m.body, "busy");
    EXPECT_EQ(backend.requests().back().target, "/api/metrics/history");

    // A "?" inside the id stays inside its one path segment.
    call("GET", "/api/feeds/news/a%3Fb");
    EXPECT_EQ(backend.requests().back().target, "/api/feeds/news/a%3Fb");
}

// The same missing key shows up in two ways: the keys routes try to log in and return that refusal
// as 403, while the news routes go through proxy_get() and answer 502.
TEST_F(Forwarding, WithoutMasterKeyKeysRefuseAndNewsFails) {
    auto keys = call("GET", "/api/keys");
    EXPECT_EQ(keys.status, 403u);
    const std::string error = nlohmann::json::parse(keys.body)["error"];
    EXPECT_TRUE(error.starts_with("not authenticated with backend: ")) << error;
    EXPECT_NE(error.find("wallet session not active"), std::string::npos);

    auto news = call("GET", "/api/feeds/news/status");
    EXPECT_EQ(news.status, 502u);
    EXPECT_EQ(nlohmann::json::parse(news.body)["error"], "master key not available \u2014 wallet must be unlocked");
    // Neither route may contact the backend, not even for a login challenge, while the wallet is
    // locked.
    EXPECT_EQ(backend.requests().size(), 0u);

    // The model list needs no master key.
    backend.reply("GET", "/api/models", 200, R"({"data":[]})");
    auto models = call("GET", "/api/models");
    EXPECT_EQ(models.status, 200u);
    // Checks that the request carries no Authorization header, not merely that the route works.
    EXPECT_FALSE(backend.requests().back().header("Authorization"));
}

TEST_F(Forwarding, KeysLogInFirstAndForwardTheBody) {
    // The wallet is unlocked but no master key is set, so the first keys request has to log in by
    // itself.
    unlock();
    script_login("mk-new");
    backend.reply("POST", "/api/keys/generate", 201, R"({"key":"k"})");
    auto r = call("POST", "/api/keys/generate", R"(["a",1])");
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(master_key(), "mk-new");
    // An array body shows that the JSON is forwarded as given and need not be an object.
    EXPECT_EQ(backend.bodies("POST", "/api/keys/generate").at(0), nlohmann::json::parse(R"(["a",1])"));
    EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer mk-new");

    // No new login is scripted here; the key stored by the first call serves this one. The 404 and
    // its text must reach the caller unchanged.
    backend.reply("DELETE", "/api/keys/k1", 404, R"({"error":"no such key"})");
    auto gone = call("DELETE", "/api/keys/k1");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, R"({"error":"no such key"})");
}

TEST_F(Forwarding, SubscribeSendsAnEmptyObjectAndNudgesEvenOnFailure) {
    set_master_key("mk");
    backend.reply("POST", "/api/feeds/news/subscribe", 500, "{}");
    auto r = call("POST", "/api/feeds/news/subscribe", R"({"ignored":true})");
    EXPECT_EQ(r.status, 500u);
    // The caller's {"ignored":true} must not reach the backend.
    EXPECT_EQ(backend.bodies("POST", "/api/feeds/news/subscribe").at(0), nlohmann::json::object());
    // The permit left by the nudge is taken at once.
    bool woke = vtn::testing::run_async(
        [](std::shared_ptr<fennimar_utils::async::Notify> n) -> boost::asio::awaitable<bool> {
            auto wait = n->notified();
            // The time limit turns a missing nudge into a false result instead of a test that
            // hangs.
            co_return co_await fennimar_utils::async::with_timeout(std::move(wait), std::chrono::milliseconds(200));
        }(nudge));
    EXPECT_TRUE(woke);
}

// A body that sends one piece and then drops the connection.
struct BrokenBody : net::BodySource {
    // Makes the first next() deliver a piece of JSON and the second one fail, so the break comes
    // after the status and some of the body have arrived.
    bool sent = false;
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (sent) co_return fennimar_utils::fail(fennimar_utils::NetError::from_text("dropped"));
        sent = true;
        co_return std::optional<std::string>(R"({"partial":)");
    }
};

TEST_F(Forwarding, BodyThatBreaksOffKeepsTheStatusWithAnEmptyObject) {
    set_master_key("mk");
    const std::string nonce = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    // The routes take different ways to the backend: proxy_get(), master_key_request(), the model
    // request without a key, and the web login status, whose local and upstream paths differ.
    for (const auto& [local, upstream] : std::vector<std::pair<std::string, std::string>>{
             {"/api/feeds/news", "/api/feeds/news"},
             {"/api/keys", "/api/keys"},
             {"/api/models", "/api/models"},
             {"/api/native/webauth/" + nonce + "/status", "/api/auth/webauth/" + nonce + "/status"}}) {
        SCOPED_TRACE(local);
        backend.server().on("GET", upstream, [](const net::Request&) {
            net::Response r = net::Response::empty(207);
            // Each request needs its own BrokenBody, since a used one has its flag set and would
            // fail before sending anything.
            r.stream = std::make_shared<BrokenBody>();
            return r;
        });
        auto r = call("GET", local);
        EXPECT_EQ(r.status, 207u);
        // The partial text is dropped in favour of an empty object, so the caller still gets valid
        // JSON along with the backend's 207.
        EXPECT_EQ(r.body, "{}");
        EXPECT_EQ(net::get_header(r.headers, "Content-Type"), "application/json");
    }
}

}  // namespace
}  // namespace velantrine::server
