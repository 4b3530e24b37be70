// Glob patterns of the workspace search: "?" one character, "*" any run
// (also across "/"), "**" as a whole component any number of directories,
// "[...]" sets with ranges and "[!...]" complements; case-sensitive; a leading
// "." needs no literal match.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velantrine::server::box_agent {

class GlobPattern {
public:
    // The error is the parser's message.
    static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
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

}  // namespace velantrine::server::box_agent
