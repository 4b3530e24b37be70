/*
 * Reads, writes and checks the router's JSON configuration. The built-in presets are merged in
 * after reading and taken out before writing, so the file holds only the user's own and the
 * built-ins come from the code each time. load_config does not call validate, so checking a loaded
 * configuration is a separate step.
 */
#include "provider/placement/policy/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "provider/placement/policy/builtin.hpp"
#include "provider/placement/policy/schedule.hpp"

namespace velantrine::server::provider::placement::policy {

namespace fu_fs = fennimar_utils::fs;
using fennimar_utils::extend_err;
using fennimar_utils::fail;

namespace {
constexpr std::size_t kMaxCustomPresets = 10;
}  // namespace

std::filesystem::path config_path(const std::filesystem::path& data_dir) { return data_dir / "mining-router.json"; }

Result<RouterConfig> load_config(const std::filesystem::path& path) {
    // A missing file is created with the defaults, and a failure to write it fails the load as
    // well.
    if (!fu_fs::file_exists(path)) {
        RouterConfig config = RouterConfig::default_config();
        FU_CHECK(save_config(path, config));
        return config;
    }
    auto text = fu_fs::read_file_to_string(path);
    if (!text) return fail(extend_err(std::move(text.error()), "reading mining-router.json"));
    // Comments are stripped first because standard JSON has none.
    auto config = RouterConfig::deserialize(strip_jsonc(*text));
    if (!config) return fail(extend_err(std::move(config.error()), "parsing mining-router.json"));
    return std::move(*config).with_builtins();
}

Status save_config(const std::filesystem::path& path, const RouterConfig& config) {
    // Works on a copy, so the caller's configuration keeps its built-in presets.
    RouterConfig stored = config;
    // Changes made to a preset under a built-in name are therefore not stored.
    std::erase_if(stored.presets, [](const auto& entry) { return is_builtin(entry.first); });
    auto text = fennimar_utils::json::to_pretty_record(stored);
    if (!text) return fail(extend_err(std::move(text.error()), "serializing mining-router.json"));
    auto written = fu_fs::write_string_to_file(path, *text);
    if (!written) return fail(extend_err(std::move(written.error()), "writing mining-router.json"));
    return {};
}

std::string strip_jsonc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    bool in_string = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '"') {
                in_string = false;
            } else if (c == '\\' && i + 1 < n) {
                out += text[i + 1];  // an escaped quote does not end the string
                i += 2;
                continue;
            }
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t eol = text.find('\n', i + 2);
            // A comment on the last line without a line feed ends the text.
            if (eol == std::string_view::npos) break;
            i = eol;  // the line feed itself is kept
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            std::size_t j = i + 2;  // the opening star cannot close the comment
            while (j < n && !(text[j] == '*' && j + 1 < n && text[j + 1] == '/')) {
                if (text[j] == '\n') out += '\n';
                ++j;
            }
            // A block comment that is never closed swallows the rest of the text.
            i = j < n ? j + 2 : n;
            continue;
        }
        // A lone slash is copied too and left for the parser to refuse.
        out += c;
        ++i;
    }
    return out;
}

bool is_hhmm(std::string_view text) {
    // Stricter than the schedule's reading: exactly one colon and no blanks.
    if (std::count(text.begin(), text.end(), ':') != 1) return false;
    // A time such as "09:00 " is refused here, before parse_hhmm judges the numbers.
    if (text.find_first_of(" \t\n\v\f\r") != std::string_view::npos) return false;
    return parse_hhmm(text).has_value();
}

// ---- RouterConfig operations ----

RouterConfig RouterConfig::default_config() {
    RouterConfig config;
    config.active_preset = "balanced";
    config.machines.push_back(MachineProfile{});
    for (auto& [name, preset] : builtin_presets()) config.presets.insert_or_assign(std::move(name), std::move(preset));
    return config;
}

RouterConfig RouterConfig::with_builtins() && {
    // Replaces a preset from the file that bears a built-in name.
    for (auto& [name, preset] : builtin_presets()) presets.insert_or_assign(std::move(name), std::move(preset));
    if (!active_preset) active_preset = "balanced";
    return std::move(*this);
}

std::vector<std::string> RouterConfig::custom_preset_names() const {
    std::vector<std::string> names;
    for (const auto& [name, preset] : presets) {
        if (!is_builtin(name)) names.push_back(name);
    }
    // Sorted here, so the result does not depend on the order of the map.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the first problem found. The built-ins must be merged in before the call, or an active
// preset such as "balanced" counts as undefined.
std::expected<void, std::string> RouterConfig::validate() const {
    if (active_preset && !presets.contains(*active_preset))
        return std::unexpected(fmt::format("active_preset '{}' is not defined", *active_preset));
    for (const auto& [name, preset] : presets) {
        for (const Break& b : preset.breaks) {
            if (!is_hhmm(b.start) || !is_hhmm(b.end))
                return std::unexpected(
                    fmt::format("preset '{}': break times must be HH:MM (got {}..{})", name, b.start, b.end));
        }
    }
    for (const MachineProfile& m : machines) {
        if (m.max_concurrent_models == 0u) return std::unexpected(std::string("machines[].max_concurrent_models must be > 0"));
    }
    const auto custom = static_cast<std::size_t>(
        std::count_if(presets.begin(), presets.end(), [](const auto& entry) { return !is_builtin(entry.first); }));
    // Built-in presets do not count: ten custom ones pass and an eleventh is refused.
    if (custom > kMaxCustomPresets)
        return std::unexpected(
            fmt::format("at most {} custom presets are allowed (have {})", kMaxCustomPresets, custom));
    return {};
}

// The pointer leads into config, so it holds only while config lives and that preset stays in it.
// It is null when no preset is active or the name is unknown.
const Preset* active_preset(const RouterConfig& config) {
    if (!config.active_preset || config.presets.empty()) return nullptr;
    const auto it = config.presets.find(*config.active_preset);
    return it == config.presets.end() ? nullptr : &it->second;
}

}  // namespace velantrine::server::provider::placement::policy
