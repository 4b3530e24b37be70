// The provider host: everything this machine does as a provider of local AI
// engines — the hostable models, what the user wants mounted, the enabled
// modalities, leases, loading and download state, errors, and the caches the
// backend refresh fills — with the status and supply reports built from it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/log.hpp"
#include "provider/engine/catalog.hpp"
#include "provider/engine/download_control.hpp"
#include "provider/engine/mining_link.hpp"
#include "provider/engine/mounting.hpp"
#include "provider/engine/register.hpp"
#include "provider/engine/registry.hpp"
#include "provider/engine/spec.hpp"
#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::engine {

using placement::policy::RouterConfig;

// Progress of one key's download.
struct DownloadProgress {
    std::uint64_t done_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::string phase = "downloading";
    bool operator==(const DownloadProgress&) const = default;
};

// Keeps a model wanted until `until_secs` (UNIX seconds).
struct Lease {
    std::string model_id;
    std::optional<std::string> quantization;
    std::optional<std::string> label;
    std::uint64_t until_secs = 0;
    // Same model id and same quantization (both absent, or equal).
    bool same_lease(const Lease& other) const;
    bool operator==(const Lease&) const = default;
};

// The placement configuration in force and what it says about this machine.
struct RouterRuntime {
    RouterConfig config;
    std::optional<std::string> active_preset;
    std::uint64_t vram_budget_mb = 0;         // 0: no budget
    std::uint64_t max_concurrent_models = 0;  // 0: no limit
    std::uint64_t idle_teardown_secs = 0;
    bool enabled = false;
};

// Time limits of the backend refresh.
struct RefreshTimings {
    std::chrono::steady_clock::duration min_interval = std::chrono::seconds(15);
    std::chrono::steady_clock::duration per_model = std::chrono::seconds(5);  // each checkpoint and footprint
    std::chrono::steady_clock::duration per_list = std::chrono::seconds(10);  // minable list, policy
};

// The host's construction parameters, never changed afterwards.
struct ProviderConfig {
    std::string models_dir;
    std::string runtimes_dir;
    std::string device_id;
    std::string device_name;
    std::string endpoint;  // "http://127.0.0.1:{port}" of the local job routes
    std::string hardware_tag;
    std::vector<EngineSpec> specs;
    std::optional<std::string> auth_token;  // mining requests use it instead of the web session's token
    WeightDirs weight_dirs;
    SessionTokenSource sessions;
    std::shared_ptr<MiningLink> mining;
    std::shared_ptr<Mounter> mounter;
    std::shared_ptr<Provisioner> provisioner;
    std::uint32_t max_concurrent = 2;
    bool skip_download = false;

    // The backend and the data directory's mining-router.json.
    std::shared_ptr<fennimar_utils::http::CurlClient> http;
    std::string backend_url;
    std::filesystem::path policy_path;
    RefreshTimings timings;

    // UNIX seconds for the reconcile pass (tests inject a clock); unset: the system clock.
    std::function<std::uint64_t()> clock;
    // The reconcile pass gives up on a mount after this long.
    std::chrono::steady_clock::duration mount_timeout = std::chrono::seconds(600);
    // Deletes the music engine's checkpoints kept with its runtime (given the
    // runtime's binary); unset in builds without the music engine.
    std::function<fennimar_utils::Status(const std::filesystem::path&)> delete_music_checkpoints;
};

template <class T>
using SharedCell = std::shared_ptr<fennimar_utils::async::RwLock<T>>;
using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using ProgressMap = TextMap<DownloadProgress>;
using CheckpointMap = TextMap<std::optional<std::string>>;  // mount key -> checkpoint the engine was loaded with

// Every map, set and list has its own lock, taken for one lookup, copy or
// update and never across a suspension point. The only nesting: the minable
// set's read lock inside the desired write lock (seed_desired) and inside the
// read locks of loading, downloads and errors (status_full).
class ProviderHost : public std::enable_shared_from_this<ProviderHost> {
    struct Private {};

public:
    ProviderHost(Private, ProviderConfig config, std::shared_ptr<EngineRegistry> registry);
    // Everything empty; the router holds the default configuration, disabled.
    static std::shared_ptr<ProviderHost> create(ProviderConfig config, std::shared_ptr<EngineRegistry> registry);

    const ProviderConfig& config() const { return config_; }
    const std::shared_ptr<EngineRegistry>& registry() const { return registry_; }

    // ---- hostable models ----
    // True until the first minable list arrives; then membership.
    bool is_minable(std::string_view model_id) const;
    // The spec of a minable model, if it is one of ours.
    const EngineSpec* spec_for(std::string_view model_id) const;
    std::vector<const EngineSpec*> hostable_models() const;
    // Profiles of the hostable models with their cached footprints, in spec order.
    std::vector<ModelProfile> model_profiles() const;

