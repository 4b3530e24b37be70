/*
 * File helpers built on POSIX calls: replacing files atomically, reading whole files or tails,
 * sweeping leftovers of dead processes and keeping paths inside a root. A replacement is written
 * to a temp file beside the target, synced and then renamed over it, so readers see the old
 * content or the new one. Writers of one path take turns through path_lock. Temp and scratch names
 * carry the pid of their creator, which the sweeps use to tell leftovers from files in use.
 * check_relative refuses the temp prefix, so paths it accepts cannot collide with those names.
 */
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace fennimar_utils::fs {
namespace stdfs = std::filesystem;

namespace {

// The default argument reads errno at the point of the call, so call it before anything else that
// could change errno.
std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

NetError io_error(const std::error_code& ec, std::string_view clause, const stdfs::path& path) {
    return extend_err(NetError::from_io(ec), fmt::format("{} `{}`", clause, path.string()));
}

// Owns one descriptor, with -1 meaning none. It can't be copied or moved; create_temp can still
// return one because the object is built directly in the caller's variable.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // close() reporting its error (a failed close can mean lost data).
    int close() {
        const int r = ::close(fd_);
        // Cleared even when close fails: the number may already belong to a file opened by another
        // thread, and the destructor must not close that one.
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// Loops because write may take less than it was given. If 10 bytes are offered and 4 are taken,
// the next round offers the remaining 6.
bool write_all(int fd, std::string_view text, std::error_code& ec) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // Interrupted by a signal before anything was written, so the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            ec = errno_code();
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Saves of one path are serialised inside the process. Striped locks keep the
// table bounded; two paths that share a stripe merely wait for each other.
std::mutex& path_lock(const stdfs::path& path) {
    static std::array<std::mutex, 64> locks;
    std::error_code ec;
    // Made absolute and normalised as text, so that "a/../b" and "b" lead to the same lock.
    // Symbolic links are not resolved here.
    stdfs::path key = stdfs::absolute(path, ec);
    if (ec) key = path;
    const std::size_t h = std::hash<std::string>{}(key.lexically_normal().native());
    return locks[h % locks.size()];
}

// Temp files are named ".velantrine-tmp-{pid}-{counter}-{name}": a prefix
// that check_relative refuses, so no file from outside (a tool's write, an
// upload, an archive entry, a move) can carry it and the sweep takes only ours.
constexpr std::string_view kTempPrefix = ".velantrine-tmp-";
// The part of a temp file's name kept from its target's, and what the name
// adds around it at most: the prefix, "{pid}-{counter}-" (10 and 20 digits).
constexpr std::size_t kTempBase = 180;
// The prefix has 16 bytes, so this is 48, and a temp name has at most 180 + 48 = 228 bytes, below
// the usual limit of 255.
constexpr std::size_t kTempExtra = kTempPrefix.size() + 10 + 1 + 20 + 1;

// Creates a fresh temp file beside `target`: unique in the process (counter)
// and across live processes (pid); O_EXCL refuses leftovers.
Fd create_temp(const stdfs::path& target, mode_t mode, stdfs::path& temp, std::error_code& ec) {
    // Relaxed order is enough: the counter has to hand out distinct numbers and orders no other
    // memory.
    static std::atomic<std::uint64_t> counter{0};
    std::string base = target.filename().native();
    if (base.size() > kTempBase) base.resize(kTempBase);  // keep the temp name under NAME_MAX
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto n = counter.fetch_add(1, std::memory_order_relaxed);
        temp = target;
        temp.replace_filename(fmt::format("{}{}-{}-{}", kTempPrefix, static_cast<long>(::getpid()), n, base));
        // The mode is still reduced by the umask, so callers that need exact bits set them with
        // fchmod afterwards.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        // A taken name is worth another try with the next number. Other errors would repeat, so
        // the loop ends with errno still set for the line after it.
        if (errno != EEXIST) break;
    }
    ec = errno_code();
    return Fd();
}

// Leading decimal digits of `text`, taken off it; none when it starts with none.
std::optional<std::string_view> take_digits(std::string_view& text) {
    const auto end = std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; });
    const auto count = static_cast<std::size_t>(end - text.begin());
    if (count == 0) return std::nullopt;
    const std::string_view digits = text.substr(0, count);
    // The returned digits stay valid, since this moves the start of the caller's view and leaves
    // the characters alone.
    text.remove_prefix(count);
    return digits;
}

