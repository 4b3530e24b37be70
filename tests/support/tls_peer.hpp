// A blocking TLS client over a TcpPeer for tests that write raw HTTP to our
// own TLS server on loopback: it checks no certificate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/tcp_peers.hpp"

namespace vtn::testing {

class TlsPeer {
public:
    // Connects from `from` (a loopback address) and completes the handshake;
    // nullopt when either fails within the time-out. `receive_buffer`: as TcpPeer's.
    static std::optional<TlsPeer> connect_from(const std::string& from, std::uint16_t port,
                                               std::chrono::milliseconds timeout = 5s, int receive_buffer = 0);
    ~TlsPeer();
    TlsPeer(TlsPeer&&) noexcept;
    TlsPeer& operator=(TlsPeer&&) noexcept;

    bool write_all(std::string_view data, std::chrono::milliseconds timeout = 5s);
    // What arrives within the time-out; nullopt on time-out, end or error.
    std::optional<std::string> read_some(std::chrono::milliseconds timeout = 5s);

private:
    struct Impl;
    explicit TlsPeer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vtn::testing
