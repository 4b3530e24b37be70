#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "boxes/host/box_fixture_test.hpp"
#include "boxes/host/coordinator.hpp"
#include "boxes/process.hpp"
#include "boxes/vm/vm.hpp"
#include "domains/domains_fixture_test.hpp"

namespace velantrine::server::boxes::testing {
namespace {

namespace fs = std::filesystem;

struct CoordinatorFixture : BoxFixture {
    domains::testing::LogLines log;
    std::atomic<int> agents_started{0};
    CoordinatorConfig config;

    CoordinatorFixture() {
        sessions->set_token("web-1");
        state->write([](state::AppState& s) { s.data.settings.boxes_device_id = "d1"; });
        config.start_agent = [this](std::string id, std::string token) {
            ++agents_started;
            return box_agent::spawn(ioc.get_executor(), std::move(id), std::move(token),
                                    box_agent::default_link_config([] { return backend::backend_url(); }));
        };
    }
    ~CoordinatorFixture() override {
        // Leaves no agent behind for the next test.
        backend.reply_json("GET", "/api/boxes", 200, json{{"boxes", json::array()}});
        tick();
        for (const char* id : {"v1", "v2"}) on_ioc(vm::destroy(id));
    }
    std::chrono::seconds tick() { return on_ioc(coordinator_tick(*state, *sessions, config)); }
    void list(json boxes) { backend.reply_json("GET", "/api/boxes", 200, json{{"boxes", std::move(boxes)}}); }
    unsigned logged(std::string_view text) const {
        unsigned n = 0;
        for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    void run_machine(const std::string& id) {
        auto child = box_agent::Child::spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(child);
        vm::register_process(id, std::move(*child));
    }
};

TEST_F(CoordinatorFixture, WaitsForSignInAndADeviceId) {
    list(json::array());
    state->write([](state::AppState& s) { s.data.settings.boxes_device_id = ""; });
    EXPECT_EQ(tick(), std::chrono::seconds(5));
    state->write([](state::AppState& s) { s.data.settings.boxes_device_id.reset(); });
    EXPECT_EQ(tick(), std::chrono::seconds(5));
    state->write([](state::AppState& s) { s.data.settings.boxes_device_id = "d1"; });
    sessions->set_token(std::nullopt);
    EXPECT_EQ(tick(), std::chrono::seconds(5));
    EXPECT_EQ(backend.count("GET", "/api/boxes"), 0u);
    sessions->set_token("web-1");
    EXPECT_EQ(tick(), std::chrono::seconds(15));
    ASSERT_EQ(backend.count("GET", "/api/boxes"), 1u);
    EXPECT_EQ(backend.requests().back().header("cookie").value_or(""), "vtn_web=web-1");
}

TEST_F(CoordinatorFixture, AFailedListTouchesNothing) {
    struct Case {
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases{{502, R"({"boxes": []})"}, {200, R"({"items": []})"}, {200, "not json"},
                                  {200, R"({"boxes": {}})"}};
    local_state::write_list_cache(json{{"boxes", json::array({json{{"id", "v2"}}})}});
    const auto before = local_state::read_list_cache();
    run_machine("v2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        backend.reply("GET", "/api/boxes", c.status, c.body);
        EXPECT_EQ(tick(), std::chrono::seconds(15));
        EXPECT_EQ(local_state::read_list_cache(), before);
        EXPECT_TRUE(vm::qemu_alive("v2"));
    }
    EXPECT_EQ(logged("box coordinator: box-list fetch failed; skipping reconcile this tick"), cases.size());
    // A real empty list stops the machine, once a second one leaves it out too
    // (here at once): this stand-in has no power button, so the grace ends in a kill.
    vm::set_stop_timing_for_testing({.omission = std::chrono::seconds(0), .grace = std::chrono::milliseconds(200)});
    list(json::array());
    tick();
    EXPECT_TRUE(vm::qemu_alive("v2")) << "one list that leaves it out stops nothing";
    tick();
    EXPECT_TRUE(eventually([&] { return logged("vm: stopped v2 (killed after the grace") == 1u; }));
    EXPECT_FALSE(vm::qemu_alive("v2"));
    vm::set_stop_timing_for_testing({});
}

TEST_F(CoordinatorFixture, ThisComputersAgentStartsOnceAndClosesOnce) {
    backend.reply_json("GET", "/api/web/boxes/h1/agent-token", 200, json{{"token", "t1"}});
    const json box{{"id", "h1"}, {"kind", "local"}, {"device_id", "d1"}, {"status", "ready"}};
    list(json::array({box}));
    tick();
    tick();
    EXPECT_EQ(agents_started, 1);
    EXPECT_EQ(backend.count("GET", "/api/web/boxes/h1/agent-token"), 2u);  // the stored one and the agent's
    EXPECT_EQ(local_state::load_token("h1"), "t1");
    EXPECT_TRUE(local_state::load_meta("h1"));
    EXPECT_EQ(running_agents(), std::vector<std::string>{"h1"});
    auto off = box;
    off["remote_control"] = false;
    list(json::array({off}));
    tick();
    tick();
    EXPECT_EQ(logged("box-agent: closed for h1 (no eligible persona)"), 1u);
    EXPECT_TRUE(running_agents().empty());
    EXPECT_EQ(agents_started, 1);
}

TEST_F(CoordinatorFixture, SshTargetDefaults) {
    struct Case {
        json reply;
        std::optional<json> stored;
    };
    const std::vector<Case> cases{
        {json{{"host", "h"}, {"port", -1}}, json{{"host", "h"}, {"port", 22}, {"user", "root"}}},
        {json{{"host", "h"}, {"port", 2222}, {"user", "me"}}, json{{"host", "h"}, {"port", 2222}, {"user", "me"}}},
        {json{{"host", ""}}, std::nullopt},
        {json{{"port", 22}}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        const std::string id = "s" + std::to_string(++n);
        backend.reply_json("GET", "/api/web/boxes/" + id + "/ssh", 200, c.reply);
        list(json::array({json{{"id", id}, {"kind", "ssh"}, {"device_id", "elsewhere"}}}));
        tick();
        auto meta = local_state::load_meta(id);
        ASSERT_TRUE(meta);
        if (c.stored) EXPECT_EQ((*meta)["ssh"], *c.stored);
        else EXPECT_FALSE(meta->contains("ssh"));
    }
}

TEST_F(CoordinatorFixture, AVmWithoutTokenWarnsEveryTickAndBootsNothing) {
    backend.reply_json("GET", "/api/web/boxes/v1/agent-token", 500, json::object());
    list(json::array({json{{"id", "v1"}, {"kind", "vm"}, {"device_id", "d1"}, {"status", "ready"}}}));
    tick();
    tick();
    EXPECT_EQ(logged("vm: no agent token for v1"), 2u);
    EXPECT_FALSE(vm::qemu_alive("v1"));
    EXPECT_EQ(backend.count("POST", "/api/web/boxes/v1/vm/status"), 0u);
}

TEST_F(CoordinatorFixture, AListWithoutTheBoxStopsItsMachineAndKeepsItsDisk) {
    backend.reply_json("GET", "/api/web/boxes/v1/agent-token", 500, json::object());
    const json mine{{"id", "v1"}, {"kind", "vm"}, {"device_id", "d1"}, {"status", "unknown"}};
    struct Case {
        const char* what;
        json listed;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"an empty list", json::array(), [] {}},
        {"the box moved to another device", json::array({json{{"id", "v1"}, {"kind", "vm"}, {"device_id", "other"}}}), [] {}},
        {"another account's list", json::array({json{{"id", "v9"}, {"kind", "vm"}, {"device_id", "d1"}}}), [] {}},
        {"this device's id changed", json::array({mine}),
         [this] { state->write([](state::AppState& s) { s.data.settings.boxes_device_id = "d2"; }); }},
    };
    const std::string disk = "disk blocks \x01\x02";
    vm::set_stop_timing_for_testing({.omission = std::chrono::seconds(0), .grace = std::chrono::milliseconds(200)});
    std::size_t stopped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state->write([](state::AppState& s) { s.data.settings.boxes_device_id = "d1"; });
        fs::create_directories(vm::overlay_path("v1").parent_path());
        std::ofstream(vm::overlay_path("v1"), std::ios::binary) << disk;
        // A stand-in QEMU: its command line names the overlay.
        auto child = box_agent::Child::spawn({.argv = {"sh", "-c", "sleep 30", vm::overlay_path("v1").string()}});
        ASSERT_TRUE(child);
        vm::register_process("v1", std::move(*child));
        list(json::array({mine}));
        tick();
        ASSERT_TRUE(vm::qemu_alive("v1"));
        c.arrange();
        list(c.listed);
        tick();
        EXPECT_TRUE(vm::qemu_alive("v1")) << "one list that leaves it out stops nothing";
        tick();
        ++stopped;
        EXPECT_TRUE(eventually([&] { return logged("vm: stopped v1 (") == stopped; }));
        EXPECT_FALSE(vm::qemu_alive("v1"));
        std::ifstream in(vm::overlay_path("v1"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), disk);
    }
    vm::set_stop_timing_for_testing({});
    EXPECT_EQ(logged("vm: destroyed"), 0u);
    // The box's own delete takes the disk.
    on_ioc(vm::destroy("v1"));
    EXPECT_FALSE(fs::exists(vm::overlay_path("v1")));
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