// The pid in one of our temp file names, when `name` is exactly one.
std::optional<pid_t> temp_file_pid(std::string_view name) {
    if (!name.starts_with(kTempPrefix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    const auto pid_text = take_digits(name);
    if (!pid_text || !name.starts_with('-')) return std::nullopt;
    name.remove_prefix(1);
    // The counter's value doesn't matter, just that digits are there, then a dash and at least one
    // more character. After the prefix, "123-4-a" gives 123 and "123-4-" gives nothing.
    if (!take_digits(name) || !name.starts_with('-') || name.size() < 2) return std::nullopt;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
    // A number too large for pid_t is refused by from_chars. Zero has to go as well, because
    // kill(0, 0) asks about the caller's own process group and not about one process.
    if (error != std::errc() || end != pid_text->data() + pid_text->size() || pid <= 0) return std::nullopt;
    return pid;
}

// What fail_next_open_for_testing armed: the file name and the errno.
struct OpenFault {
    std::mutex lock;
    std::string name;
    // 0 means that no fault is armed.
    int error = 0;
};
OpenFault& open_fault() {
    static OpenFault fault;
    return fault;
}

// open(2) for the whole-file reads, failing once where a test armed it.
int open_for_read(const stdfs::path& path) {
    if (const int fault = take_open_fault(path)) {
        // Imitates a failing open, so callers read errno as they would after a real one.
        errno = fault;
        return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// The file a write replaces: a symbolic link is followed to its target, so
// that the link stays a link. Relative targets count from the link's folder.
Result<stdfs::path> write_target(const stdfs::path& path) {
    stdfs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        std::error_code ec;
        // Also false for a path that doesn't exist, so a new file is its own target, and a link to
        // a missing file leads to that missing file.
        if (!stdfs::is_symlink(target, ec)) return target;
        stdfs::path link = stdfs::read_symlink(target, ec);
        if (ec) return fail(io_error(ec, "could not write file", path));
        // For a link /a/l that holds "../b/f" this gives /a/../b/f.
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return fail(io_error(errno_code(ELOOP), "could not write file", path));
}

std::atomic<void (*)(const stdfs::path&)>& before_rename_hook() {
    static std::atomic<void (*)(const stdfs::path&)> hook{nullptr};
    return hook;
}

// The folders a write made, removed again (deepest first, only while empty)
// unless the write went through.
struct MadeFolders {
    std::vector<stdfs::path> made;
    bool keep = false;
    ~MadeFolders() {
        if (keep) return;
        // rmdir refuses a folder with entries, so one that somebody else has put a file into
        // meanwhile stays.
        for (const auto& dir : made) ::rmdir(dir.c_str());
    }
};

// Shared by the plain and the secret write. Until the rename succeeds, a failure leaves the old
// file untouched and the destructors clear away the temp file and new folders.
Status write_atomic(const stdfs::path& requested, std::string_view text, bool secret) {
    const stdfs::path requested_parent = requested.parent_path();
    // Declared before the temp file's cleanup and therefore destroyed after it: the temp file must
    // be gone before rmdir can remove its folder.
    MadeFolders folders;
    if (!requested_parent.empty() && !dir_exists(requested_parent)) {
        std::error_code ec;
        // Walks up from the parent and notes what is missing. For /a/b/c with just /a present it
        // notes /a/b/c and then /a/b, the order in which they can be removed.
        for (stdfs::path dir = requested_parent; !dir.empty() && !stdfs::exists(stdfs::symlink_status(dir, ec));
             dir = dir.parent_path()) {
            folders.made.push_back(dir);
            // The root is its own parent, and without this the loop would not end there.
            if (dir == dir.parent_path()) break;
        }
        // Runs after the list is made, so folders from a half-finished creation are removed too.
        stdfs::create_directories(requested_parent, ec);
        if (ec) return fail(io_error(ec, "could not create parent directory for", requested));
    }
    // Resolved before locking, so that a write through a link and a write to the file behind it
    // take the same lock.
    FU_TRY(const stdfs::path path, write_target(requested));
    const stdfs::path parent = path.parent_path();

    std::lock_guard guard(path_lock(path));
    const auto failed = [&](const std::error_code& ec) { return fail(io_error(ec, "could not write file", requested)); };

    std::error_code ec;
    stdfs::path temp;
    // A secret file starts with 0600, so at no moment can others open it. An ordinary one gets
    // what the umask leaves of 0666.
    Fd fd = create_temp(path, secret ? 0600 : 0666, temp, ec);
    if (fd.get() < 0) return failed(ec);
    struct Cleanup {
        const stdfs::path* temp;
        ~Cleanup() {
            if (temp) ::unlink(temp->c_str());
        }
    } cleanup{&temp};

    if (secret) {
        // Sets exactly 0600, whatever the umask took away at creation.
        if (::fchmod(fd.get(), 0600) != 0) return failed(errno_code());
    } else {
        // Keep the permission bits of the file being replaced (as an in-place
        // rewrite would).
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // 07777 covers the setuid, setgid and sticky bits besides the ordinary permissions.
            // With no regular file at the path, the mode from creation stays.
            if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return failed(errno_code());
        }
    }
    if (!write_all(fd.get(), text, ec)) return failed(ec);
    // Must come before the rename. Otherwise a crash could leave the final name pointing at
    // content that had not reached the disk.
    if (::fsync(fd.get()) != 0) return failed(errno_code());
    if (fd.close() != 0) return failed(errno_code());
    if (const auto hook = before_rename_hook().load()) hook(path);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno_code());
    // The temp name no longer exists and the new file is in place. An error below therefore means
    // that the rename may not survive a crash, not that the old content is back.
    cleanup.temp = nullptr;
    folders.keep = true;

    // Make the rename itself durable. Some file systems refuse fsync on a
    // directory (EINVAL); the data is in place then all the same.
    const stdfs::path dir = parent.empty() ? stdfs::path(".") : parent;
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return failed(errno_code());
    if (::fsync(dfd.get()) != 0 && errno != EINVAL) return failed(errno_code());
    return {};
}

}  // namespace

bool dir_exists(const stdfs::path& path) noexcept {
    std::error_code ec;
    // Follows symbolic links, so a link to a folder counts. A failed lookup reads as false.
    return stdfs::is_directory(path, ec);
}

bool file_exists(const stdfs::path& path) noexcept {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

Status ensure_dir(const stdfs::path& path) {
    if (dir_exists(path)) return {};
    std::error_code ec;
    stdfs::create_directories(path, ec);
    // create_directories reports "exists" as success for some non-directory
    // cases; the result must be a directory.
    if (!ec && !dir_exists(path)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail(io_error(ec, "could not create directory", path));
    return {};
}

std::expected<stdfs::path, std::error_code> make_scratch_dir(std::string_view prefix, const stdfs::path& parent) {
    std::error_code ec;
    const stdfs::path base = parent.empty() ? stdfs::temp_directory_path(ec) : parent;
    if (ec) return std::unexpected(ec);
    // The pid goes into the name so that remove_stale_scratch_dirs can later tell whether the
    // creator is still running; both functions must agree on this layout.
    std::string name = fmt::format("{}-{}-XXXXXX", (base / prefix).string(), static_cast<long>(::getpid()));
    // mkdtemp replaces the six X characters in the buffer and creates the folder with mode 0700.
    // Afterwards `name` holds the real path.
    if (!::mkdtemp(name.data())) return std::unexpected(std::error_code(errno, std::generic_category()));
    return stdfs::path(name);
}

Result<std::string> get_home_path() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* home = std::getenv("HOME"); home && *home) return utf8::lossy(home);

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit, hence the fallback size.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // The entry did not fit. The buffer doubles before the next attempt, and the number of
        // attempts is bounded.
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A return of 0 with `found` null means that the user has no entry, so both are tested.
        if (rc == 0 && found && found->pw_dir && *found->pw_dir) return utf8::lossy(found->pw_dir);
        break;
    }
    return fail(NetError::from_text("could not determine home directory"));
}

