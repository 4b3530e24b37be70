/*
 * Tests the start-up from its parts to the whole: first the identity and the global handle, then
 * build_provider_host on an io_context that the test drives by hand, then complete native servers
 * running on another thread. The server tests reach their server over loopback HTTP and through
 * the global handle, and point it at a fake backend with an environment variable. Since handle and
 * environment belong to the whole process, such a test shuts its server down and clears the
 * variable before the next one starts. Waiting is done by bounded polling.
 */
#include "provider/build.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "config.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "server.hpp"
#include "platform.hpp"
#include "provider/engine/builtin_models.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "provider/runtime/records.hpp"
#include "provider/runtime/runtime_proc.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider {
namespace {

using namespace std::chrono_literals;

TEST(MiningIdentity, KeepsAStoredIdAndMakesOneOtherwise) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> name;
        bool fresh_id;
        std::string expected_name;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, "velantrine-linux"},
        {"", "", true, ""},  // an empty name is used as it is
        {"kept-id", "desk", false, "desk"},
    };
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Case& c : cases) {
        // A new home and a new state for each case, so no id saved by one case is found by the
        // next.
        vtn::testing::TempHome home;
        state::StateLock lock;
        lock.write([&](state::AppState& s) {
            s.data.settings.mining_device_id = c.id;
            s.data.settings.mining_device_name = c.name;
        });
        const MiningIdentity identity = ensure_mining_identity(lock);
        if (c.fresh_id) EXPECT_TRUE(std::regex_match(identity.device_id, uuid)) << identity.device_id;
        else EXPECT_EQ(identity.device_id, *c.id);
        EXPECT_EQ(identity.device_name, c.expected_name);

        lock.read([&](const state::AppState& s) {
            EXPECT_EQ(s.data.settings.mining_device_id, identity.device_id);
            // Compared with the case's input, not with the returned name: in the first case the
            // function returns "velantrine-linux" while the setting stays absent.
            EXPECT_EQ(s.data.settings.mining_device_name, c.name) << "the default name is not stored";
        });
        auto saved = fennimar_utils::fs::read_file_to_string(home.data_dir() / "state.json");
        ASSERT_TRUE(saved);
        // Searches the raw text for the id, so the check does not depend on where the file keeps
        // it.
        EXPECT_NE(saved->find(identity.device_id), std::string::npos);
        EXPECT_EQ(ensure_mining_identity(lock).device_id, identity.device_id) << "stable once stored";
    }
}

TEST(GlobalHost, TheFirstOneStays) {
    // Both hosts are held by locals because the handle keeps nothing alive. Had the first one been
    // dropped, the second would rightly take the slot.
    engine::testing::HostFixture fx;
    auto first = fx.host({});
    auto second = fx.host({});
    set_global_host(first);
    set_global_host(second);
    EXPECT_EQ(global_host(), first);
}

TEST(HostableSpecs, FollowThisBuildsPlatform) {
    // Both sides end in the same engine function, so what this pins down is the pair passed to it:
    // the OS first, then the architecture.
    EXPECT_EQ(build_hostable_specs(), engine::build_hostable_specs({std::string(os_name()), std::string(arch_name())}));
}

