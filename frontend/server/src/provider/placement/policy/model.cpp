/*
 * Converts the configuration records to and from JSON. Each reader resets its target, names its
 * fields to a RecordReader and lets finish report the outcome; nested records are read by the
 * other overloads here. Records may also be given as arrays, so the order of the field calls is
 * the order of the elements. The writers put out every member in that same order, so a saved file
 * reads back to an equal record.
 */
#include "provider/placement/policy/model.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace velantrine::server::provider::placement::policy {

namespace json = fennimar_utils::json;
using fennimar_utils::fail;
using fennimar_utils::NetError;
using json::Presence;
using json::RecordReader;
using json::Value;

namespace {

// A positional record that stops before one of its required fields reports
// the position of the first missing one, not "missing field".
bool ends_before(const Value& v, std::size_t required_end) {
    // required_end is one past the index of the last required field. Objects never count as short;
    // a field missing there is reported by name.
    return v.is_array() && v.items().size() < required_end;
}

// The reported length is the index of the first required field that is absent. An empty array for
// Break gives 1, not 0, because "days" comes first and may be left out; an array of two gives 2.
// The position is added only when the value has one.
NetError short_record(const Value& v, std::size_t first_required, std::string_view expecting) {
    const std::size_t missing = std::max(v.items().size(), first_required);
    std::string message = fmt::format("invalid length {}, expected {}", missing, expecting);
    if (const auto p = v.end_position(); p.known()) message += fmt::format(" at line {} column {}", p.line, p.column);
    return NetError::from_text(std::move(message));
}

// Counts are machine words; only the name in errors differs from u64.
Status read_count(const Value& v, std::optional<std::uint64_t>& out) {
    // An explicit null means the same as an absent member: no limit.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::uint64_t x = 0;
    // Read into a local first, so out changes only after the number was accepted.
    FU_CHECK(json::detail::read_unsigned(v, x, std::numeric_limits<std::uint64_t>::max(), "usize"));
    out = x;
    return {};
}

}  // namespace

// Exact comparison, with no wildcard. An empty list matches no modality, which differs from a
// predicate without any modality condition.
bool ModalityMatch::contains(std::string_view modality) const {
    // get_if gives null when keys holds the list, and the code below then takes the list.
    if (const auto* one = std::get_if<std::string>(&keys)) return *one == modality;
    const auto& list = std::get<std::vector<std::string>>(keys);
    return std::find(list.begin(), list.end(), modality) != list.end();
}

// ---- Readers ----

Status read_json(const Value& v, ModalityMatch& out) {
    if (v.is_string()) {
        out.keys = v.as_string();
        return {};
    }
    if (v.is_array()) {
        const auto items = v.items();
        // All elements are checked before any is copied, so a mixed array such as ["chat", 1]
        // leaves out untouched. An empty array passes the test and loads as an empty list.
        if (std::all_of(items.begin(), items.end(), [](const Value& x) { return x.is_string(); })) {
            std::vector<std::string> list;
            list.reserve(items.size());
            for (const Value& x : items) list.push_back(x.as_string());
            out.keys = std::move(list);
            return {};
        }
    }
    // The error is placed at the value as a whole, not at the element that did not fit.
    return fail(json::error_at(v, "data did not match any variant of untagged enum ModalityMatch"));
}

Status read_json(const Value& v, Predicate& out) {
    // Clearing first keeps values of an earlier read from showing through where the new text has
    // no such member.
    out = {};
    RecordReader r(v, "struct Predicate");
    r.optional("modality", out.modality)
        .optional("model_id", out.model_id)
        .optional("quantization", out.quantization)
        .custom("in_flight", Presence::Optional, [&out](const Value& x) { return read_count(x, out.in_flight); })
        .optional("idle", out.idle)
        .optional("lease_active", out.lease_active)
        .optional("bg_only", out.bg_only);
    return r.finish();
}

