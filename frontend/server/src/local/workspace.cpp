#include "local/workspace.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <limits>
#include <system_error>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/agent/files.hpp"
#include "local/db.hpp"

namespace velantrine::server::local {

namespace stdfs = std::filesystem;
using fennimar_utils::NetError;
using fennimar_utils::Result;

namespace {

// The target's folder, once created, must still lie inside the root: a
// symbolic link on the way must not lead the write elsewhere.
Result<stdfs::path> checked_target(const stdfs::path& root, const std::string& path) {
    std::error_code ec;
    const stdfs::path target = root / path;
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fennimar_utils::extend_err(ec, fmt::format("write {}", path)));
    const stdfs::path real_root = stdfs::canonical(root, ec);
    if (ec) return std::unexpected(fennimar_utils::extend_err(ec, fmt::format("write {}", path)));
    const stdfs::path real_parent = stdfs::canonical(target.parent_path(), ec);
    if (ec) return std::unexpected(fennimar_utils::extend_err(ec, fmt::format("write {}", path)));
    const auto rel = real_parent.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..")
        return std::unexpected(NetError::from_text(fmt::format("write {}: path leaves the workspace", path)));
    if (stdfs::is_symlink(stdfs::symlink_status(target, ec)))
        return std::unexpected(NetError::from_text(fmt::format("write {}: path is a symbolic link", path)));
    return target;
}

std::expected<std::string, agent::ToolFailure> read_file(const stdfs::path& root, std::string path) {
    using agent::FailureKind;
    auto view = fennimar_utils::utf8::trim_white_space(path);
    while (view.starts_with("./")) view.remove_prefix(2);
    if (view.empty()) return std::unexpected(agent::ToolFailure{FailureKind::InvalidArguments, "path is required"});
    const stdfs::path relative(view);
    bool parent = false;
    for (const auto& part : relative) parent = parent || part == "..";
    if (relative.is_absolute() || parent)
        return std::unexpected(agent::ToolFailure{FailureKind::InvalidArguments,
                                                  "path must be relative to the workspace and may not contain '..'"});
    std::error_code ec;
    const stdfs::path target = (root / relative).lexically_normal();
    if (!stdfs::exists(target, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected(agent::ToolFailure{FailureKind::Other, fmt::format("read: {}", ec.message())});
    }
    const std::string normal = relative.lexically_normal().string();
    if (!resolve_inside(root, normal))
        return std::unexpected(agent::ToolFailure{FailureKind::Other, "read: path leaves the workspace"});
    auto bytes = read_inside(root, normal, std::numeric_limits<std::size_t>::max());
    if (!bytes) return std::unexpected(agent::ToolFailure{FailureKind::Other, "read: the file cannot be read"});
    return std::move(*bytes);
}

}  // namespace

bool is_relative_inside(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (!fennimar_utils::fs::is_safe_path_component(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

std::string mime_for(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "text/plain";
    const std::string_view ext = name.substr(dot + 1);
    if (!fennimar_utils::utf8::valid(ext)) return "text/plain";
    std::string lower(ext);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"md", "text/markdown"},     {"js", "text/javascript"}, {"htm", "text/html"},   {"html", "text/html"},
        {"css", "text/css"},         {"csv", "text/csv"},       {"json", "application/json"},
        {"pdf", "application/pdf"},  {"png", "image/png"},      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},    {"svg", "image/svg+xml"}, {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},        {"mp4", "video/mp4"},
    };
    for (const auto& [e, type] : kTypes)
        if (e == lower) return std::string(type);
    return "text/plain";
}

bool is_text_mime(std::string_view mime) {
    if (mime.starts_with("text/")) return true;
    static constexpr std::string_view kText[] = {"application/xml", "application/json", "application/toml",
                                                 "application/x-yaml", "application/javascript"};
    return std::ranges::find(kText, mime) != std::end(kText);
}

std::expected<void, agent::ToolFailure> ensure_public_path(std::string_view path) {
    path = fennimar_utils::utf8::trim_white_space(path);
    while (path.starts_with("./")) path.remove_prefix(2);
    if (path == ".agent" || path.starts_with(".agent/"))
        return std::unexpected(
            agent::ToolFailure{agent::FailureKind::InvalidArguments, "the .agent/ directory is read-only"});
    if (fennimar_utils::utf8::to_lower(path) == "memory.md")
        return std::unexpected(
            agent::ToolFailure{agent::FailureKind::InvalidArguments, "memory.md is managed by the memory tool"});
    return {};
}

Workspace::Workspace(std::shared_ptr<LocalStore> store, std::string persona_id, const stdfs::path& workspaces_root,
                     const stdfs::path& blobs_root)
    : store_(std::move(store)),
      persona_id_(std::move(persona_id)),
      root_(workspaces_root / persona_id_),
      blobs_(blobs_root / persona_id_) {}

boost::asio::awaitable<Result<std::string>> Workspace::write(std::string path, std::string content,
                                                             std::string mime) const {
    if (!is_relative_inside(path))
        co_return std::unexpected(NetError::from_text(fmt::format("write {}: invalid workspace path", path)));
    const auto size = content.size();
    // Named before the await: g++ 12 mishandles a lambda that moves a
    // coroutine's parameter when it is built inside co_await.
    auto job = [root = root_, path, content = std::move(content)]() -> fennimar_utils::Status {
        FU_TRY(auto target, checked_target(root, path));
        return fennimar_utils::fs::write_string_to_file(target, content);
    };
    auto written = co_await fennimar_utils::async::run_blocking(std::move(job));
    if (!written) co_return std::unexpected(std::move(written.error()));

    FU_CO_CHECK(co_await record(path, size, std::move(mime)));
    co_return fmt::format("Wrote {} ({} bytes)", path, size);
}

boost::asio::awaitable<fennimar_utils::Status> Workspace::record(std::string path, std::size_t size,
                                                                 std::string mime) const {
    // One record per path: an earlier one keeps its id and creation time.
    const auto now = fennimar_utils::time::now_seconds();
    FU_CO_TRY(auto existing, co_await store_->get_artifact_by_path(persona_id_, path));
    Doc row = existing && existing->is_object() ? *existing : Doc::object();
    if (!row.contains("id") || !row["id"].is_string())
        row["id"] = "vtn-la-" + boost::uuids::to_string(boost::uuids::random_generator()());
    if (!row.contains("created_at")) row["created_at"] = now;
    row["persona_id"] = persona_id_;
    row["path"] = path;
    row["mime"] = mime;
    row["size_bytes"] = size;
    row["updated_at"] = now;
    row["is_dir"] = false;
    FU_CO_CHECK(co_await store_->put_artifact(row));
    co_return fennimar_utils::Status{};
}

boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> Workspace::read(std::string path) const {
    auto job = [root = root_, path = std::move(path)] { return read_file(root, path); };
    co_return co_await fennimar_utils::async::run_blocking(std::move(job));
}

}  // namespace velantrine::server::local
