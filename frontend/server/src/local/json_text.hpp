// JSON string text written as nlohmann writes it (compact, UTF-8 kept, only
// '"', '\\' and the control characters escaped), for text built or measured
// piece by piece. The input is valid UTF-8, as parsed JSON gives it.
#pragma once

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

inline void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!text.empty()) {
        std::size_t plain = 0;
        while (plain < text.size() && !needs_escape(static_cast<unsigned char>(text[plain]))) ++plain;
        out.append(text.substr(0, plain));
        if (plain == text.size()) return;
        const auto c = static_cast<unsigned char>(text[plain]);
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
        text.remove_prefix(plain + 1);
    }
}

}  // namespace velantrine::server::local::json_text