Result<std::string> read_file_to_string(const stdfs::path& path) {
    const auto failed = [&](const std::error_code& ec) { return fail(io_error(ec, "could not read file", path)); };
    Fd fd(open_for_read(path));
    if (fd.get() < 0) return failed(errno_code());
    std::string out;
    struct stat st {};
    // The size is a hint to save reallocations. The loop below reads to the end regardless,
    // because a file can grow and some special files report a size of 0.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno_code());
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // Checked once over the whole content, since a character may be split between two chunks.
    if (!utf8::valid(out)) {
        return fail(extend_err(NetError::from_text("stream did not contain valid UTF-8"),
                               fmt::format("could not read file `{}`", path.string())));
    }
    return out;
}

void set_before_rename_for_testing(void (*hook)(const stdfs::path& target)) { before_rename_hook().store(hook); }

Status write_string_to_file(const stdfs::path& path, std::string_view text) {
    return write_atomic(path, text, false);
}

Status write_secret_file(const stdfs::path& path, std::string_view text) {
    return write_atomic(path, text, true);
}

std::size_t remove_stale_temp_files(const stdfs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    // A folder that can't be opened or read further ends the loop without an error, and the count
    // so far is returned.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // In the test below, errno is read after kill has failed, so the order of its conditions
        // matters. ESRCH, no such process, is the one answer that lets the file be removed.
        const auto pid = temp_file_pid(it->path().filename().native());
        // A pid that is alive may be writing the file right now (EPERM: alive, not ours).
        if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code type_ec;
        // Looks at the entry itself, so a link or folder that happens to have such a name is left
        // alone.
        if (it->symlink_status(type_ec).type() != stdfs::file_type::regular) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// The bytes of the regular files below `dir`, links not followed.
std::uintmax_t bytes_below(const stdfs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uintmax_t>(st.st_size);
    }
    return total;
}

}  // namespace

