// The host's conversation with the backend and the mining client: the rate-
// limited refresh of its caches, the residency test, policy publishing, and
// the periodic reconcile pass.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include "provider/engine/host.hpp"
#include "provider/placement/policy/config.hpp"
#include "provider/placement/policy/publish.hpp"

namespace velantrine::server::provider::engine {

namespace asio = boost::asio;
namespace policy = placement::policy;
using fennimar_utils::async::with_timeout;
using fennimar_utils::Result;

namespace {

// Any HTTP status that comes back is returned as a value, and judging it is left to
// policy::persist_policy. Only a request without a response becomes an error.
boost::asio::awaitable<Result<std::uint16_t>> post_policy(BackendAccess access, nlohmann::ordered_json body) {
    auto sent = backend_request(std::move(access), "POST", "/api/mining/policy", std::move(body));
    auto response = co_await std::move(sent);
    if (!response) co_return fennimar_utils::fail(std::move(response.error()));
    co_return static_cast<std::uint16_t>(response->status);
}

// The backend's policy, checked like a local edit before it replaces ours.
std::optional<RouterConfig> adopt_policy(const nlohmann::json& value, const std::filesystem::path& path) {
    // A policy that cannot be read is dropped without a word; one that reads but does not validate
    // gets a warning.
    auto config = RouterConfig::deserialize(value);
    if (!config) return std::nullopt;
    // The built-in presets are merged in before validation, because the backend's policy may name
    // one without defining it. An active preset "night" passes this way, while an unknown "nope"
    // is rejected.
    RouterConfig merged = std::move(*config).with_builtins();
    if (auto valid = merged.validate(); !valid) {
        spdlog::warn("provider: ignoring the backend's mining policy: {}", valid.error());
        return std::nullopt;
    }
    (void)policy::save_config(path, merged);  // the backend's copy still wins in memory
    return merged;
}

}  // namespace

// Asks the backend for everything in sequence, each request under its own time limit. A request
// that fails or times out leaves the cached value as it was, so a backend outage does not empty
// the caches. Against a silent backend the waits add up: one per_model for each request about a
// model, plus two per_list.
asio::awaitable<void> ProviderHost::refresh_active_checkpoints() {
    const auto started = std::chrono::steady_clock::now();
    // Checking and setting the stamp happen in one write, so two callers cannot both find the
    // refresh due. Without a stamp the first call is due, and an interval of 0 makes every call
    // due.
    const bool due = refresh_stamp_->write([&](std::optional<std::chrono::steady_clock::time_point>& stamp) {
        if (stamp && started - *stamp < config_.timings.min_interval) return false;
        stamp = started;  // before any request, so concurrent callers return at once
        return true;
    });
    if (!due) co_return;

    const BackendAccess access = backend_access();
    const auto per_model = config_.timings.per_model;
    const auto per_list = config_.timings.per_list;

    // Goes through the configured specs and not spec_for, which hides models that are not minable;
    // their data is fetched as well.
    for (const EngineSpec& spec : config_.specs) {
        if (spec.modality == Modality::Music) continue;  // its checkpoints come with the runtime
        auto fetch = fetch_active_checkpoint(access, spec.model_id);
        auto checkpoint = co_await with_timeout(std::move(fetch), per_model);
        // The outer value is missing after a timeout, the inner one when the fetch brought no
        // checkpoint.
        if (!checkpoint || !*checkpoint) continue;
        active_checkpoints_->write(
            [&](TextMap<std::string>& map) { map.insert_or_assign(spec.model_id, std::move(**checkpoint)); });
    }

    // Unlike the checkpoints, footprints are fetched for music too.
    for (const EngineSpec& spec : config_.specs) {
        auto fetch = fetch_footprint(access, spec.model_id);
        auto footprint = co_await with_timeout(std::move(fetch), per_model);
        if (!footprint || !*footprint) continue;
        footprints_->write([&](TextMap<Footprint>& map) { map.insert_or_assign(spec.model_id, **footprint); });
    }

    auto list = list_minable_model_ids(access);
    auto minable = co_await with_timeout(std::move(list), per_list);
    // Timeout and failure are reported as separate kinds through minable_warning_, which limits
    // how often a lasting outage is logged. Any answer settles it, so the next outage is reported
    // from its start.
    if (!minable) {
        minable_warning_.warn("timed out", "provider: minable fetch timed out");
    } else if (!*minable) {
        const std::string line = fmt::format("provider: minable fetch failed: {}", minable->error().to_string());
        minable_warning_.warn("fetch failed", line);
    } else {
        minable_warning_.settled();
        spdlog::info("provider: canonical minable set = {} models", (*minable)->size());
        // An empty list is an answer like any other: it replaces the old set and leaves no model
        // hostable, while a failed fetch keeps the old set.
        KeySet ids((*minable)->begin(), (*minable)->end());
        minable_->write([&](std::optional<KeySet>& set) { set = std::move(ids); });
    }

    auto fetch = fetch_mining_policy(access);
    auto fetched = co_await with_timeout(std::move(fetch), per_list);
    // A policy fetch that fails or times out is not logged here and leaves the current policy in
    // force.
    if (fetched && *fetched) {
        if (auto adopted = adopt_policy(**fetched, config_.policy_path))
            policy_cache_->write([&](std::optional<RouterConfig>& cache) { cache = std::move(*adopted); });
    }
}

// The returned test shares the registry and the checkpoint cells but not the host, so it follows
// later changes without keeping the host alive. A key is resident when it is mounted and its
// recorded checkpoint is the model's active one: with "A" active, an engine loaded with "B" does
// not count.
ResidencyTest ProviderHost::residency_test() const {
    return [registry = registry_, active = active_checkpoints_, loaded = loaded_checkpoints_](
               std::string_view model_id, std::optional<std::string_view> quantization) {
        const std::string key = mount_key(model_id, quantization);
        if (!registry->get_key(key)) return false;
        return active->read([&](const TextMap<std::string>& checkpoints) {
            const auto wanted = checkpoints.find(model_id);
            // Without a known active checkpoint there is nothing to compare, so being mounted is
            // enough.
            if (wanted == checkpoints.end()) return true;
            return loaded->read([&](const CheckpointMap& map) {
                const auto it = map.find(key);
                return it != map.end() && it->second && *it->second == wanted->second;
            });
        });
    };
}

asio::awaitable<void> ProviderHost::register_residency_authority() {
    if (!config_.mining) co_return;
    ResidencyAuthority authority{.device_id = config_.device_id, .test = residency_test()};
    // All configured models are named, minable or not. The test reads live state, so it need not
    // be registered again when engines come and go.
    for (const EngineSpec& spec : config_.specs) authority.model_ids.push_back(spec.model_id);
    auto registration = config_.mining->register_residency_authority(std::move(authority));
    co_await std::move(registration);
}

// The backend comes first: the cache is replaced only after publishing succeeded, and with the
// stored form that came back, not with the caller's copy.
asio::awaitable<std::expected<void, std::string>> ProviderHost::persist_policy(RouterConfig config) {
    // The access data is captured by value and copied again for each post, so the request does not
    // depend on this function's locals.
    policy::PolicyPost post = [access = backend_access()](nlohmann::ordered_json body) {
        return post_policy(access, std::move(body));
    };
    auto publish = policy::persist_policy(std::move(config), config_.policy_path, std::move(post));
    auto stored = co_await std::move(publish);
    if (!stored) co_return std::unexpected(stored.error().to_string());
    policy_cache_->write([&](std::optional<RouterConfig>& cache) { cache = std::move(*stored); });
    co_return std::expected<void, std::string>{};
}

// Runs the pass at once and then on each tick, one pass at a time. With a 5 s period and a first
// pass of 12 s, the ticks at 5 s and 10 s run directly after it and the next waits until 15 s.
asio::awaitable<void> run_periodically(std::chrono::steady_clock::duration period,
                                       std::function<asio::awaitable<void>()> pass) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        // This wait lies outside the try block, so cancelling it ends the loop.
        co_await timer.async_wait(asio::use_awaitable);
        try {
            co_await pass();
        } catch (const boost::system::system_error& e) {
            // Cancellation inside a pass arrives as this error and must get out, or the loop could
            // not be stopped there. Other errors are logged and the next tick runs as usual. The
            // clause has to come before the std::exception one, which would catch it too.
            if (e.code() == asio::error::operation_aborted) throw;
            spdlog::error("reconcile pass failed: {}", e.what());
        } catch (const std::exception& e) {
            spdlog::error("reconcile pass failed: {}", e.what());
        }
        // A fixed schedule: after a long pass the missed ticks are already due.
        next += period;
    }
}

asio::awaitable<void> reconcile_loop(std::shared_ptr<ProviderHost> host, std::chrono::steady_clock::duration period) {
    // The pass owns a reference to the host, which therefore lives at least as long as the loop.
    std::function<asio::awaitable<void>()> pass = [host] { return host->reconcile(); };
    // Built outside the co_await: g++ 12 destroys a by-value argument of an
    // awaited call twice.
    auto loop = run_periodically(period, std::move(pass));
    co_await std::move(loop);
}

}  // namespace velantrine::server::provider::engine
