// Decodes arbitrary messages and checks the codec's laws: errors only by the
// documented rule, and a decoded frame encodes back to the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fennimar_utils/frame.hpp"

using namespace fennimar_utils::boxes;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> message(data, size);
    auto frame = decode_frame(message);
    if (!frame) {
        const std::string& e = frame.error();
        if (size == 0) require(e == "empty frame");
        else if (size < 9) require(e == "frame too short" && data[0] != 5);
        else require(e == "unknown tag" && (data[0] == 0 || data[0] > 5));
        return 0;
    }
    require(size > 0);
    const Bytes wire = encode_frame(*frame);
    require(wire.capacity() == wire.size());
    if (std::holds_alternative<Ping>(*frame)) {
        require(data[0] == 5 && wire.size() == 9 && wire[0] == 5);
        for (std::size_t i = 1; i < 9; ++i) require(wire[i] == 0);
    } else if (std::holds_alternative<Data>(*frame)) {
        require(wire.size() == size && std::memcmp(wire.data(), data, size) == 0);
    } else {
        // Open, End and Refuse drop whatever follows the identifier.
        require(wire.size() == 9 && std::memcmp(wire.data(), data, 9) == 0);
    }
    if (!std::holds_alternative<Ping>(*frame)) {
        StreamId id;
        std::memcpy(id.data(), data + 1, id.size());
        const std::string key = stream_key(id);
        static constexpr char kHex[] = "0123456789abcdef";
        require(key.size() == 16);
        for (std::size_t i = 0; i < 8; ++i) require(key[2 * i] == kHex[id[i] >> 4] && key[2 * i + 1] == kHex[id[i] & 15]);
    }
    auto again = decode_frame(std::span<const std::uint8_t>(wire));
    require(again.has_value() && *again == *frame);
    return 0;
}
