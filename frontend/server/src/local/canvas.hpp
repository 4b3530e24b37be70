// The canvas of a chat session: a slideshow of images beside the chat, kept
// as a JSON array of slides in the store, each slide with a private copy
// ("snapshot") of its image under ".canvas/{session}/" in the persona's blob
// folder, so it stays valid when the workspace file changes. Also the
// clearing of the older per-persona canvas at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/error.hpp"
#include "local/agent.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local {
class LocalStore;
}

namespace velantrine::server::local::canvas {

inline constexpr std::size_t kMaxSlides = 12;
inline constexpr std::size_t kMaxImageBytes = 33'554'432;

template <class T>
using Outcome = std::expected<T, agent::ToolFailure>;

// The one lock of a session's canvas: every change of it (show, append,
// clear, delete) holds it from reading the document to its last write.
std::shared_ptr<fennimar_utils::async::Semaphore> session_lock(const std::string& persona_id,
                                                               const std::string& session_id);

// One of the five canvas types, from the declared type (before any ";",
// trimmed, any case), else from the path's extension; none otherwise.
std::optional<std::string_view> canvas_mime(std::string_view declared, std::string_view path);

// Non-empty and only ASCII letters, digits, "-" and "_".
bool safe_session_segment(std::string_view session_id);

// The slides' string "blob_key"s, in order.
std::vector<std::string> blob_keys(const nlohmann::json& slides);

// Deletes the snapshot `key` under `blob_folder` when the key starts with
// ".canvas/" and holds no ".."; anything else, and any failure, is ignored.
void remove_snapshot(const std::filesystem::path& blob_folder, std::string_view key);

// `existing` followed by one new slide per path (an image shown already with
// the same path, size and type is not added twice), each with a fresh
// snapshot. On failure the snapshots written by this call are removed.
boost::asio::awaitable<Outcome<nlohmann::json>> snapshot_paths(nlohmann::json existing, std::vector<std::string> paths,
                                                               std::string session_id, Workspace workspace);

// Stores `slides` as the session's canvas (an empty list deletes it), then
// removes the snapshots of `previous` that the slides no longer use and
// starts a cloud push of the persona.
boost::asio::awaitable<Outcome<void>> write_slides(nlohmann::json slides, Workspace workspace, std::string session_id,
                                                   nlohmann::json previous);

// The images of `paths` replace the canvas, or follow its slides; the number
// of slides on it afterwards.
boost::asio::awaitable<Outcome<std::size_t>> set_canvas(Workspace workspace, std::string session_id,
                                                        std::vector<std::string> paths);
boost::asio::awaitable<Outcome<std::size_t>> append_canvas(Workspace workspace, std::string session_id,
                                                           std::vector<std::string> paths);

// Deletes the canvas and its snapshots, then starts a cloud push; the number
// of snapshots it had. A canvas without any is left as it is (0).
boost::asio::awaitable<Outcome<std::size_t>> clear_canvas(Workspace workspace, std::string session_id);

// Deletes a session's canvas: the snapshots under `blobs_root`/{persona}
// first, then the row ("delete local canvas: {cause}"). Without a blob root
// nothing is touched. The process's form uses the persona blob root.
boost::asio::awaitable<fennimar_utils::Status> delete_session_canvas(std::shared_ptr<LocalStore> store,
                                                                     std::string persona_id, std::string session_id,
                                                                     std::optional<std::filesystem::path> blobs_root);
boost::asio::awaitable<fennimar_utils::Status> delete_session_canvas(std::shared_ptr<LocalStore> store,
                                                                     std::string persona_id, std::string session_id);

// For a persona whose `canvas` is an object: removes the blob file its
// `blob_key` names (".canvas/…" inside the persona's blob folder, when
// `blobs_root` is given) and sets `canvas` to null. Errors are logged.
boost::asio::awaitable<void> clear_legacy_canvas(std::shared_ptr<LocalStore> store, nlohmann::json persona,
                                                 std::optional<std::filesystem::path> blobs_root);

}  // namespace velantrine::server::local::canvas
