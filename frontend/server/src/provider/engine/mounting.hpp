// The seams between the provider host and the code that makes engines
// resident: provisioning (runtimes and weights on disk) and mounting (runtime
// processes, engine construction, the registry). The host delegates to them,
// so its routes and reconcile logic run against recording fakes in tests.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::engine {

class ProviderHost;

// What provisioning made sure of for one mount key.
struct Provisioned {
    EngineSpec spec;                                  // as resolved: the file names the backend declared
    std::filesystem::path weights_dir;                // the variant directory the engine loads
    std::optional<std::filesystem::path> base_dir;    // base weights of an adapter model
    std::optional<std::filesystem::path> executable;  // the runtime to start; none in-process
    std::optional<std::string> checkpoint;            // the active checkpoint the weights belong to
};

class Provisioner {
public:
    virtual ~Provisioner() = default;
    // Installs what is missing of the spec's runtime and of the key's weights,
    // reporting progress in the host's download map and obeying the key's
    // DownloadControl. `explicit_download`: the user asked for it (the download
    // and resume routes), not a mount; the music checkpoints are fetched only
    // then. The error is the text the routes show.
    virtual boost::asio::awaitable<std::expected<Provisioned, std::string>> provision(
        std::shared_ptr<ProviderHost> host, EngineSpec spec, std::string key, bool explicit_download) = 0;
};

class Mounter {
public:
    virtual ~Mounter() = default;
    // Provisions and starts the key's engine and mounts it with the checkpoint
    // it loaded, holding the key's loading mark meanwhile. Records its own
    // outcome under the key (an "already loading" failure excepted).
    virtual boost::asio::awaitable<std::expected<void, std::string>> try_mount(std::shared_ptr<ProviderHost> host,
                                                                               std::string key) = 0;
    // Takes the key's engine out of the registry, forgets the key's loading,
    // progress, checkpoint and node, and pauses its mining node. Never fails.
    virtual boost::asio::awaitable<void> do_unmount(std::shared_ptr<ProviderHost> host, std::string key) = 0;
};

}  // namespace velantrine::server::provider::engine