// Removes scratch folders whose creator is gone. Names must match the layout of make_scratch_dir
// exactly, and `bytes`, if given, is added to and not reset.
std::size_t remove_stale_scratch_dirs(const stdfs::path& parent, std::string_view prefix, std::uintmax_t* bytes) {
    const std::string head = std::string(prefix) + "-";
    std::size_t removed = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(head)) continue;
        // "{pid}-XXXXXX" after the prefix.
        const std::string_view rest = std::string_view(name).substr(head.size());
        const auto dash = rest.find('-');
        // mkdtemp fills in six characters. For "123-abcdef" the dash is at 3 and 10 - 3 - 1 = 6,
        // so the name passes.
        if (dash == std::string_view::npos || rest.size() - dash - 1 != 6) continue;
        pid_t pid = 0;
        const auto [end_ptr, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
        // The number has to end right at the dash, so "12x-abcdef" is not read as pid 12.
        if (error != std::errc() || end_ptr != rest.data() + dash || pid <= 0) continue;
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // lstat does not follow links, so this must be a real folder, and one that belongs to the
        // current user.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        // Measured before the removal, as nothing is left to measure later, and skipped when the
        // caller doesn't ask, because it walks the whole tree.
        const std::uintmax_t size = bytes ? bytes_below(it->path()) : 0;
        std::error_code gone;
        // A folder that could be removed only in part is not counted, and neither is its size.
        if (stdfs::remove_all(it->path(), gone) > 0 && !gone) {
            ++removed;
            if (bytes) *bytes += size;
        }
    }
    return removed;
}

