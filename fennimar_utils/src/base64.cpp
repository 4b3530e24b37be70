/*
 * Turns bytes into padded base64 text and back, with the alphabet that ends in + and /. The
 * encoder packs three bytes into a 24-bit number and cuts it into four symbols; it has no error
 * result. The decoder reverses this four symbols at a time and takes just the text the encoder
 * would produce, so a byte string has a single accepted spelling.
 */
#include "fennimar_utils/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace fennimar_utils {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // The '=' sign also lands here, so padding outside the tail of the last group is refused as a
    // bad symbol.
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: "a" (0x61) gives 0x610000, whose top sextets 24 and 16
        // make "YQ==".
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return err("invalid base64 length");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        // Padded places stay 0, so v is built the same way for each group.
        std::array<int, 4> s{};
        for (int k = 0; k < 4 - pad; ++k) {
            s[static_cast<std::size_t>(k)] = sextet(text[i + static_cast<std::size_t>(k)]);
            if (s[static_cast<std::size_t>(k)] < 0) return err(fmt::format("invalid base64 symbol at offset {}", i + static_cast<std::size_t>(k)));
        }
        // With one pad the low 8 bits reach no output byte: in "aGl=" the l is 37, which leaves
        // 0x40 there, and the text is refused.
        const std::uint32_t v = (static_cast<std::uint32_t>(s[0]) << 18) | (static_cast<std::uint32_t>(s[1]) << 12) |
                                (static_cast<std::uint32_t>(s[2]) << 6) | static_cast<std::uint32_t>(s[3]);
        // Canonical: the bits below the last symbol kept must be zero.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return err("invalid base64 padding");
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace fennimar_utils
