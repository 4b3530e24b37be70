/*
 * Puts the provider host together at start-up and publishes it through a weak process-wide handle.
 * start_provider_host gathers the inputs (runtime records, specs, identity, loaders) and hands
 * them to build_provider_host, which turns them into a configuration, creates the host, registers
 * it and starts its loop. The inputs are moved from step to step, so a later step must not read
 * what an earlier one has taken. The finished host then goes into the global handle and the
 * application state.
 */
#include "provider/build.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

#include <fmt/format.h>

#include "backend/client.hpp"
#include "fennimar_utils/async.hpp"
#include "platform.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engine/builtin_models.hpp"
#include "provider/engine/weights.hpp"
#include "provider/engines/music.hpp"
#include "provider/engines/loaders.hpp"
#include "provider/speech/stt.hpp"
#include "provider/speech/tts.hpp"
#include "provider/provisioning/provisioner.hpp"
#include "provider/placement/policy/config.hpp"
#include "backend/web_session.hpp"

namespace velantrine::server::provider {

namespace {

// Covers the expiry check and the assignment in set_global_host together, so two setters cannot
// both find the slot empty.
std::mutex global_mutex;
// Weak: the host's owner (the server's run) ends it with its runtime; a
// process-lifetime reference would outlive the executor its clients use.
std::weak_ptr<engine::ProviderHost> global;

// Not built inside the coroutine: temporaries in its aggregate initialisation trip g++ 12.
std::shared_ptr<engine::Provisioner> make_provisioner(const boost::asio::any_io_executor& executor,
                                                     const std::filesystem::path& data_dir,
                                                     provisioning::MusicWeightsFetch fetch_music_weights) {
    // Its own client: every weight and runtime download goes through it.
    auto downloads = std::make_shared<fennimar_utils::http::CurlClient>(executor);
    provisioning::ProvisioningOptions options{.device = {std::string(os_name()), std::string(arch_name())}};
    options.fetch_music_weights = std::move(fetch_music_weights);
    // A well-known node lets the DHT in; the nodes it learns are kept for the next download.
    options.dht_entry_point = "router.bittorrent.com:6881";
    options.dht_file = data_dir / "aria2-dht.dat";
    return std::make_shared<provisioning::ModelProvisioner>(std::move(downloads), std::move(options));
}

}  // namespace

std::shared_ptr<engine::ProviderHost> global_host() {
    std::lock_guard lock(global_mutex);
    // Gives the caller a shared reference, or null once the host is gone. A caller that keeps the
    // result also keeps the host alive after its owner has dropped it, so hold it briefly.
    return global.lock();
}

void set_global_host(std::shared_ptr<engine::ProviderHost> host) {
    std::lock_guard lock(global_mutex);
    // True both before the first host is set and after that host has been destroyed, so a later
    // server run in the same process can fill the slot again.
    if (global.expired()) global = std::move(host);
}

std::vector<engine::EngineSpec> build_hostable_specs() {
    return engine::build_hostable_specs({std::string(os_name()), std::string(arch_name())});
}

MiningIdentity ensure_mining_identity(state::StateLock& state) {
    // Check, creation and save share one write lock, so two concurrent callers get the same id.
    return state.write([](state::AppState& s) {
        auto& settings = s.data.settings;
        if (!settings.mining_device_id || settings.mining_device_id->empty()) {
            boost::uuids::random_generator generate;  // the OS's CSPRNG
            settings.mining_device_id = boost::uuids::to_string(generate());
        }
        // Only an absent name takes the default. An empty stored name stays empty, whereas an
        // empty id was replaced above.
        MiningIdentity identity{*settings.mining_device_id, settings.mining_device_name.value_or(default_node_name())};
        (void)s.save();  // without it the id lives in memory and the next start makes another
        return identity;
    });
}

namespace {

// Plain function: g++ 12 mishandles the temporaries of a large aggregate
// initialiser inside a coroutine (double destruction under ASan).
engine::ProviderConfig make_config(ProviderHostInputs& inputs, const boost::asio::any_io_executor& executor) {
    // data_dir is copied, not moved, because the provisioner and the policy path below read it
    // again. The other members taken with std::move are spent after this call; reconcile_period is
    // left for the caller.
    const std::string data_dir = inputs.data_dir.string();
    return engine::ProviderConfig{
        .models_dir = fmt::format("{}/models", data_dir),
        .runtimes_dir = fmt::format("{}/runtimes", data_dir),
        .device_id = std::move(inputs.device_id),
        .device_name = std::move(inputs.device_name),
        .endpoint = fmt::format("http://127.0.0.1:{}", inputs.port),
        .hardware_tag = hardware_tag(),
        .specs = std::move(inputs.specs),
        .sessions = std::move(inputs.sessions),
        .mining = std::move(inputs.mining),
        .mounter = std::make_shared<engine::HostMounter>(std::move(inputs.loaders)),
        .provisioner = make_provisioner(executor, inputs.data_dir, std::move(inputs.fetch_music_weights)),
        .max_concurrent = 2,
        .skip_download = false,
        .http = std::make_shared<fennimar_utils::http::CurlClient>(executor),
        .backend_url = std::move(inputs.backend_url),
        .policy_path = placement::policy::config_path(inputs.data_dir),
        .delete_music_checkpoints = engine::delete_music_checkpoints,
    };
}

}  // namespace

// Takes the inputs by value so that the coroutine frame owns them. The body runs only once
// awaited, which may be a statement later, when a referenced temporary would be gone.
boost::asio::awaitable<std::shared_ptr<engine::ProviderHost>> build_provider_host(ProviderHostInputs inputs) {
    auto executor = co_await boost::asio::this_coro::executor;
    engine::ProviderConfig config = make_config(inputs, executor);
    auto host = engine::ProviderHost::create(std::move(config), std::make_shared<engine::EngineRegistry>());
    // Awaited before the loop is spawned, so the first reconcile pass already finds the host
    // registered.
    co_await host->register_residency_authority();
    fennimar_utils::async::spawn(executor, engine::reconcile_loop(host, inputs.reconcile_period), "provider reconcile");
    co_return host;
}

boost::asio::awaitable<ProviderStart> start_provider_host(state::SharedState state,
                                                          std::shared_ptr<backend::proxy::WebSessionStore> sessions,
                                                          std::uint16_t port, std::filesystem::path data_dir,
                                                          std::shared_ptr<engine::MiningLink> mining) {
    auto runtimes = std::make_shared<runtime::RuntimeRecords>(data_dir / "runtime-procs");
    // Runs before the records are published process-wide, so the sweep is over before anything in
    // this run can reach them through that handle.
    runtimes->stop_orphans();
    runtime::set_runtime_records(runtimes);
    std::vector<engine::EngineSpec> specs = build_hostable_specs();
    MiningIdentity identity = ensure_mining_identity(*state);
    // The session callback holds its own reference to the store and asks for the token on each
    // call, so a token that changes later is seen; without a store it yields none. The loaders and
    // the music fetch are filled in below.
    ProviderHostInputs inputs{
        .specs = std::move(specs),
        .device_id = std::move(identity.device_id),
        .device_name = std::move(identity.device_name),
        .port = port,
        .data_dir = std::move(data_dir),
        .backend_url = backend::backend_url(),
        .sessions = [sessions] { return sessions ? sessions->token() : std::nullopt; },
        .mining = std::move(mining),
    };
    auto executor = co_await boost::asio::this_coro::executor;
    auto context = engines::EngineContext::make(executor);
    // Copies the context handle, so this must stay ahead of add_loaders, which takes the handle by
    // move. The fetch and the loaders thus share one context.
    inputs.fetch_music_weights = [context](engine::EngineSpec spec, std::filesystem::path python) {
        return engines::AceStepEngine::fetch_weights(std::move(spec.model_id), std::move(python), context->memory());
    };
    engines::add_loaders(inputs.loaders, std::move(context));
    // Assigned after add_loaders, so these two entries replace whatever it may have stored for
    // speech.
    inputs.loaders.loads[engine::Modality::Stt] = speech::stt_loader(speech::whisper_library_path());
    inputs.loaders.loads[engine::Modality::Tts] = speech::tts_loader(speech::sherpa_library_path());
    auto build = build_provider_host(std::move(inputs));
    // Not awaited inside the initialiser: g++ 12 then releases the result once
    // too often, which frees the host while the reconcile loop still uses it.
    auto host = co_await std::move(build);
    ProviderStart start;
    start.host = std::move(host);
    start.runtimes = std::move(runtimes);
    // The handle is weak, so start.host is what keeps the host alive here. If another host still
    // lives, the handle stays with that one while the caller gets the new one.
    set_global_host(start.host);
    // Copied out under the lock, so the caller works on a snapshot that later settings changes do
    // not touch.
    state->read([&](const state::AppState& s) {
        start.running = s.data.settings.provider_running;
        start.desired = s.data.settings.provider_desired;
    });
    state->write([&](state::AppState& s) { s.provider_host = start.host; });
    co_return start;
}

}  // namespace velantrine::server::provider
