// The provider routes end to end over HTTP against a host with recording
// mounting and mining, and the shutdown of a native server with engines.
#include "provider/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/time.hpp"
#include "provider/build.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "provider/runtime/fake_runtime_fixture_test.hpp"
#include "rest_app.hpp"
#include "local/tools/router_tool.hpp"
#include "server.hpp"
#include "shutdown.hpp"
#include "support/deep_json.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"
#include "wallet/files.hpp"
#include "backend/web_session.hpp"

namespace velantrine::server::provider {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace engine;
using namespace engine::testing;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;
using json = nlohmann::json;

HttpResponse call_url(const std::string& method, const std::string& url, const std::string& token = {},
                      const std::string& body = {}) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body;
    }
    req.total_timeout = 30s;
    return vtn::testing::run_async([&]() -> asio::awaitable<HttpResponse> {
        CurlClient client(co_await asio::this_coro::executor);
        auto res = co_await client.send(req, fennimar_utils::http::kJsonReplyLimit);
        if (!res) throw std::runtime_error(res.error().to_string());
        co_return *res;
    }());
}

struct ProviderRoutes : ::testing::Test {
    vtn::testing::TempHome home;
    HostFixture fx;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    state::SharedState shared = std::make_shared<state::StateLock>();
    std::shared_ptr<net::HttpServer> rest;
    std::shared_ptr<RecordingMounter> mounter = std::make_shared<RecordingMounter>();
    std::shared_ptr<RecordingMiningLink> mining = std::make_shared<RecordingMiningLink>();
    std::shared_ptr<ProviderHost> host;
    const std::string token = "route-test-token";
    std::shared_ptr<backend::proxy::WebSessionStore> sessions = std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        auto c = fx.config({bare_spec("org/chat", Modality::Chat), bare_spec("org/voice", Modality::Tts)});
        c.mounter = mounter;
        c.mining = mining;
        c.http = std::make_shared<CurlClient>(ioc.get_executor());  // the backend refresh runs on the server's threads
        host = ProviderHost::create(std::move(c), fx.registry);
        shared->write([&](state::AppState& s) {
            s.admin_tokens.insert(token);
            s.provider_host = host;
        });
        auto app = build_rest_app({.state = shared,
                                   .shutdown = std::make_shared<ShutdownHandles>(),
                                   .sync_nudge = std::make_shared<fennimar_utils::async::Notify>(),
                                   .web_sessions = sessions,
                                   .native = true});
        auto r = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(r);
        rest = *r;
        rest->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    void TearDown() override {
        if (rest) rest->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }
    HttpResponse call(const std::string& method, const std::string& path, const json& body = nullptr,
                      std::optional<std::string> key = std::nullopt) {
        return call_url(method, "http://127.0.0.1:" + std::to_string(rest->port()) + path, key.value_or(token),
                        body.is_null() ? std::string() : body.dump());
    }
    std::vector<std::string> settings(bool running) {
        return shared->read([&](const state::AppState& s) {
            return running ? s.data.settings.provider_running : s.data.settings.provider_desired;
        });
    }
};