TEST(BuildProviderHost, FillsTheConfigurationRegistersAndStartsReconciling) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    backend.set_minable({"openai/whisper-large-v3"});
    auto mining = std::make_shared<engine::testing::RecordingMiningLink>();
    // Nothing on this context advances unless the test runs it, so the detached loop moves only
    // inside run_on and run_for.
    boost::asio::io_context ioc;

    // Sessions, loaders and the music fetch stay empty, as nothing is mounted or downloaded here.
    // The short period replaces the default of five seconds, so a further pass comes quickly.
    ProviderHostInputs inputs{
        .specs = build_hostable_specs(),
        .device_id = "dev-1",
        .device_name = "velantrine-linux",
        .port = 4242,
        .data_dir = home.data_dir(),
        .backend_url = backend.base_url(),
        .mining = mining,
        .reconcile_period = 50ms,
    };
    auto host = engine::testing::run_on(ioc, build_provider_host(std::move(inputs)));

    const engine::ProviderConfig& config = host->config();
    EXPECT_EQ(config.models_dir, home.data_dir().string() + "/models");
    EXPECT_EQ(config.runtimes_dir, home.data_dir().string() + "/runtimes");
    EXPECT_EQ(config.endpoint, "http://127.0.0.1:4242");
    EXPECT_EQ(config.hardware_tag, hardware_tag());
    EXPECT_EQ(config.device_id, "dev-1");
    EXPECT_EQ(config.max_concurrent, 2u);
    EXPECT_FALSE(config.skip_download);
    // make_config sets neither the token nor the weight folders, so both keep their defaults.
    EXPECT_FALSE(config.auth_token);
    EXPECT_TRUE(config.weight_dirs.empty());
    EXPECT_EQ(config.policy_path, home.data_dir() / "mining-router.json");
    EXPECT_TRUE(host->registry()->is_empty());
    ASSERT_EQ(mining->authorities().size(), 1u) << "registered before the loop starts";
    EXPECT_EQ(mining->authorities()[0].device_id, "dev-1");

    // The detached loop runs its first pass at once: a backend refresh, then the router.
    for (int i = 0; i < 400 && backend.count("GET", "/api/mining/policy") == 0; ++i) ioc.run_for(10ms);
    // A pass asks for the models before the policy, so once the policy request has been seen the
    // models request is already counted.
    EXPECT_EQ(backend.count("GET", "/api/mining/models"), 1u);
    // A counted request does not mean its reply has been applied. The context is run on until the
    // router holds a value, for at most 400 rounds of 10 ms, about four seconds.
    for (int i = 0; i < 400 && !host->router().idle_teardown_secs; ++i) ioc.run_for(10ms);
    EXPECT_EQ(host->router().idle_teardown_secs, 600u) << "the router was refreshed from the defaults";
    // The host was given every spec this platform can host, but only the one model the fake
    // backend lists as minable is counted.
    EXPECT_EQ(host->hostable_models().size(), 1u) << "the minable list arrived";

    const auto status = host->status_full(std::nullopt);
    EXPECT_EQ(status["kind"], "provider");
    EXPECT_EQ(status["endpoint"], "http://127.0.0.1:4242");
    EXPECT_EQ(status["max_concurrent"], 2);
    ASSERT_EQ(status["hostable"].size(), 1u);
    EXPECT_EQ(status["hostable"][0]["model_id"], "openai/whisper-large-v3");
    EXPECT_EQ(status["hostable"][0]["downloaded"], false);
    EXPECT_EQ(status["running"], false);
}

// The download and resume routes fetch the music checkpoints through the
// fetch the start-up hands in; a mount never does.
TEST(BuildProviderHost, ExplicitMusicDownloadsFetchTheCheckpoints) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    const std::string model = "ace-step/ace-step-v1.5-xl";
    backend.set_minable({model});
    // Stands for an installed runtime. The environment variable set below names this file, and the
    // fetch must receive exactly this path.
    const auto python = home.data_dir() / "acestep" / "python_embeded" / "bin" / "python";
    engine::testing::write_file(python);
    ::setenv("VTN_RUNTIME_PATH_ACESTEP", python.c_str(), 1);
    // Declared before the context and the host, so it is destroyed after them; the fetch lambda
    // writes to it by reference.
    std::vector<std::filesystem::path> fetched;
    boost::asio::io_context ioc;
    ProviderHostInputs inputs{
        .specs = {engine::ace_step_spec(model)},
        .device_id = "dev-1",
        .port = 4242,
        .data_dir = home.data_dir(),
        .backend_url = backend.base_url(),
        .fetch_music_weights = [&](engine::EngineSpec spec,
                                   std::filesystem::path at) -> boost::asio::awaitable<fennimar_utils::Status> {
            EXPECT_EQ(spec.model_id, model);
            fetched.push_back(std::move(at));
            // Reports success without writing any checkpoint, so the test is about when the fetch
            // is called and with what, not about the files.
            co_return fennimar_utils::Status{};
        },
    };
    auto host = engine::testing::run_on(ioc, build_provider_host(std::move(inputs)));

    auto downloaded = engine::testing::run_on(ioc, host->download(model, std::nullopt));
    EXPECT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(fetched, std::vector<std::filesystem::path>{python});

    // Plants an error so that its removal by the retry can be seen. The retry must also fetch
    // again, taking the count from one to two.
    host->set_error(model, "an earlier download failed");
    engine::testing::run_on(ioc, host->retry(model, std::nullopt));  // what resume starts
    EXPECT_EQ(fetched.size(), 2u);
    EXPECT_FALSE(host->error_for(model));

    // The inputs have no loaders, so the outcome of the mount is not looked at; only the unchanged
    // count matters.
    engine::testing::run_on(ioc, host->try_mount(model));
    EXPECT_EQ(fetched.size(), 2u) << "mounting does not fetch";
    ::unsetenv("VTN_RUNTIME_PATH_ACESTEP");
}

