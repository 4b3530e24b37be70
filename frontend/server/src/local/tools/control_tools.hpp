// The tools that steer the conversation itself: respond, done, wait,
// get_current_time and load_skill.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <ctime>
#include <functional>
#include <string>

#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

// What `wait` sleeps on and what the clock tool reads; tests shorten the
// second and fix the instant.
struct ControlClock {
    std::function<boost::asio::awaitable<void>()> sleep_second;
    std::function<std::time_t()> now;
};

// The real one-second timer and the system clock.
ControlClock system_control_clock();

// `when` in the machine's zone as "YYYY-MM-DD HH:MM:SS ±HH:MM".
std::string format_local_time(std::time_t when);

// Minutes in shortest decimal form, never with an exponent.
std::string format_minutes(double minutes);

void add_control_tools(Catalogue& catalogue, ControlClock clock = system_control_clock());

}  // namespace velantrine::server::local::tools
