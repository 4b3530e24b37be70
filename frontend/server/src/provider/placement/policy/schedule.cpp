/*
 * Decides which break applies at a given time, and which machine profile fits a hardware tag.
 * active_break splits the time into a weekday and a second of the day, then tries the active
 * preset's breaks with day_matches and in_window, which reads both ends through parse_hhmm. Both
 * searches stop at the first hit and return a copy, so order in the configuration is precedence.
 * Nothing here keeps state between calls.
 */
#include "provider/placement/policy/schedule.hpp"
#include "fennimar_utils/utf8.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace velantrine::server::provider::placement::policy {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::uint64_t kDay = 86400;

// The sum is kept in 64 bits and checked after each digit, so it is refused before it can wrap:
// 4294967296 gives nullopt, not 0. One leading '+' is dropped; a '-' fails as a non-digit.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool day_matches(const Break& b, std::string_view today) {
    if (b.days.empty()) return true;
    return std::any_of(b.days.begin(), b.days.end(), [today](const std::string& d) {
        return d == "*" || (d.size() == 3 && ascii_iequal(d, today));
    });
}

// The end is exclusive, so equal times give an empty window. For 22:00 to 06:00 (79200 to 21600),
// 82800 and 18000 are inside and 21600 is not. An unreadable time switches the break off.
bool in_window(const Break& b, std::uint32_t t) {
    const auto start = parse_hhmm(b.start);
    const auto end = parse_hhmm(b.end);
    if (!start || !end) return false;
    if (*start <= *end) return *start <= t && t < *end;
    return t >= *start || t < *end;  // across midnight
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view minute = text.substr(colon + 1);
    minute = minute.substr(0, minute.find(':'));
    const auto h = parse_u32(fennimar_utils::utf8::trim_ascii_space(text.substr(0, colon)));
    const auto m = parse_u32(fennimar_utils::utf8::trim_ascii_space(minute));
    if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
    return *h * 3600 + *m * 60;
}

std::optional<Break> active_break(const RouterConfig& config, std::uint64_t now_secs) {
    const Preset* preset = active_preset(config);
    if (!preset) return std::nullopt;
    // Index 0 is Monday, so day 0 needs the shift: (0 + 3) % 7 = 3, "thu".
    const std::string_view today = kWeekdays[(now_secs / kDay + 3) % 7];  // 1970-01-01 was a Thursday
    const auto t = static_cast<std::uint32_t>(now_secs % kDay);
    for (const Break& b : preset->breaks) {
        if (day_matches(b, today) && in_window(b, t)) return b;
    }
    return std::nullopt;
}

std::optional<MachineProfile> select_machine(const RouterConfig& config, std::string_view hardware_tag) {
    if (config.machines.empty()) return std::nullopt;
    for (const MachineProfile& m : config.machines) {
        const auto& tag = m.match.hardware_tag;
        if (!tag || *tag == "*" || hardware_tag.starts_with(*tag)) return m;
    }
    return config.machines.front();
}

}  // namespace velantrine::server::provider::placement::policy
