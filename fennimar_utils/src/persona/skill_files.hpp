// The skill files compiled in from data/skills (generated source).
#pragma once

#include <cstddef>
#include <string_view>

namespace fennimar_utils::persona::skills::detail {

struct EmbeddedFile {
    std::string_view path;  // "{skill id}/{relative path}"
    std::string_view text;
};

// Sorted by path.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace fennimar_utils::persona::skills::detail
