// A small blocking WebSocket client for tests (plain TCP to 127.0.0.1). Every
// call is bounded by its time-out; the client runs its own io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"

namespace vtn::testing {

class WsClient {
public:
    // The answer to a handshake the server declined (e.g. 401), or the error.
    struct Declined {
        int status = 0;
        std::string body;
    };

    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to 127.0.0.1:port and upgrades `target` ("/ws/ui?token=...").
    // `host` is the Host header (default "127.0.0.1:{port}").
    static fennimar_utils::Result<std::unique_ptr<WsClient>> connect(
        std::uint16_t port, const std::string& target, std::optional<std::string> host = std::nullopt,
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // A handshake that should be declined: the status and body the server sent
    // (status 101 means it was accepted after all).
    static fennimar_utils::Result<Declined> try_handshake(std::uint16_t port, const std::string& target,
                                                         std::optional<std::string> host = std::nullopt,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The next text or binary message; an error when the peer closed or the time ran out.
    fennimar_utils::Result<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    fennimar_utils::Status send_text(const std::string& text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    fennimar_utils::Status send_binary(const std::string& data,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    fennimar_utils::Status ping(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the server ends the connection within `timeout` (Close frame or EOF).
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Drops the connection without a closing handshake.
    void drop();

private:
    struct Impl;
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtn::testing
