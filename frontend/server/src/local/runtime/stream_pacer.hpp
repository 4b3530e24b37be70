// When a turn's streamed text goes out again. Each streaming event carries the
// whole text so far, so one per model delta costs the square of the answer.
#pragma once

#include <chrono>
#include <cstddef>

namespace velantrine::server::local {

class StreamPacer {
public:
    using Clock = std::chrono::steady_clock;
    // Below this the text also goes out kInterval after the last event.
    static constexpr std::size_t kShortText = 64 * 1024;
    static constexpr auto kInterval = std::chrono::milliseconds(100);

    // Whether text of `length` goes out now: grown by an eighth of what was
    // last sent (the first always), or short and kInterval after the last.
    // A true answer counts as sent.
    bool due(std::size_t length, Clock::time_point now) {
        const bool grown = length > sent_ && (!any_ || length - sent_ >= sent_ / 8);
        const bool timely = length > sent_ && length < kShortText && now - at_ >= kInterval;
        if (!grown && !timely) return false;
        any_ = true;
        sent_ = length;
        at_ = now;
        return true;
    }
    // A new message starts: its first text goes out at once.
    void reset() { *this = StreamPacer(); }

private:
    bool any_ = false;
    std::size_t sent_ = 0;
    Clock::time_point at_{};
};

}  // namespace velantrine::server::local
