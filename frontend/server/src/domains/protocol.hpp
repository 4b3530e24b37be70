// The tunnel's wire protocol: control packets in the multiplexed binary frame
// (encoded by the shared frame encoder, decoded here with this protocol's
// error texts), the two hello messages, and the tunnel addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velantrine::server::domains {

// The server chooses stream ids; on the wire they are 64-bit little-endian.
using StreamId = std::uint64_t;

enum class PacketKind : std::uint8_t { Open = 1, Data = 2, End = 3, Refuse = 4, Ping = 5 };

// One decoded binary message. `payload` views the message (Data only).
struct Packet {
    PacketKind kind = PacketKind::Ping;
    StreamId id = 0;
    std::string_view payload;
};

inline constexpr std::size_t kPacketHeader = 9;

// "empty packet", "packet too short: {n}", "unknown tag: 0x{:02x}".
std::expected<Packet, std::string> decode_packet(std::string_view message);

// The wire form of a packet; Ping always goes with a zero id, only Data has a payload.
std::string encode_packet(PacketKind kind, StreamId id, std::string_view payload = {});

// {"tunnel_token": token}, compact.
std::string client_hello(const std::string& token);

struct ServerHello {
    std::string status;
    std::optional<std::string> subdomain;
    std::optional<std::string> error;
};
// Unknown members are skipped; a missing status, a repeated member or a member
// of the wrong type makes the text something other than a ServerHello.
std::optional<ServerHello> read_server_hello(std::string_view text);

// The public site domain and the production tunnel endpoint on it.
inline constexpr std::string_view kPublicSiteDomain = "velantrine.network";
inline constexpr std::string_view kProductionTunnelBase = "wss://tunnel.velantrine.network";

// The tunnel WebSocket base for a backend address: a backend on this computer
// (localhost or 127.0.0.1) has its tunnel server on port 9500 beside its 9400;
// any other backend uses the production endpoint.
std::string derive_domains_ws_url(std::string_view backend_url);

// The subdomain's public host name, for log lines.
std::string display_domain(std::string_view subdomain);

}  // namespace velantrine::server::domains
