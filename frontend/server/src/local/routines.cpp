/*
 * Works out when a routine is next due and starts the due ones in a loop. Schedules come from JSON
 * in which members may be missing or of the wrong type, so small readers turn bad values into
 * defaults and the arithmetic saturates; next_run picks the zone and next_run_in does the calendar
 * work. The scheduler sleeps, then runs tick, which filters the stored routines, enqueues a turn
 * for those that pass and writes back their times. Those stored times carry over from one pass to
 * the next, so a routine left untouched is tried again.
 */
#include "local/routines.hpp"

#include <date/tz.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/account.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::routines {

namespace asio = boost::asio;
namespace chrono = std::chrono;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping: a wrapped sum would be a small number, which tick would take for
// a time long past. Testing b against kMax - a keeps the check itself from overflowing.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// A JSON integer that is not negative.
std::optional<std::uint64_t> unsigned_of(const json& value) {
    // Unsigned goes first: a value above the int64_t range would turn negative in the signed
    // branch. That branch is for integers stored as signed, such as a plain C++ 15.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// A missing key and a non-object both read as null, so lookups can be chained without checks.
// kNull is static because a reference to it is returned; other results live only as long as
// `object`.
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
        // One stray character rejects the whole text, so "-3" and "8h" give none, not a partial
        // number.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The bound is tested before multiplying. Once value is kMax it stays there, since kMax is
        // above (kMax - digit) / 10 for each digit.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

struct TimeOfDay {
    int hour = 9;
    int minute = 0;
};

// "time" counts only when both its hour and minute parse; otherwise "hour" and "minute" are read,
// each with its own default. So "25:99" is clamped to 23:59, while ":30" without those members
// gives 09:00.
TimeOfDay time_of_day(const json& schedule) {
    const auto clamp = [](std::uint64_t value, std::uint64_t top) { return static_cast<int>(value > top ? top : value); };
    if (const json& time = member(schedule, "time"); time.is_string()) {
        const std::string_view text = time.get_ref<const std::string&>();
        if (const auto colon = text.find(':'); colon != std::string_view::npos) {
            const auto rest = text.substr(colon + 1);
            const auto hour = decimal(text.substr(0, colon));
            // With no second colon find gives npos and substr keeps the whole rest; with one, as
            // in "08:30:45", the seconds are cut off.
            const auto minute = decimal(rest.substr(0, rest.find(':')));
            if (hour && minute) return {clamp(*hour, 23), clamp(*minute, 59)};
        }
    }
    TimeOfDay out;
    if (const auto hour = unsigned_of(member(schedule, "hour"))) out.hour = clamp(*hour, 23);
    if (const auto minute = unsigned_of(member(schedule, "minute"))) out.minute = clamp(*minute, 59);
    return out;
}

// The one instant at which the clock of `zone` reads `date` at hour:minute;
// none when a clock change skips that time or passes it twice.
template <class Zone>
std::optional<date::sys_seconds> unique_instant(const Zone& zone, date::local_days day, TimeOfDay at) {
    const date::local_seconds wall = day + chrono::hours(at.hour) + chrono::minutes(at.minute);
    const date::local_info info = zone.get_info(wall);
    if (info.result != date::local_info::unique) return std::nullopt;
    // Local time is UTC plus the offset, so the offset comes off: 07:30 at UTC+2 is 05:30 UTC.
    return date::sys_seconds(wall.time_since_epoch() - info.first.offset);
}

// Numbered from Sunday as 0 to match weekday::c_encoding, which next_run_in subtracts from it.
// Case is ignored; an unknown or non-text name means Monday.
int weekday_number(const json& name) {
    static constexpr std::array<std::string_view, 7> kDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                              "thursday", "friday", "saturday"};
    if (!name.is_string()) return 1;
    const std::string lower = fennimar_utils::utf8::to_lower(name.get_ref<const std::string&>());
    for (std::size_t i = 0; i < kDays.size(); ++i)
        if (lower == kDays[i]) return static_cast<int>(i);
    return 1;
}


