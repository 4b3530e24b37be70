/*
 * Checks downloaded weights and runtime archives, unpacks them and moves the result into place.
 * Both unpack paths go through unpack_into_staging, which runs tar or unzip in a sibling directory
 * and then looks for links leading out of it, and both finish in move_entries. The destination's
 * own entries are therefore touched only after the tool has succeeded and the links have passed.
 * Runtime archives take an extra stage in between, where a lone top folder is flattened and
 * executables get their mode. No state is kept between calls; the file system carries it all, and
 * failures come back as a Status or Result with a context text in front.
 */
#include "provider/provisioning/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "fennimar_utils/crypto.hpp"
#include "provider/engine/weights.hpp"
#include "provider/provisioning/process.hpp"

namespace velantrine::server::provider::provisioning {

using fennimar_utils::err;
using fennimar_utils::extend_err;
using fennimar_utils::NetError;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

std::unexpected<NetError> io_fail(const std::error_code& ec, std::string_view context) {
    return fennimar_utils::fail(extend_err(ec, context));
}

// The default argument reads errno at the moment of the call, so call this straight after the
// failing system call. Once another call has come in between, pass a saved value, as
// check_ggml_magic does.
std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast keeps a negative char out of std::tolower, where it would be undefined
               // behaviour.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only the model id of the spec is needed to check single artifacts.
EngineSpec id_only(const EngineSpec& spec) { return EngineSpec{.model_id = spec.model_id}; }

// Best effort: a failed removal is dropped so that callers can report their own error. A symbolic
// link inside the tree is removed itself, not what it points to.
void remove_tree_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// A dangling link counts as missing, and so does a path whose status cannot be read.
bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec)) && !ec;
}

// Two minutes, and a second for every 20 MiB of the archive: a slow disk
// still finishes, an unpacker that hangs does not hold its thread for ever.
std::chrono::seconds unpack_limit(const fs::path& archive) {
    std::error_code ec;
    const auto size = fs::file_size(archive, ec);
    // Whole units only: a 1 GiB archive gives 1024 / 20 = 51, so 171 seconds. An unreadable size
    // falls back to the plain 120.
    return std::chrono::seconds(120 + (ec ? 0 : static_cast<std::int64_t>(size / (20u << 20))));
}

// Steps shared by every unpack: a fresh staging directory, the tool, the
// archive gone, and no link in the result that leads outside it.
Result<fs::path> unpack_into_staging(const fs::path& archive, const fs::path& dest, std::string_view dest_context,
                                     std::vector<std::string> argv, std::string_view running_context,
                                     std::string_view failed_message) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return io_fail(ec, dest_context);
    const fs::path staging = staging_dir(dest);
    // Leftovers of an interrupted unpack would otherwise be moved into place together with the new
    // files.
    remove_tree_quietly(staging);
    fs::create_directories(staging, ec);
    if (ec) return io_fail(ec, "creating staging dir");
    const fs::path absolute_archive = fs::absolute(archive, ec);
    const fs::path absolute_staging = fs::absolute(staging, ec);
    // Only an argument that is exactly a placeholder is replaced. The paths are made absolute, so
    // they start with a slash and the tool cannot take one for an option.
    for (std::string& arg : argv) {
        if (arg == "{archive}") arg = absolute_archive.string();
        else if (arg == "{staging}") arg = absolute_staging.string();
    }
    auto ran = run_tool(argv, unpack_limit(archive));
    // An error here means the tool did not run to its end, for example because it hit the time
    // limit. A tool that ended with a failure code arrives as the value false and is handled
    // below.
    if (!ran) {
        remove_tree_quietly(staging);
        return fennimar_utils::fail(extend_err(std::move(ran.error()), running_context));
    }
    fs::remove(archive, ec);
    if (!*ran) {
        remove_tree_quietly(staging);
        return err(std::string(failed_message));
    }
    // This has to come before anything is moved or given a new mode, because later steps follow
    // links.
    if (auto inside = check_links_inside(staging); !inside) {
        remove_tree_quietly(staging);
        return std::unexpected(std::move(inside.error()));
    }
    return staging;
}

// Renames every entry of `from` into `to`, replacing what is there.
Status move_entries(const fs::path& from, const fs::path& to, std::string_view list_context,
                    std::string_view entry_context, std::string_view move_context) {
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return io_fail(ec, list_context);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return io_fail(ec, entry_context);
        const fs::path target = to / it->path().filename();
        // A rename cannot replace a directory that has entries, nor put a file where a directory
        // is, so the old target goes first. Directories are thus replaced whole and not merged.
        if (exists_following_links(target)) remove_tree_quietly(target);
        fs::rename(it->path(), target, ec);
        if (ec) return io_fail(ec, move_context);
    }
    // A failed increment can end the loop at once, so the error is looked at again here.
    if (ec) return io_fail(ec, entry_context);
    return {};
}

