// Asio opens and accepts sockets without close-on-exec. Ours are marked at
// once, so no program the process starts keeps a listener or a connection.
#pragma once

#include <fcntl.h>

namespace velantrine::net::detail {

inline void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace velantrine::net::detail
