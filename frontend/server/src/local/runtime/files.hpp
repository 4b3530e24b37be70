// Reading a file a tool or a message names inside a persona's folder: the
// path must stay inside the folder after every link is followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velantrine::server::local {

// The real path of the existing entry `relative` names below `root`, when
// the containment rule of fennimar_utils::fs::contained_path holds.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative);

// Its bytes, when it resolves inside `root`, is a regular file of at most
// `max_bytes` and can be read.
std::optional<std::string> read_inside(const std::filesystem::path& root, std::string_view relative,
                                       std::size_t max_bytes);

}  // namespace velantrine::server::local
