// The one rule for a file or folder name made from outside text: a version
// from the backend, an id from a peer, a name a model picked.
#pragma once

#include <cstddef>
#include <string_view>

namespace fennimar_utils::file_name {

// Longest name the rule lets through, in bytes.
inline constexpr std::size_t kMaxBytes = 128;

// True when `text` can be joined onto a folder as exactly one entry of it:
// not empty, not "." or "..", at most kMaxBytes bytes, and without "/", "\\",
// NUL or any control character (C0, DEL, C1). Other text, ".", "-" and "+"
// among it (a version's), is kept as it is.
bool usable(std::string_view text) noexcept;

}  // namespace fennimar_utils::file_name
