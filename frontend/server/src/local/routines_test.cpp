/*
 * Checks the due times against hand-computed UTC instants, then runs passes against a real store
 * and runtime. The next_run tests are tables of schedule, start and expected result, with fixed
 * zones so that the machine's own doesn't matter. The RoutineTick tests store a routine, run a
 * pass at a chosen time and read the document back: changed times mean a run was started,
 * unchanged ones that it still waits. Turns go on after a pass returns, so their effects are
 * polled for, and cases that could disturb each other use separate sessions.
 */
#include "local/routines.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <ctime>

#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "support/scoped_zone.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::routines {
namespace {

using nlohmann::json;

// The instant of a UTC wall time.
std::uint64_t utc(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // timegm reads the fields as UTC; mktime would apply the process's own zone, which
    // LocalZoneFollowsTz changes.
    return static_cast<std::uint64_t>(::timegm(&t));
}

// One row of a table: `what` is printed on failure, `from` goes in and `want` is the expected
// result, both in UTC seconds.
struct ScheduleCase {
    const char* what;
    json schedule;
    std::uint64_t from;
    std::uint64_t want;
};

TEST(NextRun, FollowsTheScheduleInLocalTime) {
    const auto* berlin = date::locate_zone("Europe/Berlin");
    // Thursday 9 July 2026, 06:00 in Berlin (summer time, UTC+2).
    const std::uint64_t thursday_6am = utc(2026, 7, 9, 4, 0);
    // Berlin is at UTC+2 in July, so 07:30 there is 05:30 UTC. " +8 : 015 " parses as 8:15, hence
    // 06:15 UTC. A "time" of "8" has no colon, so hour 10 and minute 5 are used: 08:05 UTC. After
    // the spring change 02:30 on 30 March is 00:30 UTC, and after the autumn one 02:30 on 26
    // October is 01:30 UTC.
    const ScheduleCase cases[] = {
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
        // A null schedule is left out altogether, so that row covers a document without the
        // member, not one with a null in it.
        if (!c.schedule.is_null()) routine["schedule"] = c.schedule;
        EXPECT_EQ(next_run(routine, c.from, berlin), c.want) << c.what;
    }
}

// New York is at UTC-5 in winter and UTC-4 in summer. The spring row needs the third day of the
// daily search: 04:00 UTC on 8 March is 23:00 on the 7th there, so that day's 02:30 has passed,
// the 8th has none, and the 9th gives 06:30 UTC. The weekly row that meets the repeated hour falls
// back to exactly seven days after its start.
TEST(NextRun, SkipsClockChangesInNewYork) {
    const auto* new_york = date::locate_zone("America/New_York");
    // 2026: the clocks jump from 02:00 to 03:00 on 8 March and fall back
    // from 02:00 to 01:00 on 1 November.
    const ScheduleCase cases[] = {
        {"skipped in spring", {{"kind", "daily"}, {"time", "02:30"}}, utc(2026, 3, 8, 4, 0), utc(2026, 3, 9, 6, 30)},
        {"repeated in autumn", {{"kind", "daily"}, {"time", "01:30"}}, utc(2026, 11, 1, 3, 0),
         utc(2026, 11, 2, 6, 30)},
        {"daily at exactly now", {{"kind", "daily"}, {"time", "08:00"}}, utc(2026, 7, 9, 12, 0),
         utc(2026, 7, 10, 12, 0)},
        {"weekly onto the repeated hour", {{"kind", "weekly"}, {"weekday", "sunday"}, {"time", "01:30"}},
         utc(2026, 10, 30, 12, 0), utc(2026, 10, 30, 12, 0) + 604800},
        {"weekly, the day before the change", {{"kind", "weekly"}, {"weekday", "saturday"}, {"time", "01:30"}},
         utc(2026, 10, 30, 12, 0), utc(2026, 10, 31, 5, 30)},
    };
    for (const auto& c : cases) EXPECT_EQ(next_run(json{{"schedule", c.schedule}}, c.from, new_york), c.want) << c.what;
}

// Uses the overload without a zone, which looks up local_zone on each call, so a change of TZ
// between calls shows.
TEST(NextRun, LocalZoneFollowsTz) {
    const json daily{{"schedule", {{"kind", "daily"}, {"time", "08:00"}}}};
    const auto from = utc(2026, 7, 9, 0, 0);
    {
        vtn::testing::ScopedZone zone("America/New_York");
        // At `from` it is still 20:00 on 8 July in New York, so the next 08:00 is on the 9th:
        // 12:00 UTC.
        EXPECT_EQ(next_run(daily, from), utc(2026, 7, 9, 12, 0));
    }
    {
        // The leading colon is a form TZ may take; local_zone has to strip it before the lookup.
        vtn::testing::ScopedZone zone(":Europe/Berlin");
        EXPECT_EQ(next_run(daily, from), utc(2026, 7, 9, 6, 0));
    }
    EXPECT_EQ(next_run(daily, from, nullptr), utc(2026, 7, 9, 8, 0)) << "no zone is UTC";
}

// Starts each test signed in, with persona p1 owned by that account and an empty session s1, so a
// plain routine() is ready to run. Tests then take away one condition at a time.
class RoutineTick : public testing::TurnFixture {
protected:
    static constexpr std::uint64_t kTick = kNow;