Status extract_runtime(const fs::path& archive, const fs::path& runtime_dir, std::span<const std::string> executables,
                       std::vector<std::string> argv, std::string_view running_context) {
    FU_TRY(const fs::path staging, unpack_into_staging(archive, runtime_dir, "creating runtime dir", std::move(argv),
                                                       running_context, "runtime archive extraction failed"));
    // The entries are collected before anything is decided, since flattening depends on there
    // being exactly one.
    std::vector<fs::path> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(staging, ec);
        if (ec) return io_fail(ec, "reading staging dir");
        for (const fs::directory_iterator end; it != end; it.increment(ec)) entries.push_back(it->path());
        if (ec) return io_fail(ec, "reading staging entries");
    }
    std::error_code ec;
    // With llama-b1/llama-server as the sole content, root becomes staging/llama-b1 and the server
    // lands directly in runtime_dir. A lone plain file, several entries or none leave staging as
    // the root.
    const fs::path root = entries.size() == 1 && fs::is_directory(entries.front(), ec) ? entries.front() : staging;
    // Modes are set while the files are still staged, so a refused executable leaves the entries
    // in runtime_dir as they were.
    for (const std::string& exe : executables) FU_CHECK(mark_executable(root / exe, staging));
    FU_CHECK(move_entries(root, runtime_dir, "reading staged runtime", "reading staged entry",
                          "moving staged runtime into place"));
    // After flattening, staging still holds the emptied top folder.
    remove_tree_quietly(staging);
    return {};
}

}  // namespace

Status check_sha256(const fs::path& path, std::string_view expected) {
    auto digest = fennimar_utils::crypto::sha256_file(path);
    if (!digest) {
        const bool opening = digest.error().step == fennimar_utils::crypto::FileHashError::Step::Open;
        return io_fail(digest.error().error, opening ? "opening downloaded artifact" : "reading downloaded artifact");
    }
    const std::string got = fennimar_utils::crypto::hex::encode(*digest);
    if (!equal_ignoring_ascii_case(got, expected))
        return err(fmt::format("download of {} failed the sha256 check (got {}, expected {})", path.string(), got,
                               expected));
    return {};
}

Status check_ggml_magic(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_fail(errno_code(), "opening downloaded weights");
    unsigned char magic[4] = {};
    std::size_t got = 0;
    int read_error = 0;
    // read may deliver fewer bytes than asked for or be interrupted by a signal, so it is repeated
    // until four bytes are in, the file ends or a real error occurs.
    while (got < sizeof magic) {
        const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        // Saved now because close may change errno.
        if (n < 0) read_error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read_error != 0) return io_fail(errno_code(read_error), "reading weights header");
    if (got < sizeof magic)
        return fennimar_utils::fail(extend_err(NetError::from_text("failed to fill whole buffer"),
                                               "reading weights header"));
    if (magic[0] != 0x6c || magic[1] != 0x6d || magic[2] != 0x67 || magic[3] != 0x67)
        return err(fmt::format("{} is not a ggml weights file (bad magic)", path.string()));
    return {};
}

Status validate_download(const fs::path& dir, const EngineSpec& spec, const DownloadSpec& artifact) {
    // With only the model id in the spec, its own file list stays out of this check, and the
    // single artifact is passed as a span of length one.
    return engine::validate_weights(dir, id_only(spec), std::span(&artifact, 1));
}

Status validate_plan(const std::optional<fs::path>& base_dir, const fs::path& variant_dir, const EngineSpec& spec,
                     const DownloadPlan& plan) {
    FU_CHECK(engine::validate_weights(variant_dir, spec, {}));
    const EngineSpec bare = id_only(spec);
    // The bare spec keeps the spec's own files, already checked under variant_dir, from being
    // looked for in the base directory. Without a base directory, base artifacts are expected next
    // to the variant's.
    FU_CHECK(engine::validate_weights(base_dir.value_or(variant_dir), bare, plan.base));
    return engine::validate_weights(variant_dir, bare, plan.variant);
}

