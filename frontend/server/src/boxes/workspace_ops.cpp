// The "fs_" operations: "~" expanded, the root guarded, reads and results
// bounded, and the app's data folder out of reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "boxes/command.hpp"
#include "boxes/fs_helpers.hpp"
#include "boxes/ops.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/glob.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::box_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fennimar_utils::async::run_blocking;
using nlohmann::json;

namespace {

constexpr std::uint64_t kReadLimit = kFsReadLimit;
constexpr std::uint64_t kWriteLimit = 16'777'216;
constexpr std::uint64_t kGrepFileLimit = 4'194'304;
constexpr std::size_t kMaxResults = 2'000;

Text<std::string> guarded_arg(const json& request, std::string_view name) {
    auto path = fs_arg(request, name);
    if (!path) return path;
    if (auto g = app_data_guard(*path); !g) return std::unexpected(g.error());
    return path;
}

// The file's bytes, at most `limit` of them: a larger file is refused, never read.
Text<std::string> read_whole(const std::string& path, std::uint64_t limit) {
    auto bytes = fennimar_utils::fs::read_file_bytes(path, static_cast<std::size_t>(limit) + 1);
    if (!bytes) return std::unexpected(fmt::format("read {}: {}", path, sys_text(bytes.error())));
    if (bytes->size() > limit)
        return std::unexpected(fmt::format("{} is larger than {} bytes: too large to edit in place", path, limit));
    return std::move(*bytes);
}

// Temp file beside the target, renamed over it: a failure never leaves a
// truncated file. The utility library's atomic write keeps the mode and
// writes through a link to its target.
Text<void> replace_file(const std::string& path, std::string_view bytes) {
    auto written = fennimar_utils::fs::write_string_to_file(path, bytes);
    if (written) return {};
    std::string why = written.error().message.value_or("");
    if (auto cut = why.find(" || "); cut != std::string::npos) why = why.substr(cut + 4);
    return std::unexpected(fmt::format("write {}: {}", path, why));
}

std::string resolve_root(const std::string& root) {
    std::error_code ec;
    auto canon = fs::canonical(root, ec);
    return ec ? root : fennimar_utils::utf8::lossy(canon.native());
}

std::string relative_to(const std::string& path, const std::string& prefix) {
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

std::string prefix_of(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/";
}

Text<json> fs_stat(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return json{{"ok", true}, {"exists", false}};
    const bool is_dir = fs::is_directory(st);
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    struct stat raw{};
    if (::stat(path.c_str(), &raw) == 0) {
        size = static_cast<std::uint64_t>(raw.st_size);
        mtime = raw.st_mtime < 0 ? 0 : static_cast<std::int64_t>(raw.st_mtime);
    }
    auto abs = fs::canonical(path, ec);
    return json{{"ok", true},   {"exists", true}, {"is_dir", is_dir},
                {"size", size}, {"mtime", mtime}, {"abs_path", ec ? path : fennimar_utils::utf8::lossy(abs.native())}};
}

// The guard sees the path as given too: "~" expands to a path it would pass.
Text<void> root_guard_both(const json& request, std::string_view name, const std::string& expanded) {
    if (auto g = fs_root_guard(*fs_raw_arg(request, name)); !g) return g;
    return fs_root_guard(expanded);
}

Text<std::pair<std::string, std::string>> two_paths(const json& request) {
    auto from = fs_arg(request, "from");
    if (!from) return std::unexpected(from.error());
    auto to = fs_arg(request, "to");
    if (!to) return std::unexpected(to.error());
    if (auto g = root_guard_both(request, "from", *from); !g) return std::unexpected(g.error());
    if (auto g = root_guard_both(request, "to", *to); !g) return std::unexpected(g.error());
    for (const auto* p : {&*from, &*to})
        if (auto g = app_data_guard(*p); !g) return std::unexpected(g.error());
    return std::pair{*from, *to};
}

Text<json> fs_move(const json& request) {
    auto paths = two_paths(request);
    if (!paths) return std::unexpected(paths.error());
    const auto& [from, to] = *paths;
    std::error_code ec;
    const fs::path parent = fs::path(to).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    ec.clear();
    fs::rename(from, to, ec);
    if (!ec) return json{{"ok", true}};
    if (fs::is_directory(from, ec)) {
        auto copied = fs_copy_recursive(from, to);
        if (!copied) return std::unexpected(copied.error());
    } else if (auto one = fs_copy_file(from, to); !one) {
        return std::unexpected(one.error());
    }
    if (auto removed = fs_remove_path(from); !removed) return std::unexpected(removed.error());
    return json{{"ok", true}};
}

Text<json> fs_copy(const json& request) {
    auto paths = two_paths(request);
    if (!paths) return std::unexpected(paths.error());
    const auto& [from, to] = *paths;
    std::error_code ec;
    if (fs::is_directory(from, ec)) {
        auto copied = fs_copy_recursive(from, to);
        if (!copied) return std::unexpected(copied.error());
        return json{{"ok", true}, {"files", *copied}};
    }
    if (auto one = fs_copy_file(from, to); !one) return std::unexpected(one.error());
    return json{{"ok", true}, {"files", 1}};
}

Text<json> fs_edit(const json& request) {
    auto path = guarded_arg(request, "path");
    if (!path) return std::unexpected(path.error());
    auto old_text = fs_raw_arg(request, "old_string");
    if (!old_text) return std::unexpected(old_text.error());
    const std::string new_text = text_arg(request, "new_string").value_or("");
    if (old_text->empty()) return std::unexpected("old_string must not be empty");
    // Held twice while it is edited: the same limit as a write.
    auto text = read_whole(*path, kWriteLimit);
    if (!text) return std::unexpected(text.error());
    if (!fennimar_utils::utf8::valid(*text))
        return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", *path));
    std::size_t count = 0, first = std::string::npos;
    for (std::size_t at = text->find(*old_text); at != std::string::npos;
         at = text->find(*old_text, at + old_text->size())) {
        if (count++ == 0) first = at;
    }
    if (count == 0) return std::unexpected("old_string was not found in the file");
    if (count > 1)
        return std::unexpected(fmt::format("old_string appears {} times; include more context to make it unique", count));
    text->replace(first, old_text->size(), new_text);
    if (auto w = replace_file(*path, *text); !w) return std::unexpected(w.error());
    return json{{"ok", true}, {"replacements", 1}};
}

Text<json> fs_list(const json& request) {
    std::string dir = ".";
    if (auto p = text_arg(request, "path"); p && !fennimar_utils::utf8::trim_white_space(*p).empty()) dir = *p;
    dir = fs_expand(dir);
    if (auto g = app_data_guard(dir); !g) return std::unexpected(g.error());
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return std::unexpected(fmt::format("list {}: {}", dir, sys_text(ec)));
    json entries = json::array();
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        const auto st = it->symlink_status(tec);
        if (tec) continue;
        const bool is_dir = st.type() == fs::file_type::directory;
        std::uint64_t size = 0;
        if (!is_dir) {
            struct stat raw{};
            if (::lstat(it->path().c_str(), &raw) == 0) size = static_cast<std::uint64_t>(raw.st_size);
        }
        entries.push_back(json{{"is_dir", is_dir},
                               {"name", fennimar_utils::utf8::lossy(it->path().filename().native())},
                               {"size", size}});
    }
    return entries;
}

Text<json> fs_glob(const json& request) {
    auto pattern = fs_raw_arg(request, "pattern");
    if (!pattern) return std::unexpected(pattern.error());
    const std::string root = resolve_root(fs_search_root(request, std::string_view(*pattern)));
    auto glob = fennimar_utils::glob::Pattern::compile(*pattern);
    if (!glob) return std::unexpected(fmt::format("invalid glob pattern: {}", glob.error().reason));
    const bool absolute = pattern->starts_with("/");
    const std::string prefix = prefix_of(root);
    json results = json::array();
    for (const auto& file : fs_walk_files(root)) {
        std::string candidate = absolute ? file : relative_to(file, prefix);
        if (glob->matches(candidate)) {
            results.push_back(std::move(candidate));
            if (results.size() >= kMaxResults) break;
        }
    }
    return results;
}

Text<json> fs_grep(const json& request) {
    auto pattern = fs_raw_arg(request, "pattern");
    if (!pattern) return std::unexpected(pattern.error());
    const std::string root = resolve_root(fs_search_root(request, std::nullopt));
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(*pattern, options);
    if (!re.ok()) return std::unexpected(fmt::format("invalid regex pattern: {}", re.error()));
    const std::string prefix = prefix_of(root);
    json results = json::array();
    for (const auto& file : fs_walk_files(root)) {
        struct stat st{};
        if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kGrepFileLimit) continue;
        auto text = read_whole(file, kGrepFileLimit);
        if (!text || !fennimar_utils::utf8::valid(*text)) continue;
        const std::string shown = relative_to(file, prefix);
        std::string_view rest(*text);
        for (std::uint64_t number = 1; !rest.empty(); ++number) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!RE2::PartialMatch(line, re)) continue;
            results.push_back(json{{"line", std::string(line)}, {"line_number", number}, {"path", shown}});
            if (results.size() >= kMaxResults) return results;
        }
    }
    return results;
}

