/*
 * Brings model engines up and down for the host. A mount turns the key into a spec, marks the key
 * as loading, provisions weights and runtime, runs the loader for the modality, puts the engine
 * into the registry and then ties it to a mining node. An unmount takes the engine out first and
 * pauses the node last. Both work on state shared through the host: the registry, the loaded
 * checkpoints and the node ids.
 */
#include "provider/engine/mount.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace velantrine::server::provider::engine {

namespace asio = boost::asio;

// The insert tests and marks in a single write, so of two mounts of the same key one gets the
// guard and the other gets nullopt, with no gap between check and mark.
std::optional<LoadingGuard> LoadingGuard::acquire(SharedCell<KeySet> loading, std::string key) {
    const bool inserted = loading->write([&](KeySet& set) { return set.insert(key).second; });
    if (!inserted) return std::nullopt;
    return LoadingGuard(std::move(key), std::move(loading));
}

// The move must leave the source's loading_ empty: its destructor then returns early, and the mark
// is erased once, by the guard that now owns it.
LoadingGuard::LoadingGuard(LoadingGuard&& other) noexcept
    : key_(std::move(other.key_)), loading_(std::move(other.loading_)) {}

LoadingGuard::~LoadingGuard() {
    if (!loading_) return;
    loading_->write([&](KeySet& set) { set.erase(key_); });
}

// Speech in both directions loads without a separate executable. The answer also chooses how a
// load error is worded in try_mount_inner.
bool needs_runtime(Modality modality) {
    return modality != Modality::Stt && modality != Modality::Tts;
}

asio::awaitable<std::expected<void, std::string>> HostMounter::try_mount(std::shared_ptr<ProviderHost> host,
                                                                        std::string key) {
    auto inner = try_mount_inner(host, key);
    auto result = co_await std::move(inner);
    // Recording here covers each return path of the inner coroutine, success included, which
    // clears an older error.
    host->record_result(key, result);
    co_return result;
}

asio::awaitable<std::expected<void, std::string>> HostMounter::try_mount_inner(std::shared_ptr<ProviderHost> host,
                                                                              std::string key) {
    using Failed = std::unexpected<std::string>;
    const KeyParts parts = split_key(key);
    const EngineSpec* found = host->spec_for(parts.model_id);
    if (!found) co_return Failed("model '" + parts.model_id + "' is not hostable");
    // A copy, because provision takes the spec by move and the host's own entry must stay intact.
    EngineSpec spec = *found;

    // Held to the end of the coroutine, across each wait, so the key counts as loading until the
    // node is settled too; any return releases it.
    auto guard = LoadingGuard::acquire(host->loading_cell(), key);
    if (!guard) co_return Failed("already loading");
    // Comes after the guard, so a second mount that is turned away does not reset the control of
    // the one still running.
    host->control_for(key)->reset();
    const std::uint32_t max_concurrent = host->config().max_concurrent;

    auto provisioning = host->provision(std::move(spec), key, false);
    auto provisioned = co_await std::move(provisioning);
    if (!provisioned) co_return Failed(provisioned.error());

    // The loads get the spec as provisioning resolved it, not the built-in one.
    const Modality modality = provisioned->spec.modality;
    if (needs_runtime(modality) && !provisioned->executable) {
        co_return Failed("the " + std::string(engine::key(modality)) + " engine requires a provisioned runtime");
    }
    const auto load = loaders_.loads.find(modality);
    if (load == loaders_.loads.end()) {
        co_return Failed("the " + std::string(engine::key(modality)) + " engine is not available in this build");
    }
    LoadInputs inputs{.key = key,
                      .spec = provisioned->spec,
                      .weights_dir = provisioned->weights_dir,
                      .base_dir = provisioned->base_dir,
                      .runtime = provisioned->executable,
                      .registry = host->registry(),
                      .max_concurrent = max_concurrent};
    auto loading = load->second(std::move(inputs));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Failed(needs_runtime(modality) ? loaded.error().to_string() : loaded.error().debug_string());

    // Written before the engine enters the registry, so the checkpoint is already known once the
    // engine can be found. Music is left out.
    if (modality != Modality::Music) {
        host->loaded_checkpoints_cell()->write(
            [&](CheckpointMap& map) { map.insert_or_assign(key, provisioned->checkpoint); });
    }
    // Nothing is mounted until loading has succeeded, so the failures above leave the registry as
    // it was.
    host->registry()->mount(key, *loaded);
    spdlog::info("mining engine loaded: {}", parts.model_id);

    // A node id the host already knows skips healing and goes straight to resuming.
    std::optional<std::string> node = host->node_id_for(key);
    const auto& mining = host->config().mining;
    // A node is registered here only in place of the ones healing removed;
    // a model that never had one waits for the user to add it.
    if (!node && mining) {
        NodeRegistration registration{.model_id = parts.model_id,
                                      .quantization = parts.quantization,
                                      .device_id = host->config().device_id,
                                      .device_name = host->config().device_name,
                                      .endpoint = host->config().endpoint,
                                      .hardware_tag = host->config().hardware_tag,
                                      .max_concurrent = provisioned->spec.node_max_concurrent(max_concurrent)};
        auto healing = mining->heal_node_registration(registration);
        const HealOutcome healed = co_await std::move(healing);
        if (healed.kind == HealOutcome::Kind::Kept) {
            node = healed.node_id;
        } else if (healed.kind == HealOutcome::Kind::Removed) {
            auto registering = mining->register_node(registration);
            node = co_await std::move(registering);
        }
    }
    // Reached when healing found no node, when registering gave none, or without a mining client.
    // The engine stays mounted and the mount counts as a success.
    if (!node) {
        spdlog::info("engine {} loaded; no mining node registered yet (Add Node \"This Device\" registers it)",
                     parts.model_id);
        co_return std::expected<void, std::string>{};
    }
    host->set_node_id(key, *node);
    if (mining) {
        auto resuming = mining->resume_node(*node);
        co_await std::move(resuming);
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> HostMounter::do_unmount(std::shared_ptr<ProviderHost> host, std::string key) {
    host->registry()->unmount(key);
    // The loading mark stays with the guard that set it (see LoadingGuard).
    host->downloads_cell()->write([&](ProgressMap& map) { map.erase(key); });
    host->loaded_checkpoints_cell()->write([&](CheckpointMap& map) { map.erase(key); });
    std::optional<std::string> node = host->take_node_id(key);
    const auto& mining = host->config().mining;
    // Without a remembered id the backend's list is searched. If that call fails, no node is
    // paused and the unmount still completes.
    if (!node && mining) {
        const KeyParts parts = split_key(key);
        auto listing = mining->list_our_nodes(host->config().device_id);
        auto nodes = co_await std::move(listing);
        if (nodes) node = node_id_for_model(*nodes, parts.model_id, parts.quantization);
    }
    if (node && mining) {
        auto pausing = mining->pause_node(*node);
        co_await std::move(pausing);
    }
    spdlog::info("mining engine unloaded: {}", key);
}

}  // namespace velantrine::server::provider::engine