TEST_F(ProviderRoutes, KeyKindAndBodyRulesComeInTheirOrder) {
    const json model = {{"model_id", "org/chat"}};
    struct Case {
        const char* name;
        std::string method, path;
        json body;
        std::string key;
        unsigned status;
        std::string answer;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {"no key", "GET", "/api/native/mining/chat/status", nullptr, "", 401, ""},
        {"wrong key", "GET", "/api/native/provider/leases", nullptr, "nope", 401, ""},
        {"capital kind, with a key", "GET", "/api/native/mining/Chat/status", nullptr, token, 404, ""},
        {"capital kind, without a key", "POST", "/api/native/mining/Chat/mount", model, "", 404, ""},
        {"body without model_id beats kind and key", "POST", "/api/native/mining/nope/mount", json{{"x", 1}}, "", 400,
         ""},
        {"status with a key", "GET", "/api/native/mining/chat/status", nullptr, token, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = call(c.method, c.path, c.body, c.key);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 404) {
            EXPECT_EQ(r.body, "");
        }
    }
    // A web session serves without a key while no wallet exists or the wallet is unlocked.
    sessions->set_token("web-session");
    EXPECT_EQ(call("GET", "/api/native/mining/chat/status", nullptr, "").status, 200u);
    const std::filesystem::path seed = *wallet::seed_path();
    std::filesystem::create_directories(seed.parent_path());
    std::ofstream(seed) << "{}";
    EXPECT_EQ(call("GET", "/api/native/mining/chat/status", nullptr, "").status, 401u);
    shared->write([](state::AppState& s) { s.session_active = true; });
    EXPECT_EQ(call("GET", "/api/native/provider/leases", nullptr, "").status, 200u);
    sessions->set_token(std::nullopt);
    EXPECT_EQ(call("GET", "/api/native/provider/leases", nullptr, "").status, 401u);

    // Without a host the routes say mining is not in this build.
    shared->write([](state::AppState& s) { s.provider_host.reset(); });
    EXPECT_EQ(call("POST", "/api/native/mining/image/start").body,
              R"({"error":"image mining not available in this build"})");
    EXPECT_EQ(call("GET", "/api/native/provider/state").body, R"({"error":"chat mining not available in this build"})");
}

TEST_F(ProviderRoutes, StartMountUnmountStopAndEnsureNode) {
    const json chat = {{"model_id", "org/chat"}};
    auto refused = call("POST", "/api/native/mining/chat/mount", chat);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"error":"start the chat provider first"})");
    EXPECT_TRUE(settings(false).empty()) << "a failed mount persists nothing";

    auto started = call("POST", "/api/native/mining/chat/start");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_TRUE(fx.registry->get_key("org/chat")) << "the desired model is mounted on start";
    EXPECT_EQ(settings(true), std::vector<std::string>{"chat"});
    call("POST", "/api/native/mining/tts/start");
    EXPECT_EQ(settings(true), (std::vector<std::string>{"chat", "tts"}));

    // Already mounted with no active checkpoint known: answered at once, not remounted.
    const auto mounts_before = mounter->calls().size();
    auto again = call("POST", "/api/native/mining/image/mount", chat);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(json::parse(again.body)["kind"], "image");
    EXPECT_EQ(mounter->calls().size(), mounts_before);

    auto voice = call("POST", "/api/native/mining/tts/mount", json::array({"org/voice", nullptr}));
    ASSERT_EQ(voice.status, 200u) << voice.body;
    auto desired = settings(false);
    std::sort(desired.begin(), desired.end());
    EXPECT_EQ(desired, (std::vector<std::string>{"org/chat", "org/voice"}));
    EXPECT_EQ(call("POST", "/api/native/mining/tts/mount", {{"model_id", "org/none"}}).body,
              R"({"error":"model 'org/none' is not provider-hostable"})");

    EXPECT_EQ(call("POST", "/api/native/mining/tts/unmount", {{"model_id", "org/voice"}}).status, 200u);
    EXPECT_FALSE(fx.registry->get_key("org/voice"));
    EXPECT_EQ(settings(false), std::vector<std::string>{"org/chat"});

    EXPECT_EQ(call("POST", "/api/native/mining/chat/stop").status, 200u);
    EXPECT_FALSE(fx.registry->get_key("org/chat"));
    EXPECT_EQ(settings(true), std::vector<std::string>{"tts"});
    EXPECT_EQ(settings(false), std::vector<std::string>{"org/chat"}) << "stop keeps the wish";

    auto no_node = call("POST", "/api/native/mining/chat/ensure-node", chat);
    EXPECT_EQ(no_node.status, 502u);
    EXPECT_EQ(no_node.body,
              R"x({"error":"failed to register the mining node (is it a minable model? is the backend reachable?)"})x");
    mining->registered_id = "node-9";
    EXPECT_EQ(call("POST", "/api/native/mining/chat/ensure-node", chat).status, 200u);
    EXPECT_EQ(host->node_id_for("org/chat"), "node-9");

    // Weights: a mounted key is not deleted; an unknown model is refused.
    call("POST", "/api/native/mining/chat/start");
    EXPECT_EQ(call("POST", "/api/native/mining/chat/delete", chat).body,
              R"({"error":"unmount the model before deleting its weights"})");
    EXPECT_EQ(call("POST", "/api/native/mining/chat/download", {{"model_id", "org/none"}}).body,
              R"({"error":"model 'org/none' is not provider-hostable"})");
}