std::size_t remove_stale_temp_files_below(const stdfs::path& root) {
    // The recursive iterator yields what is below the root but not the root itself, so that is
    // swept first.
    std::size_t removed = remove_stale_temp_files(root);
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == stdfs::file_type::directory) removed += remove_stale_temp_files(it->path());
    }
    return removed;
}

// Same sequence as write_atomic, but streamed through a buffer so that large files don't have to
// fit in memory. A link at the target is not followed: the rename replaces the link itself.
std::expected<void, std::error_code> copy_file_over(const stdfs::path& source, const stdfs::path& target) {
    // Opened first, so a missing source is reported before a lock is taken or a temp file made.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return std::unexpected(errno_code());
    std::lock_guard guard(path_lock(target));
    std::error_code ec;
    stdfs::path temp;
    Fd out = create_temp(target, 0666, temp, ec);
    if (out.get() < 0) return std::unexpected(ec);
    struct Cleanup {
        const stdfs::path* temp;
        ~Cleanup() {
            if (temp) ::unlink(temp->c_str());
        }
    } cleanup{&temp};
    // The replaced file's permission bits, as an in-place rewrite keeps them.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(out.get(), st.st_mode & 07777) != 0)
        return std::unexpected(errno_code());
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_code());
        if (n == 0) break;
        // write_all gets just the n bytes that were read; the rest of the buffer may hold data
        // from an earlier round.
        if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), ec))
            return std::unexpected(ec);
    }
    if (::fsync(out.get()) != 0) return std::unexpected(errno_code());
    if (out.close() != 0) return std::unexpected(errno_code());
    if (const auto hook = before_rename_hook().load()) hook(target);
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_code());
    cleanup.temp = nullptr;
    const stdfs::path parent = target.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that can't be opened is tolerated here, whereas write_atomic reports it as an
    // error.
    if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(errno_code());
    return {};
}

std::expected<void, std::error_code> move_file_over(const stdfs::path& source, const stdfs::path& target) {
    if (::rename(source.c_str(), target.c_str()) == 0) return {};
    // EXDEV means that the two paths are on different file systems, where a rename is impossible.
    // Other errors would not be cured by copying.
    if (errno != EXDEV) return std::unexpected(errno_code());
    // The source is removed after the copy has succeeded, so a failure leaves it where it was. If
    // the removal itself fails, both files remain and the move still counts as done.
    if (auto copied = copy_file_over(source, target); !copied) return copied;
    ::unlink(source.c_str());
    return {};
}

// Tries a hard link first, which needs no copying, and falls back to a full copy when the link or
// the rename fails.
std::expected<void, std::error_code> link_or_copy_over(const stdfs::path& source, const stdfs::path& target) {
    {
        std::lock_guard guard(path_lock(target));
        std::error_code ec;
        stdfs::path temp;
        // A name of the temp files' kind beside the target, so that one a
        // kill leaves is found as theirs are.
        Fd held = create_temp(target, 0666, temp, ec);
        if (held.get() >= 0) {
            // The file was created just to obtain a unique name. link() refuses a name that
            // exists, so the placeholder goes before the link is made.
            held.close();
            ::unlink(temp.c_str());
            // After this both names share one file, so a later change in place through either
            // shows in the other. The replacing writes in this namespace avoid that, as they
            // rename a new file over the name.
            if (::link(source.c_str(), temp.c_str()) == 0) {
                const bool renamed = ::rename(temp.c_str(), target.c_str()) == 0;
                // Renaming a link over itself leaves both names.
                ::unlink(temp.c_str());
                if (renamed) return {};
            }
        }
    }
    // The block above has ended and released its lock. copy_file_over takes the same mutex, which
    // is not recursive, so calling it from inside the block would deadlock.
    return copy_file_over(source, target);
}

