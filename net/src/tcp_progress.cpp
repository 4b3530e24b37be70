// Apart from the Asio sources: the kernel's own tcp_info (with its byte
// counts) cannot share a translation unit with the C library's shorter one.
#include "tcp_progress.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velantrine::net::detail {

std::optional<TcpProgress> tcp_progress(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return TcpProgress{.waiting = info.tcpi_notsent_bytes > 0 || info.tcpi_unacked > 0,
                       .taken = info.tcpi_bytes_acked};
}

}  // namespace velantrine::net::detail
