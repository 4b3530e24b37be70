// The provider host's construction at start-up (native mode) and the one
// host of the process that the other subsystems reach.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "provider/engine/host.hpp"
#include "provider/engine/mount.hpp"
#include "provider/provisioning/provisioner.hpp"
#include "provider/runtime/records.hpp"
#include "state/state.hpp"

namespace velantrine::server::backend::proxy {
class WebSessionStore;
}

namespace velantrine::server::provider {

// The process-wide host; empty until set_global_host and after its owner
// drops it.
std::shared_ptr<engine::ProviderHost> global_host();
// The first host set stays while it lives; later ones are ignored.
void set_global_host(std::shared_ptr<engine::ProviderHost> host);

// The built-in models this build's platform can host.
std::vector<engine::EngineSpec> build_hostable_specs();

struct MiningIdentity {
    std::string device_id;
    std::string device_name;
};

// Under the state's write lock: the stored device id, or a fresh UUID stored
// and saved (a failed save is ignored); the stored name, or "velantrine-{os}",
// which is not stored.
MiningIdentity ensure_mining_identity(state::StateLock& state);

struct ProviderHostInputs {
    std::vector<engine::EngineSpec> specs;
    std::string device_id;
    std::string device_name;
    std::uint16_t port = 0;          // of the REST server, announced as the node endpoint
    std::filesystem::path data_dir;  // models, runtimes and mining-router.json live here
    std::string backend_url;
    engine::SessionTokenSource sessions;      // the web session store's token
    std::shared_ptr<engine::MiningLink> mining;
    engine::EngineLoaders loaders;  // the engine loads of this build, by modality
    // The music checkpoints' fetch (one start of the music server); none
    // without the music engine, and then an explicit music download fails.
    provisioning::MusicWeightsFetch fetch_music_weights;
    std::chrono::steady_clock::duration reconcile_period = std::chrono::seconds(5);
};

// Builds the host with an empty registry, registers its residency test with
// the mining client and spawns the reconcile loop, detached, on the caller's
// executor. Never fails.
boost::asio::awaitable<std::shared_ptr<engine::ProviderHost>> build_provider_host(ProviderHostInputs inputs);

// What the native start-up keeps for the engine autostart: the host and the
// user's persisted choices (modality keys, desired mount keys).
struct ProviderStart {
    std::shared_ptr<engine::ProviderHost> host;
    std::shared_ptr<runtime::RuntimeRecords> runtimes;  // where this run records the runtimes it starts
    std::vector<std::string> running;
    std::vector<std::string> desired;
};

// The native start-up's provider steps, in order: the runtimes an earlier
// server left stopped and this run's runtime records set, the hostable specs,
// the mining identity, the host (reconciling from here on), the global
// handle, the settings copy and the host stored in AppState. The caller owns
// the host and the records.
boost::asio::awaitable<ProviderStart> start_provider_host(state::SharedState state,
                                                          std::shared_ptr<backend::proxy::WebSessionStore> sessions,
                                                          std::uint16_t port, std::filesystem::path data_dir,
                                                          std::shared_ptr<engine::MiningLink> mining);

}  // namespace velantrine::server::provider