// The status code of a loopback request, or 0 when nothing answered.
int status_of(std::string method, std::string url) {
    // The lambda is a coroutine that captures by reference. Its temporary lives until the end of
    // this whole expression, so run_async must finish the work before it returns.
    return vtn::testing::run_async([&]() -> boost::asio::awaitable<int> {
        fennimar_utils::http::CurlClient client(co_await boost::asio::this_coro::executor);
        fennimar_utils::http::HttpRequest request;
        request.method = method;
        request.url = url;
        request.total_timeout = 10s;
        auto response = co_await client.send(request, fennimar_utils::http::kJsonReplyLimit);
        // Every failure to get a reply becomes 0, which is no HTTP status, so callers can simply
        // compare with 200.
        co_return response ? static_cast<int>(response->status) : 0;
    }());
}

// A native server on its own runtime at a free port, once it answers ping
// (bounded): its base address, its run and whether it came up.
struct NativeRun {
    std::string base;
    // A future from std::async blocks in its destructor until the task ends, so a test has to
    // request the shutdown before it lets go of this.
    std::future<fennimar_utils::Status> done;
    bool up = false;
};
NativeRun start_native() {
    ServerConfig config = ServerConfig::native();
    // Picked here rather than left at 0, so that the base address is known before the server runs.
    config.port = *free_port();
    NativeRun run{.base = "http://127.0.0.1:" + std::to_string(config.port),
                  .done = std::async(std::launch::async, [config] { return run_on_own_runtime(config); })};
    for (int i = 0; i < 200 && !run.up; ++i) {
        // The 50 ms wait also paces the polling. A run that is already over cannot come up, so the
        // loop ends at once with up still false.
        if (run.done.wait_for(50ms) == std::future_status::ready) break;
        run.up = status_of("GET", run.base + "/api/ping") == 200;
    }
    return run;
}

// A native server builds its host before it serves, publishes it, and owns
// it: once the run ends, the global handle is empty again.
TEST(ProviderStartUp, ANativeServerBuildsPublishesAndOwnsItsHost) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    // Not the watch server: it would bind its public port and mark the
    // process-wide watch state listening for the tests after this one.
    vtn::testing::ScopedEnv no_watch("VELANTRINE_WATCH", "0");
    backend.set_minable({"openai/whisper-large-v3"});
    ::setenv("VELANTRINE_BACKEND_URL", backend.base_url().c_str(), 1);
    // Binds in the order of the members of NativeRun: the address, the future, the flag.
    auto [base, done, up] = start_native();
    ASSERT_TRUE(up);
    {
        // Held only inside this block. A reference that lived on past the shutdown would keep the
        // host alive, and the last check on the global handle would fail.
        auto host = global_host();
        ASSERT_TRUE(host) << "published before the REST server binds";
        EXPECT_EQ(host->config().endpoint, base);
        EXPECT_EQ(host->config().hardware_tag, hardware_tag());
        // The temporary home has no stored name, so the default is used.
        EXPECT_EQ(host->config().device_name, default_node_name());
        auto saved = fennimar_utils::fs::read_file_to_string(home.data_dir() / "state.json");
        ASSERT_TRUE(saved);
        EXPECT_NE(saved->find(host->config().device_id), std::string::npos) << "the new device id is saved";

        // The server runs on its own thread, so the test just sleeps between looks instead of
        // driving a context.
        for (int i = 0; i < 400 && backend.count("GET", "/api/mining/models") == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(backend.count("GET", "/api/mining/models"), 1u) << "the reconcile loop runs";
        const auto status = host->status_full(std::nullopt);
        EXPECT_EQ(status["kind"], "provider");
        EXPECT_EQ(status["endpoint"], base);
    }

    EXPECT_EQ(status_of("POST", base + "/api/shutdown"), 200);
    // The reply to the shutdown request does not show that the run is over. Waiting with a limit
    // first keeps get() from blocking forever on a server that hangs.
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const auto stopped = done.get();
    EXPECT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_FALSE(global_host()) << "the run owned the host";
    ::unsetenv("VELANTRINE_BACKEND_URL");
}

