/*
 * Tells whether a text can serve as the name of a single folder entry, by refusing separators,
 * control characters, the dot entries and overlong names.
 */
#include "fennimar_utils/file_name.hpp"

namespace fennimar_utils::file_name {

bool usable(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxBytes || text == "." || text == "..") return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The cast to unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be
        // negative and count as below 0x20.
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace fennimar_utils::file_name
