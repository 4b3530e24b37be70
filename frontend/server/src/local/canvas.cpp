#include "local/canvas.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::canvas {

namespace stdfs = std::filesystem;

namespace {

// Removes `blob_key` inside `folder` only when it is a regular file (not a
// link) whose real folder lies inside the real `folder`, so that no link on
// the way leads the removal elsewhere. Any failure leaves everything as it is.
void remove_blob(const stdfs::path& folder, const std::string& blob_key) {
    std::error_code ec;
    const stdfs::path target = folder / blob_key;
    if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::regular) return;
    const stdfs::path real_folder = stdfs::canonical(folder, ec);
    if (ec) return;
    const stdfs::path real_parent = stdfs::canonical(target.parent_path(), ec);
    if (ec) return;
    const auto rel = real_parent.lexically_relative(real_folder);
    if (rel.empty() || *rel.begin() == "..") return;
    stdfs::remove(real_parent / target.filename(), ec);
}

}  // namespace

boost::asio::awaitable<void> clear_legacy_canvas(std::shared_ptr<LocalStore> store, nlohmann::json persona,
                                                 std::optional<stdfs::path> blobs_root) {
    if (!persona.is_object()) co_return;
    auto id_it = persona.find("id");
    auto canvas_it = persona.find("canvas");
    if (id_it == persona.end() || !id_it->is_string() || canvas_it == persona.end() || !canvas_it->is_object())
        co_return;
    const std::string id = id_it->get<std::string>();
    auto key_it = canvas_it->find("blob_key");
    if (blobs_root && key_it != canvas_it->end() && key_it->is_string()) {
        const std::string blob_key = key_it->get<std::string>();
        if (blob_key.starts_with(".canvas/") && blob_key.find("..") == std::string::npos) {
            // The persona id names a folder: only one that is a single entry.
            if (fennimar_utils::fs::is_safe_path_component(id)) {
                auto removal = [folder = *blobs_root / id, blob_key] { remove_blob(folder, blob_key); };
                co_await fennimar_utils::async::run_blocking(std::move(removal));
            } else {
                spdlog::warn("legacy canvas clearing skips the blob of persona {:?}: its id is not a safe folder name",
                             id);
            }
        }
    }
    nlohmann::json members{{"canvas", nullptr}};
    if (auto cleared = co_await store->update_persona(id, std::move(members)); !cleared)
        spdlog::warn("clear legacy canvas {}: {}", id, cleared.error().to_string());
}

}  // namespace velantrine::server::local::canvas
