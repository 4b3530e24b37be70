/*
 * Runs single reconcile passes against a real ProviderHost whose mounter and mining link are
 * fakes, and checks which engines end up in the registry and which calls were made. The router
 * policy comes from a file each test writes before it creates its host. Idle time is simulated by
 * moving the fixture's clock, while the mount time limit runs in real time.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fennimar_utils/time.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::engine {
namespace {

using namespace testing;
namespace policy = placement::policy;

// A mount that never ends, for the pass's time limit.
class StuckMounter final : public Mounter {
public:
    boost::asio::awaitable<std::expected<void, std::string>> try_mount(std::shared_ptr<ProviderHost>,
                                                                       std::string) override {
        // An hour is far beyond the 200 ms limit set below, so the pass can only go on by cutting
        // this mount off.
        co_await fennimar_utils::async::sleep_for(std::chrono::hours(1));
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> do_unmount(std::shared_ptr<ProviderHost>, std::string) override { co_return; }
};

// The host's clock reads `now` through the fixture's address, so the fixture has to outlive the
// host and stay where it is; each test declares it first. `now` starts at the real time, so an
// engine mounted in the test counts as just used until the clock is moved.
struct ReconcileFixture : HostFixture {
    std::shared_ptr<RecordingMiningLink> mining = std::make_shared<RecordingMiningLink>();
    std::shared_ptr<RecordingMounter> mounter = std::make_shared<RecordingMounter>();
    std::uint64_t now = fennimar_utils::time::now_seconds();

    // Writes a policy with one preset, which is also the active one, and a single default machine.
    // The stream is a temporary, so the file is closed and complete when the statement ends.
    void write_policy(bool enabled, std::vector<policy::WarmEntry> warm) {
        policy::RouterConfig config;
        config.enabled = enabled;
        config.active_preset = "test";
        config.presets["test"].warm = std::move(warm);
        config.machines.push_back({});
        nlohmann::ordered_json j = config;
        std::ofstream(policy_path()) << j.dump();
    }
    // Three models of three modalities, so a test can start or want one without touching the
    // others. Without an argument the recording mounter is used.
    std::shared_ptr<ProviderHost> make(std::shared_ptr<Mounter> m = nullptr) {
        auto c = config({bare_spec("org/a", Modality::Chat), bare_spec("org/b", Modality::Image),
                         bare_spec("org/c", Modality::Tts)});
        c.mining = mining;
        c.mounter = m ? m : mounter;
        c.clock = [this] { return now; };
        return ProviderHost::create(std::move(c), registry);
    }
    // A set, so that comparisons do not depend on the order in which the registry lists its keys.
    std::set<std::string> mounted() const {
        const auto keys = registry->keys();
        return {keys.begin(), keys.end()};
    }
};

// Both halves of the pass at once: org/a and org/b are warm in the preset and get mounted, while
// org/c is wanted by nothing and has been idle for about 10,000 s.
TEST(Reconcile, WarmModelsAreMountedAndAnIdleUnwantedOneUnmounted) {
    ReconcileFixture f;
    f.write_policy(true, {{.modality = "chat", .model_id = "org/a"}, {.modality = "image", .model_id = "org/b"}});
    f.mining->registered_id = "node-new";
    auto host = f.make();
    f.registry->mount("org/c", fake_engine("org/c", Modality::Tts));  // last used now
    f.now += 10'000;                                                   // long idle by the pass's clock

    f.run(host->reconcile());
    EXPECT_EQ(f.mounted(), (std::set<std::string>{"org/a", "org/b"}));
    const auto calls = f.mounter->calls();
    // Calls are counted one by one, so the test does not fix the order in which the two models are
    // mounted.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unmount org/c"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mount org/a"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mount org/b"), 1);
    // Nodes: residency enforced, then each mounted engine gets a node and is resumed.
    const auto mining_calls = f.mining->calls();
    EXPECT_EQ(mining_calls.front(), "enforce");
    EXPECT_EQ(host->node_id_for("org/a"), "node-new");

    // The second tick changes nothing; the running node loop is left alone.
    f.run(host->reconcile());
    EXPECT_EQ(f.mounter->calls().size(), calls.size());
    EXPECT_EQ(f.mounted(), (std::set<std::string>{"org/a", "org/b"}));
}

TEST(Reconcile, UnwantedEnginesStayWhileBusyOrRecentlyUsed) {
    ReconcileFixture f;
    f.write_policy(true, {});
    auto host = f.make();
    auto busy = fake_engine("org/a", Modality::Chat);
    f.registry->mount("org/a", busy);
    // Holding the permit keeps a request in flight on org/a, which protects it no matter how long
    // it has been idle.
    auto permit = busy->try_acquire();
    f.registry->mount("org/b", fake_engine("org/b", Modality::Image));
    f.now += 100;  // within the 600 s teardown: org/b is recently used, and kept by demand too
    f.run(host->reconcile());
    EXPECT_EQ(f.mounted(), (std::set<std::string>{"org/a", "org/b"}));
    // Both engines are now idle for about 10,100 s, so org/b goes and only the permit keeps org/a.
    f.now += 10'000;
    f.run(host->reconcile());
    EXPECT_EQ(f.mounted(), (std::set<std::string>{"org/a"}));  // busy
    // The clock is not moved again: with the permit released, the long idle time alone lets the
    // next pass take org/a down.
    permit.reset();
    f.run(host->reconcile());
    EXPECT_TRUE(f.mounted().empty());
}

// The warm entry for org/a has no effect here; org/a stays only because nothing is unmounted while
// the router is off. Of the two desired keys, org/b waits because its modality was not started,
// and org/c is mounted.
TEST(Reconcile, RouterOffMountsOnlyDesiredKeysOfRunningModalitiesAndNeverUnmounts) {
    ReconcileFixture f;
    f.write_policy(false, {{.modality = "chat", .model_id = "org/a"}});
    auto host = f.make();
    host->set_desired("org/b", true);
    host->set_desired("org/c", true);
    host->enable_modality(Modality::Tts);
    f.registry->mount("org/a", fake_engine("org/a", Modality::Chat));
    f.now += 10'000;
    f.run(host->reconcile());
    EXPECT_EQ(f.mounted(), (std::set<std::string>{"org/a", "org/c"}));
}

TEST(Reconcile, FailedAndTimedOutMountsAreRecordedAndNotRetried) {
    {
        ReconcileFixture f;
        f.write_policy(false, {});
        f.mounter->failures["org/c"] = "weights missing";
        auto host = f.make();
        host->set_desired("org/c", true);
        host->enable_modality(Modality::Tts);
        // Two passes, but the single recorded call below shows that the second one stopped at the
        // stored error.
        f.run(host->reconcile());
        f.run(host->reconcile());
        EXPECT_EQ(host->error_for("org/c"), "weights missing");
        EXPECT_EQ(f.mounter->calls(), std::vector<std::string>{"mount org/c"});
    }
    {
        ReconcileFixture f;
        f.write_policy(false, {});
        // Built by hand, because make() has no way to set the mount time limit.
        auto c = f.config({bare_spec("org/c", Modality::Tts)});
        c.mounter = std::make_shared<StuckMounter>();
        c.mount_timeout = std::chrono::milliseconds(200);
        auto host = ProviderHost::create(std::move(c), f.registry);
        host->set_desired("org/c", true);
        host->enable_modality(Modality::Tts);
        f.run(host->reconcile());
        EXPECT_EQ(host->error_for("org/c"), "engine load timed out");
        // The registry stays empty, as a mount that was cut off must not leave an engine behind.
        EXPECT_TRUE(f.mounted().empty());
    }
}

}  // namespace
}  // namespace velantrine::server::provider::engine
