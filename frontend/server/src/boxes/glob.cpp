/*
 * Compiles a glob into a list of tokens and matches texts against it. Both steps read whole UTF-8
 * characters, so "?" and sets count characters, not bytes. Matching advances a row of reachable
 * text positions token by token instead of backtracking, so many stars in one pattern cannot make
 * the work explode. A compiled pattern is not changed by matching.
 */
#include "boxes/glob.hpp"

#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::box_agent {

namespace utf8 = fennimar_utils::utf8;

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
    GlobPattern out;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        // Kept because next_char moves pos on; the "**" check needs the character before the star.
        const std::size_t start = pos;
        const char32_t c = utf8::next_char(pattern, pos);
        if (c == '?') {
            out.tokens_.push_back({Kind::One});
        } else if (c == '*') {
            if (pos < pattern.size() && pattern[pos] == '*') {
                ++pos;
                if (pos < pattern.size() && pattern[pos] == '*')
                    return std::unexpected("wildcards are either regular `*` or recursive `**`");
                const bool starts_component = start == 0 || pattern[start - 1] == '/';
                if (starts_component && pos < pattern.size() && pattern[pos] == '/') {
                    ++pos;  // "**/" : nothing, or directories ending in "/"
                    out.tokens_.push_back({Kind::AnyDirs});
                } else if (starts_component && pos == pattern.size()) {
                    // A plain Star already crosses "/", so a closing "**" needs no kind of its
                    // own.
                    out.tokens_.push_back({Kind::Star});
                } else {
                    return std::unexpected("recursive wildcards must form a single path component");
                }
            } else {
                out.tokens_.push_back({Kind::Star});
            }
        } else if (c == '[') {
            Token set{Kind::Set};
            if (pos < pattern.size() && pattern[pos] == '!') {
                set.negated = true;
                ++pos;
            }
            // A "]" directly after "[" or "[!" is a member, not the end: "[]a]" holds "]" and "a".
            bool first = true;
            bool closed = false;
            while (pos < pattern.size()) {
                char32_t lo = utf8::next_char(pattern, pos);
                if (lo == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char32_t hi = lo;
                // A "-" just before "]" is an ordinary member: "[a-]" holds "a" and "-".
                if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
                    ++pos;
                    hi = utf8::next_char(pattern, pos);
                    if (hi < lo) return std::unexpected("invalid range pattern");
                }
                set.ranges.emplace_back(lo, hi);
            }
            if (!closed) return std::unexpected("unclosed character class");
            out.tokens_.push_back(std::move(set));
        } else {
            // There is no escape character, so a backslash stands for itself; a literal star is
            // written "[*]".
            out.tokens_.push_back({Kind::Literal, c});
        }
    }
    return out;
}

bool GlobPattern::matches(std::string_view text) const {
    // Positions of character starts, then a table of reachable (token, position) states.
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        chars.push_back(utf8::next_char(text, pos));
    }
    const std::size_t n = chars.size();
    std::vector<char> cur(n + 1, 0), next(n + 1, 0);
    // cur[i] means that the tokens so far can consume exactly the first i characters. Before any
    // token only 0 is reachable.
    cur[0] = 1;
    for (const Token& t : tokens_) {
        // After a swap this row still holds older states, which must not leak into the new one.
        std::fill(next.begin(), next.end(), 0);
        switch (t.kind) {
            case Kind::Star: {
                bool on = false;
                for (std::size_t i = 0; i <= n; ++i) {
                    on = on || cur[i];
                    // From the first reachable position on, all later ones are reachable, the same
                    // one included, as a star may match nothing.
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
                // These kinds consume exactly one character, from i to i + 1, so a state at n
                // leads nowhere.
                for (std::size_t i = 0; i < n; ++i) {
                    if (!cur[i]) continue;
                    const char32_t c = chars[i];
                    bool ok = false;
                    if (t.kind == Kind::One) ok = true;
                    else if (t.kind == Kind::Literal) ok = c == t.ch;
                    else {
                        bool inside = false;
                        for (const auto& [lo, hi] : t.ranges) inside = inside || (c >= lo && c <= hi);
                        // A negated set accepts anything outside its ranges, "/" included.
                        ok = inside != t.negated;
                    }
                    if (ok) next[i + 1] = 1;
                }
        }
        std::swap(cur, next);
    }
    // Only position n counts, so a match of just a prefix fails, and an empty pattern matches only
    // an empty text.
    return cur[n] != 0;
}

}  // namespace velantrine::server::box_agent
