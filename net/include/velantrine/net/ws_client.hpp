// WebSocket client (ws:// and wss://) for the backend's node, device, relay
// and tunnel channels. TLS always verifies the peer and its host name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::net {

struct WsConnectOptions {
    std::string url;  // "ws://host:port/path?query" or "wss://..."
    Headers headers;  // added to the handshake request
    std::chrono::milliseconds timeout{std::chrono::seconds(15)};  // connect, TLS and handshake
    std::string extra_ca_file;  // a further trust anchor (tests); the system store always counts
};

boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<WebSocket>>> ws_connect(WsConnectOptions options);

// Binary messages that go out together. Each is its head followed by `size`
// bytes of `bodies[body]` from `offset` (no body when `body` is npos).
struct WsBatch {
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    struct Message {
        std::string head;
        std::size_t body = npos;
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    std::vector<std::string> bodies;
    std::vector<Message> messages;
};

// What the sockets of ws_connect offer beside WebSocket: a batch in one
// write, one frame per message, masked where it lies (no copy of a body).
// A failed write fails the whole batch. A batch takes no cancellation from
// its caller: it ends, or fails with the socket. (A single write() whose
// caller gives up ends the socket.)
class WsGatherWriter {
public:
    virtual boost::asio::awaitable<fennimar_utils::Status> write_binary(WsBatch batch) = 0;

protected:
    ~WsGatherWriter() = default;
};

}  // namespace velantrine::net
