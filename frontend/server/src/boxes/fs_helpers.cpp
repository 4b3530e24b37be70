/*
 * Turns path arguments of JSON requests into file-system work whose failures come back as text.
 * Arguments pass from fs_raw_arg through fs_arg to fs_expand, while fs_root_guard judges the text
 * it is handed without expanding it. The walk and app_data_guard share one test: both sides are
 * resolved through links, then compared component by component. Removal and copying call neither
 * guard, so a caller that wants a refusal must ask for it first. No state is kept between calls;
 * HOME is read anew each time.
 */
#include "boxes/fs_helpers.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::box_agent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Unset and not valid UTF-8 both count as no home. An empty HOME still comes back as an empty
// string, so data_folder tests for that itself.
std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !fennimar_utils::utf8::valid(home)) return std::nullopt;
    return std::string(home);
}

bool is_blank(std::string_view text) { return fennimar_utils::utf8::trim_white_space(text).empty(); }

// Resolves what exists of the path and keeps the rest lexically normal.
fs::path resolved(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    // Links in the existing part are followed even when the last components do not exist yet, so a
    // file about to be created is judged by where it would really land.
    fs::path out = fs::weakly_canonical(abs, ec);
    // The fallback folds "." and ".." by text alone and follows no links.
    return ec ? abs.lexically_normal() : out;
}

std::optional<fs::path> data_folder() {
    auto home = home_dir();
    if (!home || home->empty()) return std::nullopt;
    // Resolved like the paths compared with it; if HOME itself were a link, an unresolved folder
    // would never match them.
    return resolved(*home + "/.velantrine");
}

// Compares whole components, not characters: "/home/u/.velantrine2" is not within
// "/home/u/.velantrine", but "/home/u/.velantrine/x" is, and so is the folder itself. Both paths
// must be resolved beforehand.
bool within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing "/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

}  // namespace

std::string sys_text(const std::error_code& ec) { return ec.message(); }

Text<std::string> fs_raw_arg(const json& request, std::string_view name) {
    if (request.is_object()) {
        auto it = request.find(name);
        // A member of another type, such as a number or null, is reported as missing too.
        if (it != request.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected(fmt::format("missing '{}'", name));
}

Text<std::string> fs_arg(const json& request, std::string_view name) {
    auto raw = fs_raw_arg(request, name);
    if (!raw) return raw;
    return fs_expand(*raw);
}

std::string fs_expand(std::string_view path) {
    if (path == "~") return home_dir().value_or("/root");
    if (path.starts_with("~/")) {
        // Trailing slashes go before joining: HOME "/home/u/" and "~/a" give "/home/u/a", and HOME
        // "/" gives "/a".
        std::string home = home_dir().value_or("/root");
        while (!home.empty() && home.back() == '/') home.pop_back();
        return home + "/" + std::string(path.substr(2));
    }
    return std::string(path);
}

// Judges the text before "~" expansion: once fs_expand has turned "~" into "/home/u", this check
// lets it through. Trimming spaces and slashes first makes " ~/ " equal to "~" and "//" equal to
// the empty path.
Text<void> fs_root_guard(std::string_view path) {
    auto p = fennimar_utils::utf8::trim_white_space(path);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "." || p == ".." || p == "~")
        return std::unexpected("refusing to operate on the filesystem root");
    return {};
}

// Picks the folder to search: a non-blank "root" of the request, else the literal front of an
// absolute pattern, else the home directory, else "/".
std::string fs_search_root(const json& request, std::optional<std::string_view> pattern) {
    if (request.is_object()) {
        auto it = request.find("root");
        if (it != request.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>()))
            return fs_expand(fennimar_utils::utf8::trim_white_space(it->get_ref<const std::string&>()));
    }
    if (pattern && pattern->starts_with("/")) {
        std::string root;
        std::string_view rest = *pattern;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const std::string_view seg = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
            if (seg.empty()) continue;
            if (seg.find_first_of("*?[{") != std::string_view::npos) break;
            root += '/';
            root += seg;
        }
        if (!root.empty()) return root;
    }
    return home_dir().value_or("/");
}

