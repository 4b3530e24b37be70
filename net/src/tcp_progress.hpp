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
    std::uint32_t segment = 0;  // the peer's segment size: a slow reader's window opens by whole ones
};

std::optional<TcpProgress> tcp_progress(int fd);

// A close while bytes wait in the send queue leaves them to the kernel, held
// for a reader that does not read, outside every budget and descriptor
// count: such a close is made abortive. True when it was.
bool abort_if_queued(int fd);
// Undoes it for a socket that goes on (its reader came back).
void close_gracefully(int fd);

}  // namespace velantrine::net::detail
