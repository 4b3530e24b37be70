#include "provider/placement/policy/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velantrine::server::provider::placement::policy {
namespace {

namespace json = fennimar_utils::json;

enum class Mode { Text, Value };

// The record read from JSON text, or from the same text parsed first (the
// backend's policy arrives as a parsed value: keys sorted, duplicates merged).
template <class T>
Result<T> read_as(const std::string& input, Mode mode) {
    if (mode == Mode::Text) return json::parse_record<T>(input);
    return json::read_record<T>(nlohmann::json::parse(input));
}

// The message without its position; text errors must carry one, value errors none.
template <class T>
std::optional<std::string> error_of(const std::string& input, Mode mode) {
    auto r = read_as<T>(input, mode);
    if (r) return std::nullopt;
    std::string message = r.error().message.value_or("");
    const auto at = message.find(" at line ");
    if (mode == Mode::Text) {
        EXPECT_NE(at, std::string::npos) << input << ": " << message;
    } else {
        EXPECT_EQ(at, std::string::npos) << input << ": " << message;
    }
    return message.substr(0, at);
}

template <class T>
void expect_reads(const std::vector<std::pair<std::string, T>>& cases) {
    for (const auto& [input, expected] : cases) {
        for (const Mode mode : {Mode::Text, Mode::Value}) {
            auto r = read_as<T>(input, mode);
            ASSERT_TRUE(r) << input << ": " << r.error().to_string();
            EXPECT_EQ(*r, expected) << input << (mode == Mode::Text ? " (text)" : " (value)");
        }
    }
}

TEST(PolicyRecordTest, RouterConfigReadsFieldsAndAbsentValues) {
    RouterConfig night;
    night.version = 2;
    night.enabled = true;
    night.active_preset = "night";
    RouterConfig three;
    three.version = 3;
    RouterConfig empty_name;
    empty_name.active_preset = "";
    RouterConfig defaults;
    defaults.defaults = Defaults{30, 5, 1500, "UTC"};
    RouterConfig machines;
    machines.machines = {MachineProfile{}, MachineProfile{.max_concurrent_models = 0},
                         MachineProfile{.match = {"macos"}, .vram_budget_mb = 24000}};
    RouterConfig escaped;
    escaped.version = 4;
    RouterConfig presets;
    presets.presets["eco2"] = Preset{.idle_teardown_secs = 30};

    expect_reads<RouterConfig>({
        {"{}", RouterConfig{}},
        {"[]", RouterConfig{}},
        {R"({"version": 2, "enabled": true, "active_preset": "night"})", night},
        {"[3]", three},
        {R"({"active_preset": ""})", empty_name},
        {R"({"active_preset": null})", RouterConfig{}},
        {R"({"defaults": [30, 5, 1500, "UTC"]})", defaults},
        {R"({"defaults": {"wake_budget_ms": null, "timezone": null}})", RouterConfig{}},
        {R"({"defaults": []})", RouterConfig{}},
        {R"({"machines": [{}, {"max_concurrent_models": 0}, [["macos"], 24000]]})", machines},
        {R"({"machines": [{"match": {"hardware_tag": null}}]})", RouterConfig{.machines = {MachineProfile{}}}},
        // Keys are case-sensitive; unknown members of any shape are skipped.
        {R"({"Version": 7, "comment": [1, {"x": null}]})", RouterConfig{}},
        {R"({"v\u0065rsion": 4})", escaped},
        {R"({"presets": {"eco2": {"idle_teardown_secs": 30}}})", presets},
        {R"({"presets": {}})", RouterConfig{}},
    });
}

TEST(PolicyRecordTest, InnerRecordsReadBothForms) {
    expect_reads<Preset>({
        {"{}", Preset{}},
        {"[]", Preset{}},
        {R"({"on_break_end": null, "idle_teardown_secs": null})", Preset{}},
        {R"({"Warm": [{"modality": "chat"}]})", Preset{}},
        {R"({"w\u0061rm": [["chat", "*"]]})", Preset{.warm = {WarmEntry{.modality = "chat", .model_id = "*"}}}},
    });
    expect_reads<WarmEntry>({
        {R"({"modality": "chat", "model_id": "*"})", WarmEntry{.modality = "chat", .model_id = "*"}},
        {R"(["chat", "*"])", WarmEntry{.modality = "chat", .model_id = "*"}},
        {R"(["chat", "*", null, 8192, 10])",
         WarmEntry{.modality = "chat", .model_id = "*", .weight_mb = 8192, .priority = 10}},
        {R"({"modality": "tts", "model_id": "m", "quantization": "Q4", "priority": -3})",
         WarmEntry{.modality = "tts", .model_id = "m", .quantization = "Q4", .priority = -3}},
    });
    expect_reads<Break>({
        {R"({"start": "00:00", "end": "05:00", "action": "release_gpu"})",
         Break{.start = "00:00", .end = "05:00", .action = "release_gpu"}},
        {R"([["sat", "sun"], "22:00", "06:00", "release_gpu"])",
         Break{.days = {"sat", "sun"}, .start = "22:00", .end = "06:00", .action = "release_gpu"}},
        // Times and actions are only checked later.
        {R"({"days": [], "start": "7:00", "end": "25:99", "action": "pause", "label": "x"})",
         Break{.start = "7:00", .end = "25:99", .action = "pause", .label = "x"}},
    });
    expect_reads<Rule>({
        {R"({"when": {}})", Rule{}},
        {"[{}]", Rule{}},
        {"[{}, null, true]", Rule{.preempt_warm = true}},
        {R"({"when": {}, "idle_teardown_secs": null, "note": [1, {"x": null}]})", Rule{}},
        {R"({"when": {"Modality": "chat"}})", Rule{}},
    });
    expect_reads<Predicate>({
        {"[]", Predicate{}},
        {R"(["chat", "m", "Q4_K_M", 2, 30, true, false])",
         Predicate{ModalityMatch{"chat"}, "m", "Q4_K_M", 2, 30, true, false}},
        {R"({"modality": ["stt", "tts"]})",
         Predicate{.modality = ModalityMatch{std::vector<std::string>{"stt", "tts"}}}},
        {R"({"modality": []})", Predicate{.modality = ModalityMatch{std::vector<std::string>{}}}},
        {R"({"modality": null})", Predicate{}},
        {R"({"modality": "speech"})", Predicate{.modality = ModalityMatch{"speech"}}},
    });
}

enum class Kind { Config, Preset, Warm, Break, Rule, Predicate };

std::optional<std::string> error_for(Kind kind, const std::string& input, Mode mode) {
    switch (kind) {
        case Kind::Config: return error_of<RouterConfig>(input, mode);
        case Kind::Preset: return error_of<Preset>(input, mode);
        case Kind::Warm: return error_of<WarmEntry>(input, mode);
        case Kind::Break: return error_of<Break>(input, mode);
        case Kind::Rule: return error_of<Rule>(input, mode);
        case Kind::Predicate: return error_of<Predicate>(input, mode);
    }
    return std::nullopt;
}

const std::string kSame = "=";   // the value reader fails with the same message
const std::string kReads = "";   // the value reader succeeds (no duplicate keys in a parsed value)

struct ErrorCase {
    Kind kind;
    std::string input;
    std::string text_error;
    std::string value_error = kSame;
};

TEST(PolicyRecordTest, ReadErrorsHaveExactTexts) {
    const std::string untagged = "data did not match any variant of untagged enum ModalityMatch";
    const std::vector<ErrorCase> cases = {
        // Numbers: range versus type, per field width.
        {Kind::Config, R"({"version": null})", "invalid type: null, expected u32"},
        {Kind::Config, R"({"version": -1})", "invalid value: integer `-1`, expected u32"},
        {Kind::Config, R"({"version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {Kind::Config, R"({"version": 1.0})", "invalid type: floating point `1.0`, expected u32"},
        {Kind::Config, R"({"version": "1"})", R"(invalid type: string "1", expected u32)"},
        {Kind::Config, R"({"machines": [{}, {"vram_budget_mb": -2}]})", "invalid value: integer `-2`, expected u64"},
        {Kind::Config, R"({"machines": [{"max_concurrent_models": -1}]})",
         "invalid value: integer `-1`, expected usize"},
        {Kind::Preset, R"({"idle_teardown_secs": -5})", "invalid value: integer `-5`, expected u64"},
        {Kind::Preset, R"({"idle_teardown_secs": 600.0})", "invalid type: floating point `600.0`, expected u64"},
        {Kind::Preset, R"({"idle_teardown_secs": "600"})", R"(invalid type: string "600", expected u64)"},
        {Kind::Rule, R"({"when": {}, "idle_teardown_secs": 6e1})", "invalid type: floating point `60.0`, expected u64"},
        {Kind::Warm, R"({"modality": "chat", "model_id": "*", "priority": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {Kind::Warm, R"({"modality": "chat", "model_id": "*", "priority": 1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {Kind::Predicate, R"({"in_flight": -1})", "invalid value: integer `-1`, expected usize"},
        // Other types, null included where the field is not optional.
        {Kind::Config, R"({"enabled": null})", "invalid type: null, expected a boolean"},
        {Kind::Config, R"({"enabled": "true"})", R"(invalid type: string "true", expected a boolean)"},
        {Kind::Config, R"({"active_preset": 5})", "invalid type: integer `5`, expected a string"},
        {Kind::Config, R"({"defaults": null})", "invalid type: null, expected struct Defaults"},
        {Kind::Config, R"({"machines": null})", "invalid type: null, expected a sequence"},
        {Kind::Config, R"({"machines": {}})", "invalid type: map, expected a sequence"},
        {Kind::Config, R"({"machines": [{"match": null}]})", "invalid type: null, expected struct MatchRule"},
        {Kind::Config, R"({"presets": []})", "invalid type: sequence, expected a map"},
        {Kind::Config, R"({"presets": {"a": {}, "b": {"warm": [{"modality": "chat"}]}}})", "missing field `model_id`"},
        {Kind::Config, R"("x")", R"(invalid type: string "x", expected struct RouterConfig)"},
        {Kind::Preset, R"({"warm": null})", "invalid type: null, expected a sequence"},
        {Kind::Preset, R"({"breaks": [null]})", "invalid type: null, expected struct Break"},
        {Kind::Preset, R"({"breaks": {}})", "invalid type: map, expected a sequence"},
        {Kind::Break, R"({"days": "mon", "start": "1:00", "end": "2:00", "action": "a"})",
         R"(invalid type: string "mon", expected a sequence)"},
        {Kind::Break, R"({"days": ["mon", 3], "start": "1:00", "end": "2:00", "action": "a"})",
         "invalid type: integer `3`, expected a string"},
        {Kind::Break, R"([null, "00:00", "05:00", "release_gpu"])", "invalid type: null, expected a sequence"},
        {Kind::Break, R"({"start": 700, "end": "2:00", "action": "a"})", "invalid type: integer `700`, expected a string"},
        {Kind::Rule, R"({"when": null})", "invalid type: null, expected struct Predicate"},
        {Kind::Rule, R"({"when": "chat"})", R"(invalid type: string "chat", expected struct Predicate)"},
        {Kind::Rule, R"({"when": {}, "preempt_warm": null})", "invalid type: null, expected a boolean"},
        {Kind::Predicate, R"({"modality": 3})", untagged},
        {Kind::Predicate, R"({"modality": {"k": "chat"}})", untagged},
        {Kind::Predicate, R"({"modality": ["chat", 1]})", untagged},
        {Kind::Predicate, R"({"modality": ["chat", null]})", untagged},
        // Required fields, in declaration order.
        {Kind::Warm, "{}", "missing field `modality`"},
        {Kind::Warm, R"({"modality": "chat"})", "missing field `model_id`"},
        {Kind::Break, "{}", "missing field `start`"},
        {Kind::Break, R"({"start": "1:00", "end": "2:00"})", "missing field `action`"},
        {Kind::Rule, "{}", "missing field `when`"},
        // Positional forms that stop before a required field name its position.
        {Kind::Warm, "[]", "invalid length 0, expected struct WarmEntry with 5 elements"},
        {Kind::Warm, R"(["chat"])", "invalid length 1, expected struct WarmEntry with 5 elements"},
        {Kind::Warm, "[5]", "invalid type: integer `5`, expected a string"},
        {Kind::Break, "[]", "invalid length 1, expected struct Break with 5 elements"},
        {Kind::Break, R"([[], "22:00"])", "invalid length 2, expected struct Break with 5 elements"},
        {Kind::Break, R"([[], "22:00", "06:00"])", "invalid length 3, expected struct Break with 5 elements"},
        {Kind::Rule, "[]", "invalid length 0, expected struct Rule with 4 elements"},
        // Too many elements.
        {Kind::Config, R"([1, false, null, {}, [], {}, 0])", "invalid length 7, expected fewer elements in array"},
        {Kind::Preset, "[[], [], [], null, null, 1]", "invalid length 6, expected fewer elements in array"},
        {Kind::Rule, "[{}, 1, true, false, 0]", "invalid length 5, expected fewer elements in array"},
        // Repeated keys exist only in text.
        {Kind::Config, R"({"version": 1, "version": 2})", "duplicate field `version`", kReads},
        {Kind::Preset, R"({"warm": [], "warm": []})", "duplicate field `warm`", kReads},
        {Kind::Break, R"({"label": null, "label": "x", "start": "1:00", "end": "2:00", "action": "a"})",
         "duplicate field `label`", kReads},
        {Kind::Rule, R"({"when": {}, "bg_only": true, "bg_only": false})", "duplicate field `bg_only`", kReads},
        // Text reports the first bad member in document order, a parsed value in key order.
        {Kind::Predicate, R"({"quantization": 5, "model_id": 6})", "invalid type: integer `5`, expected a string",
         "invalid type: integer `6`, expected a string"},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(error_for(c.kind, c.input, Mode::Text), c.text_error) << c.input;
        const std::string& value = c.value_error == kSame ? c.text_error : c.value_error;
        const std::optional<std::string> expected =
            value.empty() ? std::nullopt : std::optional<std::string>(value);
        EXPECT_EQ(error_for(c.kind, c.input, Mode::Value), expected) << c.input << " (value)";
    }
}

TEST(PolicyRecordTest, TextErrorsPointAtTheOffendingMember) {
    auto r = json::parse_record<Rule>(R"({"when": {}, "bg_only": true, "bg_only": false})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `bg_only` at line 1 column 39");

    auto nested = RouterConfig::deserialize("{\n  \"presets\": {\n    \"p\": {\"warm\": [{\"modality\": 1}]}\n  }\n}");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "invalid type: integer `1`, expected a string at line 3 column 33");
}

TEST(PolicyRecordTest, WholeTextAllowsOnlyBlanksAroundTheConfiguration) {
    EXPECT_TRUE(RouterConfig::deserialize(" {\"version\": 5} \n\t\r\n"));
    for (const char* bad : {"{} {}", "{}x", "", "  \n"}) {
        auto r = RouterConfig::deserialize(std::string(bad));
        EXPECT_FALSE(r) << '"' << bad << '"';
    }
}

TEST(PolicyRecordTest, PresetNamedTwiceInTextKeepsTheLaterOne) {
    auto r = RouterConfig::deserialize(R"({"presets": {"p": {"idle_teardown_secs": 1}, "p": {"idle_teardown_secs": 2}}})");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->presets.size(), 1u);
    EXPECT_EQ(r->presets.at("p").idle_teardown_secs, 2u);
}

TEST(PolicyRecordTest, WritesEveryMemberInDeclarationOrder) {
    Preset p{.warm = {WarmEntry{.modality = "chat", .model_id = "*", .priority = 10}},
             .rules = {Rule{.when = Predicate{.modality = ModalityMatch{std::vector<std::string>{"decision"}}},
                            .bg_only = true},
                       Rule{.when = Predicate{.modality = ModalityMatch{"chat"}}}},
             .breaks = {Break{.start = "00:00", .end = "05:00", .action = "release_gpu"}}};
    EXPECT_EQ(json::to_compact(nlohmann::ordered_json(p)),
              R"({"warm":[{"modality":"chat","model_id":"*","quantization":null,"weight_mb":null,"priority":10}],)"
              R"("rules":[{"when":{"modality":["decision"],"model_id":null,"quantization":null,"in_flight":null,)"
              R"("idle":null,"lease_active":null,"bg_only":null},"idle_teardown_secs":null,"preempt_warm":false,)"
              R"("bg_only":true},{"when":{"modality":"chat","model_id":null,"quantization":null,"in_flight":null,)"
              R"("idle":null,"lease_active":null,"bg_only":null},"idle_teardown_secs":null,"preempt_warm":false,)"
              R"("bg_only":false}],"breaks":[{"days":[],"start":"00:00","end":"05:00","action":"release_gpu",)"
              R"("label":null}],"on_break_end":null,"idle_teardown_secs":null})");
}

}  // namespace
}  // namespace velantrine::server::provider::placement::policy
