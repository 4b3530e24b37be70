/*
 * Gives a persona's tools their files, either in a folder of this computer or, while a group
 * conversation is active, in that conversation's workspace over the cloud API. write, write_file,
 * upload and read ask group_active first and keep that answer for the whole call. Local writes
 * resolve the name inside the root, do the file work through run_blocking, put a second copy or
 * link under the blobs folder and then store one artifact row through record. Local reads and
 * uploads resolve the same way but leave the store alone.
 */
#include "local/workspace.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"

namespace velantrine::server::local {

namespace stdfs = std::filesystem;
using fennimar_utils::NetError;
using fennimar_utils::Result;

namespace {

using agent::FailureKind;
using agent::ToolFailure;

constexpr std::string_view kOutside = "path must be relative to the workspace and may not contain '..'";
// local_target recognises this refusal by comparing the message, so path_refusal and that check
// have to share the constant.
constexpr std::string_view kLeaves = "path leaves the workspace";

std::unexpected<ToolFailure> failure(std::string message, FailureKind kind = FailureKind::Other) {
    return std::unexpected(ToolFailure{kind, std::move(message)});
}

std::string message_of(const NetError& e) { return e.message.value_or(e.to_string()); }

// The write makes the missing folders and leaves none behind when it fails;
// its text names the path as the tool gave it, not the host's folders.
std::expected<void, ToolFailure> write_local(const stdfs::path& target, std::string_view shown,
                                             std::string_view content) {
    if (auto written = fennimar_utils::fs::write_string_to_file(target, content); !written) {
        std::string text = message_of(written.error());
        const std::string host = target.string();
        // For the host path /w/p/a.txt shown as a.txt, "open /w/p/a.txt" becomes "open a.txt". The
        // search goes on behind the inserted text, so a shown path that itself contains the host
        // path is not replaced again without end.
        for (auto at = text.find(host); at != std::string::npos; at = text.find(host, at + shown.size()))
            text.replace(at, host.size(), shown);
        return failure("write: " + text);
    }
    return {};
}

std::string group_file_path(const GroupPart& group, std::string_view path) {
    return fmt::format("/api/web/conversations/{}/workspace/file?path={}", group.conversation_id,
                       sync::encode_path(path));
}

// The artifact id from the room workspace's answer to a write.
std::expected<std::string, ToolFailure> group_written(Result<cloud::JsonReply> reply) {
    // No answer at all counts as a network failure, an error status as an ordinary one that
    // carries the backend's error text when that is a string.
    if (!reply) return failure(reply.error().to_string(), FailureKind::Network);
    const auto& body = reply->body;
    if (reply->status >= 200 && reply->status < 300) {
        const auto id = body.is_object() ? body.find("artifact_id") : body.end();
        // A 2xx answer without a string artifact_id is still a success, and the id comes back
        // empty.
        return id != body.end() && id->is_string() ? id->get<std::string>() : std::string();
    }
    const auto error = body.is_object() ? body.find("error") : body.end();
    return failure(fmt::format("write to the group workspace failed: {}",
                               error != body.end() && error->is_string() ? error->get<std::string>()
                                                                         : std::string("unknown error")));
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. Outer blanks go first, then each
// leading ./, so " ././a.txt " gives "a.txt" and "./" gives an empty view.
std::string_view tool_path(std::string_view path) {
    auto view = fennimar_utils::utf8::trim_white_space(path);
    while (view.starts_with("./")) view.remove_prefix(2);
    return view;
}

ToolFailure path_refusal(fennimar_utils::fs::PathRefusal refusal) {
    using fennimar_utils::fs::PathRefusal;
    switch (refusal) {
        case PathRefusal::Empty: return {FailureKind::InvalidArguments, "path is required"};
        case PathRefusal::NotRelative: return {FailureKind::InvalidArguments, std::string(kOutside)};
        case PathRefusal::InvalidCharacter:
            return {FailureKind::InvalidArguments, "path contains an invalid character"};
        case PathRefusal::TooLong: return {FailureKind::InvalidArguments, "path too long"};
        case PathRefusal::Reserved:
            return {FailureKind::InvalidArguments,
                    "names starting with .velantrine-tmp- are kept for the server's own temporary files"};
        case PathRefusal::LeavesRoot: break;
    }
    return {FailureKind::InvalidArguments, std::string(kLeaves)};
}

// Deletes a regular file inside folder and silently does nothing otherwise. The target is turned
// back into a relative path so that contained_path can judge it like a tool's path. symlink_status
// does not follow links, so a link at that place stays, as does a directory.
void remove_inside(const stdfs::path& folder, const stdfs::path& target) {
    const auto relative = target.lexically_relative(folder);
    if (relative.empty()) return;
    const auto inside = fennimar_utils::fs::contained_path(folder, relative.native());
    if (!inside) return;
    std::error_code ec;
    if (stdfs::symlink_status(*inside, ec).type() != stdfs::file_type::regular) return;
    stdfs::remove(*inside, ec);
}

stdfs::path scratch_parent(const stdfs::path& workspaces_root) { return workspaces_root.parent_path(); }

std::string mime_for(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot is not an extension: .env is text/plain, while a/b.PNG is lowered to png and
    // found as image/png. Of several dots the last counts, so x.tar.gz is looked up as gz and
    // falls back to text/plain.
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

// Types under text/ match with parameters too, but the listed ones need the exact string:
// "application/json; charset=utf-8" is not text here.
bool is_text_mime(std::string_view mime) {
    if (mime.starts_with("text/")) return true;
    static constexpr std::string_view kText[] = {"application/xml", "application/json", "application/toml",
                                                 "application/x-yaml", "application/javascript"};
    return std::ranges::find(kText, mime) != std::end(kText);
}

// The parameter persona_id is moved away first, so the paths and the id check read the member
// persona_id_, which therefore has to be declared before them in the class. An unusable id doesn't
// fail here; it is remembered in valid_id_, and resolving a path is refused later.
Workspace::Workspace(std::shared_ptr<LocalStore> store, std::string persona_id, const stdfs::path& workspaces_root,
                     const stdfs::path& blobs_root)
    : store_(std::move(store)),
      persona_id_(std::move(persona_id)),
      root_(workspaces_root / persona_id_),
      blobs_(blobs_root / persona_id_),
      valid_id_(fennimar_utils::file_name::usable(persona_id_)) {}

// The copy shares the store and the caller's flag, so clearing that flag sends later calls of the
// copy back to the local folder.
Workspace Workspace::with_group(std::string conversation_id, std::shared_ptr<std::atomic<bool>> active) const {
    Workspace copy = *this;
    copy.group_ = GroupPart{std::move(conversation_id), std::move(active)};
    return copy;
}

// A copy without the group part works on the local folder even while the group conversation is
// active.
Workspace Workspace::own() const {
    Workspace copy = *this;
    copy.group_.reset();
    return copy;
}

// Returns a copy, so an operation that has started keeps its conversation across its awaits even
// when the flag changes. A missing group, a null flag and a false one all mean local.
std::optional<GroupPart> Workspace::group_active() const {
    if (!group_ || !group_->active || !group_->active->load()) return std::nullopt;
    return group_;
}

// The id is checked before the path, since root_ was built from it: with an id such as ".." the
// root itself would lie elsewhere.
std::expected<stdfs::path, ToolFailure> Workspace::resolve(std::string_view path) const {
    if (!valid_id_) return failure("invalid persona id");
    auto inside = fennimar_utils::fs::contained_path(root_, tool_path(path));
    if (!inside) return std::unexpected(path_refusal(inside.error()));
    return std::move(*inside);
}

std::expected<stdfs::path, ToolFailure> Workspace::resolve_blob(std::string_view path) const {
    if (!valid_id_) return failure("invalid persona id");
    auto inside = fennimar_utils::fs::contained_path(blobs_, path);
    if (!inside) return std::unexpected(path_refusal(inside.error()));
    return std::move(*inside);
}

std::expected<stdfs::path, ToolFailure> Workspace::local_target(std::string_view path,
                                                                std::string_view operation) const {
    // The refusal for leaving the root gets the operation in front, as in "write: path leaves the
    // workspace"; the other texts pass unchanged.
    auto target = resolve(path);
    if (!target && target.error().message == kLeaves)
        target.error().message = fmt::format("{}: {}", operation, kLeaves);
    return target;
}

std::expected<void, ToolFailure> ensure_public_path(std::string_view path) {
    // Compared after tool_path, so ./.agent/x is refused like .agent/x, while .agentrc passes
    // because the slash is part of the prefix.
    const std::string_view rest = tool_path(path);
    if (rest == ".agent" || rest.starts_with(".agent/"))
        return failure("the .agent/ directory is read-only", FailureKind::InvalidArguments);
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (std::ranges::equal(rest, std::string_view("memory.md"), {}, lower))
        return failure("memory.md is managed by the memory tool", FailureKind::InvalidArguments);
    return {};
}

boost::asio::awaitable<std::expected<std::string, ToolFailure>> Workspace::write(std::string path, std::string content,
                                                                                 std::string mime) const {
    if (const auto group = group_active()) {
        const std::string request = group_file_path(*group, path);
        co_return group_written(co_await cloud::post_bytes(request, std::move(content), std::move(mime)));
    }
    // Both places pass the rule before a folder is made.
    FU_CO_TRY(const stdfs::path target, local_target(path, "write"));
    // A refused mirror path is carried into the job as an error and just means no mirror; the
    // write itself goes on.
    auto mirror = resolve_blob(path);
    // Taken now, because content is moved into the job below.
    const auto size = content.size();
    // Named before the await: g++ 12 mishandles a lambda that moves a
    // coroutine's parameter when it is built inside co_await.
    auto job = [target, path, mirror = std::move(mirror), content = std::move(content)]()
        -> std::expected<void, ToolFailure> {
        if (auto written = write_local(target, path, content); !written) return written;
        // The mirror is a convenience for the cloud copy: its failure is not the write's.
        if (mirror) (void)write_local(*mirror, path, content);
        return {};
    };
    auto written = co_await fennimar_utils::async::run_blocking(std::move(job));
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The row is stored after the file is in place, so a failed write leaves no new row. A failing
    // store is reported although the file has been written by then.
    auto id = co_await record(path, size, std::move(mime));
    if (!id) co_return failure(id.error().to_string());
    co_return std::move(*id);
}

boost::asio::awaitable<std::expected<std::string, ToolFailure>> Workspace::write_file(std::string path,
                                                                                      stdfs::path file,
                                                                                      std::string mime) const {
    if (const auto group = group_active()) {
        const std::string request = group_file_path(*group, path);
        co_return group_written(co_await cloud::post_file(request, std::move(file), std::move(mime)));
    }
    FU_CO_TRY(const stdfs::path target, local_target(path, "write"));
    std::error_code ec;
    // Measured before the job, since the move takes the file away from this path.
    const auto size = stdfs::file_size(file, ec);
    if (ec) co_return failure("write: " + ec.message());
    auto mirror = resolve_blob(path);
    auto job = [file, target, mirror = mirror ? std::optional<stdfs::path>(*mirror) : std::nullopt]()
        -> std::expected<void, ToolFailure> {
        std::error_code e;
        if (file != target) {
            stdfs::create_directories(target.parent_path(), e);
            if (e) return failure("mkdir: " + e.message());
            // Whole or not at all, across file systems too: a failed or
            // killed move leaves the file it replaces as it was.
            if (auto moved = fennimar_utils::fs::move_file_over(file, target); !moved)
                return failure("write: " + moved.error().message());
        }
        // The mirror is a convenience for the cloud copy: its failure is not
        // the write's. The same file, linked: a recording of gigabytes is
        // not held twice.
        if (mirror) {
            std::error_code ignored;
            stdfs::create_directories(mirror->parent_path(), ignored);
            (void)fennimar_utils::fs::link_or_copy_over(target, *mirror);
        }
        return {};
    };
    auto moved = co_await fennimar_utils::async::run_blocking(std::move(job));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    auto id = co_await record(path, size, std::move(mime));
    if (!id) co_return failure(id.error().to_string());
    co_return std::move(*id);
}

namespace {

// "user/files/image.png" numbered 2: "user/files/image (2).png".
std::string numbered(std::string_view path, int n) {
    // Splits at the last dot of the file name. A dot in a folder or at the start of the name
    // doesn't count, so numbered 2, a.b/c gives "a.b/c (2)" and .env gives ".env (2)".
    const auto slash = path.rfind('/');
    const std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot <= name_at) dot = path.size();
    return fmt::format("{} ({}){}", path.substr(0, dot), n, path.substr(dot));
}

// Names tried before giving up on a file.
constexpr int kNumberedNames = 1000;

}  // namespace

// Finds a free name, holds it, lets write_file move the file over the placeholder, and returns the
// chosen path with the artifact id. When a.png is taken, the file becomes "a (2).png".
boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, ToolFailure>> Workspace::write_new_file(
    std::string path, stdfs::path file, std::string mime) const {
    if (group_active()) co_return failure("write: a new file is local only");
    // The name is held by an empty file of ours from the moment it is chosen,
    // so two writers never choose the same one.
    auto claim = [self = *this, path]() -> std::expected<std::pair<std::string, stdfs::path>, ToolFailure> {
        for (int n = 1; n <= kNumberedNames; ++n) {
            std::string candidate = n == 1 ? path : numbered(path, n);
            auto target = self.local_target(candidate, "write");
            if (!target) return std::unexpected(std::move(target.error()));
            std::error_code ec;
            // A name also counts as taken when the mirror has it. symlink_status reports even a
            // dangling link as present, where a check that follows links would not; a refused
            // mirror path does not block the name.
            if (auto mirror = self.resolve_blob(candidate); mirror && stdfs::exists(stdfs::symlink_status(*mirror, ec)))
                continue;
            stdfs::create_directories(target->parent_path(), ec);
            if (ec) return failure("mkdir: " + ec.message());
            // O_CREAT with O_EXCL makes the check and the creation one step: if another writer has
            // made the name meanwhile, open fails with EEXIST and the loop goes on to the next
            // number. Any other error ends the search at once.
            const int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                return std::pair{std::move(candidate), std::move(*target)};
            }
            if (errno != EEXIST) return failure("write: " + std::generic_category().message(errno));
        }
        return failure("write: every numbered name of " + path + " is taken");
    };
    FU_CO_TRY(auto claimed, co_await fennimar_utils::async::run_blocking(std::move(claim)));
    auto id = co_await write_file(claimed.first, std::move(file), std::move(mime));
    if (!id) {
        std::error_code ignored;
        // Removes the placeholder while it is still empty. When the move succeeded and only the
        // store failed, a file with content is found here and stays.
        if (stdfs::is_regular_file(claimed.second, ignored) && stdfs::file_size(claimed.second, ignored) == 0)
            stdfs::remove(claimed.second, ignored);
        co_return std::unexpected(std::move(id.error()));
    }
    co_return std::pair{std::move(claimed.first), std::move(*id)};
}

// exchange leaves the source's folder empty, which its destructor takes as nothing to delete. A
// plain move leaves a path in an unspecified state, and the source could then remove the folder
// that the new object owns.
IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : folder(std::exchange(other.folder, {})), file(std::exchange(other.file, {})), reply(std::move(other.reply)) {}

// Owns the scratch folder with everything in it; what is to survive has to be moved out before.
IncomingFile::~IncomingFile() {
    if (folder.empty()) return;
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
}

boost::asio::awaitable<Result<IncomingFile>> Workspace::fetch(std::string request, std::uint64_t max_bytes) const {
    // On the workspaces' file system, so that write_file moves it into place.
    const stdfs::path parent = scratch_parent(root_.parent_path());
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    auto folder = fennimar_utils::fs::make_scratch_dir(".incoming", parent);
    if (!folder) co_return fennimar_utils::fail(NetError::from_text("could not create scratch folder"));
    IncomingFile out;
    // From here on the folder belongs to out, so leaving early, for example on a failed download,
    // deletes it.
    out.folder = std::move(*folder);
    out.file = out.folder / "file";
    // The reply's status is not judged here; an answer such as 404 comes back as a value, and the
    // caller has to check it.
    FU_CO_TRY(out.reply, co_await cloud::get_file(std::move(request), out.file, max_bytes));
    co_return out;
}

boost::asio::awaitable<std::expected<cloud::JsonReply, ToolFailure>> Workspace::upload(std::string path,
                                                                                       std::string request,
                                                                                       std::string mime) const {
    Result<cloud::JsonReply> reply;
    if (const auto group = group_active()) {
        // Fetched to a file and sent from it: never whole in memory.
        auto fetched = co_await fetch(group_file_path(*group, path), kCloudFileLimit);
        if (!fetched) co_return failure(fetched.error().to_string(), FailureKind::Network);
        if (fetched->reply.status < 200 || fetched->reply.status >= 300)
            co_return failure(fmt::format("read from the group workspace failed ({})", fetched->reply.status));
        // fetched lives until the end of this block, so the scratch file exists while it is being
        // sent and is deleted after.
        reply = co_await cloud::post_file(std::move(request), fetched->file, std::move(mime));
    } else {
        FU_CO_TRY(stdfs::path target, local_target(path, "read"));
        std::error_code ec;
        // status follows links, so a link to a regular file is accepted. If the query itself fails
        // the type is none, which ends in the second refusal.
        const auto type = stdfs::status(target, ec).type();
        if (type == stdfs::file_type::not_found) co_return failure("read: No such file or directory");
        if (type != stdfs::file_type::regular) co_return failure("read: not a regular file");
        reply = co_await cloud::post_file(std::move(request), std::move(target), std::move(mime));
    }
    // A missing answer is the failure here; an HTTP error status is returned in the reply for the
    // caller to judge.
    if (!reply) co_return failure(reply.error().to_string(), FailureKind::Network);
    co_return std::move(*reply);
}

boost::asio::awaitable<Result<std::string>> Workspace::record(std::string path, std::size_t size,
                                                              std::string mime) const {
    // One row per path as given: an earlier one keeps its id and creation time.
    auto existing = co_await store_->get_artifact_by_path(persona_id_, path);
    if (!existing)
        co_return std::unexpected(
            NetError::from_text(fmt::format("get local artifact by path: {}", message_of(existing.error()))));
    const Doc old = existing->value_or(Doc());
    const auto now = fennimar_utils::time::now_seconds();
    Doc row = Doc::object();
    const auto old_id = old.is_object() ? old.find("id") : old.end();
    row["id"] = old_id != old.end() && old_id->is_string()
                    ? old_id->get<std::string>()
                    : "vtn-la-" + boost::uuids::to_string(boost::uuids::random_generator()());
    const auto created = old.is_object() ? old.find("created_at") : old.end();
    // A stored time counts when it is a non-negative integer; -5, 1.5 or a string is replaced by
    // the current time.
    const bool keep = created != old.end() && (created->is_number_unsigned() ||
                                               (created->is_number_integer() && created->get<std::int64_t>() >= 0));
    row["created_at"] = keep ? *created : Doc(now);
    // Holds the path, not a digest: the mirror lies under the same relative path in the blobs
    // folder.
    row["blob_hash"] = path;
    row["is_dir"] = false;
    row["mime"] = mime;
    row["path"] = path;
    row["persona_id"] = persona_id_;
    row["size_bytes"] = size;
    row["updated_at"] = now;
    if (auto put = co_await store_->put_artifact(row); !put)
        co_return std::unexpected(NetError::from_text(fmt::format("put local artifact: {}", message_of(put.error()))));
    co_return row["id"].get<std::string>();
}

boost::asio::awaitable<std::expected<std::string, ToolFailure>> Workspace::read(
    std::string path, std::optional<std::size_t> limit) const {
    if (const auto group = group_active()) {
        // With a limit of 100 a larger file gives its first 100 bytes; without a limit a file
        // above kRoomReadLimit is an error instead of a silently shortened text.
        const std::string request = group_file_path(*group, path);
        // A limit is met by fetching no more; without one the read is bounded.
        auto reply = co_await cloud::get_bytes(request, limit.value_or(kRoomReadLimit),
                                               limit ? cloud::Overflow::Cut : cloud::Overflow::Fail);
        if (!reply) co_return failure(reply.error().to_string(), FailureKind::Network);
        if (reply->status < 200 || reply->status >= 300)
            co_return failure(fmt::format("read from the group workspace failed ({})", reply->status));
        co_return std::move(reply->body);
    }
    FU_CO_TRY(const stdfs::path target, local_target(path, "read"));
    auto job = [target, limit]() -> std::expected<std::string, ToolFailure> {
        auto bytes = fennimar_utils::fs::read_file_bytes(target, limit);
        if (!bytes) return failure("read: " + bytes.error().message());
        return std::move(*bytes);
    };
    co_return co_await fennimar_utils::async::run_blocking(std::move(job));
}

}  // namespace velantrine::server::local