    RoutineTick() {
        sign_in();
        // The address is the one sign_in uses; with another, tick would pass over p1's routines as
        // belonging to someone else.
        EXPECT_TRUE(vtn::testing::run_async(store->insert_persona(json{{"id", "p1"}, {"model", "m-1"}, {"user_address", "0xabc"}})));
        EXPECT_TRUE(vtn::testing::run_async(store->upsert_session("p1", json{{"id", "s1"}, {"messages", json::array()}})));
    }

    // Overrides go in by update, which replaces top-level members whole: a "schedule" passed in
    // doesn't keep the 15 minutes given here. With no "next_run_at" the routine is due at once.
    json routine(json members) const {
        json doc{{"id", "r1"},
                 {"persona_id", "p1"},
                 {"session_id", "s1"},
                 {"prompt", "check the news"},
                 {"schedule", {{"kind", "every"}, {"minutes", 15}}}};
        doc.update(members);
        return doc;
    }
    // Gives the first routine of the persona, or null when there is none or the read fails. Tests
    // that use it keep one routine at a time.
    json stored(const std::string& persona = "p1") {
        auto all = vtn::testing::run_async(store->list_routines(persona));
        return all && !all->empty() ? all->front() : json();
    }
    // The zone is fixed, so daily expectations hold whatever the machine's zone is.
    fennimar_utils::Status tick_now(std::uint64_t now = kTick) {
        return vtn::testing::run_async(tick(store, runtime, now, date::locate_zone("Europe/Berlin")));
    }
    static void sign_in() {
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
    }
    static void sign_out() { backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt); }

    // As a member it is built before the constructor's body, and so before sign_in writes the
    // session file.
    vtn::testing::TempHome home;
};

