// File-system helpers of the box agent's file operations: path arguments with
// "~" expansion, the root guard, the search root, tree walks, removal and
// copying, base64, and the guard that keeps the app's own data folder out of
// reach of box operations. All are synchronous; handlers run them on the
// blocking pool. Failures are plain texts that replies carry unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velantrine::server::box_agent {

template <class T>
using Text = std::expected<T, std::string>;

// The member when it is a string; else "missing '{name}'".
Text<std::string> fs_raw_arg(const nlohmann::json& request, std::string_view name);
Text<std::string> fs_arg(const nlohmann::json& request, std::string_view name);
// "~" and "~/..." become the home directory ("/root" without a usable HOME).
std::string fs_expand(std::string_view path);
// "refusing to operate on the filesystem root" for "", "/", ".", "..", "~" and the like.
Text<void> fs_root_guard(std::string_view path);
std::string fs_search_root(const nlohmann::json& request, std::optional<std::string_view> pattern);
// Regular files below `root`, links not followed, the app's data folder skipped.
std::vector<std::string> fs_walk_files(const std::string& root);
Text<void> fs_remove_path(const std::string& path);
// A copy of the file `from` put in place of `to` whole: a new file renamed
// over it, never `to` rewritten where it lies (another name linked to it, a
// workspace file's mirror, keeps its bytes; a failure leaves it as it was).
// It takes `from`'s permission bits; a link at `to` gets the copy at its target.
Text<void> fs_copy_file(const std::string& from, const std::string& to);
Text<std::uint64_t> fs_copy_recursive(const std::string& from, const std::string& to);
// Strict standard base64; "base64: {}".
Text<std::string> base64_decode(std::string_view text);

// "access to the app's data folder is refused" when `path`, resolved with its
// links, lies in $HOME/.velantrine.
Text<void> app_data_guard(const std::string& path);
inline constexpr std::string_view kAppDataRefused = "access to the app's data folder is refused";

// The system's description of an error code.
std::string sys_text(const std::error_code& ec);

}  // namespace velantrine::server::box_agent
