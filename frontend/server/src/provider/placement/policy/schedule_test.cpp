/*
 * Checks time parsing, break selection and machine selection with tables of named cases, each name
 * being printed when its case fails. The preset table feeds one JSON preset through the real
 * deserializer and then asks both active_break and policy_intent about the same configuration.
 * Times come from at(), which builds them inside one fixed week, so no test depends on the clock.
 */
#include "provider/placement/policy/schedule.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "provider/placement/policy/intent.hpp"

namespace velantrine::server::provider::placement::policy {
namespace {

// UNIX seconds of a weekday and time (UTC) in the week of Monday 2024-01-01.
std::uint64_t at(std::string_view day, unsigned hour, unsigned minute = 0, unsigned second = 0) {
    // This is day 19723 since the epoch, and (19723 + 3) % 7 = 0, the index active_break uses for
    // "mon".
    constexpr std::uint64_t kMonday = 1704067200;
    constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    // The search below stops only on a match, so the day must be spelled exactly as in kDays.
    std::uint64_t index = 0;
    while (kDays[index] != day) ++index;
    // For example, at("fri", 23) is 1704067200 + 4 * 86400 + 23 * 3600 = 1704495600.
    return kMonday + index * 86400 + hour * 3600 + minute * 60 + second;
}

TEST(PolicyScheduleTest, ParsesTimesOfDay) {
    // " 7 : 5 " gives 7 * 3600 + 5 * 60 = 25500, and the 59 seconds of "12:30:59" leave 45000
    // unchanged. The hour 4294967296 is there because wrapping to 32 bits would turn it into 0, a
    // valid hour.
    const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
        {"07:30", 27000}, {" 7 : 5 ", 25500}, {"12:30:59", 45000}, {"+7:00", 25200}, {"0:0", 0},
        {"23:59", 86340}, {"24:00", std::nullopt}, {"7:60", std::nullopt}, {"-1:00", std::nullopt},
        {"7", std::nullopt}, {":30", std::nullopt}, {"7:", std::nullopt}, {"+:00", std::nullopt},
        {"4294967296:00", std::nullopt}, {"7h:00", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hhmm(text), expected) << '"' << text << '"';
}

// One model per modality, two of chat; sizes in MB.
const std::vector<ModelProfile> kProfiles = {
    {"chat", "llama-8b", 6000}, {"chat", "qwen-32b", 20000}, {"tts", "kokoro", 500}, {"stt", "whisper", 1500},
    {"image", "flux", 12000},   {"music", "acestep", 9000},  {"decision", "pelmor", 300},
};

// One preset with the results expected of it. The intent is compared as a vector, so the order of
// the keys counts as well as their presence.
struct PresetCase {
    const char* name;
    const char* preset;  // JSON of the active preset
    std::uint64_t now;
    std::string break_label;  // "" when no break is in force
    std::vector<std::string> intent;
};

// The active preset's breaks and rules, evaluated together as the reconcile pass does.
TEST(PolicyScheduleTest, BreaksRulesAndWarmEntriesOfTheActivePreset) {
    // The warm entry makes every case on this preset expect "llama-8b", inside the break and
    // outside it: a break in force does not change what policy_intent returns here.
    const char* across_midnight =
        R"({"warm": [["chat", "*", null, null, 1]], "breaks": [{"days": ["fri"], "start": "22:00", "end": "06:00",
            "action": "release_gpu", "label": "fri-night"}]})";
    // The windows overlap from 13:00 to 14:00. At 13:30 both apply and the order decides; at 14:30
    // the first has ended, so the second is found. Without warm entries the intent stays empty.
    const char* two_breaks =
        R"({"breaks": [{"days": ["*"], "start": "12:00", "end": "14:00", "action": "a", "label": "first"},
                       {"days": [], "start": "13:00", "end": "15:00", "action": "a", "label": "second"}]})";
    // Presets use both record forms, keyed objects and positional arrays. A positional break lists
    // days, start, end, action and label; a positional warm entry starts with modality, model id
    // and quantization and has its priority fifth. In the "priorities" case chat has 7, image 0,
    // stt none and tts -1: flux and whisper tie at 0 and are ordered by key, and kokoro comes
    // last.
    const std::vector<PresetCase> cases = {
        // Windows across midnight belong to the listed day only.
        {"fri 23:00 late part", across_midnight, at("fri", 23), "fri-night", {"llama-8b"}},
        {"fri 05:00 early part", across_midnight, at("fri", 5), "fri-night", {"llama-8b"}},
        {"sat 05:00 is not friday", across_midnight, at("sat", 5), "", {"llama-8b"}},
        {"fri 06:00 end is exclusive", across_midnight, at("fri", 6), "", {"llama-8b"}},
        {"fri 22:00 start is inclusive", across_midnight, at("fri", 22), "fri-night", {"llama-8b"}},
        {"fri 21:59:59", across_midnight, at("fri", 21, 59, 59), "", {"llama-8b"}},
        // Days: empty list and "*" mean every day; names ignore ASCII case, only three letters count.
        {"empty days", R"({"breaks": [{"start": "01:00", "end": "02:00", "action": "a", "label": "daily"}]})",
         at("wed", 1, 30), "daily", {}},
        {"star", R"({"breaks": [{"days": ["*"], "start": "01:00", "end": "02:00", "action": "a", "label": "s"}]})",
         at("tue", 1), "s", {}},
        {"Sun on sunday", R"({"breaks": [[["Mon", "Sun"], "00:00", "23:59", "a", "sun"]]})", at("sun", 12), "sun", {}},
        {"SUN not on saturday", R"({"breaks": [[["SUN"], "00:00", "23:59", "a", "sun"]]})", at("sat", 12), "", {}},
        {"sunday is not a day name", R"({"breaks": [[["sunday"], "00:00", "23:59", "a", "x"]]})", at("sun", 12), "",
         {}},
        {"equal start and end", R"({"breaks": [[[], "10:00", "10:00", "a", "never"]]})", at("mon", 10), "", {}},
        {"unreadable time", R"({"breaks": [[[], "10:00", "noon", "a", "never"], [[], "9:00", "11:00", "a", "ok"]]})",
         at("mon", 10), "ok", {}},
        {"first break in force wins", two_breaks, at("thu", 13, 30), "first", {}},
        {"second when only it applies", two_breaks, at("thu", 14, 30), "second", {}},
        // Warm entries: wildcard and empty id take the first profile of the modality; explicit ids stay as given.
        {"wildcard", R"({"warm": [{"modality": "chat", "model_id": "*"}, {"modality": "tts", "model_id": ""}]})",
         at("mon", 9), "", {"kokoro", "llama-8b"}},
        {"explicit and unknown ids",
         R"({"warm": [["chat", "qwen-32b", null, null, 3], ["chat", "not-hosted", null, null, 3]]})", at("mon", 9), "",
         {"not-hosted", "qwen-32b"}},
        {"no profile of the modality", R"({"warm": [["video", "*", null, null, 9], ["tts", "*"]]})", at("mon", 9), "",
         {"kokoro"}},
        {"modality is case-sensitive", R"({"warm": [["Chat", "*"]]})", at("mon", 9), "", {}},
        {"quantization joins the key", R"({"warm": [["chat", "*", "Q4_K_M"]]})", at("mon", 9), "",
         {"llama-8b::Q4_K_M"}},
        // Priorities: higher first, ties by key, unset counts as 0, negative after 0.
        {"priorities",
         R"({"warm": [["tts", "*", null, null, -1], ["stt", "*"], ["image", "*", null, null, 0], ["chat", "*", null, null, 7]]})",
         at("mon", 9), "", {"llama-8b", "flux", "whisper", "kokoro"}},
        // Background-only rules drop matching warm entries; other rules do nothing here.
        {"bg_only by modality list",
         R"({"warm": [["image", "*", null, null, 10], ["decision", "*", null, null, 8]],
             "rules": [{"when": {"modality": ["decision"]}, "bg_only": true}]})",
         at("mon", 9), "", {"flux"}},
        {"bg_only by single modality and model",
         R"({"warm": [["chat", "qwen-32b", null, null, 2], ["chat", "llama-8b", null, null, 1]],
             "rules": [{"when": {"modality": "chat", "model_id": "qwen-32b"}, "bg_only": true}]})",
         at("mon", 9), "", {"llama-8b"}},
        {"bg_only matching everything", R"({"warm": [["chat", "*"], ["tts", "*"]], "rules": [[{}, null, false, true]]})",
         at("mon", 9), "", {}},
        {"bg_only model on the resolved wildcard",
         R"({"warm": [["chat", "*"]], "rules": [{"when": {"model_id": "llama-8b"}, "bg_only": true}]})", at("mon", 9),
         "", {}},
        {"rules without bg_only are ignored",
         R"({"warm": [["chat", "*"]], "rules": [{"when": {"modality": "chat"}, "preempt_warm": true}]})", at("mon", 9),
         "", {"llama-8b"}},
    };
    for (const PresetCase& c : cases) {
        // The fragment is wrapped as the preset "p", which is also named as the active one, so a
        // case only has to write the preset itself.
        auto config = RouterConfig::deserialize(std::string(R"({"active_preset": "p", "presets": {"p": )") + c.preset +
                                                "}}");
        // An ASSERT is needed because the configuration is dereferenced below. It leaves the whole
        // test, so the cases after a parse failure do not run.
        ASSERT_TRUE(config) << c.name << ": " << config.error().to_string();
        const auto found = active_break(*config, c.now);
        // A break without a label would show as "?", which keeps it apart from the empty string
        // that stands for no break.
        EXPECT_EQ(found ? found->label.value_or("?") : "", c.break_label) << c.name;
        // The case's time is not passed on, so this result depends on the warm entries, the rules
        // and kProfiles alone.
        EXPECT_EQ(policy_intent(*config, kProfiles, {}, {}, 0, 0), c.intent) << c.name;
    }
}

