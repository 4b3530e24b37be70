/*
 * Turns one WebSocket into a stream of queued events: a detached reader forwards messages and
 * lastly Closed, a detached ticker adds ticks, and a callback adds control events. The reader
 * waits for room in a full queue, so messages keep their order and are not dropped; ticks and
 * control events are only tried.
 */
#include "mining/socket_events.hpp"

#include <algorithm>

namespace velantrine::server::mining {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> read_socket(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<SocketEvents> events) {
    for (;;) {
        auto reading = ws->read();
        auto message = co_await std::move(reading);
        // A failed read and a Close frame end alike, with one Closed event.
        if (!message || message->kind == net::WsMessage::Kind::Close) {
            SocketEvent closed{.kind = SocketEvent::Kind::Closed};
            auto sending = events->channel().send(std::move(closed));
            (void)co_await std::move(sending);
            co_return;
        }
        SocketEvent event{.kind = SocketEvent::Kind::Message, .message = std::move(*message)};
        auto sending = events->channel().send(std::move(event));
        // A refused send means the queue was closed, so reading on would serve nobody.
        if (!co_await std::move(sending)) co_return;
    }
}

asio::awaitable<void> tick(std::shared_ptr<SocketEvents> events, std::chrono::milliseconds period) {
    while (!events->closed()) {
        auto sleeping = fennimar_utils::async::sleep_for(period);
        co_await std::move(sleeping);
        // A full queue already wakes the loop; the tick is not needed then.
        events->channel().try_send(SocketEvent{.kind = SocketEvent::Kind::Tick});
    }
}

}  // namespace

void start_socket_events(const asio::any_io_executor& executor, std::shared_ptr<net::WebSocket> ws,
                         std::shared_ptr<SocketEvents> events, std::chrono::milliseconds period) {
    // Weak, so that the callback kept by the socket does not keep the queue alive.
    ws->on_control([weak = std::weak_ptr<SocketEvents>(events)](net::WsMessage) {
        if (auto e = weak.lock()) e->channel().try_send(SocketEvent{.kind = SocketEvent::Kind::Control});
    });
    fennimar_utils::async::spawn(executor, read_socket(std::move(ws), events), "mining socket reader");
    fennimar_utils::async::spawn(executor, tick(std::move(events), period), "mining socket ticker");
}

std::chrono::milliseconds tick_for(std::chrono::milliseconds shortest) {
    // 300 ms gives 30 ms; 25 s is cut to 1 s; 5 ms divides to 0 and is raised to 1 ms, or the
    // ticker would spin.
    return std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(1), std::chrono::seconds(1));
}

}  // namespace velantrine::server::mining
