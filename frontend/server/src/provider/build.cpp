#include "provider/build.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <mutex>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "platform.hpp"
#include "provider/engine/builtin_models.hpp"
#include "provider/placement/policy/config.hpp"

namespace velantrine::server::provider {

namespace {

std::mutex global_mutex;
// Weak: the host's owner (the server's run) ends it with its runtime; a
// process-lifetime reference would outlive the executor its clients use.
std::weak_ptr<engine::ProviderHost> global;

}  // namespace

std::shared_ptr<engine::ProviderHost> global_host() {
    std::lock_guard lock(global_mutex);
    return global.lock();
}

void set_global_host(std::shared_ptr<engine::ProviderHost> host) {
    std::lock_guard lock(global_mutex);
    if (global.expired()) global = std::move(host);
}

std::vector<engine::EngineSpec> build_hostable_specs() {
    return engine::build_hostable_specs({std::string(os_name()), std::string(arch_name())});
}

MiningIdentity ensure_mining_identity(state::StateLock& state) {
    return state.write([](state::AppState& s) {
        auto& settings = s.data.settings;
        if (!settings.mining_device_id || settings.mining_device_id->empty()) {
            boost::uuids::random_generator generate;  // the OS's CSPRNG
            settings.mining_device_id = boost::uuids::to_string(generate());
        }
        MiningIdentity identity{*settings.mining_device_id, settings.mining_device_name.value_or(default_node_name())};
        (void)s.save();  // without it the id lives in memory and the next start makes another
        return identity;
    });
}

boost::asio::awaitable<std::shared_ptr<engine::ProviderHost>> build_provider_host(ProviderHostInputs inputs) {
    auto executor = co_await boost::asio::this_coro::executor;
    const std::string data_dir = inputs.data_dir.string();
    engine::ProviderConfig config{
        .models_dir = fmt::format("{}/models", data_dir),
        .runtimes_dir = fmt::format("{}/runtimes", data_dir),
        .device_id = std::move(inputs.device_id),
        .device_name = std::move(inputs.device_name),
        .endpoint = fmt::format("http://127.0.0.1:{}", inputs.port),
        .hardware_tag = hardware_tag(),
        .specs = std::move(inputs.specs),
        .sessions = std::move(inputs.sessions),
        .mining = std::move(inputs.mining),
        .max_concurrent = 2,
        .skip_download = false,
        .http = std::make_shared<fennimar_utils::http::CurlClient>(executor),
        .backend_url = std::move(inputs.backend_url),
        .policy_path = placement::policy::config_path(inputs.data_dir),
    };
    auto host = engine::ProviderHost::create(std::move(config), std::make_shared<engine::EngineRegistry>());
    co_await host->register_residency_authority();
    fennimar_utils::async::spawn(executor, engine::reconcile_loop(host, inputs.reconcile_period), "provider reconcile");
    co_return host;
}

}  // namespace velantrine::server::provider
