// Reading a file a tool or a message names inside a persona's folder: the
// path must stay inside the folder after every link is followed.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velantrine::server::local {

// The real path of the existing entry `relative` names below `root`, when
// the containment rule of fennimar_utils::fs::contained_path holds.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative);

// The regular file `relative` names below `root`, opened once for reading
// (the descriptor is the caller's): the lexical rule of contained_path, then
// no link on the way may lead out of `root` while it opens (openat2 with
// RESOLVE_BENEATH, which refuses an absolute link even to a place inside;
// where the kernel refuses openat2, each part is opened with O_NOFOLLOW, so
// no link is followed at all). Checked and opened in one step: a link
// swapped in after a check cannot lead the open elsewhere. A full
// descriptor table is told apart from a file that is not there: the one is
// an answer to retry, the other a missing file.
enum class OpenFailure { Missing, NoDescriptor };
std::expected<int, OpenFailure> open_inside(const std::filesystem::path& root, std::string_view relative);
// Test seam: open_inside as where the kernel refuses openat2.
void set_openat2_refused_for_testing(bool refused);

// Its bytes, when it resolves inside `root`, is a regular file of at most
// `max_bytes` and can be read. For showing only: a change reads with
// read_for_change.
std::optional<std::string> read_inside(const std::filesystem::path& root, std::string_view relative,
                                       std::size_t max_bytes);

// The read that a change of a user's file (memory.md, a skill, a document)
// starts from, opened as open_inside does: its bytes, none when it does not
// exist (the change's write makes it), or why it cannot be read, and then the
// change is refused and nothing is written: no descriptor, an I/O error, no
// permission, a link the opener refuses, not a regular file, over `max_bytes`.
std::expected<std::optional<std::string>, std::string> read_for_change(const std::filesystem::path& root,
                                                                       std::string_view relative,
                                                                       std::size_t max_bytes);

// As read_for_change, for a text that an edit rewrites: a missing file is
// empty, and bytes that are not UTF-8 are refused rather than rewritten lossy.
std::expected<std::string, std::string> read_text_for_change(const std::filesystem::path& root,
                                                             std::string_view relative, std::size_t max_bytes);

// (fennimar_utils::fs::fail_next_open_for_testing reaches open_inside too.)

}  // namespace velantrine::server::local
