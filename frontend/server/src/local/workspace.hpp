// Workspace: one persona's own files, the folder named by its id under the
// workspace root (and its blob folder under the blob root), or, for a room
// turn whose shared workspace is active, the room's files on the backend.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <cstddef>
#include <optional>
#include <memory>
#include <string>
#include <expected>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/fs.hpp"
#include "local/agent.hpp"
#include "local/cloud.hpp"

namespace velantrine::server::local {

class LocalStore;

// Removes `target` when it is a regular file (not a link) that the
// containment rule places inside `folder`. Anything else, and any failure,
// leaves everything as it is.
void remove_inside(const std::filesystem::path& folder, const std::filesystem::path& target);

// Where scratch that ends up moved into a workspace (an upload's parts, a
// fetched file) is made: the folder that holds `workspaces_root`, on its file
// system but outside every workspace tree, so no persona folder or user file
// shares the scratch names the start-up sweep removes.
std::filesystem::path scratch_parent(const std::filesystem::path& workspaces_root);

// A tool's path as the workspace reads it: white space trimmed at both ends
// and every leading "./" dropped.
std::string_view tool_path(std::string_view path);

// The refusal a tool reports for a path the containment rule turns down.
agent::ToolFailure path_refusal(fennimar_utils::fs::PathRefusal refusal);

// The content type of a file, from its name's extension ("text/plain" when
// the extension is missing or unknown).
std::string mime_for(std::string_view path);

// Whether a content type holds text the tools may show as such.
bool is_text_mime(std::string_view mime);

// Refuses what the file tools may not change: ".agent" and below, and the
// memory file at the top level (any ASCII case).
std::expected<void, agent::ToolFailure> ensure_public_path(std::string_view path);

// While `active` is on, the file operations address the room's shared
// workspace on the backend instead of the persona's own folder. One flag is
// shared by every copy of a turn's workspace and the tools that flip it.
struct GroupPart {
    std::string conversation_id;
    std::shared_ptr<std::atomic<bool>> active;
};

// A file fetched from the cloud beside the workspaces, in a private folder
// of its own that goes when this does (the file with it, unless write_file
// took it).
struct IncomingFile {
    IncomingFile() = default;
    IncomingFile(IncomingFile&& other) noexcept;
    IncomingFile& operator=(IncomingFile&&) = delete;
    ~IncomingFile();

    std::filesystem::path folder;
    std::filesystem::path file;
    cloud::FileReply reply;
};

// The most of one cloud file (an artifact's content, a room's file) fetched
// to a file: far above a room video of 4 GiB.
inline constexpr std::uint64_t kCloudFileLimit = 16ull << 30;
// The most of a room's file read into memory without a limit of the caller's.
inline constexpr std::size_t kRoomReadLimit = 64u << 20;

class Workspace {
public:
    // Creates nothing and cannot fail. An id that is not one safe path
    // component leaves a workspace that refuses every local file operation.
    Workspace(std::shared_ptr<LocalStore> store, std::string persona_id, const std::filesystem::path& workspaces_root,
              const std::filesystem::path& blobs_root);

    const std::string& persona_id() const { return persona_id_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& blobs() const { return blobs_; }
    const std::shared_ptr<LocalStore>& store() const { return store_; }

    // A copy that works on the room's workspace while `active` is on.
    Workspace with_group(std::string conversation_id, std::shared_ptr<std::atomic<bool>> active) const;
    // A copy that always works on the persona's own folder.
    Workspace own() const;
    // The group part while it is active.
    std::optional<GroupPart> group_active() const;

    // The absolute path inside `root` that a tool's relative path names
    // (trimmed, leading "./" dropped), once the containment rule holds: no
    // NUL byte, and no link on the way leads out of the folder.
    std::expected<std::filesystem::path, agent::ToolFailure> resolve(std::string_view path) const;

    // The mirror copy's place under the blob folder for `path` as passed,
    // under the same rule.
    std::expected<std::filesystem::path, agent::ToolFailure> resolve_blob(std::string_view path) const;

    // Writes `content` at `path`, creating missing folders and replacing a
    // file there whole, with a mirror copy and the artifact row; in group mode
    // it goes to the room's workspace. Returns the artifact id.
    boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> write(std::string path, std::string content,
                                                                                 std::string mime) const;

    // Makes `file`, one a tool wrote beside the workspace's files, the file
    // at `path`: locally it is moved into place (the mirror copy and the row
    // as write makes them); in group mode it goes to the room's workspace,
    // read in pieces as it is sent. Returns the artifact id.
    boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> write_file(
        std::string path, std::filesystem::path file, std::string mime) const;

    // write_file for a file that must replace nothing: a name the workspace
    // or its mirror already holds gets a number ("image (2).png"). Local
    // only. Returns the path written and the artifact id.
    boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, agent::ToolFailure>> write_new_file(
        std::string path, std::filesystem::path file, std::string mime) const;

    // POSTs the bytes of the file at `path` to the backend route `request`:
    // a local file is read as it goes out (read's rules, a missing file a
    // read failure); a room's file is fetched first. A request that fails is
    // a network failure.
    boost::asio::awaitable<std::expected<cloud::JsonReply, agent::ToolFailure>> upload(std::string path,
                                                                                        std::string request,
                                                                                        std::string mime) const;

    // Fetches the cloud route `request` (an artifact's content) into an
    // IncomingFile beside the workspaces, at most `max_bytes`; any status is
    // a reply (no file but for a 2xx).
    boost::asio::awaitable<fennimar_utils::Result<IncomingFile>> fetch(std::string request,
                                                                       std::uint64_t max_bytes) const;

    // Inserts or updates the artifact row of a file just written at `path`
    // (the path as the caller gave it); returns the row's id.
    boost::asio::awaitable<fennimar_utils::Result<std::string>> record(std::string path, std::size_t size,
                                                                       std::string mime) const;

    // The bytes of the file at `path`; locally a file that lies outside the
    // folder once links are followed is refused. With `limit`, at most that
    // many bytes are read (in a room, no more is fetched); a room's file
    // without one is at most kRoomReadLimit.
    boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> read(
        std::string path, std::optional<std::size_t> limit = std::nullopt) const;

private:
    // resolve, with a link out worded as the failures of `operation`.
    std::expected<std::filesystem::path, agent::ToolFailure> local_target(std::string_view path,
                                                                          std::string_view operation) const;

    std::shared_ptr<LocalStore> store_;
    std::string persona_id_;
    std::filesystem::path root_;
    std::filesystem::path blobs_;
    bool valid_id_ = false;
    std::optional<GroupPart> group_;
};

}  // namespace velantrine::server::local
