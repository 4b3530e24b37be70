// mining-router.json: where it lives, loading (comments allowed), saving
// (built-in presets left out) and the time-of-day test of validation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::placement::policy {

// "{data_dir}/mining-router.json".
std::filesystem::path config_path(const std::filesystem::path& data_dir);

// A missing file is created with RouterConfig::default_config() first.
// Otherwise read, strip comments, parse and merge the built-in presets.
// Failures: "reading mining-router.json" / "parsing mining-router.json" || cause.
Result<RouterConfig> load_config(const std::filesystem::path& path);

// Pretty JSON without the built-in presets, written atomically.
// Failures: "serializing mining-router.json" / "writing mining-router.json" || cause.
Status save_config(const std::filesystem::path& path, const RouterConfig& config);

// Drops // and /* */ comments outside strings; line feeds inside comments stay
// so that parse errors keep their line numbers.
std::string strip_jsonc(std::string_view text);

// "H:M" with one colon, digits (one leading '+' allowed), hour < 24, minute < 60.
bool is_hhmm(std::string_view text);

}  // namespace velantrine::server::provider::placement::policy
