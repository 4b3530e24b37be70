// Strict base64 of the transcription route; the routes themselves are tested
// over HTTP in the server's speech_routes_test.cpp.
#include "provider/speech/routes.hpp"

#include <gtest/gtest.h>

namespace velantrine::server::provider::speech {
namespace {

TEST(DecodeBase64Strict, OnlyCanonicalPaddedBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases{
        {"", std::string()},
        {"aGVs", std::string("hel")},
        {"aGk=", std::string("hi")},
        {"aA==", std::string("h")},
        {"AP8+/w==", std::string("\x00\xff\x3e\xff", 4)},
        {"aGk", std::nullopt},                         // padding left off
        {"aGl=", std::nullopt},                        // unused bits set
        {"aB==", std::nullopt},
        {"a===", std::nullopt},
        {"=aGk", std::nullopt},
        {"ab=c", std::nullopt},
        {"aGk=\n", std::nullopt},                      // whitespace
        {"aG k", std::nullopt},
        {"aGk-", std::nullopt},                        // the URL-safe alphabet
        {"data:audio/wav;base64,aGk=", std::nullopt},  // a data URL is not stripped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64_strict(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace velantrine::server::provider::speech
