/*
 * Builds two agent tools, one that packs workspace files into a ZIP and one that unpacks a ZIP
 * into the workspace, and registers both in the catalogue. Packing picks matching rows from the
 * store's artifact list, feeds their bytes to an ArchiveWriter one by one and saves the result in
 * a single workspace write. Unpacking has two phases: unpack() turns the archive into a list of
 * entries in memory, then the handler writes them out, so an archive that is over the limit or
 * cannot be opened fails before the workspace is touched. Failures travel as std::expected values
 * until a handler returns them.
 */
#include "local/tools/zip_tools.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/group_bridge.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// DOS dates hold the years since 1980 from bit 9, the month from bit 5 and the day below: (0 << 9)
// | (1 << 5) | 1 = 0x21.
constexpr zip_uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
// The high 16 bits hold the Unix mode: 0100644 is 0x81A4, shifted to 0x81A40000. That does not fit
// a signed 32-bit int, hence the u suffix.
constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;

struct ZipError {
    zip_error_t error;
    ZipError() { zip_error_init(&error); }
    ~ZipError() { zip_error_fini(&error); }
    // Returns a copy, because the text libzip points to can belong to the error object and die
    // with it.
    std::string text() { return zip_error_strerror(&error); }
};

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
// Discarding frees the archive without writing it, which is what a writer abandoned after a failed
// add() needs.
struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using EntryFile = std::unique_ptr<zip_file_t, FileClose>;

// Stored entries, dated 1980-01-01 00:00, mode 0644, built in memory.
class ArchiveWriter {
public:
    // Call open() once, then add() per file, then finish() once. If the second step fails, libzip
    // has not taken the source and buffer_ still frees it.
    std::expected<void, std::string> open() {
        ZipError error;
        buffer_.reset(zip_source_buffer_create(nullptr, 0, 0, &error.error));
        if (!buffer_) return std::unexpected(error.text());
        archive_.reset(zip_open_from_source(buffer_.get(), ZIP_TRUNCATE, &error.error));
        if (!archive_) return std::unexpected(error.text());
        // The archive owns the source now; kept so that its bytes outlive the close.
        zip_source_keep(buffer_.get());
        return {};
    }

    // A failed attribute call leaves the entry already added, so after any error the caller must
    // give up the whole archive, as the zip_archive handler does.
    std::expected<void, std::string> add(const std::string& name, std::string content) {
        // libzip reads the bytes at close: they stay here until then.
        const std::string& data = contents_.emplace_back(std::move(content));
        // The final 0 tells libzip not to free this memory, which belongs to contents_.
        zip_source_t* source = zip_source_buffer(archive_.get(), data.data(), data.size(), 0);
        if (!source) return std::unexpected(std::string(zip_strerror(archive_.get())));
        const zip_int64_t index = zip_file_add(archive_.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes the source over only on success: a refused one must be freed
            // here, an accepted one must not.
            zip_source_free(source);
            return std::unexpected(std::string(zip_strerror(archive_.get())));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // Without the explicit time libzip would stamp the entry with the current one, and the
        // archive would depend on when it was built.
        if (zip_set_file_compression(archive_.get(), at, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_dostime(archive_.get(), at, 0, kDosDate1980, 0) != 0 ||
            zip_file_set_external_attributes(archive_.get(), at, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0)
            return std::unexpected(std::string(zip_strerror(archive_.get())));
        return {};
    }

    // The finished archive's bytes.
    std::expected<std::string, std::string> finish() {
        // The archive is written into buffer_ here, not in add(). When closing fails the handle
        // stays valid and archive_ discards it later; after a success it is already freed, and
        // discarding it would free it twice.
        if (zip_close(archive_.get()) != 0) return std::unexpected(std::string(zip_strerror(archive_.get())));
        (void)archive_.release();  // closed: nothing left to discard
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_source_stat(buffer_.get(), &stat) != 0 || zip_source_open(buffer_.get()) != 0)
            return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer_.get()))));
        std::string bytes(stat.size, '\0');
        const zip_int64_t read = zip_source_read(buffer_.get(), bytes.data(), bytes.size());
        zip_source_close(buffer_.get());
        // A short read is a failure too, so a truncated archive is not handed on.
        if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
            return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer_.get()))));
        return bytes;
    }

private:
    // Destroyed after archive_, as members go in reverse order; each drops its own reference to
    // the source.
    Source buffer_;
    Archive archive_;
    // A deque, because emplace_back leaves references to earlier elements valid. A growing vector
    // would move its strings, and short ones keep their characters inside the object, so pointers
    // already given to libzip would dangle.
    std::deque<std::string> contents_;
};