    // ---- modalities ----
    void enable_modality(Modality modality);
    void disable_modality(Modality modality);
    // Sorted by key text.
    std::vector<Modality> enabled_modalities() const;
    bool is_running() const;
    bool is_modality_running(Modality modality) const;
    // Some mounted engine's model has a spec of this modality.
    bool modality_resident(Modality modality) const;

    // ---- desired mount keys ----
    void set_desired(std::string_view key, bool wanted);
    std::vector<std::string> desired() const;
    // Adds the keys whose model has a spec; drops the others.
    void seed_desired(const std::vector<std::string>& keys);

    // ---- errors by mount key ----
    std::optional<std::string> error_for(std::string_view key) const;
    bool has_error(std::string_view model_id, std::optional<std::string_view> quantization) const;
    void set_error(std::string_view key, std::string text);
    void clear_error(std::string_view key);
    // Success clears; a failure mentioning "already loading" changes nothing;
    // any other failure is recorded.
    void record_result(std::string_view key, const std::expected<void, std::string>& result);

    // ---- downloads ----
    // Created on first use; every caller gets the same control.
    std::shared_ptr<DownloadControl> control_for(std::string_view key);
    void pause_download(std::string_view model_id, std::optional<std::string_view> quantization);
    void resume_download(std::string_view model_id, std::optional<std::string_view> quantization);

    // ---- backend caches ----
    std::optional<std::string> active_checkpoint_for(std::string_view model_id) const;
    // Provisioning records the checkpoint the backend declares, replacing an older one.
    void set_active_checkpoint(std::string_view model_id, std::string checkpoint);
    std::optional<Footprint> footprint_for(std::string_view model_id) const;

    // ---- weights on disk ----
    // Weights present for the checkpoint and quantization (each one path
    // component; anything else is not downloaded) and the runtime usable.
    bool is_downloaded(const EngineSpec& spec, std::optional<std::string_view> checkpoint,
                       std::optional<std::string_view> quantization) const;
    // Checkpoint directories of the weights directory, "base" left out, sorted.
    std::vector<std::string> downloaded_checkpoints(const EngineSpec& spec) const;
    // Complete quantization directories below the checkpoint's (or the weights) directory, sorted.
    std::vector<std::string> downloaded_quantizations(const EngineSpec& spec,
                                                      std::optional<std::string_view> checkpoint) const;

    // ---- leases ----
    // Replaces the same lease, appending the new one at the end.
    void add_lease(Lease lease);
    bool remove_lease(std::string_view model_id, std::optional<std::string_view> quantization);
    void clear_leases();
    std::vector<Lease> lease_list() const;
    // [{"label", "model_id", "quantization", "until_secs"}, ...] in list order, expired ones too.
    nlohmann::json leases() const;

    // ---- mining nodes by mount key ----
    std::optional<std::string> node_id_for(std::string_view key) const;
    void set_node_id(std::string_view key, std::string node_id);
    // Removes and returns the key's node id.
    std::optional<std::string> take_node_id(std::string_view key);

    // ---- mounting and provisioning (delegated; see mounting.hpp) ----
    boost::asio::awaitable<std::expected<void, std::string>> try_mount(std::string key);
    boost::asio::awaitable<void> do_unmount(std::string key);
    boost::asio::awaitable<std::expected<Provisioned, std::string>> provision(EngineSpec spec, std::string key,
                                                                              bool explicit_download);
    // Each desired key of an enabled modality that is neither mounted nor
    // failed is mounted, one after the other.
    boost::asio::awaitable<void> mount_desired();
    // Switches the modality off and unmounts, one after the other, the
    // mounted keys whose model has a spec of that modality.
    boost::asio::awaitable<void> stop_modality(Modality modality);
    // The mount route: a mounted key whose checkpoint is still the active one
    // is kept; otherwise the key becomes desired and is mounted when its
    // modality runs.
    boost::asio::awaitable<std::expected<void, std::string>> mount(std::string model_id,
                                                                   std::optional<std::string> quantization);
    // No longer desired, and unmounted.
    boost::asio::awaitable<void> unmount(std::string model_id, std::optional<std::string> quantization);
    // Heals or registers this device's node for the key, records it and
    // resumes it when the engine is mounted; none when no node was obtained.
    boost::asio::awaitable<std::optional<std::string>> ensure_node(std::string key);
    // ---- weights (downloads.cpp) ----
    // Provisions the key's runtime and weights unless they are complete,
    // holding the key's loading mark; records the outcome under the key.
    boost::asio::awaitable<std::expected<void, std::string>> download(std::string model_id,
                                                                      std::optional<std::string> quantization);
    boost::asio::awaitable<std::expected<void, std::string>> download_inner(std::string model_id,
                                                                            std::optional<std::string> quantization);
    // The resume of a failed key: mounted again when desired, else downloaded again.
    boost::asio::awaitable<void> retry(std::string model_id, std::optional<std::string> quantization);
    // Cancels a waiting download and forgets the key; removes the model's weights directory.
    boost::asio::awaitable<std::expected<void, std::string>> delete_weights(std::string model_id,
                                                                            std::optional<std::string> quantization);