// Replies a listing: the count in the meta, the array as the body.
asio::awaitable<void> reply_list(const Request& r, const json& list) {
    send_meta(r.out, r.id, json{{"ok", true}, {"count", list.size()}});
    co_await send_body(r.out, r.id, list.dump(-1, ' ', false, json::error_handler_t::replace));
    send_end(r.out, r.id);
}

asio::awaitable<void> fs_read(const Request& r) {
    auto path = guarded_arg(r.meta, "path");
    if (!path) co_return r.fail(path.error());
    // Opened, not read: the file goes out in pieces and is never held here.
    auto opened = co_await run_blocking([&]() -> Text<std::pair<int, std::uint64_t>> {
        std::error_code ec;
        const auto st = fs::status(*path, ec);
        if (ec) return std::unexpected(fmt::format("stat {}: {}", *path, sys_text(ec)));
        if (fs::is_directory(st)) return std::unexpected(fmt::format("not a file: {}", *path));
        const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(fmt::format("read {}: {}", *path, sys_text({errno, std::generic_category()})));
        struct stat info{};
        if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kReadLimit) {
            const auto size = static_cast<std::uint64_t>(info.st_size);
            ::close(fd);
            return std::unexpected(fmt::format("file too large ({} bytes)", size));
        }
        return std::pair{fd, static_cast<std::uint64_t>(info.st_size)};
    });
    if (!opened) co_return r.fail(opened.error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{opened->first};
    send_meta(r.out, r.id, json{{"ok", true}, {"size", opened->second}});
    co_await send_file_body(r.out, r.id, closer.fd);
    send_end(r.out, r.id);
}

