/*
 * Exercises the policy configuration end to end: loading, saving, comment stripping, validation,
 * and the merge of built-in presets. The file tests share a fixture with a temporary home, write
 * raw text or a RouterConfig to its mining-router.json, and compare both the loaded record and the
 * exact bytes on disk. The remaining tests need no file and feed tables of inputs straight to
 * strip_jsonc, is_hhmm, validate and the preset helpers. Expected error texts are spelled out in
 * full or by prefix, so a changed wording or a changed order of checks shows up here.
 */
#include "provider/placement/policy/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "provider/placement/policy/builtin.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::placement::policy {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends untouched, so comparisons are byte for byte. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the old content. The stream is a temporary that closes at the end of its statement, so
// the text is flushed before a following load_config reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The built-ins in the same map form as RouterConfig::presets, so that one comparison covers both
// names and contents.
std::map<std::string, Preset> builtin_map() {
    std::map<std::string, Preset> out;
    for (auto& [name, preset] : builtin_presets()) out.emplace(std::move(name), std::move(preset));
    return out;
}

// The exact text expected from saving the default configuration: members in declaration order,
// unset values as null, two-space indentation and no line feed at the end. "presets" is empty
// because save_config leaves the built-ins out, although the record in memory has them.
const char* const kDefaultFile = R"({
  "version": 1,
  "enabled": false,
  "active_preset": "balanced",
  "defaults": {
    "idle_teardown_secs": null,
    "preempt_wait_secs": null,
    "wake_budget_ms": null,
    "timezone": null
  },
  "machines": [
    {
      "match": {
        "hardware_tag": null
      },
      "vram_budget_mb": null,
      "max_concurrent_models": null
    }
  ],
  "presets": {}
})";

// GoogleTest builds a new fixture for each test, so no test sees a file left by another one. The
// path is derived through config_path, as is the name checked in the first test.
class PolicyFileTest : public ::testing::Test {
protected:
    fs::path path() const { return config_path(home_.data_dir()); }
    vtn::testing::TempHome home_;
};

// The first load has two results to check: the record handed back, with the built-ins, and the
// file it created, without them. They must differ in just that way.
TEST_F(PolicyFileTest, MissingFileIsCreatedWithTheDefaultsButNoBuiltins) {
    EXPECT_EQ(path(), home_.data_dir() / "mining-router.json");
    auto config = load_config(path());
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(*config, RouterConfig::default_config());
    EXPECT_EQ(config->active_preset, "balanced");
    EXPECT_EQ(config->presets, builtin_map());
    EXPECT_EQ(read_file(path()), kDefaultFile);
}

// An empty object is not the same as a missing file: the default configuration has one machine
// entry, while here machines stays empty. The active preset is absent from the text and gets its
// name from the merge with the built-ins.
TEST_F(PolicyFileTest, EmptyObjectLoadsWithBuiltinsAndBalanced) {
    write_file(path(), "{}");
    auto config = load_config(path());
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->version, 1u);
    EXPECT_FALSE(config->enabled);
    EXPECT_TRUE(config->machines.empty());
    EXPECT_EQ(config->active_preset, "balanced");
    EXPECT_EQ(config->presets, builtin_map());
}