    // The configured clock, else the system's, in UNIX seconds.
    std::uint64_t now_secs() const;

    // The user's persisted choices at start-up: the known modalities are
    // enabled, the desired keys of known models seeded, then mounted.
    boost::asio::awaitable<void> restore(std::vector<std::string> running, std::vector<std::string> desired);

    // ---- reports (status.cpp) ----
    // The status document of one modality, or of the whole provider.
    nlohmann::json status_full(std::optional<Modality> kind) const;
    // This device's offers: one per hostable model, one per mounted quantization.
    nlohmann::json supply() const;

    // ---- router ----
    // The backend's cached policy, else mining-router.json, else the defaults.
    RouterRuntime refresh_router();
    RouterRuntime router() const;

    // ---- backend (refresh.cpp) ----
    // Active checkpoints, footprints, the minable set and the backend's
    // policy; does nothing within min_interval of the previous start.
    boost::asio::awaitable<void> refresh_active_checkpoints();
    // A mounted engine is resident unless the backend names another active
    // checkpoint than the one it was loaded with. Safe from any thread.
    ResidencyTest residency_test() const;
    // Hands the test to the mining client (nothing to do without one).
    boost::asio::awaitable<void> register_residency_authority();
    // POSTs the configuration without built-in presets; after a 2xx it is
    // saved with them and cached. The error is the failure's display form.
    boost::asio::awaitable<std::expected<void, std::string>> persist_policy(RouterConfig config);
    // One pass of the five-second loop: the backend refresh and router state,
    // then unmounting what is unwanted and idle, mounting what is wanted, and
    // pausing, healing and resuming the mining nodes.
    boost::asio::awaitable<void> reconcile();

    // ---- state shared with mounting, provisioning and the download routes ----
    const SharedCell<KeySet>& loading_cell() const { return loading_; }
    const SharedCell<ProgressMap>& downloads_cell() const { return downloads_; }
    const SharedCell<CheckpointMap>& loaded_checkpoints_cell() const { return loaded_checkpoints_; }

    BackendAccess backend_access() const;

private:
    bool passes_key_filter(std::string_view key, std::optional<Modality> kind) const;
    nlohmann::json hostable_entry(const EngineSpec& spec) const;

    const ProviderConfig config_;
    const std::shared_ptr<EngineRegistry> registry_;

    fennimar_utils::async::RwLock<std::set<Modality>> enabled_;
    fennimar_utils::async::RwLock<KeySet> desired_;
    SharedCell<KeySet> loading_;
    SharedCell<ProgressMap> downloads_;
    SharedCell<TextMap<std::shared_ptr<DownloadControl>>> controls_;
    SharedCell<TextMap<std::string>> errors_;
    SharedCell<TextMap<std::string>> active_checkpoints_;
    SharedCell<CheckpointMap> loaded_checkpoints_;
    SharedCell<std::optional<std::chrono::steady_clock::time_point>> refresh_stamp_;
    SharedCell<TextMap<Footprint>> footprints_;
    SharedCell<std::optional<KeySet>> minable_;
    // An unreachable backend fails every refresh: its start is logged, then a summary a minute.
    fennimar_utils::log::RepeatedWarning minable_warning_;
    SharedCell<std::optional<RouterConfig>> policy_cache_;
    fennimar_utils::async::RwLock<TextMap<std::string>> node_ids_;
    fennimar_utils::async::RwLock<RouterRuntime> router_;
    fennimar_utils::async::RwLock<std::vector<Lease>> leases_;
};

// Runs `pass` every `period`, the first at once, forever. Passes never
// overlap; ticks that fall due during a long pass run back to back afterwards.
// A pass that throws is logged and the schedule goes on.
boost::asio::awaitable<void> run_periodically(std::chrono::steady_clock::duration period,
                                              std::function<boost::asio::awaitable<void>()> pass);

// run_periodically with the host's reconcile pass.
boost::asio::awaitable<void> reconcile_loop(std::shared_ptr<ProviderHost> host,
                                            std::chrono::steady_clock::duration period);

}  // namespace velantrine::server::provider::engine

namespace velantrine::server::provider {
// The path's metadata reads as a regular file; any error is false.
bool is_file(const std::filesystem::path& path);
}  // namespace velantrine::server::provider
