#include "provider/engine/host.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "provider/engine/weights.hpp"
#include "provider/placement/policy/config.hpp"
#include "provider/placement/policy/schedule.hpp"

namespace velantrine::server::provider::engine {

namespace policy = placement::policy;

namespace {

constexpr std::uint64_t kDefaultIdleTeardownSecs = 600;

template <class T>
SharedCell<T> make_cell() {
    return std::make_shared<fennimar_utils::async::RwLock<T>>();
}

constexpr std::string_view kNoMounting = "engine mounting is not available in this build";
constexpr std::string_view kNoProvisioning = "model provisioning is not available in this build";

RouterRuntime initial_router() {
    return RouterRuntime{.config = RouterConfig::default_config()};
}

bool same_quantization(const std::optional<std::string>& a, std::optional<std::string_view> b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace

bool Lease::same_lease(const Lease& other) const {
    return model_id == other.model_id && same_quantization(quantization, other.quantization);
}

ProviderHost::ProviderHost(Private, ProviderConfig config, std::shared_ptr<EngineRegistry> registry)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      loading_(make_cell<KeySet>()),
      downloads_(make_cell<ProgressMap>()),
      controls_(make_cell<TextMap<std::shared_ptr<DownloadControl>>>()),
      errors_(make_cell<TextMap<std::string>>()),
      active_checkpoints_(make_cell<TextMap<std::string>>()),
      loaded_checkpoints_(make_cell<CheckpointMap>()),
      refresh_stamp_(make_cell<std::optional<std::chrono::steady_clock::time_point>>()),
      footprints_(make_cell<TextMap<Footprint>>()),
      minable_(make_cell<std::optional<KeySet>>()),
      minable_warning_([clock = config_.clock] {
          if (!clock) return std::chrono::steady_clock::now();
          return std::chrono::steady_clock::time_point(std::chrono::seconds(clock()));
      }),
      policy_cache_(make_cell<std::optional<RouterConfig>>()),
      router_(initial_router()) {}

std::shared_ptr<ProviderHost> ProviderHost::create(ProviderConfig config, std::shared_ptr<EngineRegistry> registry) {
    return std::make_shared<ProviderHost>(Private{}, std::move(config), std::move(registry));
}

BackendAccess ProviderHost::backend_access() const {
    return BackendAccess{.http = config_.http,
                         .base_url = config_.backend_url,
                         .auth_token = config_.auth_token,
                         .sessions = config_.sessions};
}

// ---- hostable models ----

bool ProviderHost::is_minable(std::string_view model_id) const {
    return minable_->read([&](const std::optional<KeySet>& set) { return !set || set->contains(model_id); });
}

const EngineSpec* ProviderHost::spec_for(std::string_view model_id) const {
    if (!is_minable(model_id)) return nullptr;
    const auto it = std::find_if(config_.specs.begin(), config_.specs.end(),
                                 [&](const EngineSpec& spec) { return spec.model_id == model_id; });
    return it == config_.specs.end() ? nullptr : &*it;
}

std::vector<const EngineSpec*> ProviderHost::hostable_models() const {
    std::vector<const EngineSpec*> out;
    for (const EngineSpec& spec : config_.specs) {
        if (is_minable(spec.model_id)) out.push_back(&spec);
    }
    return out;
}

std::vector<ModelProfile> ProviderHost::model_profiles() const {
    std::vector<ModelProfile> out;
    for (const EngineSpec* spec : hostable_models()) out.push_back(ModelProfile::from_spec(*spec, footprint_for(spec->model_id)));
    return out;
}

// ---- modalities ----

void ProviderHost::enable_modality(Modality modality) {
    enabled_.write([&](std::set<Modality>& set) { set.insert(modality); });
}

std::vector<Modality> ProviderHost::enabled_modalities() const {
    auto out = enabled_.read([](const std::set<Modality>& set) { return std::vector<Modality>(set.begin(), set.end()); });
    std::sort(out.begin(), out.end(), [](Modality a, Modality b) { return key(a) < key(b); });
    return out;
}

bool ProviderHost::is_running() const {
    return enabled_.read([](const std::set<Modality>& set) { return !set.empty(); });
}

bool ProviderHost::is_modality_running(Modality modality) const {
    return enabled_.read([&](const std::set<Modality>& set) { return set.contains(modality); });
}

bool ProviderHost::modality_resident(Modality modality) const {
    for (const std::string& key : registry_->keys()) {
        const EngineSpec* spec = spec_for(split_key(key).model_id);
        if (spec && spec->modality == modality) return true;
    }
    return false;
}

// ---- desired ----

void ProviderHost::set_desired(std::string_view key, bool wanted) {
    desired_.write([&](KeySet& set) {
        if (!wanted) {
            if (const auto it = set.find(key); it != set.end()) set.erase(it);
        } else if (!set.contains(key)) {
            set.emplace(key);
        }
    });
}

std::vector<std::string> ProviderHost::desired() const {
    return desired_.read([](const KeySet& set) { return std::vector<std::string>(set.begin(), set.end()); });
}

void ProviderHost::seed_desired(const std::vector<std::string>& keys) {
    desired_.write([&](KeySet& set) {
        for (const std::string& key : keys) {
            if (spec_for(split_key(key).model_id)) set.insert(key);
        }
    });
}

// ---- errors ----

std::optional<std::string> ProviderHost::error_for(std::string_view key) const {
    return errors_->read([&](const TextMap<std::string>& map) -> std::optional<std::string> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

bool ProviderHost::has_error(std::string_view model_id, std::optional<std::string_view> quantization) const {
    const std::string key = mount_key(model_id, quantization);
    return errors_->read([&](const TextMap<std::string>& map) { return map.contains(key); });
}

void ProviderHost::set_error(std::string_view key, std::string text) {
    errors_->write([&](TextMap<std::string>& map) { map.insert_or_assign(std::string(key), std::move(text)); });
}

void ProviderHost::clear_error(std::string_view key) {
    errors_->write([&](TextMap<std::string>& map) {
        if (const auto it = map.find(key); it != map.end()) map.erase(it);
    });
}

void ProviderHost::record_result(std::string_view key, const std::expected<void, std::string>& result) {
    if (result) clear_error(key);
    else if (result.error().find("already loading") == std::string::npos) set_error(key, result.error());
}

// ---- downloads ----

std::shared_ptr<DownloadControl> ProviderHost::control_for(std::string_view key) {
    return controls_->write([&](TextMap<std::shared_ptr<DownloadControl>>& map) {
        auto it = map.find(key);
        if (it == map.end()) it = map.emplace(std::string(key), std::make_shared<DownloadControl>()).first;
        return it->second;
    });
}

void ProviderHost::pause_download(std::string_view model_id, std::optional<std::string_view> quantization) {
    control_for(mount_key(model_id, quantization))->pause();
}

void ProviderHost::resume_download(std::string_view model_id, std::optional<std::string_view> quantization) {
    control_for(mount_key(model_id, quantization))->resume();
}

// ---- caches ----

std::optional<std::string> ProviderHost::active_checkpoint_for(std::string_view model_id) const {
    return active_checkpoints_->read([&](const TextMap<std::string>& map) -> std::optional<std::string> {
        const auto it = map.find(model_id);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

void ProviderHost::set_active_checkpoint(std::string_view model_id, std::string checkpoint) {
    active_checkpoints_->write(
        [&](TextMap<std::string>& map) { map.insert_or_assign(std::string(model_id), std::move(checkpoint)); });
}

std::optional<Footprint> ProviderHost::footprint_for(std::string_view model_id) const {
    return footprints_->read([&](const TextMap<Footprint>& map) -> std::optional<Footprint> {
        const auto it = map.find(model_id);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

// ---- weights ----

bool ProviderHost::is_downloaded(const EngineSpec& spec, std::optional<std::string_view> checkpoint,
                                 std::optional<std::string_view> quantization) const {
    const auto variant = spec.weights_dir_variant(config_.models_dir, config_.weight_dirs, checkpoint, quantization);
    if (!variant) return false;

    bool present = false;
    if (spec.modality == Modality::Music) {
        present = !spec.runtime || music_weights_present(runtime_executable(config_.runtimes_dir, *spec.runtime));
    } else if (!spec.files.empty()) {
        present = validate_weights(*variant, spec, spec.downloads).has_value();
    } else {
        // Backend-declared weights: adapter checkpoints over shared base weights.
        present = dir_has_entries(*variant) && dir_has_entries(spec.base_dir(config_.models_dir, config_.weight_dirs));
    }
    const bool ready = !spec.runtime || runtime_usable(config_.runtimes_dir, *spec.runtime);
    return present && ready;
}

std::vector<std::string> ProviderHost::downloaded_checkpoints(const EngineSpec& spec) const {
    if (spec.modality == Modality::Music) return {};
    auto names = list_subdirs(spec.weights_dir(config_.models_dir, config_.weight_dirs));
    std::erase(names, "base");
    return names;
}

std::vector<std::string> ProviderHost::downloaded_quantizations(const EngineSpec& spec,
                                                                std::optional<std::string_view> checkpoint) const {
    if (spec.modality == Modality::Music) return {};
    const auto dir = spec.weights_dir_variant(config_.models_dir, config_.weight_dirs, checkpoint, std::nullopt);
    if (!dir) return {};
    auto names = list_subdirs(*dir);
    std::erase_if(names, [&](const std::string& name) { return name == "base" || !is_downloaded(spec, checkpoint, name); });
    return names;
}

// ---- leases ----

void ProviderHost::add_lease(Lease lease) {
    leases_.write([&](std::vector<Lease>& list) {
        std::erase_if(list, [&](const Lease& l) { return l.same_lease(lease); });
        list.push_back(std::move(lease));
    });
}

bool ProviderHost::remove_lease(std::string_view model_id, std::optional<std::string_view> quantization) {
    return leases_.write([&](std::vector<Lease>& list) {
        return std::erase_if(list, [&](const Lease& l) {
                   return l.model_id == model_id && same_quantization(l.quantization, quantization);
               }) > 0;
    });
}

void ProviderHost::clear_leases() {
    leases_.write([](std::vector<Lease>& list) { list.clear(); });
}

std::vector<Lease> ProviderHost::lease_list() const {
    return leases_.read([](const std::vector<Lease>& list) { return list; });
}

nlohmann::json ProviderHost::leases() const {
    nlohmann::json out = nlohmann::json::array();
    for (const Lease& lease : lease_list()) {
        out.push_back({{"model_id", lease.model_id},
                       {"quantization", lease.quantization ? nlohmann::json(*lease.quantization) : nullptr},
                       {"label", lease.label ? nlohmann::json(*lease.label) : nullptr},
                       {"until_secs", lease.until_secs}});
    }
    return out;
}

// ---- mining nodes ----

std::optional<std::string> ProviderHost::node_id_for(std::string_view key) const {
    return node_ids_.read([&](const TextMap<std::string>& map) -> std::optional<std::string> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

void ProviderHost::set_node_id(std::string_view key, std::string node_id) {
    node_ids_.write([&](TextMap<std::string>& map) { map.insert_or_assign(std::string(key), std::move(node_id)); });
}

std::optional<std::string> ProviderHost::take_node_id(std::string_view key) {
    return node_ids_.write([&](TextMap<std::string>& map) -> std::optional<std::string> {
        const auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        std::string id = std::move(it->second);
        map.erase(it);
        return id;
    });
}

// ---- mounting ----

boost::asio::awaitable<std::expected<void, std::string>> ProviderHost::try_mount(std::string key) {
    if (!config_.mounter) {
        std::expected<void, std::string> failed = std::unexpected(std::string(kNoMounting));
        record_result(key, failed);
        co_return failed;
    }
    auto mount = config_.mounter->try_mount(shared_from_this(), std::move(key));
    co_return co_await std::move(mount);
}

boost::asio::awaitable<void> ProviderHost::do_unmount(std::string key) {
    if (!config_.mounter) {
        registry_->unmount(key);
        spdlog::info("mining engine unloaded: {}", key);
        co_return;
    }
    auto unmount = config_.mounter->do_unmount(shared_from_this(), std::move(key));
    co_await std::move(unmount);
}

boost::asio::awaitable<std::expected<Provisioned, std::string>> ProviderHost::provision(EngineSpec spec,
                                                                                        std::string key,
                                                                                        bool explicit_download) {
    if (!config_.provisioner) co_return std::unexpected(std::string(kNoProvisioning));
    auto provisioning =
        config_.provisioner->provision(shared_from_this(), std::move(spec), std::move(key), explicit_download);
    co_return co_await std::move(provisioning);
}

boost::asio::awaitable<void> ProviderHost::mount_desired() {
    for (std::string& key : desired()) {
        const EngineSpec* spec = spec_for(split_key(key).model_id);
        if (!spec || !is_modality_running(spec->modality)) continue;
        if (registry_->get_key(key) || error_for(key)) continue;
        auto mount = try_mount(std::move(key));
        (void)co_await std::move(mount);  // the outcome is recorded under the key
    }
}

boost::asio::awaitable<void> ProviderHost::restore(std::vector<std::string> running, std::vector<std::string> desired) {
    for (const std::string& name : running) {
        if (const auto modality = modality_from_key(name)) enable_modality(*modality);
    }
    seed_desired(desired);
    co_await mount_desired();
}

// ---- router ----

RouterRuntime ProviderHost::refresh_router() {
    RouterConfig config = policy_cache_->read([&](const std::optional<RouterConfig>& cached) {
        if (cached) return *cached;
        auto loaded = policy::load_config(config_.policy_path);
        return loaded ? std::move(*loaded) : RouterConfig::default_config();
    });
    const auto machine = policy::select_machine(config, config_.hardware_tag);
    RouterRuntime runtime{
        .active_preset = config.active_preset,
        .vram_budget_mb = machine ? machine->vram_budget_mb.value_or(0) : 0,
        .max_concurrent_models = machine ? machine->max_concurrent_models.value_or(0) : 0,
        .idle_teardown_secs = config.defaults.idle_teardown_secs.value_or(kDefaultIdleTeardownSecs),
        .enabled = config.enabled,
    };
    runtime.config = std::move(config);
    router_.write([&](RouterRuntime& current) { current = runtime; });
    return runtime;
}

RouterRuntime ProviderHost::router() const {
    return router_.read([](const RouterRuntime& r) { return r; });
}

}  // namespace velantrine::server::provider::engine

namespace velantrine::server::provider {

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace velantrine::server::provider
