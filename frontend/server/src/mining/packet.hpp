// The packets of the mining node and device WebSockets: one type byte, an
// 8-byte little-endian stream id, then the payload; one packet per binary
// message. Types 1-5 share the layout of the box link's frames.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velantrine::server::mining {

namespace packet {
struct Open {
    std::uint64_t stream = 0;
    bool operator==(const Open&) const = default;
};
struct Data {
    std::uint64_t stream = 0;
    std::string payload;
    bool operator==(const Data&) const = default;
};
struct End {
    std::uint64_t stream = 0;
    bool operator==(const End&) const = default;
};
struct Refuse {
    std::uint64_t stream = 0;
    bool operator==(const Refuse&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct Cancel {
    std::string request_id;
    bool operator==(const Cancel&) const = default;
};
struct Inflight {
    std::vector<std::string> request_ids;
    bool operator==(const Inflight&) const = default;
};
}  // namespace packet

using ControlPacket = std::variant<packet::Open, packet::Data, packet::End, packet::Refuse, packet::Ping,
                                   packet::Pong, packet::Cancel, packet::Inflight>;

inline constexpr std::size_t kPacketHeader = 9;

// One buffer of exactly 9 + payload bytes.
std::string encode(const ControlPacket& packet);
// A Data packet straight from a piece of a body, without an intermediate copy.
std::string encode_data(std::uint64_t stream, std::string_view payload);

// Errors: "empty packet", "packet too short: {}", "unknown tag: 0x{:02x}",
// "cancel packet has invalid request id", "inflight packet payload invalid: {}".
std::expected<ControlPacket, std::string> decode(std::string_view message);

// The slot key: the eight little-endian bytes as lower-case hex, in wire order.
std::string hex_stream_id(std::uint64_t stream);

}  // namespace velantrine::server::mining
