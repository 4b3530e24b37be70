/*
 * Checks that encoding and decoding undo each other, and that the decoder refuses text which is
 * not in the one canonical, padded form.
 */
#include "fennimar_utils/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using fennimar_utils::base64_decode;
using fennimar_utils::base64_encode;

TEST(Base64, EncodingRoundTrips) {
    // Lengths 0 to 4 meet each remainder modulo 3. The last sample needs an explicit length, since
    // its leading zero byte would end a C string at once.
    const std::vector<std::string> samples{"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x3e\xff", 4)};
    for (const auto& s : samples) EXPECT_EQ(base64_decode(base64_encode(s)), s);
    EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
}

TEST(Base64, DecodingTakesOnlyCanonicalPaddedText) {
    struct Case {
        const char* text;
        // Empty optional means the text must be refused, unlike an empty string, which is a valid
        // result.
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases{
        {"", std::string()},
        {"aGVs", std::string("hel")},
        {"aGk=", std::string("hi")},
        {"aA==", std::string("h")},
        {"AP8+/w==", std::string("\x00\xff\x3e\xff", 4)},
        {"aGk", std::nullopt},                         // padding left off
        {"aGk==", std::nullopt},
        {"aGl=", std::nullopt},                        // unused bits set
        {"aB==", std::nullopt},
        {"a===", std::nullopt},
        {"=aGk", std::nullopt},
        {"ab=c", std::nullopt},
        {"aGk=aGk=", std::nullopt},                    // padding inside
        {"aGk=\n", std::nullopt},                      // white space
        {"aG k", std::nullopt},
        {"aGk-", std::nullopt},                        // the URL-safe alphabet
        {"data:audio/wav;base64,aGk=", std::nullopt},  // a data URL is not stripped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = base64_decode(c.text);
        // Folds a refusal into nullopt so one comparison covers both outcomes; the error wording
        // is not compared.
        EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, c.bytes);
    }
}

}  // namespace