// Takes active_preset through a known name, an unknown one and no value. The last two are tried at
// 03:00, when the night break would hold, so only the lack of a preset can explain the empty
// result.
TEST(PolicyScheduleTest, NoActivePresetMeansNoBreak) {
    RouterConfig config = RouterConfig::default_config();
    config.active_preset = "night";
    EXPECT_TRUE(active_break(config, at("mon", 3)));  // the built-in night break, 00:00-05:00 every day
    // 05:00 is the exclusive end of the window, so the break is already over.
    EXPECT_FALSE(active_break(config, at("mon", 5)));
    config.active_preset = "gone";
    EXPECT_FALSE(active_break(config, at("mon", 3)));
    config.active_preset.reset();
    EXPECT_FALSE(active_break(config, at("mon", 3)));
    // Epoch day 0 was a Thursday.
    config.active_preset = "p";
    // The window opens at second 0, so the break holds at time 0 only if day 0 counts as Thursday.
    // At 86400 the time of day is the same but the day is Friday, which leaves the weekday as the
    // only difference.
    config.presets["p"].breaks.push_back(Break{.days = {"thu"}, .start = "00:00", .end = "01:00", .action = "a"});
    EXPECT_TRUE(active_break(config, 0));
    EXPECT_FALSE(active_break(config, 86400));
}

