// Apart from the Asio sources: the kernel's own tcp_info (with its byte
// counts) cannot share a translation unit with the C library's shorter one.
#include "tcp_progress.hpp"

#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace velantrine::net::detail {

std::optional<TcpProgress> tcp_progress(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return TcpProgress{.waiting = info.tcpi_notsent_bytes > 0 || info.tcpi_unacked > 0,
                       .taken = info.tcpi_bytes_acked,
                       .segment = info.tcpi_snd_mss};
}

bool abort_if_queued(int fd) {
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) return false;
    const linger abort_close{.l_onoff = 1, .l_linger = 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close) == 0;
}

std::optional<std::uint64_t> queued_bytes(int fd) {
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

AnswerPace::AnswerPace(int fd, Clock::time_point now, const Rule& rule) : rule_(rule) {
    taken_ = square_taken_ = tcp_progress(fd).value_or(TcpProgress{}).taken;
    square_at_ = moved_at_ = now;
}

AnswerPace::State AnswerPace::check(int fd, Clock::time_point now) {
    const auto progress = tcp_progress(fd);
    const auto queued = queued_bytes(fd);
    if (!progress || !queued || *queued == 0) {
        if (progress) taken_ = progress->taken;
        square_at_ = moved_at_ = now;
        square_taken_ = taken_;
        behind_since_.reset();
        return State::Taken;
    }
    const bool moved = progress->taken != taken_;
    if (moved) taken_ = progress->taken, moved_at_ = now;
    if (now - moved_at_ >= rule_.stall) return State::Cut;
    // What the floor asks over the answer so far, in bytes: `windows` of it,
    // less the first window (the answer has to start) or, for the cut, less
    // the stall limit's worth. A slow reader's window opens a segment at a
    // time (64 KiB on loopback): one segment of slack, so a reader above the
    // floor is not held to the window's lumps.
    const auto floor_over = [&](Clock::duration grace) -> std::uint64_t {
        const auto owed = now - square_at_ - grace;
        if (owed <= Clock::duration::zero()) return 0;
        return static_cast<std::uint64_t>(static_cast<long double>(rule_.floor) * owed.count() /
                                          std::max<Clock::rep>(rule_.window.count(), 1));
    };
    const std::uint64_t got = taken_ - square_taken_ + std::min<std::uint64_t>(progress->segment, rule_.floor / 2);
    if (rule_.paced && got < floor_over(rule_.stall)) return State::Cut;
    if (moved && (!rule_.paced || got >= floor_over(rule_.window))) {
        behind_since_.reset();
        return State::Keeping;
    }
    if (!behind_since_) behind_since_ = now;
    return State::Behind;
}

void close_gracefully(int fd) {
    const linger graceful{.l_onoff = 0, .l_linger = 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
}

}  // namespace velantrine::net::detail
