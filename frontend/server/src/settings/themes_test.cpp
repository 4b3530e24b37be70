#include "settings/themes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture_test.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::settings {
namespace {

namespace fs = std::filesystem;
namespace json = fennimar_utils::json;
using vtn::testing::TempHome;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ThemeTest, ColourRule) {
    struct Case {
        std::string value;
        bool valid;
    };
    for (const auto& c : std::vector<Case>{
             {"#ff8f40", true},
             {"ff8f40", true},
             {"##ff8f40", true},
             {" #FF8F40\t", true},
             {"\xC2\xA0#ff8f40\xE3\x80\x80", true},  // no-break space and ideographic space trim too
             {"", false},
             {"   ", false},
             {"#", false},
             {"#fff", false},
             {"#ff8f40ff", false},
             {"#ff8f4g", false},
             {"# ff8f40", false},
             {"rgb(255,143,64)", false},
             {"#ff8f4\xC3\xA9", false},
         }) {
        Theme t = Theme::default_theme();
        t.accent = c.value;
        const auto bad = t.invalid_fields();
        EXPECT_EQ(bad.empty(), c.valid) << "'" << c.value << "'";
        if (!c.valid) {
            EXPECT_EQ(bad, (std::vector<std::string_view>{"Accent"}));
        }
    }

    Theme odd_background = Theme::default_theme();
    odd_background.background = "not a colour";
    EXPECT_TRUE(odd_background.invalid_fields().empty());

    Theme all_bad{"x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"};
    EXPECT_EQ(all_bad.invalid_fields(),
              (std::vector<std::string_view>{"Primary", "Secondary", "Success", "Error", "Warning", "Muted", "Surface",
                                             "Accent", "Text", "Highlight", "Dim", "Mantle", "Crust"}));
    for (const auto& [name, theme] : builtin_themes()) EXPECT_TRUE(theme.invalid_fields().empty()) << name;
}

TEST(ThemeTest, NameRule) {
    for (std::string_view name : {"..", "a..b", "../x", "a/b", "a\\b"})
        EXPECT_EQ(validate_theme_name(name).error().message,
                  "invalid theme name: must not contain '..', '/', '\\', or null bytes")
            << name;
    EXPECT_FALSE(validate_theme_name(std::string_view("a\0b", 3)));
    // A control character, or a file name past the file-name rule's 128 bytes.
    EXPECT_FALSE(validate_theme_name("a\nb"));
    EXPECT_EQ(validate_theme_name(std::string(124, 't')).error().message,
              "invalid theme name: longer than 123 bytes");
    EXPECT_EQ(validate_theme_name("").error().message, "invalid theme name: it is empty");
    EXPECT_TRUE(validate_theme_name(std::string(123, 't')));
    for (std::string_view name : {"My Theme", ".", ".hidden", "thème", "custom"})
        EXPECT_TRUE(validate_theme_name(name)) << name;
}

