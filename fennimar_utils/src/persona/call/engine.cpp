/*
 * Provides a cheap fingerprint for clips and a test for descriptions that report an empty picture.
 */
#include "fennimar_utils/persona/call/engine.hpp"

namespace fennimar_utils::persona::call {

// Samples every 997th byte from an eighth of the way in: 4000 bytes give offsets 500, 1497, 2494
// and 3491. Changes elsewhere go unnoticed, and empty input returns the start value.
std::uint64_t sample_hash(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = bytes.size() / 8; i < bytes.size(); i += 997) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

bool is_empty_scene(std::string_view text) {
    const std::string lowered = utf8::to_lower(utf8::trim_white_space(text));
    return lowered.starts_with("nothing visible") || lowered == "no visible content" || lowered == "no visible content.";
}

}  // namespace fennimar_utils::persona::call