TEST_F(PolicyFileTest, BuiltinsRoundTripThroughSaveAndLoadByteForByte) {
    // Each built-in preset written and read back is the same record and the same text.
    for (const auto& [name, preset] : builtin_presets()) {
        // The text is compared as well as the record, since a writer that changed member order or
        // dropped a null could still give an equal record.
        const std::string text = fennimar_utils::json::to_pretty(nlohmann::ordered_json(preset));
        auto back = fennimar_utils::json::parse_record<Preset>(text);
        ASSERT_TRUE(back) << name << ": " << back.error().to_string();
        EXPECT_EQ(*back, preset) << name;
        EXPECT_EQ(fennimar_utils::json::to_pretty(nlohmann::ordered_json(*back)), text) << name;
    }
    // A configuration with custom presets: save, load, save gives the same file
    // and the same configuration, with the built-ins back in place.
    RouterConfig config = RouterConfig::default_config();
    // The values differ from the defaults on purpose: a member that the reader or writer forgot
    // would come back as its default and break the equality below. The accented name, the moon
    // sign and the negative priority also cover UTF-8 and signed numbers.
    config.enabled = true;
    config.active_preset = "nuit d'été";
    config.presets["nuit d'été"] = Preset{
        .warm = {WarmEntry{.modality = "chat", .model_id = "llama", .quantization = "Q4_K_M", .weight_mb = 4200,
                           .priority = -2}},
        .rules = {Rule{.when = Predicate{.modality = ModalityMatch{"music"}, .in_flight = 1}, .preempt_warm = true}},
        .breaks = {Break{.days = {"Sat", "sun"}, .start = "22:00", .end = "06:30", .action = "release_gpu",
                         .label = "sieste ☾"}},
        .on_break_end = "restore_warm",
    };
    ASSERT_TRUE(save_config(path(), config));
    const std::string first = read_file(path());
    auto loaded = load_config(path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Holds only because default_config already contains the built-ins: saving drops them and
    // loading adds them again.
    EXPECT_EQ(*loaded, config);
    ASSERT_TRUE(save_config(path(), *loaded));
    EXPECT_EQ(read_file(path()), first);
    EXPECT_NE(first.find("sieste ☾"), std::string::npos);
    // The brace in the pattern restricts the search to a preset definition; a mere mention of the
    // name as a string value would not match.
    EXPECT_EQ(first.find("\"balanced\": {"), std::string::npos);
}

// Unknown members are accepted on load, both at the top level and inside a preset, but the record
// has no place for them, so the next save loses them.
TEST_F(PolicyFileTest, SaveDropsBuiltinNamesAndUnknownMembers) {
    write_file(path(), R"({"future": 1, "presets": {"eco": {"warm": [{"modality": "chat", "model_id": "x"}]},
                           "mine": {"extra": true, "idle_teardown_secs": 9}}})");
    auto loaded = load_config(path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The built-in content wins over a custom preset of the same name.
    EXPECT_EQ(loaded->presets.at("eco"), builtin_map().at("eco"));
    // The custom "eco" was already replaced during loading, so the save has only the built-in
    // content under that name and leaves it out. "mine" is the one preset that survives.
    ASSERT_TRUE(save_config(path(), *loaded));
    const std::string saved = read_file(path());
    EXPECT_EQ(saved.find("future"), std::string::npos);
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_EQ(saved.find("\"eco\""), std::string::npos);
    EXPECT_NE(saved.find("\"mine\": {"), std::string::npos);
    EXPECT_EQ(saved.back(), '}');
}

TEST_F(PolicyFileTest, CommentsAreIgnoredAndErrorsKeepTheirLines) {
    // Comment marks appear both as real comments and inside strings. The preset key and
    // active_preset carry the same odd name, so damage to either string would be noticed.
    write_file(path(), "// policy\n{\n  /* several\n     lines */ \"enabled\": true, // on\n"
                       "  \"active_preset\": \"a//b /* c */\",\n  \"presets\": {\"a//b /* c */\": {}}\n}");
    auto loaded = load_config(path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(loaded->enabled);
    EXPECT_EQ(loaded->active_preset, "a//b /* c */");

    write_file(path(), "{\n  /* a\n  b */\n  \"version\": \"2\"\n}");
    auto bad = load_config(path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "parsing mining-router.json || invalid type: string \"2\", expected u32 at line 4 column 16");
}

TEST_F(PolicyFileTest, FailuresCarryTheirContextAndLeaveTheFileAlone) {
    // Stripping removes comments only, so a trailing comma reaches the parser and is an error.
    const std::string trailing_comma = R"({"enabled": true,})";
    write_file(path(), trailing_comma);
    auto bad = load_config(path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message->starts_with("parsing mining-router.json || ")) << *bad.error().message;
    // A file that fails to parse must not be replaced by the defaults, since the user's text would
    // be lost.
    EXPECT_EQ(read_file(path()), trailing_comma);

    // "action" has no default, unlike "days" and "label", which are missing here too without being
    // reported.
    write_file(path(), R"({"presets": {"p": {"breaks": [{"start": "1:00", "end": "2:00"}]}}})");
    bad = load_config(path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message->starts_with("parsing mining-router.json || missing field `action`"));

    // The byte 0xFF cannot occur in valid UTF-8. The error carries the reading context, so the
    // text is rejected before any parsing.
    write_file(path(), "{\"enabled\": true, \"active_preset\": \"\xff\"}");
    bad = load_config(path());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message->starts_with("reading mining-router.json || ")) << *bad.error().message;

    // A data directory that is a file: the default cannot be written.
    write_file(home_.path() / "blocked", "x");
    // The parent is a regular file, so nothing can exist below it. The load takes this as a
    // missing file and fails on writing the default, hence the writing context instead of the
    // reading one.
    auto unwritable = load_config(home_.path() / "blocked" / "mining-router.json");
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().message->starts_with("writing mining-router.json || "));
}