// Every profile in the table has its own budget number, so comparing budgets shows which profile
// was selected.
TEST(PolicyScheduleTest, SelectsTheMachineProfile) {
    const auto profile = [](std::optional<std::string> tag, std::uint64_t budget) {
        return MachineProfile{.match = {std::move(tag)}, .vram_budget_mb = budget};
    };
    struct Case {
        const char* name;
        std::vector<MachineProfile> machines;
        std::optional<std::uint64_t> budget;  // of the selected profile; nullopt: none selected
    };
    // Order beats precision: "*" wins with 7 although "linux" follows it. In the last case "Linux"
    // differs in case and "linux-x86_64-gpu" is longer than the device's tag, so neither is a
    // prefix of it and the first profile is the fallback.
    const std::vector<Case> cases = {
        {"no profiles", {}, std::nullopt},
        {"prefix wins in order", {profile("windows", 1), profile("linux", 2), profile("*", 3)}, 2},
        {"equal tag", {profile("linux-x86_64", 4)}, 4},
        {"empty tag is a prefix", {profile("mac", 1), profile("", 5)}, 5},
        {"unset tag", {profile("mac", 1), profile(std::nullopt, 6)}, 6},
        {"star", {profile("*", 7), profile("linux", 8)}, 7},
        {"case-sensitive, else the first", {profile("Linux", 9), profile("linux-x86_64-gpu", 10)}, 9},
    };
    for (const Case& c : cases) {
        // A fresh configuration for each case keeps profiles from one case out of the next.
        RouterConfig config;
        config.machines = c.machines;
        const auto selected = select_machine(config, "linux-x86_64");
        EXPECT_EQ(selected ? selected->vram_budget_mb : std::nullopt, c.budget) << c.name;
        // A selected profile with no budget would also compare equal to nullopt above; this line
        // tells that apart from no selection.
        EXPECT_EQ(selected.has_value(), c.budget.has_value()) << c.name;
    }
}

}  // namespace
}  // namespace velantrine::server::provider::placement::policy
