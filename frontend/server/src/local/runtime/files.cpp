/*
 * Turns a root folder and a relative name into an open descriptor, or the file's bytes, without
 * leaving the folder. Both the reads for showing and the reads before a change go through
 * open_checked, which applies the lexical rule, opens through openat2 or the part-by-part walk,
 * and then checks the file type on the open descriptor. Failures travel as errno values inside:
 * open_inside folds them into two outcomes, while read_for_change keeps them apart to word its
 * refusal. resolve_inside stands aside from this path and yields a name, not a descriptor.
 */
#include "local/runtime/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::local {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
    const auto inside = fennimar_utils::fs::contained_path(root, relative);
    if (!inside) return std::nullopt;
    // An existing entry below the root, by its real name.
    std::error_code ec;
    fs::path real = fs::canonical(*inside, ec);
    // The order matters, because the second canonical call reuses `ec`: the first test catches an
    // entry that does not resolve, the last one a root that does not. A name that resolves to the
    // root itself is refused too.
    if (ec || real == fs::canonical(root, ec) || ec) return std::nullopt;
    return real;
}

namespace {

// Closes on every way out unless released, leaving errno as the failure that led out.
struct Fd {
    int fd = -1;
    // Keeping errno across close matters in open_no_links: its descriptors are closed on the way
    // out, and open_checked reads errno only afterwards.
    ~Fd() {
        if (fd < 0) return;
        const int failure = errno;
        ::close(fd);
        errno = failure;
    }
    int release() { return std::exchange(fd, -1); }
};

bool openat2_refused = false;

// openat2 where the kernel has it: -1 with errno ENOSYS (or a sandbox's EPERM) where not.
int open_beneath(int dir, const char* relative) {
    // Zeroed because openat2 refuses a `mode` other than 0 when no file is being created.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
        if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
    }
}

// The fallback: part by part, a link anywhere refused.
int open_no_links(int dir, const fs::path& relative) {
    // The walk closes each folder as it moves on, so it starts from a duplicate and leaves `dir`
    // open for the caller.
    Fd at{::fcntl(dir, F_DUPFD_CLOEXEC, 0)};
    if (at.fd < 0) return -1;
    // Needs a path with at least one part; open_checked has already refused an empty one.
    const auto last = std::prev(relative.end());
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        const bool final = part == last;
        // Parts before the last must be folders. O_NOFOLLOW covers only the part being opened,
        // which is why the path is not handed over whole.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (final ? 0 : O_DIRECTORY);
        Fd next{::openat(at.fd, part->c_str(), flags)};
        if (next.fd < 0) return -1;
        // `next` now holds the folder just left and closes it at the end of this turn; after the
        // last turn `at` holds the file.
        std::swap(at.fd, next.fd);
    }
    return at.release();
}

// The descriptor, or the errno of the step that failed (EINVAL: outside the
// root, EISDIR: not a regular file).
std::expected<int, int> open_checked(const fs::path& root, std::string_view relative) {
    // A planted fault comes back as if the open had failed with that errno, before the disk is
    // touched.
    if (const int fault = fennimar_utils::fs::take_open_fault(root / relative)) return std::unexpected(fault);
    const auto inside = fennimar_utils::fs::contained_path(root, relative);
    if (!inside) return std::unexpected(EINVAL);
    const fs::path below = inside->lexically_relative(root);
    // "." is what lexically_relative gives when the name comes out as the root itself.
    if (below.empty() || below == ".") return std::unexpected(EINVAL);
    Fd dir{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return std::unexpected(errno);
    Fd file{openat2_refused ? -1 : open_beneath(dir.fd, below.c_str())};
    // With the test flag set, the first half decides and errno is not consulted. The assignment
    // loses no descriptor, since `file.fd` is negative whenever it runs, and a failure of the walk
    // replaces the errno of openat2.
    if (openat2_refused || (file.fd < 0 && (errno == ENOSYS || errno == EPERM))) file.fd = open_no_links(dir.fd, below);
    if (file.fd < 0) return std::unexpected(errno);
    // Asked of the descriptor, not the name, so the type belongs to the very file that will be
    // read. EISDIR stands for every kind that is not regular, a socket or device as much as a
    // folder.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EISDIR);
    return file.release();
}

// The whole of `fd` up to `max_bytes`; EFBIG past it.
std::expected<std::string, int> read_all(int fd, std::size_t max_bytes) {
    // One byte past the limit tells a file that is too large.
    const std::size_t cap = max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
    std::string bytes;
    char buffer[65536];
    // With `max_bytes` 10 the cap is 11: a 10-byte file ends at 10 and passes, while a longer one
    // stops at 11 and gives EFBIG, however large it is. At the largest size_t, adding one would
    // wrap the cap to 0 and nothing would be read.
    while (bytes.size() < cap) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > max_bytes) return std::unexpected(EFBIG);
    return bytes;
}

}  // namespace

std::expected<int, OpenFailure> open_inside(const fs::path& root, std::string_view relative) {
    auto opened = open_checked(root, relative);
    if (opened) return *opened;
    const int error = opened.error();
    // Every other errno, such as a refused permission or a name outside the root, counts as
    // Missing here; a caller that must tell them apart needs read_for_change.
    return std::unexpected(error == EMFILE || error == ENFILE ? OpenFailure::NoDescriptor : OpenFailure::Missing);
}

void set_openat2_refused_for_testing(bool refused) { openat2_refused = refused; }

std::optional<std::string> read_inside(const fs::path& root, std::string_view relative, std::size_t max_bytes) {
    const auto opened = open_inside(root, relative);
    if (!opened) return std::nullopt;
    const Fd file{*opened};
    auto bytes = read_all(file.fd, max_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::expected<std::optional<std::string>, std::string> read_for_change(const fs::path& root, std::string_view relative,
                                                                       std::size_t max_bytes) {
    const auto refused = [&](int error) {
        const std::string why = error == EINVAL  ? std::string("it lies outside the folder")
                                : error == EISDIR ? std::string("it is not a regular file")
                                : error == EFBIG  ? fmt::format("it is larger than {} bytes", max_bytes)
                                : error == ELOOP  ? std::string("it is a link this system cannot follow safely")
                                : error == EXDEV  ? std::string("a link on its way leads out of the folder")
                                                  : std::error_code(error, std::generic_category()).message();
        return std::unexpected(fmt::format("could not read {}: {}; nothing was changed", relative, why));
    };
    const auto opened = open_checked(root, relative);
    // Only ENOENT may pass as "no file yet". If another failure did, the change would start from
    // nothing and could write over a file that is there.
    if (!opened && opened.error() == ENOENT) return std::optional<std::string>();
    if (!opened) return refused(opened.error());
    const Fd file{*opened};
    auto bytes = read_all(file.fd, max_bytes);
    if (!bytes) return refused(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::string, std::string> read_text_for_change(const fs::path& root, std::string_view relative,
                                                             std::size_t max_bytes) {
    auto bytes = read_for_change(root, relative, max_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A missing file and an empty one look the same to the caller from here on.
    if (!*bytes) return std::string();
    if (!fennimar_utils::utf8::valid(**bytes))
        return std::unexpected(
            fmt::format("could not edit {}: it is not UTF-8 text, and an edit would rewrite its bytes; "
                        "nothing was changed",
                        relative));
    return std::move(**bytes);
}

}  // namespace velantrine::server::local
