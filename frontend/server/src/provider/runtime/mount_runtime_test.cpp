// Mounting, supervision and unmounting with real child processes: the frame
// of the host runs the fake runtime through the runtime-process load pattern.
#include <gtest/gtest.h>

#include "provider/engine/host_fixture_test.hpp"
#include "provider/engine/mount.hpp"
#include "provider/runtime/fake_runtime_fixture_test.hpp"

namespace velantrine::server::provider::runtime {
namespace {

using namespace engine;
using namespace engine::testing;
using namespace runtime::testing;

constexpr const char* kModel = "org/chat-model";

// All runtimes started by one fixture append to the same record file in its own directory, so the
// number of records is the number of process starts, restarts included.
struct MountFixture : HostFixture {
    std::shared_ptr<RecordingMiningLink> mining = std::make_shared<RecordingMiningLink>();
    std::filesystem::path records() const { return dir.path() / "records.jsonl"; }
    std::filesystem::path weights() const { return dir.path() / "weights"; }

    // Records and scenario of the given options are overwritten here, so a test sets only the
    // timeout, the timings and the GPU flag. Without `with_runtime` the executable stays unset,
    // which the chat mount refuses.
    std::shared_ptr<ProviderHost> make(FakeLoadOptions options, nlohmann::json scenario = nlohmann::json::object(),
                                       bool with_runtime = true) {
        options.records = records();
        const auto scenario_path = dir.path() / "scenario.json";
        // The temporary stream is closed at the end of this statement, so the scenario is complete
        // on disk before a runtime can read it.
        std::ofstream(scenario_path) << scenario.dump();
        options.scenario = scenario_path;
        // The load puts the runtime's log and the GPU demotion marker into this folder.
        std::filesystem::create_directories(weights());
        Provisioned p{.weights_dir = weights(), .checkpoint = std::string("ckpt-1")};
        if (with_runtime) p.executable = runtime_named(dir.path() / "bin", "llama-server");
        provisioner = std::make_shared<StaticProvisioner>(p);
        EngineLoaders loaders;
        loaders.loads[Modality::Chat] = fake_runtime_load(options);
        auto c = config({bare_spec(kModel, Modality::Chat)});
        c.mining = mining;
        c.provisioner = provisioner;
        c.mounter = std::make_shared<HostMounter>(std::move(loaders));
        return ProviderHost::create(std::move(c), registry);
    }
    // Null until make() has run.
    std::shared_ptr<StaticProvisioner> provisioner;

