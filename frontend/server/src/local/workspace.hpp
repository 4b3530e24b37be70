// Workspace: one persona's own files, the folder named by its id under the
// workspace root (and its blob folder under the blob root). Only what the
// start-up and the tools need so far: opening one, reading and writing a file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <expected>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "local/agent.hpp"

namespace velantrine::server::local {

class LocalStore;

// Every piece of `path` names one plain entry: no absolute path, no "..",
// nothing that leaves the folder it is joined to lexically.
bool is_relative_inside(std::string_view path);

// The content type of a file, from its name's extension ("text/plain" when
// the extension is missing or unknown).
std::string mime_for(std::string_view path);

// Whether a content type holds text the tools may show as such.
bool is_text_mime(std::string_view mime);

// Paths the model may name in a tool that shows or changes files: refuses
// ".agent" and what lies below it, and "memory.md" in any case (trimmed,
// leading "./" dropped), as invalid arguments.
std::expected<void, agent::ToolFailure> ensure_public_path(std::string_view path);

class Workspace {
public:
    // Creates nothing and cannot fail; callers pass a persona id that is one
    // safe path component.
    Workspace(std::shared_ptr<LocalStore> store, std::string persona_id, const std::filesystem::path& workspaces_root,
              const std::filesystem::path& blobs_root);

    const std::string& persona_id() const { return persona_id_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& blobs() const { return blobs_; }
    const std::shared_ptr<LocalStore>& store() const { return store_; }

    // Writes `content` at `path` (relative, inside the workspace), creating the
    // missing folders and replacing a file there, and records it in the
    // persona's artifact rows. Returns a short confirmation text.
    boost::asio::awaitable<fennimar_utils::Result<std::string>> write(std::string path, std::string content,
                                                                      std::string mime) const;

    // Inserts or updates the artifact row of a file just written at `path`.
    boost::asio::awaitable<fennimar_utils::Status> record(std::string path, std::size_t size, std::string mime) const;

    // The bytes of the file at `path` (trimmed, leading "./" dropped); refuses
    // an empty, absolute or ".." path and a file that lies outside once links
    // are followed.
    boost::asio::awaitable<std::expected<std::string, agent::ToolFailure>> read(std::string path) const;

private:
    std::shared_ptr<LocalStore> store_;
    std::string persona_id_;
    std::filesystem::path root_;
    std::filesystem::path blobs_;
};

}  // namespace velantrine::server::local
