// The clocks of a live call: a monotonic one for its timers, the wall clock
// for its time stamps, and its waits. Tests give the engine a manual clock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "fennimar_utils/async.hpp"

namespace fennimar_utils::persona::call {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class CallClock {
public:
    virtual ~CallClock() = default;
    virtual Instant now() const = 0;
    // UNIX milliseconds; 0 before 1970.
    virtual std::uint64_t now_ms() const = 0;
    virtual boost::asio::awaitable<void> sleep(Duration d) = 0;
    // Returns when `wake` rings or `d` has passed.
    virtual boost::asio::awaitable<void> wait(async::Notify& wake, Duration d) = 0;
};

std::shared_ptr<CallClock> system_call_clock();

}  // namespace fennimar_utils::persona::call