asio::awaitable<void> fs_write(const Request& r) {
    auto path = guarded_arg(r.meta, "path");
    if (!path) co_return r.fail(path.error());
    std::string bytes;
    std::uint64_t total = 0;
    for (;;) {
        auto frame = co_await r.incoming->receive();
        if (!frame) break;
        auto* data = std::get_if<fennimar_utils::boxes::Data>(&*frame);
        if (!data) break;
        total += data->payload.size();
        // Past the limit only the count goes on, for the error text.
        if (total <= kWriteLimit) bytes.append(data->payload.begin(), data->payload.end());
    }
    if (total > kWriteLimit) co_return r.fail(fmt::format("write too large ({} bytes)", total));
    auto written = co_await run_blocking([&]() -> Text<void> {
        const fs::path parent = fs::path(*path).parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(fmt::format("mkdir: {}", sys_text(ec)));
        }
        return replace_file(*path, bytes);
    });
    if (!written) co_return r.fail(written.error());
    r.reply(json{{"ok", true}, {"size", total}});
}

}  // namespace

asio::awaitable<void> fs_handler(std::string_view op, const Request& r) {
    if (op == "fs_read") co_return co_await fs_read(r);
    if (op == "fs_write") co_return co_await fs_write(r);
    const json& m = r.meta;
    auto outcome = co_await run_blocking([&]() -> Text<json> {
        if (op == "fs_edit") return fs_edit(m);
        if (op == "fs_move") return fs_move(m);
        if (op == "fs_copy") return fs_copy(m);
        if (op == "fs_list") return fs_list(m);
        if (op == "fs_glob") return fs_glob(m);
        if (op == "fs_grep") return fs_grep(m);
        auto path = guarded_arg(m, "path");
        if (!path) return std::unexpected(path.error());
        if (op == "fs_stat") return fs_stat(*path);
        if (op == "fs_mkdir") {
            std::error_code ec;
            const bool existed = fs::is_directory(*path, ec);
            ec.clear();
            fs::create_directories(*path, ec);
            if (ec || !fs::is_directory(*path))
                return std::unexpected(fmt::format(
                    "mkdir {}: {}", *path, sys_text(ec ? ec : std::make_error_code(std::errc::file_exists))));
            return json{{"ok", true}, {"created", !existed}};
        }
        // fs_delete
        if (auto g = root_guard_both(m, "path", *path); !g) return std::unexpected(g.error());
        if (auto removed = fs_remove_path(*path); !removed) return std::unexpected(removed.error());
        return json{{"ok", true}};
    });
    if (!outcome) co_return r.fail(outcome.error());
    if (op == "fs_list" || op == "fs_glob" || op == "fs_grep") co_return co_await reply_list(r, *outcome);
    r.reply(*outcome);
}

}  // namespace velantrine::server::box_agent