// Waits (bounded) until the child has ended and been collected.
bool ended(runtime::Child& child) {
    // At most 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500; ++i) {
        auto status = child.try_wait();
        // The outer value says whether the query worked, the inner one whether the child has
        // ended; a child still running gives an empty inner value.
        if (status && *status) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A native server that starts stops the runtimes a crashed predecessor left
// running (as recorded in the data folder) before it serves.
TEST(ProviderStartUp, StopsTheRuntimesACrashedServerLeft) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    vtn::testing::ScopedEnv no_watch("VELANTRINE_WATCH", "0");
    ::setenv("VELANTRINE_BACKEND_URL", backend.base_url().c_str(), 1);
    // Sleeps for much longer than ended() waits, so an end seen there points to the server having
    // stopped it.
    auto orphan = runtime::RuntimeProc::spawn_child(runtime::RuntimeProcConfig::make("/bin/sleep").arg("30"));
    // Exits at once and supplies the pid of a server that really existed and is gone.
    auto crashed = runtime::RuntimeProc::spawn_child(runtime::RuntimeProcConfig::make("/bin/true"));
    ASSERT_TRUE(orphan && crashed);
    // Collected before the record is written, so the recorded server is no longer even a zombie.
    ASSERT_TRUE(ended(*crashed));
    // Describes the orphan by its real pid, start time and arguments. A pid alone can be reused by
    // another process, and the start time tells the two apart.
    const runtime::RuntimeRecord left{.pid = orphan->pid(),
                                      .start_time = runtime::process_start_time(orphan->pid()).value_or(0),
                                      .argv = {"/bin/sleep", "30"},
                                      .server_pid = crashed->pid(),
                                      .server_start_time = 1};
    // Has to be on disk before the server starts, because start_provider_host sweeps this folder
    // once, at start-up.
    ASSERT_TRUE(fennimar_utils::json::write_json_to_file(home.data_dir() / "runtime-procs" / "left.json", left));

    auto [base, done, up] = start_native();
    ASSERT_TRUE(up);
    // The orphan is a child of this test process, so even after the server has stopped it, it must
    // be collected here.
    EXPECT_TRUE(ended(*orphan)) << "the orphan still runs";
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "runtime-procs" / "left.json"));

    EXPECT_EQ(status_of("POST", base + "/api/shutdown"), 200);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    ::unsetenv("VELANTRINE_BACKEND_URL");
}

// With port 0 the port is chosen before the host is built, so the node
// endpoint it registers is the one the REST server serves.
TEST(ProviderStartUp, PortZeroIsChosenBeforeTheHostNamesItsEndpoint) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    vtn::testing::ScopedEnv no_watch("VELANTRINE_WATCH", "0");
    ::setenv("VELANTRINE_BACKEND_URL", backend.base_url().c_str(), 1);
    // start_native picks a port itself, so this test launches the server directly.
    ServerConfig config = ServerConfig::native();
    config.port = 0;
    auto done = std::async(std::launch::async, [config] { return run_on_own_runtime(config); });

    std::string endpoint;
    for (int i = 0; i < 200 && endpoint.empty(); ++i) {
        if (done.wait_for(50ms) == std::future_status::ready) break;
        // The server shares this process, so the chosen port can be read from its host. The
        // reference is dropped in each round, and the endpoint is kept as a copy.
        if (auto host = global_host()) endpoint = host->config().endpoint;
    }
    ASSERT_FALSE(endpoint.empty());
    EXPECT_NE(endpoint, "http://127.0.0.1:0");
    bool up = false;
    // The host is published before the REST server binds, so the first pings may go unanswered and
    // a second bounded wait is needed.
    for (int i = 0; i < 200 && !up; ++i) {
        up = status_of("GET", endpoint + "/api/ping") == 200;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << endpoint;
    EXPECT_EQ(status_of("POST", endpoint + "/api/shutdown"), 200);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    ::unsetenv("VELANTRINE_BACKEND_URL");
}

}  // namespace
}  // namespace velantrine::server::provider
