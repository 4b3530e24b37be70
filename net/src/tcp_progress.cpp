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

std::optional<QueuedAnswer> QueuedAnswer::start(int fd, Clock::time_point now, const Rule& rule) {
    const auto queued = queued_bytes(fd);
    if (!queued || *queued == 0) return std::nullopt;
    QueuedAnswer answer;
    const auto windows = 1 + *queued / std::max<std::uint64_t>(rule.floor, 1);
    answer.until_ = now + rule.window * static_cast<long>(windows);
    answer.stall_ = rule.stall;
    answer.paced_ = rule.paced;
    answer.taken_ = tcp_progress(fd).value_or(TcpProgress{}).taken;
    answer.moved_at_ = now;
    return answer;
}

QueuedAnswer::State QueuedAnswer::check(int fd, Clock::time_point now) {
    const auto queued = queued_bytes(fd);
    if (!queued || *queued == 0) return State::Taken;
    const auto taken = tcp_progress(fd).value_or(TcpProgress{}).taken;
    if (taken != taken_) taken_ = taken, moved_at_ = now;
    if (now - moved_at_ >= stall_ || (paced_ && now >= until_)) return State::Behind;
    return State::Waiting;
}

void close_gracefully(int fd) {
    const linger graceful{.l_onoff = 0, .l_linger = 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
}

}  // namespace velantrine::net::detail
