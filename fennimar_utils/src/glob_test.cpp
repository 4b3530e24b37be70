#include "fennimar_utils/glob.hpp"

#include <gtest/gtest.h>

namespace fennimar_utils::glob {
namespace {

TEST(GlobPattern, Matches) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.md", "b.md", true},
        {"*.md", "notes/a.md", true},  // "*" crosses "/"
        {"*.md", "b.MD", false},
        {"?.md", "a.md", true},
        {"?.md", "ab.md", false},
        {"?", "/", true},
        {"user/**/*.png", "user/a.png", true},
        {"user/**/*.png", "user/x/y/b.png", true},
        {"user/**/*.png", "users/a.png", false},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"**/x", "a/bx", false},
        {"a/**", "a/b/c", true},
        {"**", "anything/at/all", true},
        {"*", ".hidden", true},  // a leading "." needs no literal match
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[é]", "é", true},  // one character, not two bytes
        {"?", "é", true},
        {"out/*.pdf", "out/r.pdf", true},
        {"out/*.pdf", "out/r.pdfx", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        const auto pattern = Pattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << pattern.error().reason;
        EXPECT_EQ(pattern->matches(c.text), c.match);
    }
}

TEST(GlobPattern, ErrorsNameTheCharacterWhereTheFaultBegins) {
    struct Case {
        const char* pattern;
        std::size_t position;
        const char* reason;
    };
    const Case cases[] = {
        {"[z-a", 0, "invalid range pattern"},
        {"x[z-a]", 1, "invalid range pattern"},
        {"ab[cd", 2, "invalid range pattern"},
        {"é[", 1, "invalid range pattern"},  // characters, not bytes
        {"a/***", 2, "wildcards are either regular `*` or recursive `**`"},
        {"a**", 1, "recursive wildcards must form a single path component"},
        {"**b", 0, "recursive wildcards must form a single path component"},
        {"ü/x**/y", 3, "recursive wildcards must form a single path component"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto pattern = Pattern::compile(c.pattern);
        ASSERT_FALSE(pattern);
        EXPECT_EQ(pattern.error().position, c.position);
        EXPECT_EQ(pattern.error().reason, c.reason);
    }
}

}  // namespace
}  // namespace fennimar_utils::glob