TEST(PolicyJsoncTest, StripsOnlyComments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"a\": 1} // note", "{\"a\": 1} "},
        {"// x\n{}", "\n{}"},
        {"{/* a\nb\n*/}", "{\n\n}"},
        {"{}/* never closed\nstill", "{}\n"},
        {"{} /*/ still open */x", "{} x"},
        {"\"a//b\" \"c/*d*/\"", "\"a//b\" \"c/*d*/\""},
        {R"("q\"//kept" // gone)", R"("q\"//kept" )"},
        {"1 / 2 /", "1 / 2 /"},
        {"\"end\\", "\"end\\"},
        {"{\"é\": \"ü\"} /* ☾ */", "{\"é\": \"ü\"} "},
        {"[1,]", "[1,]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_jsonc(in), out) << in;
}

TEST(PolicyValidateTest, TimesOfDay) {
    // The number of digits is free: "7:05" and "0007:0059" both pass, because only the values are
    // limited.
    for (const char* good : {"7:05", "07:5", "00:00", "23:59", "+7:00", "0007:0059"}) EXPECT_TRUE(is_hhmm(good)) << good;
    // "4294967296:00" is 2^32 hours, which would wrap to a valid 0 in 32-bit arithmetic. Blanks,
    // doubled signs and a sign without digits are refused as well.
    for (const char* bad : {"24:00", "12:60", "12", "12:30:00", " 7:00", "7:00 ", "+:00", "-1:00", "7:", ":30",
                            "++7:00", "7:-5", "4294967296:00", "a:00", ""})
        EXPECT_FALSE(is_hhmm(bad)) << bad;
}

// The names are distinct and none is a built-in, so count is exactly the number the limit is
// checked against. The built-ins also in the map do not count.
RouterConfig with_custom_presets(int count) {
    RouterConfig config = RouterConfig::default_config();
    for (int i = 0; i < count; ++i) config.presets["custom" + std::to_string(i)] = Preset{};
    return config;
}

TEST(PolicyValidateTest, FirstProblemWins) {
    // Indexing creates the preset "late" on first use, so the configuration has a single custom
    // preset with a single break.
    const auto with_break = [](std::string start, std::string end) {
        RouterConfig c = RouterConfig::default_config();
        c.presets["late"].breaks.push_back(Break{.start = std::move(start), .end = std::move(end), .action = "x"});
        return c;
    };
    RouterConfig missing_active = RouterConfig::default_config();
    missing_active.active_preset = "gone";
    // Built without default_config, so its preset map has no "balanced". Validation looks at the
    // map as it stands and does not merge first.
    RouterConfig no_builtins;
    no_builtins.active_preset = "balanced";
    RouterConfig zero_models = RouterConfig::default_config();
    zero_models.machines.push_back(MachineProfile{.max_concurrent_models = 0});
    // Three faults in one record: an undefined active preset, too many custom presets and a zero
    // model limit. Only the first one found may be reported.
    RouterConfig everything_wrong = with_custom_presets(11);
    everything_wrong.active_preset = "gone";
    everything_wrong.machines.push_back(MachineProfile{.max_concurrent_models = 0});

    struct Case {
        const char* name;
        RouterConfig config;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases = {
        {"default", RouterConfig::default_config(), ""},
        {"no active preset", RouterConfig{}, ""},
        {"missing active preset", missing_active, "active_preset 'gone' is not defined"},
        {"built-ins are not added", no_builtins, "active_preset 'balanced' is not defined"},
        {"break across midnight", with_break("22:00", "7:00"), ""},
        {"break with seconds", with_break("22:00", "07:00:00"),
         "preset 'late': break times must be HH:MM (got 22:00..07:00:00)"},
        {"bad start", with_break("25:00", "01:00"), "preset 'late': break times must be HH:MM (got 25:00..01:00)"},
        {"zero models", zero_models, "machines[].max_concurrent_models must be > 0"},
        {"ten custom presets", with_custom_presets(10), ""},
        {"eleven custom presets", with_custom_presets(11), "at most 10 custom presets are allowed (have 11)"},
        {"active preset checked first", everything_wrong, "active_preset 'gone' is not defined"},
    };
    // ASSERT_FALSE leaves the whole test when a bad configuration passes, so later cases are then
    // not run; the EXPECT checks carry on.
    for (const Case& c : cases) {
        const auto result = c.config.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// The order of the table is part of the check, and the indexes below rely on it: 2 is studio, 3 is
// eco and 4 is night.
TEST(PolicyBuiltinTest, TableContent) {
    const auto presets = builtin_presets();
    std::vector<std::string> names;
    for (const auto& [name, preset] : presets) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"balanced", "speech", "studio", "eco", "night"}));
    const auto& studio = presets[2].second;
    EXPECT_EQ(studio.warm, (std::vector<WarmEntry>{warm("image", 10), warm("music", 5)}));
    ASSERT_EQ(studio.rules.size(), 1u);
    EXPECT_TRUE(studio.rules[0].bg_only);
    EXPECT_EQ(studio.rules[0].when.modality, ModalityMatch{std::vector<std::string>{"decision"}});
    // Equality with an otherwise default Preset also proves that eco has no warm entries, rules or
    // breaks.
    EXPECT_EQ(presets[3].second, Preset{.idle_teardown_secs = 120});
    const auto& night = presets[4].second;
    EXPECT_EQ(night.breaks, (std::vector<Break>{Break{.days = {"*"}, .start = "00:00", .end = "05:00",
                                                      .action = "release_gpu", .label = "training"}}));
    EXPECT_EQ(night.on_break_end, "restore_warm");
    EXPECT_EQ(warm("tts", 5), (WarmEntry{.modality = "tts", .model_id = "*", .priority = 5}));

    for (const char* name : {"balanced", "speech", "studio", "eco", "night"}) EXPECT_TRUE(is_builtin(name)) << name;
    // Names must match exactly: case, trailing blanks and longer names that start like a built-in
    // all count as different.
    for (const char* name : {"", "Eco", "eco ", "nightly", "balanced2"}) EXPECT_FALSE(is_builtin(name)) << name;
}

TEST(PolicyBuiltinTest, MergeNamesAndActivePreset) {
    RouterConfig config;
    config.presets["zeta"] = {};
    config.presets["Alpha"] = {};
    config.presets["alpha"] = {};
    // A preset stored under a built-in name is not listed as custom, and the merge below
    // overwrites its content.
    config.presets["balanced"] = Preset{.idle_teardown_secs = 1};
    // Sorted by byte value, so the upper-case "Alpha" comes before "alpha".
    EXPECT_EQ(config.custom_preset_names(), (std::vector<std::string>{"Alpha", "alpha", "zeta"}));
    EXPECT_EQ(active_preset(config), nullptr);

    // Works on a copy, because config is still needed to compare the custom names before and after
    // the merge.
    RouterConfig merged = RouterConfig(config).with_builtins();
    EXPECT_EQ(merged.active_preset, "balanced");
    EXPECT_EQ(merged.presets.at("balanced"), builtin_map().at("balanced"));
    EXPECT_EQ(merged.custom_preset_names(), config.custom_preset_names());
    ASSERT_NE(active_preset(merged), nullptr);
    EXPECT_EQ(*active_preset(merged), builtin_map().at("balanced"));
    EXPECT_TRUE(RouterConfig{}.with_builtins().custom_preset_names().empty());

    // The merge fills in "balanced" only when no active preset is set. A name that is set but
    // unknown stays, and looking it up gives null.
    RouterConfig named;
    named.active_preset = "missing";
    named = std::move(named).with_builtins();
    EXPECT_EQ(named.active_preset, "missing");  // kept even though it names nothing
    EXPECT_EQ(active_preset(named), nullptr);
    RouterConfig no_presets;
    no_presets.active_preset = "";
    no_presets.presets.clear();
    EXPECT_EQ(active_preset(no_presets), nullptr);
}

}  // namespace
}  // namespace velantrine::server::provider::placement::policy