Result<std::vector<std::string>> list_dir(const stdfs::path& path) {
    std::error_code ec;
    stdfs::directory_iterator it(path, ec);
    if (ec) return fail(io_error(ec, "could not read directory", path));
    std::vector<std::string> names;
    while (it != stdfs::directory_iterator()) {
        std::string name = it->path().filename().native();
        // A name that is not valid UTF-8 is left out silently instead of failing the whole
        // listing.
        if (utf8::valid(name)) names.push_back(std::move(name));
        it.increment(ec);
        if (ec) return fail(io_error(ec, "could not read directory entry in", path));
    }
    // Directory order is unspecified; sorting by bytes makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Length of the longer of the two paths a write needs, the target's and its temp file's. With 3
// bytes of folder and a 5-byte name, the temp path has 3 + 5 + 48 = 56; a 240-byte name gives 243
// for the target against 3 + 180 + 48 = 231.
std::size_t longest_write_path(const stdfs::path& target) {
    const std::size_t name = target.filename().native().size();
    const std::size_t temp = target.native().size() - name + std::min(name, kTempBase) + kTempExtra;
    return std::max(target.native().size(), temp);
}

std::expected<void, PathRefusal> check_relative(std::string_view relative) {
    if (relative.empty()) return std::unexpected(PathRefusal::Empty);
    // The system calls take C strings and would stop at the NUL, so they would act on a different
    // path than the one checked.
    if (relative.find('\0') != std::string_view::npos) return std::unexpected(PathRefusal::InvalidCharacter);
    const stdfs::path rel(relative);
    if (rel.has_root_path()) return std::unexpected(PathRefusal::NotRelative);
    // Compares whole components: "a..b" passes, while "a/../b" is refused even though it would
    // stay inside. Separate loops fix which reason wins, so a ".." anywhere is reported ahead of
    // an overlong or reserved name.
    for (const auto& part : rel)
        if (part == "..") return std::unexpected(PathRefusal::NotRelative);
    for (const auto& part : rel)
        if (part.native().size() > NAME_MAX) return std::unexpected(PathRefusal::TooLong);
    for (const auto& part : rel)
        if (reserved_name(part.native())) return std::unexpected(PathRefusal::Reserved);
    return {};
}

// Resolves links in a path whose last parts may not exist yet: it climbs to the nearest existing
// ancestor, makes that canonical and puts the missing names back.
Result<stdfs::path> real_location(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path existing = stdfs::absolute(path, ec);
    if (ec) return fail(io_error(ec, "could not resolve", path));
    std::vector<stdfs::path> missing;
    for (;;) {
        const auto type = stdfs::symlink_status(existing, ec).type();
        // A dangling link still exists as an entry, so climbing stops at it and canonical() fails
        // below, which turns into an error instead of a guessed location.
        if (type != stdfs::file_type::not_found) break;
        const stdfs::path parent = existing.parent_path();
        if (parent == existing) break;
        missing.push_back(existing.filename());
        existing = parent;
    }
    // A lookup that failed for another reason (no permission, a loop) is a
    // place whose real location is unknown.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(io_error(ec, "could not resolve", path));
    stdfs::path real = stdfs::canonical(existing, ec);
    if (ec) return fail(io_error(ec, "could not resolve", path));
    // The names were collected from the deepest up, so they go back in reverse. With just /r
    // present, /r/x/y collects y and x, and appends x and then y. Empty parts come from trailing
    // slashes.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!it->empty() && *it != ".") real /= *it;
    return real;
}

// Checks the text first and then the real location, because a path without ".." can still lead out
// of the root through a symbolic link.
std::expected<stdfs::path, PathRefusal> contained_path(const stdfs::path& root, std::string_view relative) {
    if (auto lexical = check_relative(relative); !lexical) return std::unexpected(lexical.error());
    stdfs::path joined = root / stdfs::path(relative);
    // Resolving it would fail with ENAMETOOLONG, which is no sign of leaving.
    if (longest_write_path(joined) >= PATH_MAX) return std::unexpected(PathRefusal::TooLong);
    const auto real_root = real_location(root);
    const auto real = real_location(joined);
    if (!real_root || !real) return std::unexpected(PathRefusal::LeavesRoot);
    // Compares component by component, so /data2 does not count as inside /data, as it would with
    // a string prefix. Reaching the end of the root's components means that they all matched.
    const auto [end_root, end_real] = std::mismatch(real_root->begin(), real_root->end(), real->begin(), real->end());
    if (end_root != real_root->end()) return std::unexpected(PathRefusal::LeavesRoot);
    // Returns the joined path and not the resolved one, so links in it are still links for the
    // caller.
    return joined;
}

std::expected<std::string, std::error_code> read_file_bytes(const stdfs::path& path, std::optional<std::size_t> limit) {
    const auto failed = [](const std::error_code& ec) { return std::unexpected(ec); };
    Fd fd(open_for_read(path));
    if (fd.get() < 0) return failed(errno_code());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno_code());
    // A folder can be opened for reading and would fail later, at the first read, so the error is
    // raised here.
    if (S_ISDIR(st.st_mode)) return failed(errno_code(EISDIR));
    // Without a limit the cap is the largest size_t, which lets one loop serve both cases.
    const std::size_t cap = limit.value_or(std::numeric_limits<std::size_t>::max());
    std::string out;
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), cap));
    char chunk[65536];
    while (out.size() < cap) {
        // Keeps the last read within the limit: with 100000 it asks for 65536 bytes and then for
        // at most 34464. Longer files are cut there without an error.
        const std::size_t want = std::min(sizeof chunk, cap - out.size());
        const ssize_t n = ::read(fd.get(), chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno_code());
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// Keeps "no file" apart from "could not read": a missing file is a success with an empty optional,
// other failures stay errors.
Result<std::optional<std::string>> read_if_exists(const stdfs::path& path, std::optional<std::size_t> limit) {
    auto bytes = read_file_bytes(path, limit);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    // ENOTDIR: a part of the path is a file, so there is no file at the path either.
    if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory)
        return std::optional<std::string>();
    return fail(io_error(bytes.error(), "could not read file", path));
}

