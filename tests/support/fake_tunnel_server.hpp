// The cloud's tunnel server for tests: a WebSocket endpoint /tunnel/ws on
// 127.0.0.1 that reads the ClientHello, answers with scripted text messages
// and then bridges a "public" TCP listener to streams of the tunnel (Open,
// Data, End). Tests can also send raw packets, control pings and closes on
// the newest connection and read the packets the client sent that the bridge
// did not take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtn::testing {

class FakeTunnelServer {
public:
    // `threads`: io threads of the WebSocket side.
    explicit FakeTunnelServer(int threads = 1);
    ~FakeTunnelServer();
    FakeTunnelServer(const FakeTunnelServer&) = delete;
    FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

    std::string ws_base() const;  // "ws://127.0.0.1:{port}"
    std::uint16_t ws_port() const;
    // Public connections accepted here become streams of the newest connection.
    std::uint16_t public_port() const;

    // The text messages sent after a ClientHello (default: one {"status":"ok"}).
    // None: the server stays silent.
    void set_hello(std::vector<std::string> texts);

    // The tunnel_token of every ClientHello, oldest first.
    std::vector<std::string> tokens() const;
    // WebSocket connections opened so far.
    std::size_t connections() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Public streams whose bridge is still open.
    std::size_t open_public_streams() const;

    // On the newest connection.
    bool send_binary(std::string data);
    bool send_text(std::string text);
    bool close();  // Close frame
    void drop();   // the TCP connection goes without a close
    // The next binary message from the client that the bridge did not take.
    std::optional<std::string> next_packet(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the newest connection ended (client closed or dropped it).
    bool wait_connection_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // A control packet in wire form (little-endian id).
    static std::string packet(std::uint8_t kind, std::uint64_t id, std::string_view payload = {});

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtn::testing
