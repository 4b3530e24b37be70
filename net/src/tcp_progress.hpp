// What the kernel knows of a TCP socket's sending side: whether data waits
// for the peer and how much of it the peer has taken so far. Read from the
// sweeper, so that a writer does no bookkeeping of its own per write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velantrine::net::detail {

struct TcpProgress {
    bool waiting = false;       // bytes queued that the peer has not acknowledged
    std::uint64_t taken = 0;    // bytes the peer has acknowledged since the connection began
    std::uint32_t segment = 0;  // the peer's segment size: a slow reader's window opens by whole ones
};

std::optional<TcpProgress> tcp_progress(int fd);

// A close while bytes wait in the send queue leaves them to the kernel, held
// for a reader that does not read, outside every budget and descriptor
// count: such a close is made abortive. True when it was.
bool abort_if_queued(int fd);
// Undoes it for a socket that goes on (its reader came back).
void close_gracefully(int fd);

// The bytes the kernel holds of what was written (SIOCOUTQ: not yet sent or
// not yet acknowledged); none when it cannot tell.
std::optional<std::uint64_t> queued_bytes(int fd);

// An answer written whole that the kernel still holds for its reader (on
// loopback it takes megabytes ahead): a kept-alive connection's idle clock
// starts only once it is taken. Meanwhile its reader keeps the floor over
// the answer's whole length (a window, and one more for each floor's worth
// of what was queued), or only the stall limit when unpaced (a Range
// answer); one that falls behind is cut, abortively.
class QueuedAnswer {
public:
    using Clock = std::chrono::steady_clock;
    struct Rule {
        Clock::duration window;
        std::uint64_t floor = 1;
        Clock::duration stall;
        bool paced = true;
    };
    // None when nothing waits in the kernel.
    static std::optional<QueuedAnswer> start(int fd, Clock::time_point now, const Rule& rule);
    enum class State { Taken, Waiting, Behind };
    State check(int fd, Clock::time_point now);

private:
    Clock::time_point until_{};
    Clock::duration stall_{};
    bool paced_ = true;
    std::uint64_t taken_ = 0;
    Clock::time_point moved_at_{};
};

}  // namespace velantrine::net::detail
