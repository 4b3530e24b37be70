// Apart from the Asio sources: the kernel's own tcp_info (with its byte
// counts) cannot share a translation unit with the C library's shorter one.
#include "tcp_progress.hpp"

#include <linux/tcp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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

void close_gracefully(int fd) {
    const linger graceful{.l_onoff = 0, .l_linger = 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &graceful, sizeof graceful);
}

}  // namespace velantrine::net::detail