// The entry's name once it cannot leave the folder it is unpacked into: not
// absolute and never above the archive's root; "\" is read as "/".
std::optional<std::string> enclosed_name(std::string_view raw) {
    std::string name = fennimar_utils::utf8::lossy(raw);
    std::ranges::replace(name, '\\', '/');
    if (name.starts_with('/')) return std::nullopt;
    // Counts the folders entered so far: "a/../../x" goes 1, 0, -1 and is refused, while
    // "a/../b.txt" goes 1, 0, 1 and passes. The name is returned with its ".." still in it, so
    // later path checks see it unresolved.
    int depth = 0;
    std::string_view rest(name);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part == "..") {
            if (--depth < 0) return std::nullopt;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return name;
}

struct Entry {
    std::string target;
    std::string content;
};

// The files to write, in the archive's order: unsafe, unreadable and folder
// entries are left out; past `limit` bytes in all the whole extraction fails.
std::expected<std::vector<Entry>, ToolFailure> unpack(const std::string& bytes, const std::string& dest,
                                                      std::uint64_t limit) {
    ZipError error;
    // The source reads straight from `bytes`, which must outlive the archive.
    Source source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.error));
    if (!source) return tool_failure(FailureKind::Other, error.text());
    // A failed open leaves the source with its unique_ptr, so ownership is let go only past the
    // check.
    Archive archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error.error));
    if (!archive) return tool_failure(FailureKind::Other, error.text());
    (void)source.release();  // the archive frees it

    const auto too_large = [&] {
        return tool_failure(FailureKind::Other, fmt::format("the archive unpacks to more than {} bytes", limit));
    };
    std::vector<Entry> out;
    std::uint64_t declared = 0;
    std::uint64_t inflated = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // A negative count would turn into a huge unsigned bound, so it is clamped to zero.
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(std::max<zip_int64_t>(count, 0)); ++i) {
        zip_stat_t stat;
        if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) continue;
        // Opened before any size is counted, so an entry libzip cannot open is skipped without
        // using up the limit.
        EntryFile file(zip_fopen_index(archive.get(), i, 0));
        if (!file) continue;
        const auto name = enclosed_name(stat.name);
        if (!name || name->empty() || name->ends_with('/')) continue;
        // With dest "out/x", "a/b.txt" becomes "out/x/a/b.txt". The check runs on the joined path,
        // so a ".agent/" entry is skipped at the root but kept below another folder.
        std::string target = dest.empty() ? *name : dest + "/" + *name;
        if (!ensure_public_path(target)) continue;
        if (stat.valid & ZIP_STAT_SIZE) {
            // The total spans entries: two of 600 bytes against a limit of 1000 fail at the
            // second, with 1200.
            declared += stat.size;
            if (declared > limit) return too_large();
        }
        std::string content;
        bool failed = false;
        char piece[64 * 1024];
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), piece, sizeof piece);
            if (n < 0) failed = true;
            if (n <= 0) break;
            inflated += static_cast<zip_uint64_t>(n);
            // Checked before the append, so the collected contents stay within the limit and at
            // most one piece is inflated beyond it.
            if (inflated > limit) return too_large();
            content.append(piece, static_cast<std::size_t>(n));
        }
        // A damaged entry is dropped whole, not kept in part; what it added to the totals stays
        // counted.
        if (failed) continue;
        out.push_back({std::move(target), std::move(content)});
    }
    return out;
}

