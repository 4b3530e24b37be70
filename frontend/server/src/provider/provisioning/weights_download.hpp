// Makes a model's planned weight files present: checks what is on disk,
// fetches the missing artifacts one after another, places them and
// validates the result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "provider/engine/spec.hpp"
#include "provider/provisioning/declarations.hpp"
#include "provider/provisioning/fetch.hpp"
#include "provider/provisioning/torrent.hpp"

namespace velantrine::server::provider::provisioning {

// Where a provisioned model's weights are.
struct WeightsLayout {
    std::filesystem::path weights_dir;            // the variant directory
    std::optional<std::filesystem::path> base_dir;  // only for adapter plans
    bool operator==(const WeightsLayout&) const = default;
};

// How artifacts are fetched: HTTP and BitTorrent.
struct DownloadServices {
    FetchSettings fetch;
    TorrentSettings torrent;
};

// Returns at once when the plan is already complete on disk; otherwise
// fetches what is missing (never with `skip_download`). Progress reports the
// model's bytes in place plus the current file's.
boost::asio::awaitable<fennimar_utils::Result<WeightsLayout>> ensure_weights_progress(
    DownloadServices services, engine::EngineSpec spec, std::string models_root, engine::WeightDirs overrides,
    DownloadPlan plan, std::shared_ptr<DownloadControl> control, std::optional<std::string> quantization,
    bool skip_download, ProgressFn progress);

}  // namespace velantrine::server::provider::provisioning
