/*
 * Converts control packets to binary WebSocket messages and back, holding no state between calls.
 * Encoding visits the variant and builds a nine-byte head through one helper, to which the caller
 * appends any payload. Decoding settles ping and pong from the tag alone, then requires a full
 * head and branches on the tag. Tags 1 to 4 go through the box link's frame decoder, while cancel
 * and inflight payloads are checked here. Failures come back as error strings for the caller to
 * handle.
 */
#include "mining/packet.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fennimar_utils/frame.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::mining {

namespace {

// These values go out as the first byte of a message. They count up from 1, so kEnd is 3 and
// kInflight is 8; inserting or reordering a name renumbers the ones after it and breaks peers
// using the old numbers.
enum Tag : std::uint8_t { kOpen = 1, kData, kEnd, kRefuse, kPing, kPong, kCancel, kInflight };

// `payload` is a byte count used just to reserve room; the caller must append the bytes itself.
// The stream id is written low byte first, so 258 becomes 02 01 followed by six zero bytes.
std::string header(std::uint8_t tag, std::uint64_t stream, std::size_t payload) {
    std::string out;
    out.reserve(kPacketHeader + payload);
    out.push_back(static_cast<char>(tag));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((stream >> (8 * i)) & 0xff));
    return out;
}

// Reverses the byte loop of header(). Starting at index 7 shifts the highest byte up first and
// leaves id[0] in the low bits, so 02 01 00 … gives 258.
std::uint64_t stream_of(const fennimar_utils::boxes::StreamId& id) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | id[static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

std::string encode_data(std::uint64_t stream, std::string_view payload) {
    std::string out = header(kData, stream, payload.size());
    out.append(payload);
    return out;
}

std::string encode(const ControlPacket& p) {
    using namespace packet;
    // The last branch takes whatever no earlier test matched, which is Inflight. A new alternative
    // without its own branch would land there and fail to compile unless it has a suitable
    // `request_ids`.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Open>) return header(kOpen, v.stream, 0);
            else if constexpr (std::is_same_v<T, Data>) return encode_data(v.stream, v.payload);
            else if constexpr (std::is_same_v<T, End>) return header(kEnd, v.stream, 0);
            else if constexpr (std::is_same_v<T, Refuse>) return header(kRefuse, v.stream, 0);
            else if constexpr (std::is_same_v<T, Ping>) return header(kPing, 0, 0);
            else if constexpr (std::is_same_v<T, Pong>) return header(kPong, 0, 0);
            else if constexpr (std::is_same_v<T, Cancel>) {
                std::string out = header(kCancel, 0, v.request_id.size());
                out.append(v.request_id);
                return out;
            } else {
                // The list is serialised before the head is built because header() needs its
                // length for the reservation. No ids gives "[]", not an empty payload.
                std::string list = fennimar_utils::json::to_compact(nlohmann::json(v.request_ids));
                std::string out = header(kInflight, 0, list.size());
                out.append(list);
                return out;
            }
        },
        p);
}

std::expected<ControlPacket, std::string> decode(std::string_view m) {
    using namespace packet;
    if (m.empty()) return std::unexpected("empty packet");
    // A plain char may be signed, so without the cast byte 200 could turn negative and neither
    // match a tag nor print as 0xc8.
    const auto tag = static_cast<std::uint8_t>(m[0]);
    // Ping and pong are settled before the length check, so a lone byte 5 or 6 decodes and any
    // bytes after it are ignored.
    if (tag == kPing) return Ping{};
    if (tag == kPong) return Pong{};
    // This also keeps substr() below from throwing on a short message. It runs before the tag
    // lookup, so eight bytes starting with 9 report a short packet, not an unknown tag.
    if (m.size() < kPacketHeader) return std::unexpected(fmt::format("packet too short: {}", m.size()));
    const std::string_view payload = m.substr(kPacketHeader);
    switch (tag) {
        case kOpen:
        case kData:
        case kEnd:
        case kRefuse: {
            // The box link's frame core reads these heads; only its texts
            // differ. A Data payload is copied once, straight from the message.
            auto frame = fennimar_utils::boxes::decode_frame(m.substr(0, kPacketHeader));
            if (!frame) return std::unexpected(frame.error());
            // Just Data uses `payload`; bytes following an Open, End or Refuse head are dropped
            // without an error.
            return std::visit(
                [payload](auto& f) -> ControlPacket {
                    using F = std::decay_t<decltype(f)>;
                    if constexpr (std::is_same_v<F, fennimar_utils::boxes::Open>) return Open{stream_of(f.id)};
                    else if constexpr (std::is_same_v<F, fennimar_utils::boxes::Data>)
                        return Data{stream_of(f.id), std::string(payload)};
                    else if constexpr (std::is_same_v<F, fennimar_utils::boxes::End>) return End{stream_of(f.id)};
                    else if constexpr (std::is_same_v<F, fennimar_utils::boxes::Refuse>)
                        return Refuse{stream_of(f.id)};
                    else return Ping{};
                },
                *frame);
        }
        case kCancel:
            if (!fennimar_utils::utf8::valid(payload)) return std::unexpected("cancel packet has invalid request id");
            return Cancel{std::string(payload)};
        case kInflight: {
            auto parsed = fennimar_utils::json::parse_json(payload);
            if (!parsed) return std::unexpected(fmt::format("inflight packet payload invalid: {}", parsed.error().message.value_or("")));
            if (!parsed->is_array())
                return std::unexpected("inflight packet payload invalid: invalid type, expected a sequence");
            Inflight out;
            // One element that is not a string rejects the whole packet; a partly read list is not
            // returned.
            for (const auto& item : *parsed) {
                if (!item.is_string())
                    return std::unexpected("inflight packet payload invalid: invalid type, expected a string");
                out.request_ids.push_back(item.get<std::string>());
            }
            return out;
        }
        default:
            return std::unexpected(fmt::format("unknown tag: 0x{:02x}", tag));
    }
}

std::string hex_stream_id(std::uint64_t stream) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Bytes run from low to high, but within a byte the high digit comes first: 256 has bytes 00
    // 01 and so starts "0001".
    for (int i = 0; i < 8; ++i) {
        const auto byte = static_cast<unsigned>((stream >> (8 * i)) & 0xff);
        out[static_cast<std::size_t>(2 * i)] = digits[byte >> 4];
        out[static_cast<std::size_t>(2 * i + 1)] = digits[byte & 0xf];
    }
    return out;
}

}  // namespace velantrine::server::mining
