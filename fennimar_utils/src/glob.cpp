#include "fennimar_utils/glob.hpp"

#include <algorithm>

#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::glob {

namespace {

constexpr const char* kInvalidRange = "invalid range pattern";

}  // namespace

std::expected<Pattern, PatternError> Pattern::compile(std::string_view pattern) {
    // Decoded once, so that error positions count characters, not bytes.
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < pattern.size();) chars.push_back(utf8::next_char(pattern, pos));
    const auto at = [&](std::size_t i) { return i < chars.size() ? chars[i] : char32_t(0); };
    const std::size_t n = chars.size();

    Pattern out;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        const char32_t c = chars[i++];
        if (c == '?') {
            out.tokens_.push_back({Kind::One});
        } else if (c == '*') {
            if (i < n && chars[i] == '*') {
                ++i;
                if (i < n && chars[i] == '*')
                    return std::unexpected(PatternError{start, "wildcards are either regular `*` or recursive `**`"});
                const bool starts_component = start == 0 || chars[start - 1] == '/';
                if (starts_component && i < n && chars[i] == '/') {
                    ++i;  // "**/": nothing, or directories ending in "/"
                    out.tokens_.push_back({Kind::AnyDirs});
                } else if (starts_component && i == n) {
                    out.tokens_.push_back({Kind::Star});
                } else {
                    return std::unexpected(
                        PatternError{start, "recursive wildcards must form a single path component"});
                }
            } else {
                out.tokens_.push_back({Kind::Star});
            }
        } else if (c == '[') {
            Token set{Kind::Set};
            if (at(i) == '!') {
                set.negated = true;
                ++i;
            }
            bool first = true;
            bool closed = false;
            while (i < n) {
                const char32_t lo = chars[i++];
                if (lo == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char32_t hi = lo;
                if (i + 1 < n && chars[i] == '-' && chars[i + 1] != ']') {
                    hi = chars[i + 1];
                    i += 2;
                    if (hi < lo) return std::unexpected(PatternError{start, kInvalidRange});
                }
                set.ranges.emplace_back(lo, hi);
            }
            if (!closed) return std::unexpected(PatternError{start, kInvalidRange});
            out.tokens_.push_back(std::move(set));
        } else {
            out.tokens_.push_back({Kind::Literal, c});
        }
    }
    return out;
}

bool Pattern::matches(std::string_view text) const {
    // A table of reachable (token, character position) states.
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(utf8::next_char(text, pos));
    const std::size_t n = chars.size();
    std::vector<char> cur(n + 1, 0), next(n + 1, 0);
    cur[0] = 1;
    for (const Token& t : tokens_) {
        std::fill(next.begin(), next.end(), 0);
        switch (t.kind) {
            case Kind::Star: {
                bool on = false;
                for (std::size_t i = 0; i <= n; ++i) {
                    on = on || cur[i];
                    next[i] = on;
                }
                break;
            }
            case Kind::AnyDirs: {
                bool on = false;
                for (std::size_t i = 0; i <= n; ++i) {
                    if (cur[i]) next[i] = 1;
                    if (i > 0 && on && chars[i - 1] == '/') next[i] = 1;
                    on = on || cur[i];
                }
                break;
            }
            default:
                for (std::size_t i = 0; i < n; ++i) {
                    if (!cur[i]) continue;
                    const char32_t c = chars[i];
                    bool ok = false;
                    if (t.kind == Kind::One) ok = true;
                    else if (t.kind == Kind::Literal) ok = c == t.ch;
                    else {
                        bool inside = false;
                        for (const auto& [lo, hi] : t.ranges) inside = inside || (c >= lo && c <= hi);
                        ok = inside != t.negated;
                    }
                    if (ok) next[i + 1] = 1;
                }
        }
        std::swap(cur, next);
    }
    return cur[n] != 0;
}

}  // namespace fennimar_utils::glob
