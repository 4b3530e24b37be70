// The placement policy records of mining-router.json: how they read from JSON
// (text or an already parsed value) and write back in declaration order.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::provider::placement::policy {

using fennimar_utils::Result;
using fennimar_utils::Status;

// One modality key, or a list of them (untagged in JSON: a string or an
// array of strings).
struct ModalityMatch {
    std::variant<std::string, std::vector<std::string>> keys;

    bool contains(std::string_view modality) const;
    bool operator==(const ModalityMatch&) const = default;
};

// Conditions of a rule; an unset member matches anything.
struct Predicate {
    std::optional<ModalityMatch> modality;
    std::optional<std::string> model_id;
    std::optional<std::string> quantization;
    std::optional<std::uint64_t> in_flight;
    std::optional<std::uint64_t> idle;
    std::optional<bool> lease_active;
    std::optional<bool> bg_only;
    bool operator==(const Predicate&) const = default;
};

struct Rule {
    Predicate when;
    std::optional<std::uint64_t> idle_teardown_secs;
    bool preempt_warm = false;
    bool bg_only = false;
    bool operator==(const Rule&) const = default;
};

// A model the preset keeps loaded; model_id "*" or "" means the first
// hostable model of the modality.
struct WarmEntry {
    std::string modality;
    std::string model_id;
    std::optional<std::string> quantization;
    std::optional<std::uint64_t> weight_mb;
    std::optional<std::int64_t> priority;
    bool operator==(const WarmEntry&) const = default;
};

// A daily window ("HH:MM" in UTC) on the listed days; no days means every day.
struct Break {
    std::vector<std::string> days;
    std::string start;
    std::string end;
    std::string action;
    std::optional<std::string> label;
    bool operator==(const Break&) const = default;
};

struct Preset {
    std::vector<WarmEntry> warm;
    std::vector<Rule> rules;
    std::vector<Break> breaks;
    std::optional<std::string> on_break_end;
    std::optional<std::uint64_t> idle_teardown_secs;
    bool operator==(const Preset&) const = default;
};

struct Defaults {
    std::optional<std::uint64_t> idle_teardown_secs;
    std::optional<std::uint64_t> preempt_wait_secs;
    std::optional<std::uint64_t> wake_budget_ms;
    std::optional<std::string> timezone;
    bool operator==(const Defaults&) const = default;
};

struct MatchRule {
    std::optional<std::string> hardware_tag;
    bool operator==(const MatchRule&) const = default;
};

struct MachineProfile {
    MatchRule match;
    std::optional<std::uint64_t> vram_budget_mb;
    std::optional<std::uint64_t> max_concurrent_models;
    bool operator==(const MachineProfile&) const = default;
};

struct RouterConfig {
    std::uint32_t version = 1;
    bool enabled = false;
    std::optional<std::string> active_preset;
    Defaults defaults;
    std::vector<MachineProfile> machines;
    std::map<std::string, Preset> presets;

    bool operator==(const RouterConfig&) const = default;

    // One whole JSON text (errors carry " at line {} column {}"), or a parsed
    // value (members visited in key order, no positions).
    static Result<RouterConfig> deserialize(std::string_view text);
    template <std::same_as<nlohmann::json> Json>  // so that a string never reads as a JSON string value
    static Result<RouterConfig> deserialize(const Json& value) {
        return fennimar_utils::json::read_record<RouterConfig>(value);
    }

    // Defined in config.cpp.
    // Version 1, disabled, "balanced" active, one open machine profile and the built-in presets.
    static RouterConfig default_config();
    // The first problem that keeps this configuration from being stored.
    std::expected<void, std::string> validate() const;
    // The built-in presets put in (replacing same-named ones); "balanced" when no preset is active.
    RouterConfig with_builtins() &&;
    // Names of the presets that are not built in, sorted by bytes.
    std::vector<std::string> custom_preset_names() const;
};

// The preset named by `active_preset`, if it exists (defined in config.cpp).
const Preset* active_preset(const RouterConfig& config);

// Readers (found by the foundation's json::read_value) and writers.
Status read_json(const fennimar_utils::json::Value& v, ModalityMatch& out);
Status read_json(const fennimar_utils::json::Value& v, Predicate& out);
Status read_json(const fennimar_utils::json::Value& v, Rule& out);
Status read_json(const fennimar_utils::json::Value& v, WarmEntry& out);
Status read_json(const fennimar_utils::json::Value& v, Break& out);
Status read_json(const fennimar_utils::json::Value& v, Preset& out);
Status read_json(const fennimar_utils::json::Value& v, Defaults& out);
Status read_json(const fennimar_utils::json::Value& v, MatchRule& out);
Status read_json(const fennimar_utils::json::Value& v, MachineProfile& out);
Status read_json(const fennimar_utils::json::Value& v, RouterConfig& out);

void to_json(nlohmann::ordered_json& j, const ModalityMatch& m);
void to_json(nlohmann::ordered_json& j, const Predicate& p);
void to_json(nlohmann::ordered_json& j, const Rule& r);
void to_json(nlohmann::ordered_json& j, const WarmEntry& w);
void to_json(nlohmann::ordered_json& j, const Break& b);
void to_json(nlohmann::ordered_json& j, const Preset& p);
void to_json(nlohmann::ordered_json& j, const Defaults& d);
void to_json(nlohmann::ordered_json& j, const MatchRule& m);
void to_json(nlohmann::ordered_json& j, const MachineProfile& m);
void to_json(nlohmann::ordered_json& j, const RouterConfig& c);

}  // namespace velantrine::server::provider::placement::policy