// UTC for a machine without a zone database.
struct Utc {
    // unique_instant reads just the result and the offset, so the range of validity can stay
    // empty.
    date::local_info get_info(date::local_seconds) const {
        return {date::local_info::unique, date::sys_info{{}, {}, chrono::seconds(0), chrono::minutes(0), "UTC"}, {}};
    }
    date::local_seconds to_local(date::sys_seconds t) const { return date::local_seconds(t.time_since_epoch()); }
};

template <class Zone>
std::uint64_t next_run_in(const json& routine, std::uint64_t from, const Zone& zone) {
    const json& schedule = member(routine, "schedule");
    const TimeOfDay at = time_of_day(schedule);
    const json& kind = member(schedule, "kind");
    const bool daily = kind == "daily";
    const bool weekly = kind == "weekly";
    if (!daily && !weekly) {
        const auto minutes = unsigned_of(member(schedule, "minutes"));
        if (!minutes) return add(from, 3600);
        // Zero minutes becomes one, so the next time lies after `from` and the routine isn't due
        // again on each pass.
        const std::uint64_t each = std::max<std::uint64_t>(*minutes, 1);
        return add(from, each > kMax / 60 ? kMax : each * 60);
    }

    // Past the calendar's last year there is no local date to work from.
    static const auto kLast = date::sys_seconds(date::sys_days(date::year::max() / 1 / 1));
    // The limit is the start of that last year, which leaves room for the days added below. It
    // also keeps the cast to int64_t in range.
    if (from >= static_cast<std::uint64_t>(kLast.time_since_epoch().count())) return add(from, 3600);
    const date::sys_seconds now{chrono::seconds(static_cast<std::int64_t>(from))};
    const date::local_days today = date::floor<date::days>(zone.to_local(now));
    // Strictly later: a routine that runs at its exact second moves on to the next day or week
    // instead of being due again at once.
    const auto later = [&](std::optional<date::sys_seconds> t) { return t && *t > now; };
    const auto seconds = [](date::sys_seconds t) { return static_cast<std::uint64_t>(t.time_since_epoch().count()); };

    if (daily) {
        // Three days are enough to step over one clock change: today's time may have passed and
        // tomorrow's may be skipped or repeated, which leaves the day after.
        for (int ahead = 0; ahead < 3; ++ahead)
            if (const auto t = unique_instant(zone, today + date::days(ahead), at); later(t)) return seconds(*t);
        return add(from, 86400);
    }
    const auto weekday = static_cast<int>(date::weekday(today).c_encoding());
    // Adding 7 keeps the difference from going negative: from Thursday (4) to Monday (1) it is (1
    // - 4 + 7) % 7 = 4 days.
    int ahead = (weekday_number(member(schedule, "weekday")) - weekday + 7) % 7;
    if (ahead == 0 && !later(unique_instant(zone, today, at))) ahead = 7;
    const auto t = unique_instant(zone, today + date::days(ahead), at);
    // Unlike the daily case, no further date is tried: if the wall time isn't unique on that day,
    // the result is seven days after `from`, at the time of day of `from`.
    return t ? seconds(*t) : add(from, 604800);
}

}  // namespace

std::uint64_t next_run(const json& routine, std::uint64_t from, const date::time_zone* zone) {
    return zone ? next_run_in(routine, from, *zone) : next_run_in(routine, from, Utc{});
}

std::uint64_t next_run(const json& routine, std::uint64_t from) { return next_run(routine, from, local_zone()); }

const date::time_zone* local_zone() {
    const auto find = [](std::string_view name) -> const date::time_zone* {
        // locate_zone throws for a name it doesn't know; null lets the caller go on to the next
        // candidate.
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.starts_with(':')) name.remove_prefix(1);
        if (const auto* zone = find(name)) return zone;
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
    }
    if (const auto* zone = find("Etc/UTC")) return zone;
    // May still be null when there is no zone database; next_run then counts in UTC through Utc.
    return find("UTC");
}

