// Colour themes of the web interface: the Theme record, its colour and name
// rules, the theme files under the data directory and the built-in presets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::settings {

struct Theme {
    std::string background;
    std::string primary;
    std::string secondary;
    std::string success;
    std::string error;
    std::string warning;
    std::string muted;
    std::string surface;
    std::string accent;
    std::string text;
    std::string highlight;
    std::string dim;
    std::string mantle;
    std::string crust;

    // The colours of the built-in "ayu".
    static Theme default_theme();
    // Labels ("Primary", ...) of the fields that are not a six-digit hex colour, in field order.
    std::vector<std::string_view> invalid_fields() const;

    bool operator==(const Theme&) const = default;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, Theme& out);
void to_json(nlohmann::ordered_json& j, const Theme& t);

// "ayu"
std::string default_active_theme();

// The built-in presets in the order they are written.
struct NamedTheme {
    std::string_view name;
    Theme theme;
};
const std::vector<NamedTheme>& builtin_themes();

// "{data directory}/themes"
fennimar_utils::Result<std::string> themes_dir();
// Refuses empty names and names holding "..", "/", "\" or NUL.
fennimar_utils::Status validate_theme_name(std::string_view name);
// Names of the "*.json" files of the themes directory, sorted; empty when it does not exist.
fennimar_utils::Result<std::vector<std::string>> list_theme_files();
fennimar_utils::Result<Theme> load_theme_from_file(std::string_view name);
fennimar_utils::Status save_theme_to_file(std::string_view name, const Theme& theme);
// Writes each built-in preset whose file is missing; outcomes are only logged.
void write_default_themes();

}  // namespace velantrine::server::settings