Status read_json(const Value& v, Rule& out) {
    out = {};
    // Only an empty array is too short here, because "when" is the sole required field and comes
    // first.
    const bool short_form = ends_before(v, 1);
    RecordReader r(v, "struct Rule");
    // With a short array the required field is declared as defaulted, so that the reader does not
    // raise its own "missing field" error.
    if (short_form) r.defaulted("when", out.when);
    else r.required("when", out.when);
    r.optional("idle_teardown_secs", out.idle_teardown_secs)
        .defaulted("preempt_warm", out.preempt_warm)
        .defaulted("bg_only", out.bg_only);
    // Must come before the length error: a fault in the elements that are present is reported in
    // preference to the missing ones.
    FU_CHECK(r.finish());
    if (short_form) return fail(short_record(v, 0, "struct Rule with 4 elements"));
    return {};
}

// The two required fields come first. The array ["chat"] has one element and fails with "invalid
// length 1, expected struct WarmEntry with 5 elements".
Status read_json(const Value& v, WarmEntry& out) {
    out = {};
    const bool short_form = ends_before(v, 2);
    RecordReader r(v, "struct WarmEntry");
    if (short_form) r.defaulted("modality", out.modality).defaulted("model_id", out.model_id);
    else r.required("modality", out.modality).required("model_id", out.model_id);
    r.optional("quantization", out.quantization).optional("weight_mb", out.weight_mb).optional("priority", out.priority);
    FU_CHECK(r.finish());
    if (short_form) return fail(short_record(v, 0, "struct WarmEntry with 5 elements"));
    return {};
}

Status read_json(const Value& v, Break& out) {
    out = {};
    // The required fields end with "action" at index 3, behind the optional "days", so an array
    // needs at least four elements. Only the label may be left off the end.
    const bool short_form = ends_before(v, 4);
    RecordReader r(v, "struct Break");
    r.defaulted("days", out.days);
    if (short_form) r.defaulted("start", out.start).defaulted("end", out.end).defaulted("action", out.action);
    else r.required("start", out.start).required("end", out.end).required("action", out.action);
    r.optional("label", out.label);
    FU_CHECK(r.finish());
    // The 1 is the index of "start", the first field that has to be there.
    if (short_form) return fail(short_record(v, 1, "struct Break with 5 elements"));
    return {};
}

// No field is required, so {} is a valid preset that keeps nothing warm.
Status read_json(const Value& v, Preset& out) {
    out = {};
    RecordReader r(v, "struct Preset");
    r.defaulted("warm", out.warm)
        .defaulted("rules", out.rules)
        .defaulted("breaks", out.breaks)
        .optional("on_break_end", out.on_break_end)
        .optional("idle_teardown_secs", out.idle_teardown_secs);
    return r.finish();
}

Status read_json(const Value& v, Defaults& out) {
    out = {};
    RecordReader r(v, "struct Defaults");
    r.optional("idle_teardown_secs", out.idle_teardown_secs)
        .optional("preempt_wait_secs", out.preempt_wait_secs)
        .optional("wake_budget_ms", out.wake_budget_ms)
        .optional("timezone", out.timezone);
    return r.finish();
}

Status read_json(const Value& v, MatchRule& out) {
    out = {};
    RecordReader r(v, "struct MatchRule");
    r.optional("hardware_tag", out.hardware_tag);
    return r.finish();
}

Status read_json(const Value& v, MachineProfile& out) {
    out = {};
    RecordReader r(v, "struct MachineProfile");
    r.defaulted("match", out.match)
        .optional("vram_budget_mb", out.vram_budget_mb)
        .custom("max_concurrent_models", Presence::Optional,
                [&out](const Value& x) { return read_count(x, out.max_concurrent_models); });
    return r.finish();
}

// A missing active_preset stays unset here. The name "balanced" and the built-in presets are added
// later by with_builtins, so this reader shows just what the text said.
Status read_json(const Value& v, RouterConfig& out) {
    out = {};
    RecordReader r(v, "struct RouterConfig");
    r.defaulted("version", out.version)
        .defaulted("enabled", out.enabled)
        .optional("active_preset", out.active_preset)
        .defaulted("defaults", out.defaults)
        .defaulted("machines", out.machines)
        .defaulted("presets", out.presets);
    return r.finish();
}

