// The executable search path handed to the children we start, and the lookup
// of a program on such a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fennimar_utils::search_path {

// The usual extra tool directories ("/opt/homebrew/bin", "/opt/homebrew/sbin",
// "/usr/local/bin", "/usr/local/sbin") that exist and are not on our PATH yet,
// then our PATH's entries, joined with ":". Computed once.
const std::string& path_env();

// The first executable regular file named `program` in the ":"-separated
// `path`; a name with a "/" is taken as it is. None when nothing fits.
std::optional<std::string> find_program(std::string_view program, std::string_view path);

}  // namespace fennimar_utils::search_path
