// The host's engine lifecycle: the operations behind the provider routes
// (stop, mount, unmount, ensure-node) and the five-second reconcile pass.
#include <spdlog/spdlog.h>

#include <map>
#include <set>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/time.hpp"
#include "provider/engine/host.hpp"
#include "provider/placement/policy/intent.hpp"
#include "provider/placement/policy/schedule.hpp"

namespace velantrine::server::provider::engine {

namespace asio = boost::asio;
namespace policy = placement::policy;

// A clock set in the config wins over the system time, so tests can move idle times and lease ends
// forward without waiting.
std::uint64_t ProviderHost::now_secs() const {
    return config_.clock ? config_.clock() : fennimar_utils::time::now_seconds();
}

void ProviderHost::disable_modality(Modality modality) {
    enabled_.write([&](std::set<Modality>& set) { set.erase(modality); });
}

// The modality is switched off before any engine is taken down. The unmounts suspend, and with the
// router off a reconcile pass running meanwhile would otherwise still count this modality's
// desired keys as wanted and mount them again.
asio::awaitable<void> ProviderHost::stop_modality(Modality modality) {
    disable_modality(modality);
    for (std::string& key : registry_->keys()) {
        // Keys may carry a quantization, as in "t::Q4", while specs are found by model id alone,
        // so the key is split first.
        const EngineSpec* spec = spec_for(split_key(key).model_id);
        if (!spec || spec->modality != modality) continue;
        // Kept apart from the co_await for the reason given in reconcile_loop; the other two-step
        // awaits here follow the same pattern.
        auto unmounting = do_unmount(std::move(key));
        co_await std::move(unmounting);
    }
}

asio::awaitable<std::expected<void, std::string>> ProviderHost::mount(std::string model_id,
                                                                     std::optional<std::string> quantization) {
    using Failed = std::unexpected<std::string>;
    // A model id without a spec is refused before any state changes, so a mistyped id leaves no
    // desired key behind.
    const EngineSpec* spec = spec_for(model_id);
    if (!spec) co_return Failed("model '" + model_id + "' is not provider-hostable");
    // Copied out here because it is needed again after the unmount below may have suspended.
    const Modality modality = spec->modality;
    std::string key = mount_key(model_id, quantization);
    // An engine that is already resident is only replaced when its checkpoint is out of date.
    if (registry_->get_key(key)) {
        const auto active = active_checkpoint_for(model_id);
        const auto loaded = loaded_checkpoints_->read([&](const CheckpointMap& map) {
            const auto it = map.find(key);
            return it == map.end() ? std::optional<std::string>{} : it->second;
        });
        // With no active checkpoint known, the resident engine counts as current. If "B" is active
        // and "A" was loaded, or nothing was recorded for the key, the engine is unmounted and the
        // code below mounts it anew.
        if (!active || (loaded && *loaded == *active)) co_return std::expected<void, std::string>{};
        auto unmounting = do_unmount(key);
        co_await std::move(unmounting);
    }
    // This check comes before set_desired, so a refused call does not alter what is desired.
    if (loading_->read([&](const KeySet& set) { return set.contains(key); })) co_return Failed("already loading");
    // Recorded before the modality check, so the wish outlives the "start the provider first"
    // answer: once the modality runs, a reconcile pass picks the key up.
    set_desired(key, true);
    if (!is_modality_running(modality)) {
        co_return Failed("start the " + std::string(engine::key(modality)) + " provider first");
    }
    auto mounting = try_mount(std::move(key));
    co_return co_await std::move(mounting);
}

// The wish is dropped before the engine is. In the other order, a pass running during the unmount
// would still find the key desired and could mount it again.
asio::awaitable<void> ProviderHost::unmount(std::string model_id, std::optional<std::string> quantization) {
    std::string key = mount_key(model_id, quantization);
    set_desired(key, false);
    auto unmounting = do_unmount(std::move(key));
    co_await std::move(unmounting);
}

// Finds or creates the mining node of a key. A node kept by healing is reused; after any other
// healing outcome a new one is registered, also for a model that had none before. The result is
// empty without a mining client or when registration yields no id.
asio::awaitable<std::optional<std::string>> ProviderHost::ensure_node(std::string key) {
    const KeyParts parts = split_key(key);
    // Rebuilt from its parts, so the node id is stored under the same spelling of the key that the
    // registry lookup below uses.
    const std::string canonical = mount_key(parts.model_id, parts.quantization);
    if (!config_.mining) co_return std::nullopt;
    const EngineSpec* spec = spec_for(parts.model_id);
    NodeRegistration registration{
        .model_id = parts.model_id,
        .quantization = parts.quantization,
        .device_id = config_.device_id,
        .device_name = config_.device_name,
        .endpoint = config_.endpoint,
        .hardware_tag = config_.hardware_tag,
        .max_concurrent = spec ? spec->node_max_concurrent(config_.max_concurrent) : config_.max_concurrent};
    auto healing = config_.mining->heal_node_registration(registration);
    const HealOutcome healed = co_await std::move(healing);
    std::optional<std::string> node;
    if (healed.kind == HealOutcome::Kind::Kept) node = healed.node_id;
    if (!node) {
        auto registering = config_.mining->register_node(registration);
        node = co_await std::move(registering);
    }
    if (!node) co_return std::nullopt;
    set_node_id(canonical, *node);
    // The id is remembered either way, but the node is resumed only while its engine is resident;
    // otherwise it would take work that nothing here can serve.
    if (registry_->get_key(canonical)) {
        auto resuming = config_.mining->resume_node(*node);
        co_await std::move(resuming);
    }
    co_return node;
}

namespace {

// try_mount as a free coroutine, so that it can be raced against a timer.
asio::awaitable<std::expected<void, std::string>> mount_key_task(std::shared_ptr<ProviderHost> host,
                                                                 std::string key) {
    auto mounting = host->try_mount(std::move(key));
    co_return co_await std::move(mounting);
}

}  // namespace

// One pass: refresh the caches, work out which keys are wanted, unmount what is not, mount what is
// missing, then bring the mining nodes in line with the result. Unmounting comes first, so engines
// on their way out are gone before new ones load.
asio::awaitable<void> ProviderHost::reconcile() {
    co_await refresh_active_checkpoints();
    // Read after the refresh, so a policy just taken from the backend already governs this pass.
    const RouterRuntime router = refresh_router();
    // Taken once, so that breaks, leases and idle times are judged against the same moment.
    const std::uint64_t now = now_secs();
    const auto active_break = policy::active_break(router.config, now);
    const std::uint64_t idle_teardown = policy::in_use_window_secs(router.config);

    std::set<std::string> wanted;
    const auto demand = registry_->demand_view();
    // During a break the policy asks for nothing, but keys the user desires are still added
    // further down.
    if (router.enabled && !active_break) {
        std::vector<policy::DemandView> views;
        for (const auto& [key, last_used] : demand) {
            views.push_back(policy::demand_view(key, last_used, now, idle_teardown));
        }
        std::vector<std::string> leased;
        for (const Lease& lease : lease_list()) {
            // A lease whose end equals now has already run out.
            if (lease.until_secs > now) leased.push_back(mount_key(lease.model_id, lease.quantization));
        }
        std::vector<policy::ModelProfile> profiles;
        for (const ModelProfile& profile : model_profiles()) profiles.push_back(profile.for_policy());
        for (std::string& key : policy::policy_intent(router.config, profiles, views, leased, router.vram_budget_mb,
                                                      router.max_concurrent_models)) {
            wanted.insert(std::move(key));
        }
    }
    // With the router on, a desired key is wanted whatever its modality's state; with it off, the
    // modality must be running.
    for (std::string& key : desired()) {
        if (router.enabled) {
            wanted.insert(std::move(key));
            continue;
        }
        const EngineSpec* spec = spec_for(split_key(key).model_id);
        if (spec && is_modality_running(spec->modality)) wanted.insert(std::move(key));
    }

    // With the router off, this pass unmounts no engine for being unwanted.
    if (router.enabled) {
        const std::map<std::string, std::uint64_t> last_used(demand.begin(), demand.end());
        for (std::string& key : registry_->keys()) {
            if (wanted.contains(key)) continue;
            // An engine with requests in flight stays, even during a break; a later pass looks at
            // it again.
            if (const auto engine = registry_->get_key(key); engine && engine->in_flight() > 0) continue;
            // Outside a break an unwanted engine gets its idle window. With a window of 600 s, one
            // used 100 s ago stays and one used 600 s ago goes. A key without a demand entry
            // counts as last used at 0, and a last use later than now counts as idle for 0 s.
            if (!active_break) {
                const auto it = last_used.find(key);
                const std::uint64_t used = it == last_used.end() ? 0 : it->second;
                const std::uint64_t idle = now > used ? now - used : 0;
                if (idle < idle_teardown) continue;
            }
            auto unmounting = do_unmount(std::move(key));
            co_await std::move(unmounting);
        }
    }

    for (const std::string& key : wanted) {
        if (registry_->get_key(key)) continue;
        if (loading_->read([&](const KeySet& set) { return set.contains(key); })) continue;
        // A recorded error keeps the key from being tried again on every pass for as long as the
        // error stands.
        if (error_for(key)) continue;
        auto mounting = mount_key_task(shared_from_this(), key);
        // Two layers of result: the outer one is empty when the time limit struck, the inner one
        // holds the mount's own success or error.
        auto outcome = co_await fennimar_utils::async::with_timeout(std::move(mounting), config_.mount_timeout);
        if (!outcome) {
            spdlog::warn("reconcile mount timed out for {}", key);
            // The mount was cut off before it could record an outcome, so the pass does it. The
            // unmount removes an engine the mount may have registered just before the cut.
            set_error(key, "engine load timed out");
            registry_->unmount(key);
        } else if (!*outcome) {
            // Logged only, since the mounter records its own failures under the key.
            spdlog::warn("reconcile mount failed for {}: {}", key, outcome->error());
        }
    }

    if (!config_.mining) co_return;
    const std::weak_ptr<ProviderHost> weak = weak_from_this();
    // Holds the host weakly, so handing this test to the mining client does not keep the host
    // alive; once the host is gone, nothing is resident. Unlike residency_test, it ignores
    // checkpoints and counts a loading key as resident, so a model in the middle of its mount is
    // not reported as absent.
    ResidencyTest resident = [weak](std::string_view model_id, std::optional<std::string_view> quantization) {
        const auto host = weak.lock();
        if (!host) return false;
        const std::string key = mount_key(model_id, quantization);
        return host->registry()->get_key(key) != nullptr ||
               host->loading_cell()->read([&](const KeySet& set) { return set.contains(key); });
    };
    auto enforcing = config_.mining->enforce_residency(std::move(resident));
    co_await std::move(enforcing);

    // Each mounted engine should end the pass with a running node. ensure_node already resumes the
    // node it finds, and the probe keeps a node that is running from being resumed a second time.
    for (std::string& key : registry_->keys()) {
        std::optional<std::string> node = node_id_for(key);
        if (!node) {
            auto ensuring = ensure_node(key);
            node = co_await std::move(ensuring);
        }
        if (!node) continue;
        auto probing = config_.mining->node_running(*node);
        if (co_await std::move(probing)) continue;
        auto resuming = config_.mining->resume_node(*node);
        co_await std::move(resuming);
    }
}

}  // namespace velantrine::server::provider::engine