std::expected<stdfs::path, std::error_code> move_aside_corrupt(const stdfs::path& path) {
    const std::string base = fmt::format("{}.corrupt-{}", path.string(), static_cast<long long>(::time(nullptr)));
    std::string name = base;
    struct stat st {};
    // lstat also counts a dangling link as taken. When the plain name exists, ".1", ".2" and so on
    // are tried.
    for (int n = 1; ::lstat(name.c_str(), &st) == 0 && n < 1000; ++n) name = fmt::format("{}.{}", base, n);
    if (::rename(path.c_str(), name.c_str()) != 0) return std::unexpected(errno_code());
    const stdfs::path parent = path.parent_path();
    Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The result is ignored: the file has been moved by now, and the sync just helps the rename
    // survive a crash.
    if (dir.get() >= 0) ::fsync(dir.get());
    return stdfs::path(name);
}

int take_open_fault(const stdfs::path& path) {
    auto& fault = open_fault();
    std::lock_guard guard(fault.lock);
    if (fault.error == 0 || path.filename().native() != fault.name) return 0;
    // Reads the error and clears it in one step under the lock, so a fault fires once. An open of
    // another name leaves it armed.
    return std::exchange(fault.error, 0);
}

void fail_next_open_for_testing(std::string name, int error) {
    auto& fault = open_fault();
    std::lock_guard guard(fault.lock);
    // There is one slot, so arming again replaces a fault that has not fired yet.
    fault.name = std::move(name);
    fault.error = error;
}

bool reserved_name(std::string_view name) { return name.starts_with(kTempPrefix); }