// The shared pointers are taken by value so that the coroutine's frame keeps store and runtime
// alive while it is suspended. Checks on the document alone come before the store reads, and the
// session check comes after both.
asio::awaitable<fennimar_utils::Status> tick(std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime,
                                            std::uint64_t now, const date::time_zone* zone) {
    // A run's model call goes out under the session: a routine whose persona
    // belongs to another account (or any, while no known account is signed
    // in) stays due and runs once its owner is signed in.
    const auto signed_in = account::signed_in();
    if (!signed_in) co_return fennimar_utils::Status{};
    FU_CO_TRY(auto all, co_await store->all_routines());
    bool checked = false;
    for (auto& routine : all) {
        // Only a literal false disables: a missing member, null or "no" still counts as enabled.
        if (member(routine, "enabled") == false) continue;
        // A missing or unusable due time counts as due, so a new routine runs on the next pass and
        // gets its times then.
        if (const auto due = unsigned_of(member(routine, "next_run_at")); due && *due > now) continue;
        const json& persona_id = member(routine, "persona_id");
        const json& session_id = member(routine, "session_id");
        if (!persona_id.is_string() || !session_id.is_string()) continue;
        const auto& pid = persona_id.get_ref<const std::string&>();
        const auto& sid = session_id.get_ref<const std::string&>();
        const std::string id = member(routine, "id").is_string() ? member(routine, "id").get<std::string>() : "";

        if (co_await account::owner_of(*store, pid, signed_in) != account::Owner::Signed) continue;
        FU_CO_TRY(auto persona, co_await store->get_persona(pid));
        if (!persona) continue;
        FU_CO_TRY(auto session, co_await store->get_session(pid, sid));
        // Member-wise in one store request: a routine edit made meanwhile stays.
        if (!session) {
            LocalStore::Merge disable = [](json& doc) { doc["enabled"] = false; };
            (void)co_await store->update_routine(pid, id, std::move(disable));
            // Once disabled, later passes drop the routine at the first check. A missing persona,
            // by contrast, leaves the document as it was.
            continue;
        }
        if (runtime->is_working(pid, sid)) continue;
        const json& prompt = member(routine, "prompt");
        const std::string text = prompt.is_string() ? prompt.get<std::string>() : "";
        if (fennimar_utils::utf8::trim_white_space(text).empty()) continue;
        // A revoked session would spend the run on a refusal: it stays due.
        if (!checked && !co_await account::session_still_valid()) co_return fennimar_utils::Status{};
        checked = true;
        // The pass decided for the account it read at its start; another may
        // have signed in since: the rest waits for the next pass.
        if (!co_await account::runs_now(*store, pid)) co_return fennimar_utils::Status{};

        (void)enqueue(runtime, std::move(*persona), sid, text, std::nullopt, {}, std::nullopt, true);
        // Counts from now, not from the old due time, so several missed times collapse into one
        // run. The schedule is read from the document the store hands in.
        LocalStore::Merge advance = [now, zone](json& doc) {
            doc["last_run_at"] = now;
            doc["next_run_at"] = next_run(doc, now, zone);
        };
        (void)co_await store->update_routine(pid, id, std::move(advance));
    }
    co_return fennimar_utils::Status{};
}

void spawn_scheduler(std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime,
                     SchedulerOptions options) {
    const auto services = runtime->services();
    if (!services || !services->executor) return;
    // The lambda captures nothing and takes all it needs as parameters: these are kept in the
    // coroutine's frame, while the lambda object is gone once spawn_scheduler returns.
    auto loop = [](std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime,
                   SchedulerOptions options) -> asio::awaitable<void> {
        for (;;) {
            co_await fennimar_utils::async::sleep_for(options.period);
            // Clock and zone are asked anew on each pass, so a changed zone takes effect without a
            // restart. A failed pass is logged and the loop goes on.
            if (auto done = co_await tick(store, runtime, options.now(), options.zone()); !done)
                spdlog::debug("local routines: {}", done.error().to_string());
        }
    };
    fennimar_utils::async::spawn(services->executor, loop(std::move(store), std::move(runtime), std::move(options)),
                                 "routine scheduler");
}

}  // namespace velantrine::server::local::routines
