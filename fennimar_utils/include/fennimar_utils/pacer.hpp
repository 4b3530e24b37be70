// The clock and the pause of a polling loop, so tests can run a minute-long
// wait in virtual time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace fennimar_utils::async {

struct Pacer {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    std::function<boost::asio::awaitable<void>(Clock::duration)> sleep;

    // The steady clock and a timer on the caller's executor.
    static const Pacer& system();
};

}  // namespace fennimar_utils::async
