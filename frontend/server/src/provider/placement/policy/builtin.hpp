// The five presets every configuration offers ("balanced", "speech", "studio",
// "eco", "night") and the test that tells them from the user's own presets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::placement::policy {

// Freshly built on each call, in the order above.
std::vector<std::pair<std::string, Preset>> builtin_presets();

// Any model of `modality` ("*") at `priority`.
WarmEntry warm(std::string modality, std::int64_t priority);

// A rule that keeps models of these modalities out of the warm set.
Rule bg_only(std::vector<std::string> modalities);

// Exact, case-sensitive match of a built-in name.
bool is_builtin(std::string_view name);

}  // namespace velantrine::server::provider::placement::policy
