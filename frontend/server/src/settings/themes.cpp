#include "settings/themes.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"
#include "state/state.hpp"

namespace velantrine::server::settings {

namespace json = fennimar_utils::json;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

using Field = std::string Theme::*;

struct FieldInfo {
    std::string_view key;
    std::string_view label;  // empty: not examined by the colour rule
    Field field;
};

constexpr std::array<FieldInfo, 14> kFields{{
    {"background", "", &Theme::background},
    {"primary", "Primary", &Theme::primary},
    {"secondary", "Secondary", &Theme::secondary},
    {"success", "Success", &Theme::success},
    {"error", "Error", &Theme::error},
    {"warning", "Warning", &Theme::warning},
    {"muted", "Muted", &Theme::muted},
    {"surface", "Surface", &Theme::surface},
    {"accent", "Accent", &Theme::accent},
    {"text", "Text", &Theme::text},
    {"highlight", "Highlight", &Theme::highlight},
    {"dim", "Dim", &Theme::dim},
    {"mantle", "Mantle", &Theme::mantle},
    {"crust", "Crust", &Theme::crust},
}};

Theme make(std::array<const char*, 14> colours) {
    Theme t;
    for (std::size_t i = 0; i < kFields.size(); ++i) t.*kFields[i].field = colours[i];
    return t;
}

bool valid_colour(std::string_view value) {
    auto v = fennimar_utils::utf8::trim_white_space(value);
    if (v.empty()) return false;
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (v.size() != 6) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

Theme Theme::default_theme() { return builtin_themes().front().theme; }

std::vector<std::string_view> Theme::invalid_fields() const {
    std::vector<std::string_view> out;
    for (const auto& f : kFields)
        if (!f.label.empty() && !valid_colour(this->*f.field)) out.push_back(f.label);
    return out;
}

Status read_json(const json::Value& v, Theme& out) {
    if (v.is_array() && v.items().size() < kFields.size())
        return fennimar_utils::fail(json::error_at(
            v, "invalid length " + std::to_string(v.items().size()) + ", expected struct Theme with 14 elements"));
    json::RecordReader r(v, "struct Theme");
    for (const auto& f : kFields) r.required(f.key, out.*f.field);
    return r.finish();
}

void to_json(nlohmann::ordered_json& j, const Theme& t) {
    j = nlohmann::ordered_json::object();
    for (const auto& f : kFields) j.emplace(std::string(f.key), t.*f.field);
}

std::string default_active_theme() { return "ayu"; }

const std::vector<NamedTheme>& builtin_themes() {
    static const std::vector<NamedTheme> themes{
        {"ayu", make({"#0f1419", "#ff8f40", "#bfbdb6", "#aad94c", "#f07178", "#e6b450", "#565B66", "#6C7380",
                      "#59c2ff", "#bfbdb6", "#d2a6ff", "#5c6773", "#090e10", "#0D1017"})},
        {"catppuccin-mocha", make({"#1e1e2e", "#cba6f7", "#cdd6f4", "#a6e3a1", "#f38ba8", "#f9e2af", "#7f849c",
                                   "#45475a", "#74c7ec", "#bac2de", "#fab387", "#585b70", "#181825", "#11111b"})},
        {"carbon", make({"#161616", "#82cfff", "#a8a8a8", "#6fdc8c", "#ee5396", "#fddc69", "#6F6F6F", "#393939",
                         "#ff7eb6", "#c8ccd4", "#be95ff", "#525252", "#1e1e1e", "#0d0d0d"})},
        {"catppuccin-latte", make({"#eff1f5", "#8839ef", "#4c4f69", "#40a02b", "#d20f39", "#df8e1d", "#5c5f77",
                                   "#bcc0cc", "#209fb5", "#5c5f77", "#fe640b", "#7c7f93", "#e6e9ef", "#dce0e8"})},
    };
    return themes;
}

Result<std::string> themes_dir() {
    FU_TRY(auto dir, state::get_runtime_path());
    return dir + "/themes";
}

Status validate_theme_name(std::string_view name) {
    // The file is "{name}.json": that whole name must be one usable entry.
    constexpr std::size_t kLongest = fennimar_utils::file_name::kMaxBytes - std::string_view(".json").size();
    if (name.empty()) return fennimar_utils::err("invalid theme name: it is empty");
    if (name.size() > kLongest)
        return fennimar_utils::err(fmt::format("invalid theme name: longer than {} bytes", kLongest));
    if (name.find("..") != std::string_view::npos || !fennimar_utils::file_name::usable(std::string(name) + ".json"))
        return fennimar_utils::err("invalid theme name: must not contain '..', '/', '\\', or null bytes");
    return {};
}

Result<std::vector<std::string>> list_theme_files() {
    FU_TRY(auto dir, themes_dir());
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return std::vector<std::string>{};
    FU_TRY(auto entries, fennimar_utils::fs::list_dir(dir));
    std::vector<std::string> names;
    constexpr std::string_view suffix = ".json";
    // Only names that can be loaded and deleted: a file put there by hand
    // under another name is not a theme of ours.
    for (auto& e : entries)
        if (e.ends_with(suffix) && validate_theme_name(std::string_view(e).substr(0, e.size() - suffix.size())))
            names.push_back(e.substr(0, e.size() - suffix.size()));
    std::sort(names.begin(), names.end());
    return names;
}

Result<Theme> load_theme_from_file(std::string_view name) {
    FU_CHECK(validate_theme_name(name));
    FU_TRY(auto dir, themes_dir());
    return fennimar_utils::extend_err(json::read_json_from_file<Theme>(dir + "/" + std::string(name) + ".json"),
                                      "loading theme file: " + std::string(name));
}

Status save_theme_to_file(std::string_view name, const Theme& theme) {
    FU_CHECK(validate_theme_name(name));
    FU_TRY(auto dir, themes_dir());
    return fennimar_utils::extend_err(json::write_json_to_file(dir + "/" + std::string(name) + ".json", theme),
                                      "saving theme file: " + std::string(name));
}

void write_default_themes() {
    auto dir = themes_dir();
    if (!dir) {
        spdlog::warn("Failed to resolve themes directory: {}", dir.error().to_string());
        return;
    }
    for (const auto& [name, theme] : builtin_themes()) {
        const std::string path = *dir + "/" + std::string(name) + ".json";
        // An existing file keeps the user's edits.
        if (fennimar_utils::fs::file_exists(path)) continue;
        if (auto st = json::write_json_to_file(path, theme); st)
            spdlog::info("Wrote default theme: {}", name);
        else
            spdlog::warn("Failed to write default theme '{}': {}", name, st.error().to_string());
    }
}

}  // namespace velantrine::server::settings