// The handler is a coroutine lambda: its captures live in the closure held by the returned Tool,
// not in the coroutine frame, so the Tool must outlive a running call.
agent::Tool zip_archive_tool(const ToolContext& context) {
    return {"zip_archive",
            "Build a ZIP archive of a workspace file or directory tree and save it to a new .zip file in your "
            "workspace. The .agent/ directory cannot be the source or destination.",
            schema(json{{"source", {{"type", "string"}}}, {"destination", {{"type", "string"}}}},
                   {"source", "destination"}),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                // A value here is the final outcome and ends the call; otherwise the work is done
                // locally.
                if (auto forwarded = co_await bridge.intercept("zip_archive", args)) co_return std::move(*forwarded);
                auto source = string_arg(args, "source");
                if (!source) co_return std::unexpected(std::move(source.error()));
                auto destination = string_arg(args, "destination");
                if (!destination) co_return std::unexpected(std::move(destination.error()));
                for (const std::string* path : {&*source, &*destination})
                    if (auto allowed = ensure_public_path(*path); !allowed)
                        co_return std::unexpected(std::move(allowed.error()));
                auto rows = co_await workspace.store()->list_artifacts(workspace.persona_id());
                if (!rows) co_return tool_failure(FailureKind::Other, rows.error().to_string());

                // "notes//" gives the prefix "notes/", which matches "notes/sub/b.md" but not
                // "notes2/c.md".
                std::string_view base = *source;
                while (base.ends_with('/')) base.remove_suffix(1);
                const std::string prefix = std::string(base) + "/";
                ArchiveWriter writer;
                if (auto opened = writer.open(); !opened)
                    co_return tool_failure(FailureKind::Other, std::move(opened.error()));
                std::size_t entries = 0;
                for (const auto& row : *rows) {
                    const std::string* path = text_member(row, "path");
                    if (!path || path->starts_with(".agent/")) continue;
                    std::string name;
                    // A single file is stored under its last component, "notes/a.md" as "a.md";
                    // files of a tree keep their path below the source.
                    if (*path == *source) {
                        const auto slash = path->rfind('/');
                        name = slash == std::string::npos ? *path : path->substr(slash + 1);
                    } else if (path->starts_with(prefix)) {
                        name = path->substr(prefix.size());
                    } else {
                        continue;
                    }
                    auto bytes = co_await workspace.read(*path);
                    // Unreadable paths are left out without an error, among them rows that stand
                    // for folders.
                    if (!bytes) continue;
                    if (auto added = writer.add(name, std::move(*bytes)); !added)
                        co_return tool_failure(FailureKind::Other, std::move(added.error()));
                    ++entries;
                }
                // Counts files added, so a source holding nothing but folders gets this answer
                // too. It must come before finish(), as libzip writes no archive without entries.
                if (entries == 0)
                    co_return tool_failure(FailureKind::Other, "source path does not exist in the workspace");
                // The reference holds because the coroutine, whose frame contains `writer`, stays
                // suspended until the job is done.
                auto job = [&writer] { return writer.finish(); };
                auto archive = co_await fennimar_utils::async::run_blocking(std::move(job));
                if (!archive) co_return tool_failure(FailureKind::Other, std::move(archive.error()));
                const std::size_t size = archive->size();
                std::string target = *destination;
                std::string mime = "application/zip";
                auto written = co_await workspace.write(std::move(target), std::move(*archive), std::move(mime));
                if (!written) co_return std::unexpected(std::move(written.error()));
                co_return ToolResult::text(fmt::format("Wrote {} bytes to {}.", size, *destination));
            }};
}

}  // namespace

agent::Tool zip_extract_tool(const ToolContext& context, std::uint64_t limit) {
    return {"zip_extract",
            "Extract a .zip archive from your workspace into a destination directory, overwriting any existing files "
            "with the same paths. The destination cannot be inside .agent/.",
            schema(json{{"archive_path", {{"type", "string"}}}, {"dest_dir", {{"type", "string"}}}}, {"archive_path"}),
            [workspace = context.workspace, limit](json args) -> asio::awaitable<ToolOutcome> {
                auto archive_path = string_arg(args, "archive_path");
                if (!archive_path) co_return std::unexpected(std::move(archive_path.error()));
                std::string dest;
                // A missing or non-string dest_dir means the workspace root. "/out/x/" becomes
                // "out/x", and "/" becomes empty, which is the root again.
                if (const auto given = args.find("dest_dir"); given != args.end() && given->is_string()) {
                    std::string_view d = given->get_ref<const std::string&>();
                    while (d.starts_with('/')) d.remove_prefix(1);
                    while (d.ends_with('/')) d.remove_suffix(1);
                    dest = d;
                }
                if (!dest.empty())
                    if (auto allowed = ensure_public_path(dest); !allowed)
                        co_return std::unexpected(std::move(allowed.error()));
                auto bytes = co_await workspace.read(*archive_path);
                if (!bytes) co_return std::unexpected(std::move(bytes.error()));
                // The closure owns the bytes that unpack() reads from; `dest` is copied because
                // the final message needs it.
                auto job = [archive = std::move(*bytes), dest, limit] { return unpack(archive, dest, limit); };
                auto entries = co_await fennimar_utils::async::run_blocking(std::move(job));
                if (!entries) co_return std::unexpected(std::move(entries.error()));
                std::size_t written_count = 0;
                // Written one by one in archive order. The first failed write ends the call, and
                // files written before it stay.
                for (auto& entry : *entries) {
                    std::string mime = mime_for(entry.target);
                    auto written =
                        co_await workspace.write(std::move(entry.target), std::move(entry.content), std::move(mime));
                    if (!written) co_return std::unexpected(std::move(written.error()));
                    ++written_count;
                }
                co_return ToolResult::text(fmt::format("Extracted {} file(s) into {}.", written_count,
                                                       dest.empty() ? std::string("the workspace root") : dest));
            }};
}

void add_zip_tools(Catalogue& catalogue) {
    catalogue.makers["zip_archive"] = [](const ToolContext& c) { return zip_archive_tool(c); };
    // The lambda lets the default limit apply, which a bare pointer to the two-parameter function
    // would lose.
    catalogue.makers["zip_extract"] = [](const ToolContext& c) { return zip_extract_tool(c); };
}

}  // namespace velantrine::server::local::tools
