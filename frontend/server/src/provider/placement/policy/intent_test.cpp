/*
 * Checks the placement intent with realistic presets and machines, and separately the in-use
 * window that decides what counts as demand. Each table row gives all the inputs of policy_intent
 * and the exact list expected, so order is checked along with membership. Most configurations
 * start from default_config, which supplies the built-in presets, and small helpers swap the
 * active one or add a custom one.
 */
#include "provider/placement/policy/intent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/placement/policy/builtin.hpp"
#include "provider/placement/policy/config.hpp"

namespace velantrine::server::provider::placement::policy {
namespace {

// The name is not checked, so an undefined one such as "gone" gives a configuration without a
// usable preset.
RouterConfig with_active(std::string name) {
    RouterConfig config = RouterConfig::default_config();
    config.active_preset = std::move(name);
    return config;
}

RouterConfig with_preset(Preset preset) {
    RouterConfig config = with_active("mine");
    config.presets["mine"] = std::move(preset);
    return config;
}

// The flag is set directly, without demand_view, so these cases do not depend on any clock or
// window.
DemandView in_use(std::string key) { return DemandView{.last_used = 1, .mount_key = std::move(key), .in_use = true}; }
DemandView idle(std::string key) { return DemandView{.last_used = 1, .mount_key = std::move(key), .in_use = false}; }

// A budget or limit left at 0 means no limit.
struct IntentCase {
    const char* name;
    RouterConfig config;
    std::vector<ModelProfile> profiles;
    std::vector<DemandView> demand;
    std::vector<std::string> leased;
    std::uint64_t budget_mb = 0;
    std::uint64_t limit = 0;
    std::vector<std::string> expected;
};

TEST(PolicyIntentTest, RealisticConfigurations) {
    const std::vector<ModelProfile> desktop = {{"chat", "A", 6000}, {"tts", "B", 500}};
    // The order matters for "*" entries, which take the first profile of their modality. The
    // decision model declares no size and therefore weighs nothing.
    const std::vector<ModelProfile> workstation = {
        {"chat", "llama-8b", 6000}, {"tts", "kokoro", 500},  {"stt", "whisper", 1500},
        {"image", "flux", 12000},   {"music", "acestep", 9000}, {"decision", "pelmor", std::nullopt},
    };
    // For the 10900 MB row: flux (12000) is skipped, acestep (9000) and kokoro (500) are taken,
    // and whisper (1500) no longer fits in the remaining 1400. In the duplicate row, chat "*"
    // resolves to A with score 1, the explicit entry raises it to 9, and A passes B at 5. In the
    // speech row, whisper is warm, in use and leased but appears once, ahead of flux, which has
    // score 0.
    const std::vector<IntentCase> cases = {
        // balanced: chat 10, tts 5.
        {"worked example, budget fits only the chat model", with_active("balanced"), desktop, {}, {}, 6200, 0, {"A"}},
        {"no budget", with_active("balanced"), desktop, {}, {}, 0, 0, {"A", "B"}},
        {"limit of one", with_active("balanced"), desktop, {}, {}, 0, 1, {"A"}},
        {"a heavy model is skipped, lighter ones after it still fit", with_active("studio"), workstation, {}, {},
         10000, 0, {"acestep"}},
        {"budget fits some: flux out, the rest in", with_active("studio"), workstation,
         {in_use("kokoro"), in_use("whisper")}, {}, 10900, 0, {"acestep", "kokoro"}},
        // studio keeps the decision model out of the warm set, never out of demand.
        {"studio with decision in use", with_active("studio"), workstation, {in_use("pelmor")}, {}, 0, 0,
         {"flux", "acestep", "pelmor"}},
        {"eco: only in-use engines and leases, by key", with_active("eco"), workstation,
         {in_use("whisper"), idle("flux"), in_use("kokoro")}, {"llama-8b::Q8_0", "kokoro"}, 0, 0,
         {"kokoro", "llama-8b::Q8_0", "whisper"}},
        {"warm key in use keeps its score", with_active("speech"), workstation, {in_use("whisper"), in_use("flux")},
         {"whisper"}, 0, 0, {"kokoro", "whisper", "flux"}},
        {"no active preset", with_active("gone"), workstation, {in_use("flux")}, {"kokoro"}, 0, 0, {"flux", "kokoro"}},
        {"nothing at all", with_active("gone"), workstation, {}, {}, 0, 0, {}},
        {"empty inputs", RouterConfig{}, {}, {}, {}, 100, 3, {}},
        {"limit counts demand and leases too", with_active("balanced"), workstation, {in_use("flux")}, {"whisper"}, 0,
         2, {"llama-8b", "kokoro"}},
        // A quantized key weighs what its model weighs.
        {"quantized key is weighed by its model",
         with_preset(Preset{.warm = {WarmEntry{.modality = "chat", .model_id = "*", .quantization = "Q4_K_M",
                                               .priority = 10}}}),
         desktop, {}, {}, 5000, 0, {}},
        {"leased quantized key is weighed too", with_active("eco"), desktop, {}, {"A::Q8_0", "B"}, 1000, 0, {"B"}},
        // Two entries for one key count once, with the better score.
        {"duplicate warm keys",
         with_preset(Preset{.warm = {warm("chat", 1), warm("tts", 5),
                                     WarmEntry{.modality = "chat", .model_id = "A", .priority = 9}}}),
         desktop, {}, {}, 0, 0, {"A", "B"}},
        {"same model, other quantization is another key",
         with_preset(Preset{.warm = {warm("chat", 1), WarmEntry{.modality = "chat", .model_id = "A",
                                                                 .quantization = "Q4", .priority = 2}}}),
         desktop, {}, {}, 0, 0, {"A::Q4", "A"}},
    };
    for (const IntentCase& c : cases) {
        EXPECT_EQ(policy_intent(c.config, c.profiles, c.demand, c.leased, c.budget_mb, c.limit), c.expected)
            << c.name;
    }
}

// Walks through the fallback order of the window: first the built-in 600, then the configured
// default, then the preset's own value.
TEST(PolicyIntentTest, InUseWindowAndDemand) {
    RouterConfig config = with_active("balanced");
    EXPECT_EQ(in_use_window_secs(config), 600u);
    config.defaults.idle_teardown_secs = 90;
    EXPECT_EQ(in_use_window_secs(config), 90u);
    // The preset wins although the default of 90 is still set and shorter.
    config.active_preset = "eco";  // its own 120 s
    EXPECT_EQ(in_use_window_secs(config), 120u);

    struct Case {
        std::uint64_t last_used;
        std::uint64_t now;
        bool in_use;
    };
    // With a window of 120 the limit itself counts as in use: 120 seconds idle passes and 121 does
    // not. A last use later than now counts as zero idle time.
    for (const Case& c : {Case{1000, 1120, true}, Case{1000, 1121, false}, Case{1000, 1000, true},
                          Case{2000, 1000, true} /* clock went back */}) {
        const DemandView d = demand_view("A", c.last_used, c.now, 120);
        EXPECT_EQ(d.in_use, c.in_use) << c.last_used << " " << c.now;
        EXPECT_EQ(d.last_used, c.last_used);
        EXPECT_EQ(d.mount_key, "A");
    }
}

}  // namespace
}  // namespace velantrine::server::provider::placement::policy
