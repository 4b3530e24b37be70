// One queue per mining WebSocket that the loop waits on: received messages,
// control frames, the end of the socket, and timer ticks. Timers tick into
// the queue instead of racing the read, so no message is lost to a time-out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "fennimar_utils/async.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::mining {

struct SocketEvent {
    enum class Kind : std::uint8_t { Message, Control, Closed, Tick };
    Kind kind = Kind::Message;
    net::WsMessage message;
};

class SocketEvents {
public:
    explicit SocketEvents(std::size_t capacity) : channel_(capacity) {}
    fennimar_utils::async::Channel<SocketEvent>& channel() { return channel_; }
    // Ends the reader's and the ticker's deliveries.
    void close() {
        closed_ = true;
        channel_.close();
    }
    bool closed() const { return closed_; }

private:
    fennimar_utils::async::Channel<SocketEvent> channel_;
    std::atomic<bool> closed_{false};
};

// Starts the socket's reader and a ticker (every `tick`), both detached;
// control frames are queued as they arrive.
void start_socket_events(const boost::asio::any_io_executor& executor, std::shared_ptr<net::WebSocket> ws,
                         std::shared_ptr<SocketEvents> events, std::chrono::milliseconds tick);

// The loops' tick: a tenth of the shortest timer, at most one second.
std::chrono::milliseconds tick_for(std::chrono::milliseconds shortest);

}  // namespace velantrine::server::mining
