#include "local/routines.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "support/scoped_zone.hpp"

namespace velantrine::server::local::routines {
namespace {

using nlohmann::json;

// The instant of a UTC wall time.
std::uint64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<std::uint64_t>(::timegm(&t));
}

TEST(NextRun, FollowsTheScheduleInLocalTime) {
    vtn::testing::ScopedZone zone("Europe/Berlin");
    // Thursday 9 July 2026, 06:00 in Berlin (summer time, UTC+2).
    const std::uint64_t thursday_6am = utc(2026, 7, 9, 4, 0);
    struct Case {
        const char* what;
        json schedule;
        std::uint64_t from;
        std::uint64_t want;
    };
    const Case cases[] = {
        {"daily later today", {{"kind", "daily"}, {"time", "07:30"}}, thursday_6am, utc(2026, 7, 9, 5, 30)},
        {"daily at that very second", {{"kind", "daily"}, {"time", "07:30"}}, utc(2026, 7, 9, 5, 30),
         utc(2026, 7, 10, 5, 30)},
        {"short parts", {{"kind", "daily"}, {"time", "7:5"}}, thursday_6am, utc(2026, 7, 9, 5, 5)},
        {"parts over the top", {{"kind", "daily"}, {"time", "25:99"}}, thursday_6am, utc(2026, 7, 9, 21, 59)},
        {"a plus and blanks", {{"kind", "daily"}, {"time", " +8 : 015 "}}, thursday_6am, utc(2026, 7, 9, 6, 15)},
        {"seconds ignored", {{"kind", "daily"}, {"time", "08:30:45"}}, thursday_6am, utc(2026, 7, 9, 6, 30)},
        {"no colon: hour and minute", {{"kind", "daily"}, {"time", "8"}, {"hour", 10}, {"minute", 5}}, thursday_6am,
         utc(2026, 7, 9, 8, 5)},
        {"no hour part: defaults", {{"kind", "daily"}, {"time", ":30"}}, thursday_6am, utc(2026, 7, 9, 7, 0)},
        {"negative hour: default", {{"kind", "daily"}, {"hour", -3}, {"minute", 70}}, thursday_6am,
         utc(2026, 7, 9, 7, 59)},
        {"skipped by the spring change", {{"kind", "daily"}, {"time", "02:30"}}, utc(2026, 3, 28, 23, 0),
         utc(2026, 3, 30, 0, 30)},
        {"passed twice in autumn", {{"kind", "daily"}, {"time", "02:30"}}, utc(2026, 10, 24, 22, 0),
         utc(2026, 10, 26, 1, 30)},
        {"weekly, tomorrow", {{"kind", "weekly"}, {"weekday", "Friday"}, {"time", "09:00"}}, thursday_6am,
         utc(2026, 7, 10, 7, 0)},
        {"weekly, today still ahead", {{"kind", "weekly"}, {"weekday", "thursday"}, {"time", "09:00"}}, thursday_6am,
         utc(2026, 7, 9, 7, 0)},
        {"weekly, today passed", {{"kind", "weekly"}, {"weekday", "thursday"}, {"time", "05:00"}}, thursday_6am,
         utc(2026, 7, 16, 3, 0)},
        {"weekly, unknown day is monday", {{"kind", "weekly"}, {"weekday", "someday"}}, thursday_6am,
         utc(2026, 7, 13, 7, 0)},
        {"weekly onto a skipped hour", {{"kind", "weekly"}, {"weekday", "sunday"}, {"time", "02:30"}},
         utc(2026, 3, 26, 12, 0), utc(2026, 3, 26, 12, 0) + 604800},
        {"every 15 minutes", {{"kind", "every"}, {"minutes", 15}}, 1000, 1000 + 900},
        {"every 0 minutes", {{"minutes", 0}}, 1000, 1060},
        {"negative minutes", {{"minutes", -5}}, 1000, 1000 + 3600},
        {"fractional minutes", {{"minutes", 2.5}}, 1000, 1000 + 3600},
        {"kind is case-sensitive", {{"kind", "Daily"}, {"time", "07:30"}}, thursday_6am, thursday_6am + 3600},
        {"no schedule", nullptr, 1000, 1000 + 3600},
        {"outside the calendar", {{"kind", "daily"}}, std::uint64_t{1} << 62, (std::uint64_t{1} << 62) + 3600},
    };
    for (const auto& c : cases) {
        json routine = json::object();
        if (!c.schedule.is_null()) routine["schedule"] = c.schedule;
        EXPECT_EQ(next_run(routine, c.from), c.want) << c.what;
    }
}

}  // namespace
}  // namespace velantrine::server::local::routines