// Each row changes one member of a runnable routine. A due time of the wrong type and an "enabled"
// other than false still run. Of the rows that don't run, only "session gone" changes the
// document, by setting "enabled" to false.
TEST_F(RoutineTick, StartsOnlyDueRoutinesOfIdleSessions) {
    struct Case {
        const char* what;
        json members;
        bool runs;
        json enabled_after;  // null: left as it was
    };
    const Case cases[] = {
        {"due now", {{"next_run_at", kTick}}, true, nullptr},
        {"never run", json::object(), true, nullptr},
        {"due time not an integer", {{"next_run_at", "soon"}}, true, nullptr},
        {"enabled other than false", {{"enabled", "no"}}, true, "no"},
        {"not yet due", {{"next_run_at", kTick + 1}}, false, nullptr},
        {"disabled", {{"enabled", false}}, false, false},
        {"persona gone", {{"persona_id", "p-gone"}}, false, nullptr},
        {"session gone", {{"session_id", "s-gone"}}, false, false},
        {"blank prompt", {{"prompt", " \n\t"}}, false, nullptr},
        {"prompt not text", {{"prompt", 7}}, false, nullptr},
        {"session id not text", {{"session_id", 3}}, false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A session each: the turn a case starts keeps its session busy for a while.
        json doc = routine(c.members);
        // Rows that test the session id itself keep the one they set; the others get a fresh, idle
        // session.
        if (!c.members.contains("session_id")) {
            doc["session_id"] = "s-" + std::to_string(++n);
            ASSERT_TRUE(vtn::testing::run_async(store->upsert_session("p1", json{{"id", doc["session_id"]}})));
        }
        // Stored under the persona it names, so the row for the missing persona is found again
        // under "p-gone".
        const std::string persona = doc["persona_id"].is_string() ? doc["persona_id"].get<std::string>() : "p1";
        ASSERT_TRUE(vtn::testing::run_async(store->upsert_routine(persona, doc))) << c.what;
        ASSERT_TRUE(tick_now()) << c.what;
        const json after = stored(persona);
        if (c.runs) {
            EXPECT_EQ(after.value("last_run_at", json()), kTick) << c.what;
            // 15 minutes after the pass: 15 * 60 = 900 seconds.
            EXPECT_EQ(after.value("next_run_at", json()), kTick + 900) << c.what;
        } else {
            EXPECT_FALSE(after.contains("last_run_at")) << c.what;
            // Compares with null on both sides when the row had no due time, so this also catches
            // one being added.
            EXPECT_EQ(after.value("next_run_at", json()), doc.value("next_run_at", json())) << c.what;
        }
        EXPECT_EQ(after.value("enabled", json()), c.enabled_after) << c.what;
        EXPECT_EQ(after.value("prompt", json()), doc["prompt"]) << c.what;
        // All rows share the id r1, and stored() takes the first in the list, so the next row must
        // start with none.
        ASSERT_TRUE(vtn::testing::run_async(store->delete_routine("r1")));
    }
}

// Blanks around the prompt matter in one place only: tick trims to see whether any text is left,
// but hands on the text untrimmed.
TEST_F(RoutineTick, RunsThePromptAsItIsAndWaitsForABusySession) {
    ASSERT_TRUE(vtn::testing::run_async(store->upsert_routine("p1", routine({{"prompt", "  check the news "}}))));
    // Set by hand, so the session counts as busy without a turn that could end at any moment.
    runtime->session("p1", "s1")->working->store(true);
    ASSERT_TRUE(tick_now());
    EXPECT_FALSE(stored().contains("last_run_at")) << "a busy session keeps the routine due";

    runtime->session("p1", "s1")->working->store(false);
    // The same time again: the first pass left the routine due, so no later clock is needed.
    ASSERT_TRUE(tick_now());
    EXPECT_EQ(stored().value("last_run_at", json()), kTick);
    vtn::testing::eventually([&] {
        const auto s = session();
        return s && (*s)["messages"].size() >= 1 && (*s)["messages"][0]["content"] == "  check the news ";
    });
}

TEST_F(RoutineTick, TheLoopTicksEveryPeriodOnItsClock) {
    ASSERT_TRUE(vtn::testing::run_async(store->upsert_routine("p1", routine(json::object()))));
    // Shared with the clock lambda, because the loop keeps calling it on the runtime's executor
    // after this function has returned.
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The clock moves on 100 seconds with each reading while the passes are 5 milliseconds apart,
    // so within a few readings the routine may be due again.
    routines::spawn_scheduler(store, runtime,
                              SchedulerOptions{.period = std::chrono::milliseconds(5),
                                               .now = [reads] { return kTick + 100 * ++*reads; },
                                               .zone = [] { return date::locate_zone("Europe/Berlin"); }});
    vtn::testing::eventually([&] { return stored().contains("last_run_at"); });
    // Both times are taken from one snapshot and compared with each other, as a further pass may
    // have moved them between two reads.
    const json after = stored();
    EXPECT_EQ(after["next_run_at"], after["last_run_at"].get<std::uint64_t>() + 900);
    // The counter is raised before it is used, so the first pass already sees kTick + 100.
    EXPECT_GE(after["last_run_at"].get<std::uint64_t>(), kTick + 100);
}

// Without a session no model call can be made: the run waits, and a missed
// time runs once after sign-in.
TEST_F(RoutineTick, ARoutineWaitsForASessionAndThenRunsOnce) {
    // Each case on a session of its own: the turn of one may still be
    // writing its session when the next starts.
    struct Case {
        const char* what;
        const char* session;
        json members;
        std::uint64_t next_after;
    };
    const Case cases[] = {
        {"every 15 minutes, due now", "s1", {{"next_run_at", kTick}}, kTick + 900},
        // kTick is 23:13 in Berlin: the next 09:00 there is 08:00 UTC the day after.
        {"daily, missed three days ago", "s2",
         {{"next_run_at", kTick - 3 * 86400}, {"schedule", {{"kind", "daily"}, {"time", "09:00"}}}},
         utc(2023, 11, 15, 8, 0)},
    };
    for (const auto& c : cases) {
        sign_out();
        ASSERT_TRUE(vtn::testing::run_async(store->upsert_session("p1", json{{"id", c.session}, {"messages", json::array()}})));
        json doc = routine(c.members);
        doc["session_id"] = c.session;
        ASSERT_TRUE(vtn::testing::run_async(store->upsert_routine("p1", doc))) << c.what;
        // Two passes a minute apart, both signed out: neither may start the routine or move its
        // due time.
        for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(tick_now(kTick + 60 * pass)) << c.what;
        EXPECT_FALSE(stored().contains("last_run_at")) << c.what;
        EXPECT_EQ(stored()["next_run_at"], doc["next_run_at"]) << c.what;
        EXPECT_EQ((*session(c.session))["messages"].size(), 0u) << c.what;

        sign_in();
        ASSERT_TRUE(tick_now()) << c.what;
        // The second pass must find nothing due: the first moved the due time on, so "last_run_at"
        // stays at kTick instead of kTick + 60. For the daily row this shows that three missed
        // days give one run.
        ASSERT_TRUE(tick_now(kTick + 60)) << c.what;
        EXPECT_EQ(stored().value("last_run_at", json()), kTick) << c.what;
        EXPECT_EQ(stored().value("next_run_at", json()), c.next_after) << c.what;
        ASSERT_TRUE(vtn::testing::eventually([&] {
            const auto s = session(c.session);
            return s && (*s)["messages"].size() >= 1;
        }, std::chrono::seconds(20))) << c.what;
        EXPECT_EQ((*session(c.session))["messages"][0]["content"], "check the news") << c.what;
        // Waits for the turn to end before the routine is deleted and the next row signs out,
        // which could otherwise cut into it.
        ASSERT_TRUE(vtn::testing::eventually([&] { return !runtime->is_working("p1", c.session); }, std::chrono::seconds(20)));
        ASSERT_TRUE(vtn::testing::run_async(store->delete_routine("r1")));
    }
}

// The pass reads the account once; another signing in while it waits on the
// backend gets none of the first account's runs.
TEST_F(RoutineTick, AnAccountSigningInMidPassGetsNoneOfTheFirstsRuns) {
    backend.use_as_backend();
    // A token of its own: the backend's last yes is kept per token.
    backend::proxy::WebSessionStore(default_session_file()).set_session("tok-mid-pass", std::string("0xabc"));
    // Answers yes but switches the account first. The session thus passes as valid, and it is the
    // runs_now check after it that has to stop the pass.
    backend.server().on("GET", "/api/web/dashboard", [](const net::Request&) {
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok-b", std::string("0xbbb"));
        return net::Response::json(200, json::object());
    });
    // Each model call as the backend would bill it: under the session of the moment.
    auto accounts = std::make_shared<std::vector<std::string>>();
    // The server's handler and the test body may touch the list at the same time, so both take
    // this lock.
    auto mutex = std::make_shared<std::mutex>();
    model.server().on("POST", "*", [accounts, mutex](const net::Request&) {
        std::lock_guard lock(*mutex);
        accounts->push_back(backend::proxy::WebSessionStore(default_session_file()).address().value_or(""));
        // A failing model is enough here: the address is noted before the answer, and no reply is
        // needed.
        return net::Response::text(500, "down");
    });
    // A session for the second routine, so that neither run has to wait for the other to finish.
    ASSERT_TRUE(vtn::testing::run_async(store->upsert_session("p1", json{{"id", "s2"}, {"messages", json::array()}})));
    ASSERT_TRUE(vtn::testing::run_async(store->upsert_routine("p1", routine(json::object()))));
    ASSERT_TRUE(vtn::testing::run_async(store->upsert_routine("p1", routine({{"id", "r2"}, {"session_id", "s2"}}))));

    // Stopping because the account changed is not an error, so the pass still reports success.
    ASSERT_TRUE(tick_now());
    const auto all = vtn::testing::run_async(store->list_routines("p1"));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    for (const auto& r : *all)
        EXPECT_FALSE(r.contains("last_run_at")) << r["id"] << " stays due";
    EXPECT_EQ((*session())["messages"].size(), 0u);
    EXPECT_FALSE(runtime->is_working("p1", "s1"));
    EXPECT_FALSE(runtime->is_working("p1", "s2"));

    // Its owner back, the runs go out under the owner's session.
    backend.server().on("GET", "/api/web/dashboard",
                        [](const net::Request&) { return net::Response::json(200, json::object()); });
    // The handler above no longer switches accounts, so from here the session stays with the
    // owner. The same time is used again, since both routines are still due.
    sign_in();
    ASSERT_TRUE(tick_now());
    ASSERT_TRUE(vtn::testing::eventually([&] {
        std::lock_guard lock(*mutex);
        // At least two, not exactly two: a failed call may be tried again, and the check below
        // covers each call made so far.
        return accounts->size() >= 2;
    }, std::chrono::seconds(20)));
    std::lock_guard lock(*mutex);
    for (const auto& a : *accounts) EXPECT_EQ(a, "0xabc");
}

}  // namespace
}  // namespace velantrine::server::local::routines
