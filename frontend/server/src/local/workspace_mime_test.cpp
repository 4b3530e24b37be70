/*
 * Two tables of inputs pin the lookups that turn a file name into a content type and a content
 * type into a text or not text answer. Neither touches the disk, and a mismatch prints the input
 * that caused it.
 */
#include <gtest/gtest.h>

#include "local/workspace.hpp"

namespace velantrine::server::local {
namespace {

// Case is ignored and one extension counts, the last of the last component: "archive.tar.gz" is
// judged by "gz" and "dir.md/file" has none, so both give text/plain.
TEST(WorkspaceMime, TypeFromTheLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"Photo.JPG", "image/jpeg"},       {"notes/a.md", "text/markdown"},  {"x.Html", "text/html"},
        {"d/e.json", "application/json"},  {"v.mp4", "video/mp4"},           {"s.svg", "image/svg+xml"},
        {"archive.tar.gz", "text/plain"},  {"README", "text/plain"},         {".env", "text/plain"},
        {"clip.webm", "text/plain"},       {"dir.md/file", "text/plain"},    {"a.\xff\xfe", "text/plain"},
        {"trailing.", "text/plain"},       {"a/.hidden.css", "text/css"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(mime_for(path), want) << path;
}

// The match is exact: a parameter such as "; charset=utf-8" or a capital letter turns the answer
// to false.
TEST(WorkspaceMime, TextTypes) {
    const std::pair<const char*, bool> cases[] = {
        {"text/plain", true},          {"text/x-anything", true},   {"application/json", true},
        {"application/x-yaml", true},  {"application/javascript", true},
        {"application/json; charset=utf-8", false}, {"Text/plain", false}, {"application/pdf", false},
        {"image/svg+xml", false},      {"", false},
    };
    for (const auto& [mime, want] : cases) EXPECT_EQ(is_text_mime(mime), want) << mime;
}

}  // namespace
}  // namespace velantrine::server::local
