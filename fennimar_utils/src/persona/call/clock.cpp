/*
 * Implements the call clock on real time, measuring intervals on the steady clock so that changes
 * to the system time don't disturb them, and shares one instance among callers.
 */
#include "fennimar_utils/persona/call/clock.hpp"

#include "fennimar_utils/time.hpp"

namespace fennimar_utils::persona::call {
namespace {

class SystemClock final : public CallClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::uint64_t now_ms() const override { return static_cast<std::uint64_t>(time::now_milliseconds()); }
    boost::asio::awaitable<void> sleep(Duration d) override { co_await async::sleep_for(d); }
    boost::asio::awaitable<void> wait(async::Notify& wake, Duration d) override {
        // The result is dropped, so a caller can't tell a wake-up from a timeout and must check
        // its own condition again.
        co_await async::with_timeout(wake.notified(), d);
    }
};

}  // namespace

std::shared_ptr<CallClock> system_call_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace fennimar_utils::persona::call