TEST(ThemeTest, JsonForms) {
    auto def = nlohmann::ordered_json(Theme::default_theme());
    EXPECT_EQ(def.dump(),
              R"({"background":"#0f1419","primary":"#ff8f40","secondary":"#bfbdb6","success":"#aad94c","error":"#f07178","warning":"#e6b450","muted":"#565B66","surface":"#6C7380","accent":"#59c2ff","text":"#bfbdb6","highlight":"#d2a6ff","dim":"#5c6773","mantle":"#090e10","crust":"#0D1017"})");
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (auto& [k, v] : def.items()) arr.push_back(v);
    auto from_array = json::parse_record<Theme>(arr.dump());
    ASSERT_TRUE(from_array);
    EXPECT_EQ(*from_array, Theme::default_theme());

    arr.erase(arr.size() - 1);
    EXPECT_TRUE(json::parse_record<Theme>(arr.dump()).error().message->starts_with(
        "invalid length 13, expected struct Theme with 14 elements"));
    auto extra = def;
    extra["comment"] = 1;
    EXPECT_TRUE(json::parse_record<Theme>(extra.dump()));
    auto missing = def;
    missing.erase("crust");
    EXPECT_NE(json::parse_record<Theme>(missing.dump()).error().message->find("missing field `crust`"),
              std::string::npos);
}

TEST(ThemeFilesTest, DefaultsAreWrittenOnceAndNeverOverwritten) {
    TempHome home;
    const auto dir = home.data_dir() / "themes";
    EXPECT_TRUE(list_theme_files()->empty()) << "no themes directory yet";

    testing::LogCapture log;
    write_default_themes();
    EXPECT_EQ(*list_theme_files(), (std::vector<std::string>{"ayu", "carbon", "catppuccin-latte", "catppuccin-mocha"}));
    EXPECT_TRUE(log.contains("info Wrote default theme: catppuccin-mocha"));
    auto latte = load_theme_from_file("catppuccin-latte");
    ASSERT_TRUE(latte);
    EXPECT_EQ(latte->crust, "#dce0e8");
    EXPECT_TRUE(slurp(dir / "ayu.json").starts_with("{\n  \"background\": \"#0f1419\",\n  \"primary\""));

    // An edited file stays, a deleted one comes back, a folder in the way only costs its own theme.
    std::ofstream(dir / "ayu.json") << "edited";
    fs::remove(dir / "carbon.json");
    fs::remove(dir / "catppuccin-mocha.json");
    fs::create_directory(dir / "catppuccin-mocha.json");
    log.clear();
    write_default_themes();
    EXPECT_EQ(slurp(dir / "ayu.json"), "edited");
    EXPECT_TRUE(fs::is_regular_file(dir / "carbon.json"));
    EXPECT_TRUE(log.contains("warning Failed to write default theme 'catppuccin-mocha': ")) << log.text();
    EXPECT_FALSE(log.contains("Wrote default theme: ayu"));
}

TEST(ThemeFilesTest, ListingLoadingAndSaving) {
    TempHome home;
    const auto dir = home.data_dir() / "themes";
    fs::create_directories(dir);
    // Only names that can be loaded are listed: not an empty one, nor one
    // past what a theme name may hold.
    const std::string too_long = std::string(124, 't') + ".json";
    for (const std::string name : {"b.json", "a.json", "notes.txt", "x.JSON", ".json", too_long.c_str()})
        std::ofstream(dir / name) << "{}";
    EXPECT_EQ(*list_theme_files(), (std::vector<std::string>{"a", "b"}));

    // Loading checks the name first and never leaves the directory.
    std::ofstream(home.data_dir() / "state.json") << "{}";
    auto climb = load_theme_from_file("../state");
    ASSERT_FALSE(climb);
    EXPECT_EQ(climb.error().message, "invalid theme name: must not contain '..', '/', '\\', or null bytes");

    auto broken = load_theme_from_file("a");
    ASSERT_FALSE(broken);
    const std::string prefix = "loading theme file: a || could not parse JSON from file `" + (dir / "a.json").string() +
                               "` || could not parse JSON string || missing field `background`";
    EXPECT_EQ(broken.error().message->substr(0, prefix.size()), prefix);
    EXPECT_TRUE(load_theme_from_file("nope").error().message->starts_with("loading theme file: nope || could not read file"));

    Theme t = Theme::default_theme();
    t.primary = " #ABCDEF ";
    ASSERT_TRUE(save_theme_to_file(".", t));
    EXPECT_TRUE(fs::exists(dir / "..json"));
    EXPECT_EQ(load_theme_from_file(".")->primary, " #ABCDEF ");

    fs::create_directory(dir / "blocked.json");
    auto st = save_theme_to_file("blocked", t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message->starts_with("saving theme file: blocked || could not write JSON to file"));
}

}  // namespace
}  // namespace velantrine::server::settings
