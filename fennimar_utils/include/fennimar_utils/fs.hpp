// File helpers: existence checks, directories, whole-file reads,
// atomic whole-file writes, sorted directory listings and the home directory.
// Every failure is a NetError of code General without location whose message
// is the Part's clause, " || ", then the I/O error's text.
#pragma once

#include <cstddef>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils::fs {

// True for an existing directory / regular file (symbolic links followed);
// false otherwise, also when the check itself fails.
bool dir_exists(const std::filesystem::path& path) noexcept;
bool file_exists(const std::filesystem::path& path) noexcept;

// Creates the directory and every missing parent (0777 before the umask).
// An existing directory is left alone; an existing non-directory fails with
// "could not create directory `{}`".
Status ensure_dir(const std::filesystem::path& path);

// $HOME when set and not empty, otherwise the account record's home
// directory; invalid UTF-8 becomes U+FFFD. "could not determine home directory".
Result<std::string> get_home_path();

// The whole file; content that is not valid UTF-8 fails like an I/O error.
// "could not read file `{}`".
Result<std::string> read_file_to_string(const std::filesystem::path& path);

// Atomic replacement (deliberate change to the Part): missing parents are
// created ("could not create parent directory for `{}`"), then the text goes
// to a temp file of a reserved name (reserved_name) in the same folder, is fsync'ed, renamed over
// the target and the folder is fsync'ed ("could not write file `{}`"). A crash
// leaves the old or the new content, never a mix. An existing target's
// permission bits are kept; a new file gets 0666 before the umask. Concurrent
// writes of one path in this process are serialised; across processes the
// last rename wins with one whole version. A path that is a symbolic link
// stays one: the link's target is replaced. A write that fails leaves none
// of the folders it made.
Status write_string_to_file(const std::filesystem::path& path, std::string_view text);

// As write_string_to_file, but the file is created 0600 from the start and
// always ends 0600 (key files, session files).
Status write_secret_file(const std::filesystem::path& path, std::string_view text);

// A scratch file of our own (a media input, a form, a child's configuration):
// created new, never over a file or link that was there ("could not write
// file `{}`" when one is), 0600 from the start, written in pieces. A file that
// is not closed whole is removed with the value.
class NewFile {
public:
    static Result<NewFile> create(const std::filesystem::path& path);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    ~NewFile();
    Status write(std::string_view bytes);
    // The close's own error counts: a failed close can mean lost data.
    Status close();

private:
    NewFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
    bool whole_ = false;
};

// A NewFile holding `bytes`, written and closed in one call.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Test seam: called by the writes above once the temp file holds the whole
// text, before the rename; null (the product's) calls nothing.
void set_before_rename_for_testing(void (*hook)(const std::filesystem::path& target));

// A new private folder "{parent}/{prefix}-{pid}-XXXXXX" made by mkdtemp:
// 0700, a name no one can predict, and never a folder or link that was there
// before. The pid lets remove_stale_scratch_dirs tell a killed maker's.
// `parent` defaults to the system's temporary directory. The error is the
// system's.
std::expected<std::filesystem::path, std::error_code> make_scratch_dir(std::string_view prefix,
                                                                       const std::filesystem::path& parent = {});

// Removes the temp files that writes above left in `dir` (not below it) when
// a kill interrupted them: regular files of exactly our reserved temp name
// whose writing process is gone. Other files stay. Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Removes the scratch folders that make_scratch_dir made in `parent` under
// `prefix` for a process that is gone (a kill skips their own clean-up):
// folders only, never a link, and only this user's. Returns how many went
// and, when `bytes` is given, adds the size of the files they held to it.
std::size_t remove_stale_scratch_dirs(const std::filesystem::path& parent, std::string_view prefix,
                                      std::uintmax_t* bytes = nullptr);

// As remove_stale_temp_files, in `root` and every folder below it (links
// are not followed).
std::size_t remove_stale_temp_files_below(const std::filesystem::path& root);

