// What the kernel knows of a TCP socket's sending side: whether data waits
// for the peer and how much of it the peer has taken so far. Read from the
// sweeper, so that a writer does no bookkeeping of its own per write.
#pragma once

#include <cstdint>
#include <optional>

namespace velantrine::net::detail {

struct TcpProgress {
    bool waiting = false;       // bytes queued that the peer has not acknowledged
    std::uint64_t taken = 0;    // bytes the peer has acknowledged since the connection began
};

std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace velantrine::net::detail
