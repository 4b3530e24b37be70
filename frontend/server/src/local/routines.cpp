#include "local/routines.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::local::routines {

namespace chrono = std::chrono;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// A JSON integer that is not negative.
std::optional<std::uint64_t> unsigned_of(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

const json& member(const json& object, const char* name) {
    static const json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

// Trimmed digits with an optional "+"; very long numbers saturate.
std::optional<std::uint64_t> decimal(std::string_view text) {
    text = fennimar_utils::utf8::trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

struct TimeOfDay {
    int hour = 9;
    int minute = 0;
};

TimeOfDay time_of_day(const json& schedule) {
    const auto clamp = [](std::uint64_t value, std::uint64_t top) { return static_cast<int>(value > top ? top : value); };
    if (const json& time = member(schedule, "time"); time.is_string()) {
        const std::string_view text = time.get_ref<const std::string&>();
        if (const auto colon = text.find(':'); colon != std::string_view::npos) {
            const auto rest = text.substr(colon + 1);
            const auto hour = decimal(text.substr(0, colon));
            const auto minute = decimal(rest.substr(0, rest.find(':')));
            if (hour && minute) return {clamp(*hour, 23), clamp(*minute, 59)};
        }
    }
    TimeOfDay out;
    if (const auto hour = unsigned_of(member(schedule, "hour"))) out.hour = clamp(*hour, 23);
    if (const auto minute = unsigned_of(member(schedule, "minute"))) out.minute = clamp(*minute, 59);
    return out;
}

// The one instant at which the local clock reads `date` at hour:minute; none
// when a clock change skips that time or passes it twice.
std::optional<std::time_t> unique_instant(chrono::year_month_day date, TimeOfDay at) {
    std::tm wall{};
    wall.tm_year = static_cast<int>(date.year()) - 1900;
    wall.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    wall.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    wall.tm_hour = at.hour;
    wall.tm_min = at.minute;
    std::tm copy = wall;
    const std::time_t naive = ::timegm(&copy);
    // The offsets in force around that day; each may name the wall time.
    std::array<long, 3> offsets{};
    std::size_t count = 0;
    for (const std::time_t probe : {naive - 86400, naive, naive + 86400}) {
        std::tm local{};
        if (!::localtime_r(&probe, &local)) return std::nullopt;
        bool known = false;
        for (std::size_t i = 0; i < count; ++i) known = known || offsets[i] == local.tm_gmtoff;
        if (!known) offsets[count++] = local.tm_gmtoff;
    }
    std::optional<std::time_t> found;
    for (std::size_t i = 0; i < count; ++i) {
        const std::time_t candidate = naive - offsets[i];
        std::tm local{};
        if (!::localtime_r(&candidate, &local)) continue;
        const bool matches = local.tm_year == wall.tm_year && local.tm_mon == wall.tm_mon &&
                             local.tm_mday == wall.tm_mday && local.tm_hour == wall.tm_hour &&
                             local.tm_min == wall.tm_min && local.tm_sec == 0;
        if (!matches) continue;
        if (found && *found != candidate) return std::nullopt;
        found = candidate;
    }
    return found;
}

chrono::year_month_day days_after(chrono::year_month_day date, int days) {
    return chrono::year_month_day(chrono::sys_days(date) + chrono::days(days));
}

int weekday_number(const json& name) {
    static constexpr std::array<std::string_view, 7> kDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                              "thursday", "friday", "saturday"};
    if (!name.is_string()) return 1;
    const std::string lower = fennimar_utils::utf8::to_lower(name.get_ref<const std::string&>());
    for (std::size_t i = 0; i < kDays.size(); ++i)
        if (lower == kDays[i]) return static_cast<int>(i);
    return 1;
}

}  // namespace

std::uint64_t next_run(const json& routine, std::uint64_t from) {
    const json& schedule = member(routine, "schedule");
    const TimeOfDay at = time_of_day(schedule);
    const json& kind = member(schedule, "kind");
    const bool daily = kind == "daily";
    const bool weekly = kind == "weekly";
    if (!daily && !weekly) {
        const auto minutes = unsigned_of(member(schedule, "minutes"));
        if (!minutes) return add(from, 3600);
        const std::uint64_t each = std::max<std::uint64_t>(*minutes, 1);
        return add(from, each > kMax / 60 ? kMax : each * 60);
    }

    std::tm local{};
    const auto now = static_cast<std::time_t>(from);
    if (from > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()) || !::localtime_r(&now, &local))
        return add(from, 3600);
    const chrono::year_month_day today{chrono::year(local.tm_year + 1900),
                                       chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                       chrono::day(static_cast<unsigned>(local.tm_mday))};
    const auto later = [&](std::optional<std::time_t> t) { return t && *t > now; };

    if (daily) {
        for (int ahead = 0; ahead < 3; ++ahead)
            if (const auto t = unique_instant(days_after(today, ahead), at); later(t))
                return static_cast<std::uint64_t>(*t);
        return add(from, 86400);
    }
    int ahead = (weekday_number(member(schedule, "weekday")) - local.tm_wday + 7) % 7;
    if (ahead == 0 && !later(unique_instant(today, at))) ahead = 7;
    const auto t = unique_instant(days_after(today, ahead), at);
    return t ? static_cast<std::uint64_t>(*t) : add(from, 604800);
}

}  // namespace velantrine::server::local::routines