TEST_F(ProviderRoutes, LeasesAndPlacementConfiguration) {
    const auto now = fennimar_utils::time::now_seconds();
    auto added = json::parse(call("POST", "/api/native/provider/lease", {{"model_id", "org/chat"}}).body);
    ASSERT_EQ(added["leases"].size(), 1u);
    const auto until = added["leases"][0]["until_secs"].get<std::uint64_t>();
    EXPECT_GE(until, now + 3600);
    EXPECT_LE(until, now + 3700);
    call("POST", "/api/native/provider/lease", {{"model_id", "org/chat"}, {"quantization", "q4"}, {"until_secs", 5}});
    EXPECT_EQ(json::parse(call("GET", "/api/native/provider/leases").body)["leases"].size(), 2u);
    auto removed = json::parse(call("DELETE", "/api/native/provider/lease", {{"model_id", "org/chat"}}).body);
    ASSERT_EQ(removed["leases"].size(), 1u);
    EXPECT_EQ(removed["leases"][0]["quantization"], "q4");
    EXPECT_EQ(call("POST", "/api/native/provider/leases/clear").body, R"({"leases":[]})");

    // A broken configuration file: the reading routes answer 500, the others use the defaults.
    std::ofstream(fx.policy_path()) << "{ broken";
    EXPECT_EQ(call("GET", "/api/native/provider/config").status, 500u);
    EXPECT_EQ(call("POST", "/api/native/provider/reload").status, 500u);
    auto state = call("GET", "/api/native/provider/state");
    ASSERT_EQ(state.status, 200u) << state.body;
    EXPECT_EQ(json::parse(state.body)["router"]["enabled"], false);
    EXPECT_EQ(call("GET", "/api/native/provider/presets").status, 200u);
    // Publishing needs the backend, which is not there.
    EXPECT_EQ(call("POST", "/api/native/provider/enable", {{"enabled", true}}).status, 502u);
    EXPECT_EQ(call("POST", "/api/native/provider/enable", {{"enabled", "yes"}}).status, 400u);
}

// The persona's router tool speaks to these routes as they are: a signed-in
// user, no key.
TEST_F(ProviderRoutes, ThePersonaRouterToolReadsAndChangesThePolicyHere) {
    sessions->set_token("web-1");
    auto tool = local::tools::mining_router_tool("http://127.0.0.1:" + std::to_string(rest->port()));
    auto status = vtn::testing::run_async(tool.handler(json{{"action", "status"}}));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->joined_text().starts_with("Router is off.")) << status->joined_text();

    const auto listed = json::parse(call("GET", "/api/native/provider/config").body);
    ASSERT_FALSE(listed["builtin_presets"].empty());
    const std::string preset = listed["builtin_presets"][0];
    // A change reaches the write route, which publishes the policy to the
    // mining server; none runs here, so the route's own failure comes back.
    auto applied = vtn::testing::run_async(tool.handler(json{{"action", "apply_preset"}, {"preset", preset}}));
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message.starts_with("Could not update the mining router: ")) << applied.error().message;
}

