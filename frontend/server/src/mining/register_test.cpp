/*
 * Runs the registry client against a fake HTTP backend, checking both the returned outcome and the
 * nodes left in the backend. The fixture wires a real HTTP client to the fake's address, and the
 * runtime drives each coroutine to its end. Replies are set up before each call, and recorded
 * requests are examined afterwards.
 */
#include "mining/register.hpp"

#include <gtest/gtest.h>

#include "mining/mining_fixture_test.hpp"
#include "support/fake_backend.hpp"

namespace velantrine::server::mining {
namespace {

using testing::Runtime;
using vtn::testing::FakeBackend;

// Without a quantization the key is left out altogether, which the client must treat like its own
// unset value.
nlohmann::json node(std::string id, std::optional<std::string> quantization, std::string endpoint,
                    std::string device = "d") {
    nlohmann::json n{{"node_id", id}, {"model_id", "m"}, {"endpoint", endpoint}, {"device_id", device}};
    if (quantization) n["quantization"] = *quantization;
    return n;
}

// Keeps the registry's order, so comparisons with the result check order as well as membership.
std::vector<std::string> ids(const std::vector<nlohmann::json>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.at("node_id"));
    return out;
}

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        access = BackendAccess{.http = std::make_shared<fennimar_utils::http::CurlClient>(runtime.executor()),
                               .base_url = backend.base_url() + "/",
                               .sessions = [] { return std::optional<std::string>("mly-m-web"); }};
    }
    NodeRegistration registration(std::optional<std::string> quantization = "q4") {
        return NodeRegistration{.model_id = "m", .quantization = std::move(quantization), .device_id = "d",
                                .device_name = "box", .endpoint = "http://127.0.0.1:2", .hardware_tag = "linux-x86_64",
                                .max_concurrent = 2};
    }

    // `access` is declared last and so destroyed first, which releases its HTTP client before the
    // backend and the runtime whose executor it was given.
    Runtime runtime;
    FakeBackend backend;
    BackendAccess access;
};

TEST_F(RegisterTest, HealingKeepsOneNodePreferablyAtTheCurrentEndpoint) {
    struct Case {
        const char* name;
        std::vector<nlohmann::json> nodes;
        std::vector<std::pair<std::string, unsigned>> failing;
        HealOutcome outcome;
        std::vector<std::string> left;
    };
    // Must equal the endpoint in registration(), otherwise no node counts as current and the first
    // case loses its keeper.
    const std::string cur = "http://127.0.0.1:2";
    // In the first case b and c are both current, so b is kept as the earlier one and a and c go;
    // x belongs to another device and e has no quantization. In the 404 case the fake still lists
    // a, yet the outcome is Removed, so it follows from the reply status alone.
    const Case cases[] = {
        {"keeper at the current endpoint, stale and duplicate removed, others untouched",
         {node("a", "q4", "old"), node("b", "q4", cur), node("c", "q4", cur), node("x", "q4", "old", "other"),
          node("e", std::nullopt, "old")},
         {},
         {HealOutcome::Kind::Kept, "b"},
         {"b", "x", "e"}},
        {"a failed delete becomes the keeper", {node("a", "q4", "old"), node("c", "q4", "old")}, {{"a", 500}},
         {HealOutcome::Kind::Kept, "a"}, {"a"}},
        {"only an old registration", {node("a", "q4", "old")}, {}, {HealOutcome::Kind::Removed, ""}, {}},
        {"a 404 counts as removed", {node("a", "q4", "old")}, {{"a", 404}}, {HealOutcome::Kind::Removed, ""}, {"a"}},
        {"none of this quantization", {node("e", std::nullopt, cur)}, {}, {HealOutcome::Kind::NotFound, ""}, {"e"}},
    };
    for (const Case& c : cases) {
        backend.use_node_registry(c.nodes);
        for (const auto& [id, status] : c.failing) backend.fail_node_delete(id, status);
        EXPECT_EQ(runtime.run(heal_node_registration(access, registration())), c.outcome) << c.name;
        EXPECT_EQ(ids(backend.registered_nodes()), c.left) << c.name;
    }
}

TEST_F(RegisterTest, EnsureRegistersAfterRemovalWithTheSessionCookie) {
    // The old node has no quantization and neither has the registration, so they match: it is
    // deleted, and the id returned comes from the new POST.
    backend.use_node_registry({node("a", std::nullopt, "old")});
    EXPECT_EQ(runtime.run(ensure_node_registered(access, registration(std::nullopt))), "node-1");
    const auto posted = backend.bodies("POST", "/api/mining/nodes");
    // Exactly one POST is expected, and the index below relies on it.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], (nlohmann::json{{"model_id", "m"}, {"quantization", nullptr}, {"endpoint", "http://127.0.0.1:2"},
                                         {"endpoint_key", nullptr}, {"device_id", "d"}, {"device_name", "box"},
                                         {"hardware_tag", "linux-x86_64"}, {"max_concurrent", 2}}));
    // Covers the listing, the delete and the registration alike: the session token travels as a
    // cookie and no Authorization header is added.
    for (const auto& r : backend.requests()) {
        EXPECT_EQ(r.header("cookie"), "vtn_web=mly-m-web") << r.path;
        EXPECT_FALSE(r.header("Authorization")) << r.path;
    }
}

TEST_F(RegisterTest, ListingFailures) {
    backend.reply("GET", "/api/mining/nodes", 503, "down");
    auto failed = runtime.run(list_our_nodes(access, "d"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "listing mining nodes failed (HTTP 503 Service Unavailable): down");
    // With a 200 status the body is parsed, so this failure carries the parsing prefix and not the
    // HTTP one.
    backend.reply("GET", "/api/mining/nodes", 200, "not json");
    failed = runtime.run(list_our_nodes(access, "d"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message->starts_with("parsing mining nodes || ")) << *failed.error().message;
    // "nodes" of the wrong type counts as no nodes, not as an error.
    backend.reply("GET", "/api/mining/nodes", 200, R"({"nodes":{}})");
    EXPECT_TRUE(runtime.run(list_our_nodes(access, "d"))->empty());
    // A 2xx registration without node.node_id gives none.
    backend.reply("POST", "/api/mining/nodes", 200, R"({"ok":true})");
    EXPECT_FALSE(runtime.run(register_node(access, registration())));
}

}  // namespace
}  // namespace velantrine::server::mining
