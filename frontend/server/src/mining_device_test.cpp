/*
 * Sends requests straight into a Router built with the real route table, over a temporary home.
 * One test follows the device id from creation to the saved settings; the other runs a table of
 * probe cases against a fake node whose answer changes per case.
 */
#include "mining_device.hpp"

#include <gtest/gtest.h>

#include "rest_app.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::mining {
namespace {

using json = nlohmann::json;
using vtn::testing::FakeHttpServer;
using vtn::testing::run_async;

struct MiningDeviceRoutes : ::testing::Test {
    // Declared first, so it is set up before the state and router and torn down after them.
    vtn::testing::TempHome home;
    state::SharedState shared = std::make_shared<state::StateLock>();
    // The router reads this through a lambda holding `this`, so a test can end the session after
    // SetUp.
    bool web_session = true;
    std::unique_ptr<Router> app;

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        RouteTable t;
        configure_routes(t);
        app = std::make_unique<Router>(
            std::move(t), RestContext{.state = shared, .web_session_serves = [this] { return web_session; }});
    }
    // A null body sends neither content nor a Content-Type header.
    net::Response send(const std::string& method, const std::string& path, const json& body = nullptr) {
        net::Request r;
        r.method = method;
        r.path = r.target = path;
        r.local_port = 5000;
        r.headers.emplace_back("Host", "127.0.0.1:5000");
        if (!body.is_null()) {
            r.headers.emplace_back("Content-Type", "application/json");
            r.body = body.dump();
        }
        return run_async(app->handle(r));
    }
};

TEST_F(MiningDeviceRoutes, DeviceIdIsCreatedOnceAndKept) {
    // Empty strings instead of missing values: the empty id has to be replaced, while the empty
    // name has to survive.
    shared->write([](state::AppState& s) {
        s.data.settings.mining_device_id = "";
        s.data.settings.mining_device_name = "";
    });
    auto first = json::parse(send("GET", "/api/native/mining/device").body);
    auto second = json::parse(send("GET", "/api/native/mining/device").body);
    EXPECT_EQ(first["device_id"].get<std::string>().size(), 36u);
    // Equal replies show that the second call reused the id.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first["name"], "");
    // These two values tie the test to x86-64 Linux.
    EXPECT_EQ(first["platform"], "linux");
    EXPECT_EQ(first["hardware_tag"], "linux-x86_64");
    // Loaded anew instead of read from `shared`, so this covers the handler's save.
    auto saved = state::AppState::load_or_default();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->data.settings.mining_device_id, first["device_id"]);

    web_session = false;
    EXPECT_EQ(send("GET", "/api/native/mining/device").status, 401u);
}

TEST_F(MiningDeviceRoutes, ProbeAnswers) {
    FakeHttpServer node;
    std::string models = R"({"data":[{"id":"m1"},"m2"]})";
    unsigned status = 200;
    // Captures by reference, so assigning `models` and `status` in the loop changes the node's
    // next answer.
    node.on("GET", "/api/models", [&](const net::Request&) { return net::Response::json_text(status, models); });
    struct Case {
        std::string endpoint;
        json model_id;
        std::string reply;
        unsigned reply_status;
        std::string want;
    };
    const std::string base = node.base_url();
    // In the second case m1 differs and the bare string "m2" is no object, so the model is not
    // found. {} holds no list, which counts as found. The last two endpoints do not lead to the
    // fake node, so their reply columns have no effect.
    for (const auto& k : std::vector<Case>{
             {base + "///", "m1", R"({"data":[{"id":"m1"}]})", 200, R"({"model_found":true,"reachable":true})"},
             {base, "m2", R"({"data":[{"id":"m1"},"m2"]})", 200, R"({"model_found":false,"reachable":true})"},
             {base, "m2", R"({"models":[{"id":"m2"}]})", 200, R"({"model_found":true,"reachable":true})"},
             {base, "m2", R"({"data":[]})", 200, R"({"model_found":false,"reachable":true})"},
             {base, "m2", R"({})", 200, R"({"model_found":true,"reachable":true})"},
             {base, nullptr, R"([])", 200, R"({"model_found":true,"reachable":true})"},
             {base, "m2", R"({})", 404,
              R"({"error":"endpoint not reachable or does not speak the Velantrine API"})"},
             {"127.0.0.1:1", "m2", R"({})", 200, R"({"error":"endpoint not reachable"})"},
             {"file:///etc", nullptr, R"({})", 200, R"({"error":"endpoint not reachable"})"},
         }) {
        SCOPED_TRACE(k.endpoint + " " + k.reply);
        models = k.reply;
        status = k.reply_status;
        json body{{"endpoint", k.endpoint}, {"model_id", k.model_id}};
        // Compares the text itself; nlohmann::json sorts its keys, hence model_found before
        // reachable.
        EXPECT_EQ(send("POST", "/api/native/mining/probe", body).body, k.want);
    }
    // The required endpoint is absent, so parsing fails and no request goes out.
    EXPECT_EQ(send("POST", "/api/native/mining/probe", json{{"model_id", "x"}}).status, 400u);
}

}  // namespace
}  // namespace velantrine::server::mining
