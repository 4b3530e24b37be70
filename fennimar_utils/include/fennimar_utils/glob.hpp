// Glob patterns over paths: "?" one character, "*" any run (also across
// "/"), "**" as a whole component any number of directories, "[...]" sets
// with ranges and "[!...]" complements; case-sensitive; a leading "." needs
// no literal match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennimar_utils::glob {

struct PatternError {
    std::size_t position = 0;  // in characters, where the faulty part begins
    std::string reason;
};

class Pattern {
public:
    static std::expected<Pattern, PatternError> compile(std::string_view pattern);
    // True when the pattern matches the whole text.
    bool matches(std::string_view text) const;

private:
    enum class Kind : std::uint8_t { Literal, One, Star, AnyDirs, Set };
    struct Token {
        Kind kind;
        char32_t ch = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    std::vector<Token> tokens_;
};

}  // namespace fennimar_utils::glob