// Returns at most the last max_bytes of a regular file, and an empty string if it can't be read.
std::string read_file_tail(const stdfs::path& path, std::size_t max_bytes) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    std::string out(static_cast<std::size_t>(std::min<std::uintmax_t>(size, max_bytes)), '\0');
    // For a file of 1000 bytes and a limit of 100 this is offset 900. For a file shorter than the
    // limit it is 0.
    const auto from = static_cast<off_t>(size - out.size());
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // 0 means that the file became shorter after fstat, and the resize below then drops the
        // unfilled end.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Cuts a log that has grown beyond `cap` down to about its last `keep` bytes. With a cap of 4000
// and a keep of 1000, a log of 5000 bytes keeps its last 1000.
void bound_appended_log(const stdfs::path& path, std::uintmax_t cap, std::size_t keep) {
    // O_APPEND puts writes at the current end of the file, so the tail and whatever another
    // process appends meanwhile don't overwrite each other. O_NOFOLLOW refuses a link as the last
    // part of the path.
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) <= cap) return;
    // What the child appends between the read and the cut is lost: a log can spare it.
    std::string tail(std::min<std::size_t>(keep, static_cast<std::size_t>(st.st_size)), '\0');
    const auto got = ::pread(fd.get(), tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size()));
    tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // Emptied in place and not replaced by a rename, because a process that holds the log open
    // would go on writing to the old file.
    if (::ftruncate(fd.get(), 0) != 0) return;
    std::string_view rest = tail;
    while (!rest.empty()) {
        const auto n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

Result<NewFile> NewFile::create(const stdfs::path& path) {
    // O_EXCL makes this fail if anything exists at the path, so NewFile does not overwrite a file
    // and its destructor removes just what it created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error(errno_code(), "could not write file", path));
    return NewFile(path, fd);
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), whole_(other.whole_) {
    // Together with the fd of -1, this keeps the moved-from object's destructor from closing the
    // descriptor or deleting the file that now belongs to the new object.
    other.whole_ = true;
}

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
    // A file that was not closed successfully may be incomplete, so it is removed.
    if (!whole_ && !path_.empty()) ::unlink(path_.c_str());
}

Status NewFile::write(std::string_view bytes) {
    std::error_code ec;
    // The file is closed already or was moved away; EBADF is what the system would report too.
    if (fd_ < 0) ec = errno_code(EBADF);
    else if (write_all(fd_, bytes, ec)) return {};
    return fail(io_error(ec, "could not write file", path_));
}

Status NewFile::close() {
    if (fd_ < 0) return fail(io_error(errno_code(EBADF), "could not write file", path_));
    // The descriptor is given up before the result is known, so it is not closed twice. After a
    // failed close whole_ is not set here, and the destructor deletes the file.
    const int r = ::close(std::exchange(fd_, -1));
    if (r != 0) return fail(io_error(errno_code(), "could not write file", path_));
    whole_ = true;
    return {};
}

Status write_new_file(const stdfs::path& path, std::string_view bytes) {
    FU_TRY(auto file, NewFile::create(path));
    // Returning early destroys `file`, which removes the partly written file.
    if (auto written = file.write(bytes); !written) return written;
    return file.close();
}

Result<ScratchDir> ScratchDir::create(std::string_view prefix, const stdfs::path& parent) {
    auto made = make_scratch_dir(prefix, parent);
    // No folder exists to name in the message, so the prefix stands in for the path.
    if (!made) return fail(io_error(made.error(), "could not create scratch folder", stdfs::path(prefix)));
    return ScratchDir(std::move(*made));
}

// Cleared explicitly because a moved-from path has an unspecified value, and the destructor would
// delete whatever it still named.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error is dropped since a destructor can't report it. What remains can be swept by
    // remove_stale_scratch_dirs once this process has ended.
    stdfs::remove_all(path_, ec);
}

}  // namespace fennimar_utils::fs
