/*
 * Runs usable() over a table of accepted and refused names, with the length limit tried at
 * kMaxBytes and one byte above it.
 */
#include "fennimar_utils/file_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fennimar_utils::file_name {
namespace {

TEST(FileNameTest, OnlyOneEntryOfAFolderPasses) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool usable;
    };
    // The s suffix on the entry with an embedded NUL keeps the bytes after it; a plain literal
    // would end at "1.0" and pass.
    const Case cases[] = {
        {"1.4.0", true},
        {"2.0.1-rc.1+build.7", true},
        {"velantrine-box-1.0-x86_64.qcow2", true},
        {"p-1", true},
        {"42", true},
        {"..x", true},
        {".agent", true},
        {"caf\xc3\xa9", true},
        {"a\xc2\xa0" "b", true},  // U+00A0 is no control
        {std::string(kMaxBytes, 'v'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"../pwn", false},
        {"a/b", false},
        {"/etc", false},
        {"/", false},
        {"a\\b", false},
        {"1.0\0.desktop"s, false},
        {"1.0\n", false},
        {"\t", false},
        {"a\x1f", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // U+0085, a C1 control
        {std::string(kMaxBytes + 1, 'v'), false},
        {std::string(300, 'v'), false},
    };
    // PrintToString escapes control bytes, so a failing name stays readable in the output.
    for (const auto& c : cases) EXPECT_EQ(usable(c.text), c.usable) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace fennimar_utils::file_name