    // Runs the io_context until `done` holds (the supervisor runs meanwhile).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition comes before the deadline, so one that already holds returns true without
        // running any handler.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that ran out of work stays stopped, and run_for would then return at
            // once; restart clears that state.
            ioc.restart();
            ioc.run_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool has_args(const std::vector<std::string>& seq) const {
        for (const auto& r : read_records(records())) {
            const auto argv = r["argv"].get<std::vector<std::string>>();
            // The arguments must stand next to each other and in order: {"-ngl", "0"} does not
            // match a command line with "-ngl", "999".
            if (std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end()) return true;
        }
        return false;
    }
};

// The handle is taken by value, so the engine lives at least as long as the job. Without a free
// slot the job ends as busy and nothing is sent.
boost::asio::awaitable<ServeResult> chat_job(EngineHandle engine) {
    auto permit = engine->try_acquire();
    if (!permit) co_return std::unexpected(EngineError::busy());
    // The innermost braces are pairs, the next make an object and the outer ones an array:
    // {"messages":[{"role":"user","content":"hi"}]}.
    EngineRequest request{EngineRequest::Chat{{{"messages", {{{"role", "user"}, {"content", "hi"}}}}}}};
    auto serving = engine->serve(std::move(request), std::move(*permit));
    co_return co_await std::move(serving);
}

TEST(MountRuntime, MountServeAndUnmountLeaveNoProcess) {
    MountFixture f;
    // The healed node id is what the host must then report for the key, resume after the mount and
    // pause at the unmount.
    f.mining->healed = {HealOutcome::Kind::Kept, "node-7"};
    auto host = f.make({});
    host->enable_modality(Modality::Chat);
    auto mounted = f.run(host->try_mount(kModel));
    ASSERT_TRUE(mounted) << mounted.error();
    EXPECT_EQ(f.provisioner->keys(), std::vector<std::string>{kModel});
    const auto engine = f.registry->get_key(kModel);
    ASSERT_TRUE(engine);
    EXPECT_EQ(host->node_id_for(kModel), "node-7");
    EXPECT_EQ(host->loaded_checkpoints_cell()->read([](const CheckpointMap& m) { return m.at(kModel); }), "ckpt-1");
    EXPECT_TRUE(host->loading_cell()->read([](const KeySet& s) { return s.empty(); }));

    auto reply = f.run(chat_job(engine));
    ASSERT_TRUE(reply) << reply.error().debug_string();
    const auto body = nlohmann::json::parse(std::get<EngineResponse::Json>(reply->value).body);
    EXPECT_EQ(body["choices"][0]["message"]["content"], "echo: hi");

    f.run(host->do_unmount(kModel));
    EXPECT_FALSE(f.registry->get_key(kModel));
    EXPECT_FALSE(host->node_id_for(kModel));
    // Compares the whole list, so the order counts and an additional call fails the test too.
    EXPECT_EQ(f.mining->calls(),
              (std::vector<std::string>{"heal " + std::string(kModel), "resume node-7", "pause node-7"}));
    // The last holder of the engine is this test; dropping it kills the runtime.
    EXPECT_FALSE(all_gone(f.records(), std::chrono::milliseconds(200)));
    const_cast<EngineHandle&>(engine).reset();
    EXPECT_TRUE(all_gone(f.records()));
}

TEST(MountRuntime, FailedMountsSayWhyAndReleaseTheKey) {
    struct Case {
        const char* name;
        nlohmann::json scenario;
        bool with_runtime;
        std::string expected;
    };
    // The ready delay of 600000 ms is ten minutes, far beyond the one second that the loop below
    // allows, so the first case can only end by the timeout.
    const std::vector<Case> cases = {
        {"never ready", {{"ready_delay_ms", 600000}}, true, "did not become ready within 1s; log tail:\n"},
        {"exits at once", {{"exit_code", 2}, {"stderr", {"no GPU"}}}, true, "exited before becoming ready"},
        {"no runtime", nlohmann::json::object(), false, "the chat engine requires a provisioned runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps records, registry and recorded errors apart.
        MountFixture f;
        auto host = f.make({.ready_timeout = std::chrono::seconds(1)}, c.scenario, c.with_runtime);
        auto mounted = f.run(host->try_mount(kModel));
        ASSERT_FALSE(mounted);
        // Only a part is compared because the message may go on, for instance with the tail of the
        // log.
        EXPECT_NE(mounted.error().find(c.expected), std::string::npos) << mounted.error();
        EXPECT_EQ(host->error_for(kModel), mounted.error());
        EXPECT_FALSE(f.registry->get_key(kModel));
        EXPECT_TRUE(host->loading_cell()->read([](const KeySet& s) { return s.empty(); }));
        if (c.with_runtime) {
            // Exactly one start: a runtime that fails while mounting is not retried, as fake_load
            // starts the supervisor only after a successful spawn. The check also gives all_gone
            // below a process to look for; without a runtime there is no record and it holds at
            // once.
            ASSERT_EQ(read_records(f.records()).size(), 1u);
        }
        EXPECT_TRUE(all_gone(f.records()));  // checked by pid
    }
}

TEST(MountRuntime, RefusalsBeforeAnythingStarts) {
    MountFixture f;
    auto host = f.make({});
    auto unknown = f.run(host->try_mount("org/unknown"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "model 'org/unknown' is not hostable");

    {
        // Stands in for a mount in progress: as long as the guard lives, the key is in the loading
        // set and a second acquire fails.
        auto guard = LoadingGuard::acquire(host->loading_cell(), kModel);
        ASSERT_TRUE(guard);
        EXPECT_FALSE(LoadingGuard::acquire(host->loading_cell(), kModel));
        auto busy = f.run(host->try_mount(kModel));
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), "already loading");
        EXPECT_FALSE(host->error_for(kModel));  // not recorded
        // An unmount meanwhile does not take the guard's mark away.
        f.run(host->do_unmount(kModel));
        EXPECT_TRUE(host->loading_cell()->read([](const KeySet& s) { return s.contains(kModel); }));
    }
    // The end of the guard's scope has removed the mark.
    EXPECT_TRUE(host->loading_cell()->read([](const KeySet& s) { return s.empty(); }));
    // The provisioner was not asked once, so both refusals come before provisioning.
    EXPECT_TRUE(f.provisioner->keys().empty());
}

TEST(MountRuntime, SupervisorRestartsARuntimeThatDies) {
    MountFixture f;
    auto host = f.make({.timings = {.check = std::chrono::milliseconds(200),
                                    .delays = {std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                               std::chrono::milliseconds(50)}}});
    ASSERT_TRUE(f.run(host->try_mount(kModel)));
    // A successful mount means that the runtime was ready, so its record is already written.
    const int first = read_records(f.records()).at(0)["pid"].get<int>();
    ::kill(first, SIGKILL);
    // The second record shows only that the new process has started; it may not be listening yet.
    ASSERT_TRUE(f.run_until([&] { return read_records(f.records()).size() == 2; }));
    // Gone means reaped here, so this also checks that the server collects the killed child.
    ASSERT_TRUE(f.run_until([&] { return pid_gone(first); }));
    // The new process serves jobs under the same engine.
    auto engine = f.registry->get_key(kModel);
    ASSERT_TRUE(engine);
    // Only a starting value, replaced by the first attempt below.
    ServeResult reply = std::unexpected(EngineError::busy());
    // A job fails as long as the new process does not answer, so it is repeated until one
    // succeeds. The condition is called between two runs of the io_context, not from a handler,
    // which is why it may call run itself.
    ASSERT_TRUE(f.run_until([&] {
        reply = f.run(chat_job(engine));
        return reply.has_value();
    }));
    // The test must let go of its handle first, or the process would outlive the unmount and
    // all_gone would time out.
    engine.reset();
    f.run(host->do_unmount(kModel));
    EXPECT_TRUE(all_gone(f.records()));
}

TEST(MountRuntime, GpuCrashesDemoteToCpuOnceThenWithoutFallbackTheEngineIsUnmounted) {
    // The runtimes below die after 700 ms, sooner than the 1000 ms check. The three delays allow
    // three restarts, which the record counts rest on.
    const SupervisorTimings fast{.check = std::chrono::milliseconds(1000),
                                 .delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                                            std::chrono::milliseconds(20)}};
    {
        MountFixture f;  // dies only while offloading to the GPU
        // The scenario kills only processes whose arguments contain "-ngl", "999", so the one
        // started with "-ngl", "0" survives.
        auto host = f.make({.timings = fast, .gpu = true},
                           {{"die_after_ms", 700}, {"die_only_with", {"-ngl", "999"}}});
        auto mounted = f.run(host->try_mount(kModel));
        ASSERT_TRUE(mounted) << mounted.error();
        ASSERT_TRUE(f.run_until([&] { return f.has_args({"-ngl", "0"}); }));
        // 1 start + 3 restarts on the GPU, then the CPU start.
        EXPECT_EQ(read_records(f.records()).size(), 5u);
        std::ifstream marker(f.weights() / ".gpu-demoted");
        std::string content((std::istreambuf_iterator<char>(marker)), {});
        EXPECT_EQ(content, "gpu-offload-crash-demotion\n");
        // The CPU process stays up and the engine mounted.
        f.run_until([] { return false; }, std::chrono::milliseconds(2500));
        // The wait of 2500 ms is longer than three lives of 700 ms, so a CPU process that died as
        // well would have had time to be replaced and add a sixth record. Its result is ignored
        // because the condition is never true.
        EXPECT_EQ(read_records(f.records()).size(), 5u);
        EXPECT_TRUE(f.registry->get_key(kModel));
        f.run(host->do_unmount(kModel));
        EXPECT_TRUE(all_gone(f.records()));
    }
    {
        MountFixture f;  // dies whatever it runs with
        // Without the GPU option there is no fallback to switch to, so the supervisor itself has
        // to take the engine out of the registry.
        auto host = f.make({.timings = fast}, {{"die_after_ms", 700}});
        ASSERT_TRUE(f.run(host->try_mount(kModel)));
        ASSERT_TRUE(f.run_until([&] { return !f.registry->get_key(kModel); }));
        // 1 start + 3 restarts, and no CPU start after them.
        EXPECT_EQ(read_records(f.records()).size(), 4u);
        EXPECT_TRUE(all_gone(f.records()));
    }
}

}  // namespace
}  // namespace velantrine::server::provider::runtime
