#include "fennimar_utils/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fennimar_utils::utf8 {
namespace {

TEST(Utf8, ValidityAndReplacementOfIllFormedSubparts) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},              // U+10FFFF, the last one
        {"a\xC0\xAF" "b", false, "a" + r + r + "b"},                  // overlong '/': no lead byte fits
        {"\xE0\x80\xAF", false, r + r + r},                           // overlong three-byte form
        {"\xED\xA0\x80", false, r + r + r},                           // a surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},                   // past U+10FFFF
        {"x\xE2\x82", false, "x" + r},                                // cut short: one subpart, one mark
        {"\xE2\x82" "y", false, r + "y"},
        {"\xF0\x9F\x98", false, r},
        {"\x80\xBF", false, r + r},                                   // stray continuation bytes
        {"\xFF", false, r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid(c.in), c.valid) << testing::PrintToString(c.in);
        EXPECT_EQ(lossy(c.in), c.lossy) << testing::PrintToString(c.in);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t\n x y \r\v\f", "x y"},
        {"\xC2\xA0\xE2\x80\x83x\xE3\x80\x80\xC2\x85", "x"},      // no-break, em, ideographic, next line
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is no white space
        {" \xA0x\xC2", "\xA0x\xC2"},                                  // ill-formed bytes are kept
        {"\xE2\x80\xA8\xE2\x80\xA9", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << testing::PrintToString(in);
}

TEST(Utf8, FullCaseMappingWithoutLocale) {
    struct Case {
        std::string in, upper, lower;
    };
    const std::vector<Case> cases = {
        {"usdt", "USDT", "usdt"},
        {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},             // one letter becomes two
        {"\xC4\xB0stanbul", "\xC4\xB0STANBUL", "i\xCC\x87stanbul"},  // dotted capital I, no Turkish rules
        {"\xEF\xAC\x83", "FFI", "\xEF\xAC\x83"},                    // one ligature becomes three letters
        {"\xCE\xA3\xCE\xA3", "\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},  // final sigma
        {"a\xFF" "b", "A\xEF\xBF\xBD" "B", "a\xEF\xBF\xBD" "b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_upper(c.in), c.upper) << testing::PrintToString(c.in);
        EXPECT_EQ(to_lower(c.in), c.lower) << testing::PrintToString(c.in);
    }
    // U+0390 takes two bytes and upper-cases to three characters of six bytes.
    std::string grows, grown;
    for (int i = 0; i < 20; ++i) grows += "\xCE\x90", grown += "\xCE\x99\xCC\x88\xCC\x81";
    EXPECT_EQ(to_upper(grows), grown);
}

}  // namespace
}  // namespace fennimar_utils::utf8