std::vector<std::string> fs_walk_files(const std::string& root) {
    std::vector<std::string> out;
    const auto data = data_folder();
    // An explicit stack instead of recursion, so deep trees do not use up the call stack. The
    // order of the results is unspecified.
    std::vector<fs::path> stack{fs::path(root)};
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        // Tested for each directory when it is taken up, the root included, so a walk that starts
        // inside the data folder yields nothing.
        if (data && within(resolved(dir.string()), *data)) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        // A directory that cannot be opened or read on is left at that point; the walk continues
        // with the others and reports no error.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code tec;
            // The type of the entry itself, not of a link's target: links are neither listed nor
            // entered, which also rules out endless loops through them.
            const auto type = it->symlink_status(tec).type();
            if (tec) continue;
            if (type == fs::file_type::directory) stack.push_back(it->path());
            else if (type == fs::file_type::regular) out.push_back(fennimar_utils::utf8::lossy(it->path().native()));
        }
    }
    return out;
}

Text<void> fs_remove_path(const std::string& path) {
    std::error_code ec;
    // Does not follow links, so a link to a directory takes the fs::remove branch below and only
    // the link goes, not the tree behind it.
    const auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found)
        return std::unexpected(
            fmt::format("stat {}: {}", path, sys_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))));
    if (st.type() == fs::file_type::directory) {
        fs::remove_all(path, ec);
        if (ec) return std::unexpected(fmt::format("remove_dir_all {}: {}", path, sys_text(ec)));
    } else {
        fs::remove(path, ec);
        if (ec) return std::unexpected(fmt::format("remove_file {}: {}", path, sys_text(ec)));
    }
    return {};
}

Text<void> fs_copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::path target = to;
    if (fs::is_symlink(target, ec))
        if (auto resolved = fs::canonical(target, ec); !ec) target = std::move(resolved);
    const fs::path parent = target.parent_path();
    // A failure here is not returned directly; the next call overwrites the code, and the copy
    // then fails with its own error.
    if (!parent.empty()) fs::create_directories(parent, ec);
    const auto mode = fs::status(from, ec).permissions();
    if (auto copied = fennimar_utils::fs::copy_file_over(from, target); !copied)
        return std::unexpected(fmt::format("copy {} -> {}: {}", from, to, sys_text(copied.error())));
    // Here the code is that of reading the source's mode. Failing to set permissions does not fail
    // the copy.
    if (!ec) fs::permissions(target, mode, ec);
    return {};
}

// Copies a file or a whole tree and returns the number of files copied, directories not counted.
// The first failure ends it, and what was copied by then stays in place.
Text<std::uint64_t> fs_copy_recursive(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, std::string>> stack{{from, to}};
    std::uint64_t count = 0;
    while (!stack.empty()) {
        auto [src, dst] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        const auto st = fs::symlink_status(src, ec);
        if (ec || st.type() == fs::file_type::not_found)
            return std::unexpected(fmt::format(
                "stat {}: {}", src, sys_text(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))));
        if (st.type() == fs::file_type::directory) {
            fs::create_directories(dst, ec);
            if (ec) return std::unexpected(fmt::format("mkdir {}: {}", dst, sys_text(ec)));
            fs::directory_iterator it(src, ec), end;
            if (ec) return std::unexpected(fmt::format("read_dir {}: {}", src, sys_text(ec)));
            // Without trailing slashes, "out/" and entry "a.txt" join to "out/a.txt"; "/" becomes
            // empty and gives "/a.txt".
            std::string base = dst;
            while (!base.empty() && base.back() == '/') base.pop_back();
            for (; !ec && it != end; it.increment(ec))
                stack.emplace_back(fennimar_utils::utf8::lossy(it->path().native()),
                                   base + "/" + fennimar_utils::utf8::lossy(it->path().filename().native()));
        } else {
            if (auto copied = fs_copy_file(src, dst); !copied) return std::unexpected(copied.error());
            ++count;
        }
    }
    return count;
}

Text<std::string> base64_decode(std::string_view text) {
    auto decoded = fennimar_utils::base64_decode(text);
    if (!decoded) return std::unexpected(fmt::format("base64: {}", decoded.error().message.value_or("invalid input")));
    return std::move(*decoded);
}

Text<void> app_data_guard(const std::string& path) {
    const auto data = data_folder();
    if (data && within(resolved(path), *data)) return std::unexpected(std::string(kAppDataRefused));
    return {};
}

}  // namespace velantrine::server::box_agent
