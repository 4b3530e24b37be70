// The single road from a mount key to files on disk: the runtime first, then
// the music checkpoints or the weights the backend declares, with progress in
// the host's download table and the declared checkpoint recorded.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "provider/engine/builtin_models.hpp"
#include "provider/engine/host.hpp"
#include "provider/engine/mounting.hpp"
#include "provider/provisioning/declarations.hpp"
#include "provider/provisioning/weights_download.hpp"

namespace velantrine::server::provider::provisioning {

// Fetches the music model's checkpoints through one start of its server,
// given the runtime's executable. The provisioner keeps it for its whole life.
using MusicWeightsFetch =
    std::function<boost::asio::awaitable<fennimar_utils::Status>(engine::EngineSpec, std::filesystem::path)>;

struct ProvisioningOptions {
    engine::Platform device;  // what runtimes must be built for
    HubOrigins hubs;
    std::string aria2c = "aria2c";
    std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
    std::chrono::milliseconds torrent_poll{std::chrono::seconds(1)};
    std::optional<std::string> dht_entry_point;  // see TorrentSettings
    std::optional<std::filesystem::path> dht_file;
    MusicWeightsFetch fetch_music_weights;  // none: explicit music downloads fail
};

class ModelProvisioner final : public engine::Provisioner {
public:
    // `downloads` is the one client every weight and runtime file comes through.
    ModelProvisioner(std::shared_ptr<fennimar_utils::http::CurlClient> downloads, ProvisioningOptions options);

    // The spec comes back with its file list as the plan names it; only the
    // music model looks at `explicit_download`.
    boost::asio::awaitable<std::expected<engine::Provisioned, std::string>> provision(
        std::shared_ptr<engine::ProviderHost> host, engine::EngineSpec spec, std::string key,
        bool explicit_download) override;

private:
    DownloadServices services() const;

    std::shared_ptr<fennimar_utils::http::CurlClient> downloads_;
    ProvisioningOptions options_;
};

}  // namespace velantrine::server::provider::provisioning