std::vector<std::string> required_files_from_plan(const EngineSpec& spec, const DownloadPlan& plan) {
    // all_of is true for an empty list, so a plan without variant artifacts gives an empty result
    // and not spec.files. Base artifacts play no part in the choice.
    const bool all_files = std::all_of(plan.variant.begin(), plan.variant.end(), [](const DownloadSpec& d) {
        return std::holds_alternative<DownloadTarget::File>(d.target.kind);
    });
    return all_files ? plan.variant_dests() : spec.files;
}

fs::path staging_dir(const fs::path& dest) {
    fs::path path = dest;
    // A trailing slash leaves an empty file name, and replacing its extension would put the
    // staging directory inside the destination. Dropping the slash turns b10819/ into
    // b10819.staging.
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    return path.replace_extension("staging");
}

Status extract_tar(const fs::path& archive, const fs::path& dest, std::uint32_t strip) {
    // strip is the number of leading path parts tar drops: with 1, top/model.gguf becomes
    // model.gguf. Unlike the runtime archives, a single top folder left after that is kept.
    FU_TRY(const fs::path staging,
           unpack_into_staging(archive, dest, "creating weights dir",
                               {"tar", "-xf", "{archive}", "--same-permissions", "--strip-components", std::to_string(strip), "-C",
                                "{staging}"},
                               "running tar", "weights archive extraction failed"));
    FU_CHECK(move_entries(staging, dest, "reading staging dir", "reading staging entry",
                          "moving staged weights into place"));
    remove_tree_quietly(staging);
    return {};
}

Status extract_tgz(const fs::path& archive, const fs::path& runtime_dir, std::span<const std::string> executables) {
    return extract_runtime(archive, runtime_dir, executables, {"tar", "-xzf", "{archive}", "--same-permissions", "-C", "{staging}"},
                           "running tar");
}

Status extract_zip(const fs::path& archive, const fs::path& runtime_dir, std::span<const std::string> executables) {
    // With -o unzip overwrites without asking, so a name that occurs twice in the archive does not
    // leave it waiting for an answer.
    return extract_runtime(archive, runtime_dir, executables, {"unzip", "-o", "{archive}", "-d", "{staging}"},
                           "running unzip");
}

Status mark_executable(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    const auto link = fs::symlink_status(path, ec);
    if (ec || !exists_following_links(path)) return {};  // missing: the runtime check reports it
    if (fs::is_symlink(link)) {
        std::error_code root_ec;
        // Setting permissions follows links, so a link out of root would change a file elsewhere.
        // Both sides are resolved first, because root itself may be reached through a link. A
        // result starting with ".." lies outside.
        const fs::path rel = fs::weakly_canonical(path, ec).lexically_relative(fs::weakly_canonical(root, root_ec));
        if (ec || root_ec || rel.empty() || *rel.begin() == "..")
            return err(fmt::format("runtime executable {} links outside the runtime", path.string()));
    }
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return io_fail(ec, "making runtime executable");
    return {};
}

Status move_file(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    if (exists_following_links(dest)) fs::remove(dest, ec);
    fs::rename(source, dest, ec);
    if (!ec) return {};
    // Reached after any failed rename, typically one between file systems. The source is deleted
    // last, so a failed copy keeps it, and a failure to delete it does not undo the success.
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(dest, fs::status(source, ec).permissions(), fs::perm_options::replace, ec);
    if (ec) return io_fail(ec, fmt::format("moving weights {} -> {}", source.string(), dest.string()));
    fs::remove(source, ec);
    return {};
}

Status check_links_inside(const fs::path& root) {
    std::error_code ec;
    const fs::path base = fs::absolute(root, ec).lexically_normal();
    // Without the option to follow directory links, the walk reports such a link but does not
    // descend into it.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return io_fail(ec, "reading staging dir");
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return io_fail(ec, "reading staging entry");
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) return io_fail(ec, "reading staging entry");
        // The target is worked out from the text of the path, so it need not exist. For a staging
        // directory rt/c.staging, a top-level link to ../../outside gives ../../outside relative
        // to base and is refused, while d/inside pointing to ../ok.txt gives ok.txt and passes.
        const fs::path where = (fs::absolute(it->path().parent_path(), ec) / target).lexically_normal();
        const fs::path rel = where.lexically_relative(base);
        // Absolute targets are refused even when they point into staging, since the tree is about
        // to be moved away from there.
        if (target.is_absolute() || rel.empty() || *rel.begin() == "..")
            return err(fmt::format("archive entry {} links outside the archive ({})",
                                   it->path().lexically_relative(root).string(), target.string()));
    }
    if (ec) return io_fail(ec, "reading staging entry");
    return {};
}

}  // namespace velantrine::server::provider::provisioning