// Puts the file `source` in place of `target` whole or not at all, then
// removes `source`: a rename on one file system; across file systems a copy
// into a temp file beside the target, fsync'ed and renamed over it. A failure
// or a kill leaves the target as it was; a failure leaves no temp file (a
// kill's is one remove_stale_temp_files finds). `source` stays on failure.
std::expected<void, std::error_code> move_file_over(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// The copy of move_file_over across file systems; `source` stays.
std::expected<void, std::error_code> copy_file_over(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// Puts `source` itself in place of `target` as a hard link (no byte copied,
// no space taken), whole or not at all; where no link can be made (another
// file system), a copy as copy_file_over makes. `source` stays.
std::expected<void, std::error_code> link_or_copy_over(const std::filesystem::path& source,
                                                       const std::filesystem::path& target);

// Entry names (not paths) sorted by bytes; names that are not valid UTF-8 are
// skipped. "could not read directory `{}`" / "could not read directory entry in `{}`".
Result<std::vector<std::string>> list_dir(const std::filesystem::path& path);

// Why a path from outside may not be used under a root folder.
enum class PathRefusal {
    Empty,             // nothing to name
    NotRelative,       // absolute, or a ".." part
    InvalidCharacter,  // a NUL byte: the system call would see a shorter name
    TooLong,           // a name or the whole path longer than the file system takes
    LeavesRoot,        // a link on the way leads out, or the way cannot be resolved
    Reserved,          // a part carries the name the server's own temp files have
};

// True for a name the server keeps for its own temp files: nothing from
// outside may create one, so the start-up sweep removes only what it made.
bool reserved_name(std::string_view name);

// The longest path a write of `target` makes: its own, or the temporary
// file's beside it.
std::size_t longest_write_path(const std::filesystem::path& target);

// The lexical half of contained_path: `relative` names something below a
// folder, whatever the folder holds, and no part of it is a reserved name.
std::expected<void, PathRefusal> check_relative(std::string_view relative);

// Where `path` really lies: its nearest existing ancestor (a link counts as
// existing, also a dangling one) resolved through every link, joined with the
// parts that do not exist yet. Fails when that ancestor cannot be resolved.
Result<std::filesystem::path> real_location(const std::filesystem::path& path);

// The one containment rule for paths from outside: `relative` passes
// check_relative, a write there makes no path of PATH_MAX bytes or more
// (longest_write_path; TooLong), and the real location of `root`/`relative`
// is the real location of `root` or lies below it. Returns `root` joined with `relative`
// as written. Check before creating, writing, listing, moving or deleting.
std::expected<std::filesystem::path, PathRefusal> contained_path(const std::filesystem::path& root,
                                                                 std::string_view relative);

// The file's raw bytes, at most `limit` of them when given; the system's error
// code when it cannot be read (a folder gives EISDIR). The size is taken from
// fstat first and reserved, so a huge file costs no more than the limit.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                            std::optional<std::size_t> limit = std::nullopt);

// For a read that a change or a default depends on: the file's raw bytes
// (at most `limit`), or none when it does not exist (ENOENT, ENOTDIR), the one case
// that may be made anew. Every other failure (EMFILE, EIO, EACCES, a folder)
// is "could not read file `{}`": the caller stops and leaves the file alone.
Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path,
                                                  std::optional<std::size_t> limit = std::nullopt);

// Moves a file that was read whole and does not parse out of the way, to
// "{path}.corrupt-{unix time}" (then ".{n}"), so the next save cannot
// overwrite what it held. Returns the new name.
std::expected<std::filesystem::path, std::error_code> move_aside_corrupt(const std::filesystem::path& path);

// Test seam: the next whole-file read (read_file_to_string, read_file_bytes,
// read_if_exists), or another opener that asks take_open_fault, of a file
// named `name` fails at its open with `error`.
void fail_next_open_for_testing(std::string name, int error);
// The error armed for a file of this name, taken once; 0 when none is.
int take_open_fault(const std::filesystem::path& path);

// The last `max_bytes` bytes of the file (all of it when shorter): a log's
// tail, read from its end whatever the file's size. Empty when it cannot be read.
std::string read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Keeps a log that a child appends to within bounds: past `cap` bytes the file
// is cut to its newest `keep` bytes in place (the child's descriptor must be
// O_APPEND, so its next write lands at the new end). A link is never followed.
void bound_appended_log(const std::filesystem::path& path, std::uintmax_t cap, std::size_t keep);

// A make_scratch_dir folder under `parent` (the system's temp folder by
// default), removed with everything in it when the value goes.
class ScratchDir {
public:
    // `prefix` starts the folder's name; fails with "could not create scratch folder".
    static Result<ScratchDir> create(std::string_view prefix, const std::filesystem::path& parent = {});
    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace fennimar_utils::fs
