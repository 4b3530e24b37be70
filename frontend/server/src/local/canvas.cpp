/*
 * Turns workspace image paths into slides with private snapshot files, and keeps the stored slide
 * list and those files in step. Setting and appending share show, which takes the session lock,
 * reads the stored list, has snapshot_paths write files and build the new list, then passes old
 * and new lists to write_slides. New files are written before the row names them, and replacing or
 * clearing a canvas deletes old files only after the row has changed. snapshot_paths and
 * write_slides take no lock themselves; show holds it around both.
 */
#include "local/canvas.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/db.hpp"
#include "local/mod.hpp"
#include "local/sync.hpp"

namespace velantrine::server::local::canvas {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using nlohmann::json;

namespace {

// Keys come from stored JSON, so this decides which of them may lead to a deletion. The ".." test
// looks for the bare substring: ".canvas/../x" is refused, and so is ".canvas/s1/a..b.png".
bool snapshot_key(std::string_view key) { return key.starts_with(".canvas/") && key.find("..") == std::string_view::npos; }

ToolFailure failure(std::string message) { return ToolFailure{FailureKind::Other, std::move(message)}; }
ToolFailure store_failure(const fennimar_utils::NetError& error) { return failure(error.to_string()); }

// `mime` and `extension` are the forms written into slides and snapshot names. `declared` and
// `extensions` are the spellings accepted as input; they must be lower-case, because canvas_mime
// lower-cases its input before comparing, and "" fills an unused second place.
struct CanvasType {
    std::string_view mime;
    std::string_view extension;
    std::array<std::string_view, 2> declared;
    std::array<std::string_view, 2> extensions;
};
constexpr std::array<CanvasType, 5> kTypes = {{
    {"image/png", "png", {"image/png", ""}, {"png", ""}},
    {"image/jpeg", "jpg", {"image/jpeg", "image/jpg"}, {"jpg", "jpeg"}},
    {"image/webp", "webp", {"image/webp", ""}, {"webp", ""}},
    {"image/gif", "gif", {"image/gif", ""}, {"gif", ""}},
    {"image/svg+xml", "svg", {"image/svg+xml", ""}, {"svg", ""}},
}};

// Matches the canonical type only: "image/jpeg" gives "jpg" but "image/jpg" gives "". Pass it a
// result of canvas_mime.
std::string_view extension_of(std::string_view mime) {
    for (const auto& type : kTypes)
        if (type.mime == mime) return type.extension;
    return "";
}

// A non-object, a missing member and a JSON null all read as null, so callers need only test the
// type they want. The reference points into `object` or at the shared null, so `object` must
// outlive it.
const json& member(const json& object, const char* name) {
    static const json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(name);
    return it == object.end() ? kNull : *it;
}

// The same image: path, size and type alike (missing on both sides is alike).
bool same_image(const json& a, const json& b) {
    // `blob_key` and `updated_at` are left out on purpose: each snapshot gets a new key, so
    // comparing it would make every slide look different.
    for (const char* name : {"path", "size_bytes", "mime"})
        if (member(a, name) != member(b, name)) return false;
    return true;
}

// A missing row and a document that is not an array both count as an empty canvas.
json slides_of(const std::optional<json>& document) {
    return document && document->is_array() ? *document : json::array();
}

}  // namespace

std::shared_ptr<fennimar_utils::async::Semaphore> session_lock(const std::string& persona_id,
                                                               const std::string& session_id) {
    // This mutex guards only the table and is released on return; waiting for a session happens
    // later, on the semaphore. The table holds weak pointers, so a lock lives only as long as some
    // caller keeps the shared pointer. A caller must keep it as long as its permit, or the next
    // caller could get a second semaphore for the same session.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::weak_ptr<fennimar_utils::async::Semaphore>> locks;
    std::lock_guard guard(mutex);
    // Forget locks nobody holds any more, so the table stays small.
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks[persona_id + "::" + session_id];
    auto lock = slot.lock();
    // A newly inserted slot and an expired one both give null here. The single permit makes the
    // semaphore a mutex that a coroutine can await.
    if (!lock) {
        lock = std::make_shared<fennimar_utils::async::Semaphore>(1);
        slot = lock;
    }
    return lock;
}

std::optional<std::string_view> canvas_mime(std::string_view declared, std::string_view path) {
    // Without a ";" find gives npos and substr keeps the whole text. " Image/JPG; q=1" becomes
    // "image/jpg", which the table maps to "image/jpeg".
    const std::string type =
        fennimar_utils::utf8::to_lower(fennimar_utils::utf8::trim_white_space(declared.substr(0, declared.find(';'))));
    // The declared type wins over the extension. The empty check keeps an empty declared type from
    // matching the "" fillers. The returned view points into the constant table, so it stays valid
    // after the call.
    for (const auto& known : kTypes)
        for (const auto name : known.declared)
            if (!name.empty() && name == type) return known.mime;
    // Reached for an unlisted type such as "application/octet-stream". Without a dot the whole
    // path is tried as the extension, so a file named just "png" is taken as PNG.
    const auto dot = path.rfind('.');
    const std::string extension = fennimar_utils::utf8::to_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (const auto& known : kTypes)
        for (const auto name : known.extensions)
            if (!name.empty() && name == extension) return known.mime;
    return std::nullopt;
}

bool safe_session_segment(std::string_view session_id) {
    if (session_id.empty()) return false;
    // With "." and "/" refused, the id stays a single folder name inside the key that
    // snapshot_paths builds. The explicit ranges do not depend on the locale, and bytes of
    // non-ASCII characters fail them.
    for (const char c : session_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> blob_keys(const json& slides) {
    std::vector<std::string> keys;
    // Slides without a string key are skipped, so the result can be shorter than the slide list.
    if (!slides.is_array()) return keys;
    for (const auto& slide : slides)
        if (const json& key = member(slide, "blob_key"); key.is_string()) keys.push_back(key.get<std::string>());
    return keys;
}

void remove_snapshot(const stdfs::path& blob_folder, std::string_view key) {
    // The required prefix also keeps the key relative: joining an absolute path with "/" would
    // discard `blob_folder`. That folder must be the persona's own, not the root above all
    // personas.
    if (!snapshot_key(key)) return;
    remove_inside(blob_folder, blob_folder / key);
}

// Handles the paths in order and stops at the first failure. `written` lists only files made by
// this call, so undoing never touches snapshots that slides in `existing` use.
asio::awaitable<Outcome<json>> snapshot_paths(json existing, std::vector<std::string> paths, std::string session_id,
                                              Workspace workspace) {
    json result = existing.is_array() ? std::move(existing) : json::array();
    std::vector<std::string> written;
    const auto undo = [&] {
        for (const auto& key : written) remove_snapshot(workspace.blobs(), key);
    };
    for (const auto& path : paths) {
        // The failure exits of the loop go through here, so files made for earlier paths are
        // removed before the error is returned.
        auto failed = [&](ToolFailure why) -> Outcome<json> {
            undo();
            return std::unexpected(std::move(why));
        };
        auto record = co_await workspace.store()->get_artifact_by_path(workspace.persona_id(), path);
        if (!record) co_return failed(store_failure(record.error()));
        if (!*record) co_return failed(failure("file not found"));
        // Comparing with true lets a missing or non-boolean member count as "not a directory".
        if (member(**record, "is_dir") == true) co_return failed(failure("that path is a directory"));
        const json& declared = member(**record, "mime");
        // A record without a string type gets a generic one that is not in the table, which leaves
        // the choice to the path's extension.
        const auto mime = canvas_mime(declared.is_string() ? declared.get_ref<const std::string&>()
                                                           : std::string_view("application/octet-stream"),
                                      path);
        if (!mime) co_return failed(failure("only PNG, JPEG, WebP, GIF, and SVG can go on the canvas"));
        // Asking for one byte past the maximum lets the check below tell a file of exactly
        // 33554432 bytes, which passes, from a longer one.
        auto bytes = co_await workspace.read(path, kMaxImageBytes + 1);
        if (!bytes) co_return failed(std::move(bytes.error()));
        if (bytes->empty()) co_return failed(failure("the image is empty"));
        if (bytes->size() > kMaxImageBytes) co_return failed(failure("the image is too large for the canvas"));
        if (!safe_session_segment(session_id)) co_return failed(failure("invalid session"));

        // The random name means that showing a path again never overwrites the file an older slide
        // still names; write_slides can then delete the old file without harming the new one.
        const std::string key = fmt::format(".canvas/{}/{}.{}", session_id,
                                            boost::uuids::to_string(boost::uuids::random_generator()()),
                                            extension_of(*mime));
        // Taken now because the bytes are moved into the job below.
        const std::size_t size = bytes->size();
        auto blob = workspace.resolve_blob(key);
        if (!blob) co_return failed(std::move(blob.error()));
        // The job owns its path and bytes, so it depends on no local of this coroutine and the
        // image is moved, not copied.
        auto store_file = [target = std::move(*blob), bytes = std::move(*bytes)]() -> Outcome<void> {
            std::error_code ec;
            stdfs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected(failure(fmt::format("mkdir: {}", ec.message())));
            if (auto done = fennimar_utils::fs::write_string_to_file(target, bytes); !done)
                return std::unexpected(
                    failure(fmt::format("write: {}", done.error().message.value_or(done.error().to_string()))));
            return {};
        };
        if (auto stored = co_await fennimar_utils::async::run_blocking(std::move(store_file)); !stored)
            co_return failed(std::move(stored.error()));

        json slide{{"path", path},
                   {"mime", *mime},
                   {"size_bytes", size},
                   {"updated_at", fennimar_utils::time::now_seconds()},
                   {"blob_key", key}};
        // Compares with the slides in `existing` and those added earlier in this call, so the
        // paths {a.png, a.png} give one slide. The duplicate's file is removed at once and never
        // enters `written`.
        if (std::any_of(result.begin(), result.end(), [&](const json& shown) { return same_image(shown, slide); })) {
            remove_snapshot(workspace.blobs(), key);
            continue;
        }
        // Recorded before the limit check, so that undoing also removes the file of the slide that
        // went over.
        written.push_back(key);
        result.push_back(std::move(slide));
        // The twelfth slide passes; a thirteenth fails the whole call instead of being dropped.
        // Duplicates were skipped above and do not count.
        if (result.size() > kMaxSlides)
            co_return failed(failure(fmt::format("the canvas holds at most {} images", kMaxSlides)));
    }
    co_return result;
}

asio::awaitable<Outcome<void>> write_slides(json slides, Workspace workspace, std::string session_id, json previous) {
    const auto& store = workspace.store();
    const bool empty = !slides.is_array() || slides.empty();
    fennimar_utils::Status saved;
    if (empty)
        saved = co_await store->delete_canvas(workspace.persona_id(), session_id);
    else
        saved = co_await store->set_canvas(workspace.persona_id(), session_id, slides);
    // Leaves before any old snapshot is deleted, since the stored row may still name them.
    if (!saved) co_return std::unexpected(store_failure(saved.error()));
    // Compares by key. Appending b to [a] keeps a's file because its slide is carried over;
    // replacing [a] with [c] removes it.
    const auto kept = blob_keys(slides);
    for (const auto& key : blob_keys(previous))
        if (std::find(kept.begin(), kept.end(), key) == kept.end()) remove_snapshot(workspace.blobs(), key);
    sync::spawn_push(store, workspace.persona_id());
    co_return Outcome<void>{};
}

namespace {

asio::awaitable<Outcome<std::size_t>> show(Workspace workspace, std::string session_id, std::vector<std::string> paths,
                                           bool append) {
    // Without the lock, two appends could start from the same list and the later write would lose
    // the other's slide. `lock` is declared before `permit` so that the permit is destroyed first,
    // while the semaphore still exists.
    auto lock = session_lock(workspace.persona_id(), session_id);
    auto permit = co_await lock->acquire();
    auto current = co_await workspace.store()->get_canvas(workspace.persona_id(), session_id);
    if (!current) co_return std::unexpected(store_failure(current.error()));
    // Kept even when replacing: the new list then starts empty, but write_slides needs the old one
    // to find the files to remove.
    json previous = slides_of(*current);
    // Made before the await: g++ 12 destroys temporaries of an awaited call twice.
    auto snapshot = snapshot_paths(append ? previous : json::array(), std::move(paths), session_id, workspace);
    auto slides = co_await std::move(snapshot);
    if (!slides) co_return std::unexpected(std::move(slides.error()));
    // Reached when no paths were given and there were no slides to keep. The stored canvas is
    // untouched.
    if (slides->empty()) co_return std::unexpected(ToolFailure{FailureKind::InvalidArguments, "no images to show"});
    const std::size_t count = slides->size();
    auto write = write_slides(std::move(*slides), workspace, session_id, std::move(previous));
    if (auto written = co_await std::move(write); !written) co_return std::unexpected(std::move(written.error()));
    co_return count;
}

}  // namespace

// The new list starts empty, so an image already on the canvas gets a fresh snapshot and its old
// one is removed. Nothing runs until the returned awaitable is awaited.
asio::awaitable<Outcome<std::size_t>> set_canvas(Workspace workspace, std::string session_id,
                                                 std::vector<std::string> paths) {
    return show(std::move(workspace), std::move(session_id), std::move(paths), false);
}

// An image already shown keeps its present slide and snapshot, so appending it again leaves the
// count unchanged.
asio::awaitable<Outcome<std::size_t>> append_canvas(Workspace workspace, std::string session_id,
                                                    std::vector<std::string> paths) {
    return show(std::move(workspace), std::move(session_id), std::move(paths), true);
}

asio::awaitable<Outcome<std::size_t>> clear_canvas(Workspace workspace, std::string session_id) {
    auto lock = session_lock(workspace.persona_id(), session_id);
    auto permit = co_await lock->acquire();
    auto current = co_await workspace.store()->get_canvas(workspace.persona_id(), session_id);
    if (!current) co_return std::unexpected(store_failure(current.error()));
    // Collected before the row is deleted, because the row is where the file names are recorded.
    const auto keys = blob_keys(slides_of(*current));
    if (keys.empty()) co_return std::size_t{0};
    // The row goes first: if this fails, its slides still have their files.
    if (auto gone = co_await workspace.store()->delete_canvas(workspace.persona_id(), session_id); !gone)
        co_return std::unexpected(store_failure(gone.error()));
    for (const auto& key : keys) remove_snapshot(workspace.blobs(), key);
    sync::spawn_push(workspace.store(), workspace.persona_id());
    co_return keys.size();
}

asio::awaitable<fennimar_utils::Status> delete_session_canvas(std::shared_ptr<LocalStore> store, std::string persona_id,
                                                              std::string session_id,
                                                              std::optional<stdfs::path> blobs_root) {
    // No blob root counts as success, and the row stays too.
    if (!blobs_root) co_return fennimar_utils::Status{};
    auto lock = session_lock(persona_id, session_id);
    auto permit = co_await lock->acquire();
    // The persona id names a folder: only one that is a single entry.
    if (auto current = co_await store->get_canvas(persona_id, session_id);
        current && *current && fennimar_utils::file_name::usable(persona_id)) {
        auto removal = [folder = *blobs_root / persona_id, keys = blob_keys(**current)] {
            for (const auto& key : keys) remove_snapshot(folder, key);
        };
        co_await fennimar_utils::async::run_blocking(std::move(removal));
    }
    co_return co_await store->delete_canvas(persona_id, session_id);
}

asio::awaitable<fennimar_utils::Status> delete_session_canvas(std::shared_ptr<LocalStore> store, std::string persona_id,
                                                              std::string session_id) {
    const auto* root = process_startup().blobs_root();
    // Named: g++ 12 destroys such a temporary twice inside co_await.
    const std::optional<stdfs::path> blobs = root ? std::optional(*root) : std::nullopt;
    co_return co_await delete_session_canvas(std::move(store), std::move(persona_id), std::move(session_id), blobs);
}

boost::asio::awaitable<void> clear_legacy_canvas(std::shared_ptr<LocalStore> store, nlohmann::json persona,
                                                 std::optional<stdfs::path> blobs_root) {
    if (!persona.is_object()) co_return;
    auto id_it = persona.find("id");
    auto canvas_it = persona.find("canvas");
    // A canvas that is already null ends here, so a persona that was cleared before is not written
    // again.
    if (id_it == persona.end() || !id_it->is_string() || canvas_it == persona.end() || !canvas_it->is_object())
        co_return;
    const std::string id = id_it->get<std::string>();
    auto key_it = canvas_it->find("blob_key");
    // Removing the file is optional: whatever happens in this block, the `canvas` member is set to
    // null below.
    if (blobs_root && key_it != canvas_it->end() && key_it->is_string()) {
        const std::string blob_key = key_it->get<std::string>();
        // The persona id names a folder: only one that is a single entry.
        if (fennimar_utils::file_name::usable(id)) {
            auto removal = [folder = *blobs_root / id, blob_key] { remove_snapshot(folder, blob_key); };
            co_await fennimar_utils::async::run_blocking(std::move(removal));
        } else if (snapshot_key(blob_key)) {
            spdlog::warn("legacy canvas clearing skips the blob of persona {:?}: its id is not a safe folder name", id);
        }
    }
    nlohmann::json members{{"canvas", nullptr}};
    if (auto cleared = co_await store->update_persona(id, std::move(members)); !cleared)
        spdlog::warn("clear legacy canvas {}: {}", id, cleared.error().to_string());
}

}  // namespace velantrine::server::local::canvas