Result<RouterConfig> RouterConfig::deserialize(std::string_view text) {
    return json::parse_record<RouterConfig>(text);
}

// ---- Writers: declaration order, unset values as null ----

void to_json(nlohmann::ordered_json& j, const ModalityMatch& m) {
    // Writes whichever form is held: a single string stays a string and a list stays an array,
    // even with one element. Turning one into the other would make the record unequal after a
    // round trip.
    std::visit([&j](const auto& keys) { j = keys; }, m.keys);
}

void to_json(nlohmann::ordered_json& j, const Predicate& p) {
    // ordered_json keeps members in the order they are inserted, so the order of these assignments
    // is the order in the file.
    j = nlohmann::ordered_json::object();
    j["modality"] = p.modality;
    j["model_id"] = p.model_id;
    j["quantization"] = p.quantization;
    j["in_flight"] = p.in_flight;
    j["idle"] = p.idle;
    j["lease_active"] = p.lease_active;
    j["bg_only"] = p.bg_only;
}

void to_json(nlohmann::ordered_json& j, const Rule& r) {
    j = nlohmann::ordered_json::object();
    j["when"] = r.when;
    j["idle_teardown_secs"] = r.idle_teardown_secs;
    j["preempt_warm"] = r.preempt_warm;
    j["bg_only"] = r.bg_only;
}

void to_json(nlohmann::ordered_json& j, const WarmEntry& w) {
    // The member order also has to follow the reader, so that both describe the same sequence of
    // fields.
    j = nlohmann::ordered_json::object();
    j["modality"] = w.modality;
    j["model_id"] = w.model_id;
    j["quantization"] = w.quantization;
    j["weight_mb"] = w.weight_mb;
    j["priority"] = w.priority;
}

void to_json(nlohmann::ordered_json& j, const Break& b) {
    j = nlohmann::ordered_json::object();
    j["days"] = b.days;
    j["start"] = b.start;
    j["end"] = b.end;
    j["action"] = b.action;
    j["label"] = b.label;
}

// Empty lists are written as [] and unset values as null, so a saved preset shows all the members
// that can be edited.
void to_json(nlohmann::ordered_json& j, const Preset& p) {
    j = nlohmann::ordered_json::object();
    j["warm"] = p.warm;
    j["rules"] = p.rules;
    j["breaks"] = p.breaks;
    j["on_break_end"] = p.on_break_end;
    j["idle_teardown_secs"] = p.idle_teardown_secs;
}

void to_json(nlohmann::ordered_json& j, const Defaults& d) {
    j = nlohmann::ordered_json::object();
    j["idle_teardown_secs"] = d.idle_teardown_secs;
    j["preempt_wait_secs"] = d.preempt_wait_secs;
    j["wake_budget_ms"] = d.wake_budget_ms;
    j["timezone"] = d.timezone;
}

void to_json(nlohmann::ordered_json& j, const MatchRule& m) {
    j = nlohmann::ordered_json::object();
    j["hardware_tag"] = m.hardware_tag;
}

void to_json(nlohmann::ordered_json& j, const MachineProfile& m) {
    j = nlohmann::ordered_json::object();
    // The member is always written, even when its hardware_tag is unset, as in the default file.
    j["match"] = m.match;
    j["vram_budget_mb"] = m.vram_budget_mb;
    j["max_concurrent_models"] = m.max_concurrent_models;
}

void to_json(nlohmann::ordered_json& j, const RouterConfig& c) {
    j = nlohmann::ordered_json::object();
    j["version"] = c.version;
    j["enabled"] = c.enabled;
    j["active_preset"] = c.active_preset;
    j["defaults"] = c.defaults;
    j["machines"] = c.machines;
    // Writes every preset in the map, built-ins included. Leaving those out is the task of
    // save_config, not of this writer.
    j["presets"] = c.presets;
}

}  // namespace velantrine::server::provider::placement::policy
