// Routines: standing instructions a persona runs on a schedule in one of its
// chats. Here: when a routine is due next.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace velantrine::server::local::routines {

// The next due time after `from` (seconds since the epoch) for the routine
// document's "schedule", in the machine's local time zone: "every" N minutes
// (the default kind), "daily" at a time, or "weekly" on a weekday at a time.
// Unusable members fall back to their defaults; never fails.
std::uint64_t next_run(const nlohmann::json& routine, std::uint64_t from);

}  // namespace velantrine::server::local::routines
