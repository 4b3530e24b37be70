/*
 * Builds the fixed presets and answers whether a name belongs to one. The configuration code adds
 * them after loading and drops them before saving.
 */
#include "provider/placement/policy/builtin.hpp"

#include <algorithm>
#include <array>

namespace velantrine::server::provider::placement::policy {

namespace {
// Must name the same presets as builtin_presets. A name only in this list would be dropped on
// saving and not put back on loading; one only in the presets would be stored and counted as
// custom.
constexpr std::array<std::string_view, 5> kBuiltinNames = {"balanced", "speech", "studio", "eco", "night"};
}  // namespace

WarmEntry warm(std::string modality, std::int64_t priority) {
    return WarmEntry{.modality = std::move(modality), .model_id = "*", .priority = priority};
}

Rule bg_only(std::vector<std::string> modalities) {
    return Rule{.when = Predicate{.modality = ModalityMatch{std::move(modalities)}}, .bg_only = true};
}

bool is_builtin(std::string_view name) {
    return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

std::vector<std::pair<std::string, Preset>> builtin_presets() {
    std::vector<std::pair<std::string, Preset>> out;
    out.emplace_back("balanced", Preset{.warm = {warm("chat", 10), warm("tts", 5)}});
    out.emplace_back("speech", Preset{.warm = {warm("tts", 10), warm("stt", 5)}});
    out.emplace_back("studio", Preset{.warm = {warm("image", 10), warm("music", 5)}, .rules = {bg_only({"decision"})}});
    // Has no warm entries; its one setting tears idle models down after 120 seconds.
    out.emplace_back("eco", Preset{.idle_teardown_secs = 120});
    // The warm entries of "balanced", plus a break from midnight to five.
    out.emplace_back("night", Preset{.warm = {warm("chat", 10), warm("tts", 5)},
                                     .breaks = {Break{.days = {"*"},
                                                      .start = "00:00",
                                                      .end = "05:00",
                                                      .action = "release_gpu",
                                                      .label = "training"}},
                                     .on_break_end = "restore_warm"});
    return out;
}

}  // namespace velantrine::server::provider::placement::policy
