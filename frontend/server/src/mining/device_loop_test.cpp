#include "mining/device_loop.hpp"

#include <gtest/gtest.h>

#include "mining/mining_fixture_test.hpp"
#include "mining/node_loop.hpp"
#include "support/fake_backend.hpp"

namespace velantrine::server::mining {
namespace {

using testing::BackendSide;
using testing::Runtime;
using vtn::testing::FakeBackend;

class DeviceLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.on_device_ws(device->handler());
        backend.on_node_ws(nodes->handler());
        const std::string url = backend.base_url();
        client = MiningClient::create(runtime.executor(),
                                      MiningEnv{.backend_url = [url] { return url; }, .timings = testing::fast_timings()});
        inputs.identity = [this] {
            std::lock_guard lock(mutex);
            return device_identity(device_id, std::nullopt, "linux");
        };
        inputs.provider_host = [] { return nullptr; };
        inputs.tokens = [this] {
            std::lock_guard lock(mutex);
            return token;
        };
    }
    void TearDown() override {
        loop.abort();
        runtime.run(abort_all_nodes(client));
    }
    std::set<std::string> running() {
        return client->running.read([](const auto& r) {
            std::set<std::string> out;
            for (const auto& [id, h] : r) out.insert(id);
            return out;
        });
    }

    FakeBackend backend;
    std::shared_ptr<BackendSide> device = std::make_shared<BackendSide>();
    std::shared_ptr<BackendSide> nodes = std::make_shared<BackendSide>();
    Runtime runtime;
    std::shared_ptr<MiningClient> client;
    DeviceInputs inputs;
    TaskHandle loop;
    std::mutex mutex;
    std::optional<std::string> device_id = "dev 1";
    std::optional<std::string> token = "mly-m-session";
};

TEST_F(DeviceLoopTest, WakeRepliesAndNodeListsStartOnlyTheNodesThatMayRun) {
    const std::string engine = "http://127.0.0.1:9/";
    const nlohmann::json list = {
        {"type", "nodes"},
        {"nodes",
         {{{"node_id", "n1"}, {"model_id", "m"}, {"endpoint", engine}, {"device_id", "dev 1"}},
          {{"node_id", "n2"}, {"model_id", "m"}, {"endpoint", engine}, {"device_id", "other"}},
          {{"node_id", "n3"}, {"model_id", "m"}, {"endpoint", ""}, {"device_id", "dev 1"}},
          {{"node_id", "n4"}, {"model_id", "cold"}, {"endpoint", engine}, {"device_id", "dev 1"}},
          {{"node_id", "n5"}, {"model_id", "cold"}, {"endpoint", "http://10.0.0.2:1"}, {"device_id", "dev 1"}},
          {{"node_id", "n6"}, {"model_id", "m"}, {"endpoint", engine}, {"device_id", "dev 1"}}}}};
    device->greeting_text = true;
    device->greeting = {R"({"type":"wake","request_id":"w1","model_id":"m"})", "not json", R"({"type":"other"})",
                        list.dump()};
    bool pinged = false;
    device->respond = [&pinged](const ControlPacket& p) -> std::vector<std::string> {
        if (pinged || !std::holds_alternative<packet::Ping>(p)) return {};
        pinged = true;
        return {encode(packet::Ping{})};
    };
    // The host vouches for "cold" and calls it not loaded; n6 is paused.
    client->authorities.write([](auto& list) {
        list.push_back(ResidencyAuthority{.device_id = "dev 1", .model_ids = {"cold"},
                                          .test = [](std::string_view, std::optional<std::string_view>) { return false; }});
    });
    client->paused.write([](auto& p) { p.insert("n6"); });
    loop = spawn(client, inputs);

    ASSERT_TRUE(device->wait_for([&] { return !device->texts_locked().empty(); }));
    EXPECT_EQ(device->texts()[0],
              R"({"error":"provider runtime unavailable","model_id":"m","ok":false,"quantization":null,"request_id":"w1","type":"awake"})");
    // n1 runs; n5 (not on this computer) runs whatever the authority says.
    ASSERT_TRUE(nodes->wait_for([&] { return nodes->connects_locked() >= 2; }));
    EXPECT_EQ(running(), (std::set<std::string>{"n1", "n5"}));
    EXPECT_FALSE(client->known_nodes.read([](const auto& k) { return k.contains("n2"); }));
    EXPECT_EQ(client->current_device_id.read([](const auto& d) { return d; }), "dev 1");
    ASSERT_TRUE(device->wait_for([&] {
        const auto& p = device->packets_locked();
        return std::find(p.begin(), p.end(), ControlPacket(packet::Pong{})) != p.end();
    }));
    EXPECT_EQ(device->texts().size(), 1u);  // no provider host: no supply frames

    // The same list again keeps the loops; a list without nodes stops them.
    runtime.run(reconcile_nodes(client, {NodeRecord{.node_id = "n1", .model_id = "m", .endpoint = engine, .device_id = "dev 1"}}));
    EXPECT_EQ(running(), (std::set<std::string>{"n1"}));
    EXPECT_EQ(nodes->connects().size(), 2u);
    runtime.run(reconcile_nodes(client, {}));
    EXPECT_TRUE(running().empty());
}

TEST_F(DeviceLoopTest, LosingTheChannelStopsEveryNodeLoop) {
    device->greeting_text = true;
    device->greeting = {nlohmann::json{{"type", "nodes"},
                                       {"nodes", {{{"node_id", "n1"}, {"endpoint", "http://127.0.0.1:9"}, {"device_id", "dev 1"}}}}}
                            .dump()};
    device->drop_after_packets = 2;  // two Pings, then the backend hangs up
    loop = spawn(client, inputs);
    ASSERT_TRUE(nodes->wait_for([&] { return nodes->connects_locked() >= 1; }));
    ASSERT_TRUE(device->wait_for([&] { return device->closed_locked() >= 1; }));
    ASSERT_TRUE(nodes->wait_for([&] { return nodes->closed_locked() >= 1; }));
    // The reconnection brings the list, and the loop, back.
    ASSERT_TRUE(device->wait_for([&] { return device->connects_locked() >= 2; }));
    ASSERT_TRUE(nodes->wait_for([&] { return nodes->connects_locked() >= 2; }));
}

TEST_F(DeviceLoopTest, WaitsForADeviceIdAndASession) {
    {
        std::lock_guard lock(mutex);
        device_id.reset();
    }
    loop = spawn(client, inputs);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(device->connects().empty());
    {
        std::lock_guard lock(mutex);
        device_id = "dev 1";
        token.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(device->connects().empty());
    {
        std::lock_guard lock(mutex);
        token = "mly-m-session";
    }
    ASSERT_TRUE(device->wait_for([&] { return device->connects_locked() == 1; }, std::chrono::milliseconds(2000)));
    const auto requests = backend.requests();
    const auto upgrade = std::find_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.path == "/api/mining/device/ws"; });
    ASSERT_NE(upgrade, requests.end());
    EXPECT_EQ(upgrade->query, "device_id=dev%201&name=velantrine-linux&platform=linux");
    EXPECT_EQ(upgrade->header("cookie"), "vtn_web=mly-m-session");
    EXPECT_FALSE(upgrade->header("Authorization"));
}

}  // namespace
}  // namespace velantrine::server::mining
