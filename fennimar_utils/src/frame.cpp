/*
 * Converts frames to and from a binary message made of one tag byte, a stream id and, for data
 * frames, the payload. Encoding picks the layout from the variant's type and decoding picks the
 * type from the tag, so both must use the same Tag values. Malformed input comes back as an error
 * text.
 */
#include "fennimar_utils/frame.hpp"

#include <cstring>
#include <type_traits>

namespace fennimar_utils::boxes {
namespace {

// One tag byte plus the id: with an id of 8 bytes the header takes 9.
constexpr std::size_t kHeaderLen = 1 + std::tuple_size_v<StreamId>;

// These numbers go out on the wire, so changing one breaks peers that use the old value.
enum Tag : std::uint8_t { kOpen = 1, kData = 2, kEnd = 3, kRefuse = 4, kPing = 5 };

Bytes header_only(std::uint8_t tag, const StreamId& id) {
    Bytes out;
    out.reserve(kHeaderLen);
    out.push_back(tag);
    out.insert(out.end(), id.begin(), id.end());
    return out;
}

}  // namespace

Bytes encode_frame(const Frame& frame) {
    return std::visit(
        [](const auto& f) -> Bytes {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, Open>) return header_only(kOpen, f.id);
            else if constexpr (std::is_same_v<F, End>) return header_only(kEnd, f.id);
            else if constexpr (std::is_same_v<F, Refuse>) return header_only(kRefuse, f.id);
            else if constexpr (std::is_same_v<F, Ping>) return header_only(kPing, StreamId{});
            else {
                // reserve + insert: one allocation and no zero-fill of the payload area.
                Bytes out;
                out.reserve(kHeaderLen + f.payload.size());
                out.push_back(kData);
                out.insert(out.end(), f.id.begin(), f.id.end());
                out.insert(out.end(), f.payload.begin(), f.payload.end());
                return out;
            }
        },
        frame);
}

std::expected<Frame, std::string> decode_frame(std::span<const std::uint8_t> message) {
    if (message.empty()) return std::unexpected<std::string>("empty frame");
    // Ping needs nothing after its type byte.
    if (message[0] == kPing) return Ping{};
    // Checked before the tag is looked at, so a short message with an unknown tag reports its
    // length. The copy below relies on it.
    if (message.size() < kHeaderLen) return std::unexpected<std::string>("frame too short");
    StreamId id;
    std::memcpy(id.data(), message.data() + 1, id.size());
    switch (message[0]) {
        case kOpen: return Open{id};
        // A message of exactly kHeaderLen bytes gives an empty payload, which is valid.
        case kData: return Data{id, Bytes(message.begin() + kHeaderLen, message.end())};
        case kEnd: return End{id};
        case kRefuse: return Refuse{id};
        default: return std::unexpected<std::string>("unknown tag");
    }
}

std::expected<Frame, std::string> decode_frame(std::string_view message) {
    return decode_frame(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string stream_key(const StreamId& id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key(2 * id.size(), '0');
    for (std::size_t i = 0; i < id.size(); ++i) {
        // High half first, so the byte 0x0a becomes "0a" and keys have a fixed length.
        key[2 * i] = kHex[id[i] >> 4];
        key[2 * i + 1] = kHex[id[i] & 0x0f];
    }
    return key;
}

}  // namespace fennimar_utils::boxes
