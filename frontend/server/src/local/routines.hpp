// Routines: standing instructions a persona runs on a schedule in one of its
// chats. Here: when a routine is due next, and the scheduler that starts the
// due ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/time.hpp"

namespace date {
class time_zone;
}

namespace velantrine::server::local {
class LocalStore;
class LocalRuntime;
}  // namespace velantrine::server::local

namespace velantrine::server::local::routines {

// The zone routines are scheduled in: the zone named by TZ when it names one
// (the tz library's own lookup ignores TZ), else the machine's, else UTC.
const date::time_zone* local_zone();

// The next due time after `from` (seconds since the epoch) for the routine
// document's "schedule" in `zone` (UTC when null): "every" N minutes (the default kind),
// "daily" at a time, or "weekly" on a weekday at a time. A wall time that a
// clock change skips or passes twice is never chosen. Unusable members fall
// back to their defaults; never fails.
std::uint64_t next_run(const nlohmann::json& routine, std::uint64_t from, const date::time_zone* zone);
// As above, in local_zone().
std::uint64_t next_run(const nlohmann::json& routine, std::uint64_t from);

struct SchedulerOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(30);
    std::function<std::uint64_t()> now = [] { return fennimar_utils::time::now_seconds(); };
    std::function<const date::time_zone*()> zone = &local_zone;
};

// One pass: starts a turn for every enabled routine that is due at `now` and
// whose session is idle and whose persona belongs to the signed-in account
// (account::signed_in), then moves its times on; every other routine stays
// due. Fails when the routines, a persona or a session cannot be read; the
// rest wait for the next pass.
boost::asio::awaitable<fennimar_utils::Status> tick(std::shared_ptr<LocalStore> store,
                                                    std::shared_ptr<LocalRuntime> runtime, std::uint64_t now,
                                                    const date::time_zone* zone);

// Runs a pass every period, the first one period after the call, for the
// life of the runtime's executor; returns at once.
void spawn_scheduler(std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime,
                     SchedulerOptions options = {});

}  // namespace velantrine::server::local::routines
