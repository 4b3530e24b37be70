// The canvas of the older form, kept per persona in the persona document's
// `canvas` member: cleared at every start, with its blob file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace velantrine::server::local {
class LocalStore;
}

namespace velantrine::server::local::canvas {

// For a persona whose `canvas` is an object: removes the blob file its
// `blob_key` names (".canvas/…" inside the persona's blob folder, when
// `blobs_root` is given) and sets `canvas` to null. Errors are logged.
boost::asio::awaitable<void> clear_legacy_canvas(std::shared_ptr<LocalStore> store, nlohmann::json persona,
                                                 std::optional<std::filesystem::path> blobs_root);

}  // namespace velantrine::server::local::canvas