// A route of each family that reads JSON bodies (job, provider, wallet), at
// depths either side of the reader's limit and far beyond it: each answers as
// it does for any body, or with its own invalid-JSON text, and the server lives.
TEST_F(ProviderRoutes, DeepBodiesGetTheRoutesOwnAnswer) {
    const std::string base = "http://127.0.0.1:" + std::to_string(rest->port());
    const std::string cold = "0x" + std::string(40, 'a');
    struct Case {
        const char* path;
        std::string members;
        int status;
        std::string answer;
        std::string refusal;  // the start of the too-deep answer
    };
    const std::string router_refusal = R"({"error":"Json deserialize error: recursion limit exceeded at line 1 column )";
    const std::vector<Case> cases = {
        {"/v1/chat/completions", R"("model":"org/none")", 400,
         R"({"error":{"message":"model 'org/none' is not loaded by this node","type":"invalid_request_error"}})",
         R"({"error":{"message":"invalid JSON body: recursion limit exceeded at line 1 column )"},
        {"/api/native/mining/chat/mount", R"("model_id":"org/chat")", 400, R"({"error":"start the chat provider first"})",
         router_refusal},
        {"/api/wallet/set-cold", R"("address":")" + cold + '"', 200, R"({"address":")" + cold + R"(","status":"ok"})",
         router_refusal},
    };
    for (const auto& c : cases) {
        for (const std::size_t depth : vtn::testing::kDepths) {
            SCOPED_TRACE(std::string(c.path) + " at depth " + std::to_string(depth));
            const auto r = call_url("POST", base + c.path, token, vtn::testing::object_of_depth(c.members, depth));
            if (depth <= fennimar_utils::json::kMaxDepth) {
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.body, c.answer);
            } else {
                EXPECT_EQ(r.status, 400);
                EXPECT_TRUE(r.body.starts_with(c.refusal)) << r.body;
            }
            EXPECT_EQ(call("GET", "/api/health").status, 200);
        }
    }
}

asio::awaitable<fennimar_utils::Result<EngineHandle>> load_fake_engine(LoadInputs in, std::filesystem::path records) {
    auto load = runtime::testing::fake_runtime_load({.records = records});
    auto loading = load(std::move(in));
    co_return co_await std::move(loading);
}

TEST(ProviderShutdown, TwoMountedRuntimeEnginesLeaveNoChild) {
    vtn::testing::TempHome home;
    // Not the watch server: it would bind its public port and mark the
    // process-wide watch state listening for the tests after this one.
    vtn::testing::ScopedEnv no_watch("VELANTRINE_WATCH", "0");
    ::setenv("VELANTRINE_BACKEND_URL", "http://127.0.0.1:9", 1);
    ServerConfig config = ServerConfig::native();
    config.port = *free_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(config.port);
    auto done = std::async(std::launch::async, [config] { return run_on_own_runtime(config); });
    std::shared_ptr<ProviderHost> host;
    for (int i = 0; i < 400 && !host; ++i) {
        if (done.wait_for(50ms) == std::future_status::ready) break;
        try {
            if (call_url("GET", base + "/api/ping").status == 200) host = global_host();
        } catch (const std::exception&) {
            // not listening yet
        }
    }
    if (!host && done.wait_for(0s) == std::future_status::ready) {
        const auto ended = done.get();
        FAIL() << "the server ended: " << (ended ? std::string("ok") : ended.error().to_string());
    }
    ASSERT_TRUE(host);

    // The engines' supervisors run on their own context, which must outlive them.
    struct EnginesContext {
        asio::io_context ioc;
        asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(ioc);
        std::thread thread{[this] { ioc.run(); }};
        ~EnginesContext() {
            keep.reset();
            ioc.stop();
            thread.join();
        }
    } engines;
    const auto records = home.data_dir() / "records.jsonl";
    const auto bin = runtime::testing::runtime_named(home.data_dir() / "bin-fake", "llama-server");
    for (const std::string key : {"org/one", "org/two"}) {
        LoadInputs in{.key = key,
                      .spec = bare_spec(key, Modality::Chat),
                      .weights_dir = home.data_dir() / key,
                      .runtime = bin,
                      .registry = host->registry(),
                      .max_concurrent = 1};
        auto loaded = asio::co_spawn(engines.ioc, load_fake_engine(std::move(in), records), asio::use_future).get();
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        host->registry()->mount(key, *loaded);
    }
    ASSERT_EQ(runtime::testing::read_records(records).size(), 2u);
    host.reset();

    EXPECT_EQ(call_url("POST", base + "/api/shutdown").status, 200);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(runtime::testing::all_gone(records));
    ::unsetenv("VELANTRINE_BACKEND_URL");
}

}  // namespace
}  // namespace velantrine::server::provider
