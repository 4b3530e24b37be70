/*
 * Checks percent_encode against a table of inputs and exact outputs, including UTF-8 bytes and
 * texts made of dots.
 */
#include "fennimar_utils/url.hpp"

#include <gtest/gtest.h>

namespace fennimar_utils::url {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a?b/c d", "a%3Fb%2Fc%20d"},
        {"a b/\xc3\xa9-._~Z9", "a%20b%2F%C3%A9-._~Z9"},
        {"box:1@h+%", "box%3A1%40h%2B%25"},
        {"", ""},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"../x", "..%2Fx"},
    };
    // Printing the input tells the cases apart, as they share this line.
    for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode(in), want) << in;
}

}  // namespace
}  // namespace fennimar_utils::url
