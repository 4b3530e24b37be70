/*
 * Checks the mining REST client at two levels. The credential and address rules are called
 * directly as plain functions, while the fetchers run as coroutines on the host fixture against a
 * fake backend. Those tests set a canned reply first, run the call, then compare the result, the
 * error text or the recorded request.
 */
#include "provider/engine/register.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/engine/host_fixture_test.hpp"
#include "support/fake_backend.hpp"

namespace velantrine::server::provider::engine {
namespace {

using Header = std::optional<std::pair<std::string, std::string>>;

// The closure owns its copy of the token, so it can outlive this call and gives the same answer
// each time.
SessionTokenSource session(std::optional<std::string> token) {
    return [token] { return token; };
}

TEST(MiningRest, CredentialRule) {
    struct Case {
        std::optional<std::string> token;
        SessionTokenSource sessions;
        Header expected;
    };
    // The rows cover no source, a source without a token, both header forms and precedence.
    // "mly-x-1" shows that the whole prefix "mly-m-" has to match before the cookie is used.
    const std::vector<Case> cases = {
        {std::nullopt, {}, std::nullopt},
        {std::nullopt, session(std::nullopt), std::nullopt},
        {std::nullopt, session("abc"), Header{{"Authorization", "Bearer abc"}}},
        {std::nullopt, session("mly-m-123"), Header{{"cookie", "vtn_web=mly-m-123"}}},
        {"explicit", session("mly-m-123"), Header{{"Authorization", "Bearer explicit"}}},
        {"mly-m-own", {}, Header{{"cookie", "vtn_web=mly-m-own"}}},
        {std::nullopt, session("mly-x-1"), Header{{"Authorization", "Bearer mly-x-1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(auth_headers(c.token, c.sessions), c.expected) << c.token.value_or("-");
}

TEST(MiningRest, AddressesIgnoreTrailingSlashes) {
    for (const char* base : {"http://b", "http://b/", "http://b///"})
        EXPECT_EQ(backend_address(base, "/api/mining/models"), "http://b/api/mining/models") << base;
}

class MiningRestTest : public ::testing::Test {
protected:
    // Adds a slash to the base address so these requests also pass through the trimming. The
    // explicit token stays unset, which makes the session's "mly-m-web" the credential.
    BackendAccess access() const {
        return {.http = fx_.http, .base_url = backend_.base_url() + "/", .sessions = session("mly-m-web")};
    }
    testing::HostFixture fx_;
    vtn::testing::FakeBackend backend_;
};

TEST_F(MiningRestTest, MinableIdsAreTheStringIdsOfTheModelsArray) {
    // Only "a" and "c" qualify: 3 is not a string, the third element has no id, and "b" is not an
    // object.
    backend_.reply("GET", "/api/mining/models", 200,
                   R"({"models": [{"id": "a"}, {"id": 3}, {"name": "x"}, "b", {"id": "c", "extra": 1}]})");
    auto ids = fx_.run(list_minable_model_ids(access()));
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_EQ(*ids, (std::vector<std::string>{"a", "c"}));
    const auto request = backend_.requests().at(0);
    EXPECT_EQ(request.path, "/api/mining/models");
    EXPECT_EQ(request.header("cookie"), "vtn_web=mly-m-web");
    EXPECT_FALSE(request.header("authorization"));

    // An object in place of the array yields an empty list, not an error.
    backend_.reply("GET", "/api/mining/models", 200, R"({"models": {"id": "a"}})");
    EXPECT_EQ(fx_.run(list_minable_model_ids(access())), std::vector<std::string>{});
}

TEST_F(MiningRestTest, MinableIdsFailures) {
    backend_.reply("GET", "/api/mining/models", 503, "busy");
    auto failed = fx_.run(list_minable_model_ids(access()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "GET /api/mining/models -> HTTP 503 Service Unavailable");

    backend_.reply("GET", "/api/mining/models", 200, "not json");
    failed = fx_.run(list_minable_model_ids(access()));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message->starts_with("parsing minable models response || ")) << *failed.error().message;

    // Relies on nothing listening on loopback port 1, so the send itself fails and the error
    // carries the request helper's prefix instead of a status.
    BackendAccess nowhere = access();
    nowhere.base_url = "http://127.0.0.1:1";
    failed = fx_.run(list_minable_model_ids(nowhere));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message->starts_with("mining REST call /api/mining/models || "))
        << *failed.error().message;
}

TEST_F(MiningRestTest, PolicyIsTheObjectUnderPolicy) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<nlohmann::json> expected;
    };
    // The 500 row carries a valid policy, so the status alone must cause the empty result.
    const std::vector<Case> cases = {
        {200, R"({"policy": {"enabled": true}})", nlohmann::json{{"enabled", true}}},
        {200, R"({"policy": [1]})", std::nullopt},
        {200, R"({"other": {}})", std::nullopt},
        {200, "nope", std::nullopt},
        {500, R"({"policy": {"enabled": true}})", std::nullopt},
    };
    for (const Case& c : cases) {
        backend_.reply("GET", "/api/mining/policy", c.status, c.body);
        EXPECT_EQ(fx_.run(fetch_mining_policy(access())), c.expected) << c.status << " " << c.body;
    }
}

}  // namespace
}  // namespace velantrine::server::provider::engine
