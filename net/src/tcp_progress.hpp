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

// The pace of one answer's reader, judged while the kernel holds bytes of
// it (SIOCOUTQ), from the answer's first wait until the last of it is taken:
// while the answer is written and while a kept-alive connection waits for
// the next head. What counts is what the reader acknowledged over the whole
// answer, so a reader may pause (a phone put down, a buffer full) and catch
// up: it is cut only when nothing has been taken for the stall limit, or
// when it is more than the stall limit's worth of floor behind the floor
// over the answer (a reader that takes a trickle). A reader that has taken
// all that waits is square again. An unpaced answer (a Range request) is
// held to the stall limit alone.
class AnswerPace {
public:
    using Clock = std::chrono::steady_clock;
    struct Rule {
        Clock::duration window;  // the floor is this many bytes a window
        std::uint64_t floor = 1;
        Clock::duration stall;
        bool paced = true;
    };
    AnswerPace(int fd, Clock::time_point now, const Rule& rule);
    // Taken: nothing of it waits. Keeping: its reader moved and keeps the
    // floor. Behind: bytes wait that its reader has not moved on since the
    // last look, or it is under the floor; not yet cut. Cut: past the limits.
    enum class State { Taken, Keeping, Behind, Cut };
    State check(int fd, Clock::time_point now);
    // Since when it has been Behind at every look (none when it is not).
    std::optional<Clock::time_point> behind_since() const { return behind_since_; }

private:
    Rule rule_;
    Clock::time_point square_at_{};  // when its reader last had taken all that waited
    std::uint64_t square_taken_ = 0;
    std::uint64_t taken_ = 0;
    Clock::time_point moved_at_{};
    std::optional<Clock::time_point> behind_since_;
};

}  // namespace velantrine::net::detail
