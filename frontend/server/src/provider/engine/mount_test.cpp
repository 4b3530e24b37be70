// The mounting frame with loads that start nothing: what happens to this
// device's mining node after the engine is in the registry.
#include "provider/engine/mount.hpp"

#include <gtest/gtest.h>

#include "log_capture_test.hpp"
#include "provider/engine/host_fixture_test.hpp"

namespace velantrine::server::provider::engine {
namespace {

using namespace testing;

constexpr const char* kModel = "org/voice";

// Healing decides: the node it kept is resumed; after it removed the stale
// ones a fresh node is registered; a model that never had a node gets none.
TEST(MountNode, FollowsWhatHealingFound) {
    struct Case {
        const char* name;
        HealOutcome healed;
        std::optional<std::string> registered;
        std::vector<std::string> calls;
        std::optional<std::string> node;
        bool says_no_node;
    };
    const std::string heal = std::string("heal ") + kModel;
    const std::string reg = std::string("register ") + kModel;
    const std::vector<Case> cases = {
        {"kept", {HealOutcome::Kind::Kept, "node-1"}, "node-2", {heal, "resume node-1"}, "node-1", false},
        {"removed", {HealOutcome::Kind::Removed, ""}, "node-2", {heal, reg, "resume node-2"}, "node-2", false},
        {"removed, registration refused", {HealOutcome::Kind::Removed, ""}, std::nullopt, {heal, reg}, std::nullopt,
         true},
        {"none there", {HealOutcome::Kind::NotFound, ""}, "node-2", {heal}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture fx;
        auto mining = std::make_shared<RecordingMiningLink>();
        mining->healed = c.healed;
        mining->registered_id = c.registered;
        RecordingLoad load;
        EngineLoaders loaders;
        loaders.loads[Modality::Tts] = load.load();
        auto config = fx.config({bare_spec(kModel, Modality::Tts)});
        config.mining = mining;
        config.provisioner = std::make_shared<StaticProvisioner>(Provisioned{.weights_dir = fx.models()});
        config.mounter = std::make_shared<HostMounter>(std::move(loaders));
        auto host = ProviderHost::create(std::move(config), fx.registry);

        velantrine::server::testing::LogCapture log;
        auto mounted = fx.run(host->try_mount(kModel));
        ASSERT_TRUE(mounted) << mounted.error();
        EXPECT_TRUE(fx.registry->get_key(kModel));
        EXPECT_EQ(mining->calls(), c.calls);
        EXPECT_EQ(host->node_id_for(kModel), c.node);
        EXPECT_EQ(log.contains(std::string("engine ") + kModel +
                               " loaded; no mining node registered yet (Add Node \"This Device\" registers it)"),
                  c.says_no_node);
    }
}

}  // namespace
}  // namespace velantrine::server::provider::engine
