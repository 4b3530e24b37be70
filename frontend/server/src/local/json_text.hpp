// JSON string text written as nlohmann writes it (compact, UTF-8 kept, only
// '"', '\\' and the control characters escaped), for text built or measured
// piece by piece. The input is valid UTF-8, as parsed JSON gives it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace velantrine::server::local::json_text {

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

inline bool has_short_escape(unsigned char c) {
    return c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
}

// Bytes of `text` once escaped, without the quotes.
inline std::size_t escaped_size(std::string_view text) {
    std::size_t n = text.size();
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_escape(c)) n += has_short_escape(c) ? 1 : 5;
    }
    return n;
}

// Appends the escaped form of the longest start of `text` that fits in
// `room` bytes (an escape is never cut); how many bytes of `text` it took.
inline std::size_t append_escaped_within(std::string& out, std::string_view text, std::size_t room) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t taken = 0;
    while (taken < text.size()) {
        const std::size_t limit = taken + std::min(text.size() - taken, room);
        std::size_t plain = taken;
        while (plain < limit && !needs_escape(static_cast<unsigned char>(text[plain]))) ++plain;
        out.append(text.substr(taken, plain - taken));
        room -= plain - taken;
        taken = plain;
        if (taken == text.size() || taken == limit) break;
        const auto c = static_cast<unsigned char>(text[taken]);
        if (room < (has_short_escape(c) ? 2u : 6u)) break;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        room -= has_short_escape(c) ? 2 : 6;
        ++taken;
    }
    return taken;
}

inline void append_escaped(std::string& out, std::string_view text) {
    append_escaped_within(out, text, std::string_view::npos);
}

}  // namespace velantrine::server::local::json_text
