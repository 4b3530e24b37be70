// The multiplexed binary frame of the box link, the domain tunnels and the
// mining nodes: one type byte, eight opaque identifier bytes, then (Data only)
// the payload. One frame travels as exactly one binary WebSocket message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fennimar_utils::boxes {

using Bytes = std::vector<std::uint8_t>;
// Copied as held; the codec gives these bytes no byte order.
using StreamId = std::array<std::uint8_t, 8>;

struct Open {
    StreamId id{};
    bool operator==(const Open&) const = default;
};
struct Data {
    StreamId id{};
    Bytes payload;
    bool operator==(const Data&) const = default;
};
struct End {
    StreamId id{};
    bool operator==(const End&) const = default;
};
struct Refuse {
    StreamId id{};
    bool operator==(const Refuse&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};

using Frame = std::variant<Open, Data, End, Refuse, Ping>;

// The wire form, built in one allocation of exactly the frame's length.
Bytes encode_frame(const Frame& frame);

// One binary message to a frame; failures are "empty frame", "frame too short"
// and "unknown tag". A Data payload is copied out of the message.
std::expected<Frame, std::string> decode_frame(std::span<const std::uint8_t> message);
std::expected<Frame, std::string> decode_frame(std::string_view message);

// The identifier as 16 lower-case hex digits, in held order.
std::string stream_key(const StreamId& id);

}  // namespace fennimar_utils::boxes
