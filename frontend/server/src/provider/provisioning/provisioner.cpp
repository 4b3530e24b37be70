/*
 * Settles the runtime first and then takes one of two ways: music specs return early with their
 * optional checkpoint fetch, all others ask the backend for a plan and download what it names.
 * Progress is written to the host's table under the mount key and has to be erased before a
 * failure is returned, or the key would still look like a running download. Errors from the
 * helpers are flattened to text, logged and handed back as the unexpected value.
 */
#include "provider/provisioning/provisioner.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "provider/engine/weights.hpp"
#include "provider/provisioning/files.hpp"
#include "provider/provisioning/runtime_install.hpp"

namespace velantrine::server::provider::provisioning {

namespace asio = boost::asio;
using engine::ProviderHost;

namespace {

using Failed = std::unexpected<std::string>;

// The callback keeps its own copy of the key and the table's cell but not the host. Each call
// replaces the whole entry, and an absent total means the size is not known.
ProgressFn progress_for(const std::shared_ptr<ProviderHost>& host, const std::string& key) {
    return [key, cell = host->downloads_cell()](std::uint64_t done, std::optional<std::uint64_t> total) {
        cell->write([&](engine::ProgressMap& map) {
            map.insert_or_assign(key, engine::DownloadProgress{.done_bytes = done, .total_bytes = total});
        });
    };
}

// A key without an entry is left alone, so failure paths may call this without knowing whether
// progress was ever written.
void clear_progress(const std::shared_ptr<ProviderHost>& host, const std::string& key) {
    host->downloads_cell()->write([&](engine::ProgressMap& map) {
        if (const auto it = map.find(key); it != map.end()) map.erase(it);
    });
}

}  // namespace

ModelProvisioner::ModelProvisioner(std::shared_ptr<fennimar_utils::http::CurlClient> downloads,
                                   ProvisioningOptions options)
    : downloads_(std::move(downloads)), options_(std::move(options)) {}

DownloadServices ModelProvisioner::services() const {
    return DownloadServices{
        .fetch = FetchSettings{.client = downloads_, .backoff_unit = options_.backoff_unit},
        .torrent = TorrentSettings{.client = downloads_,
                                   .aria2c = options_.aria2c,
                                   .poll_interval = options_.torrent_poll,
                                   .dht_entry_point = options_.dht_entry_point,
                                   .dht_file = options_.dht_file},
    };
}

// The arguments are taken by value so that they live in the coroutine across its suspensions;
// `config` stays a valid reference because `host` is held here.
asio::awaitable<std::expected<engine::Provisioned, std::string>> ModelProvisioner::provision(
    std::shared_ptr<ProviderHost> host, engine::EngineSpec spec, std::string key, bool explicit_download) {
    const engine::KeyParts parts = engine::split_key(key);
    const engine::ProviderConfig& config = host->config();
    const DownloadServices download = services();
    const ProgressFn progress = progress_for(host, key);

    std::optional<std::filesystem::path> runtime_path;
    if (spec.runtime) {
        const engine::RuntimeSpec& runtime = *spec.runtime;
        // A runtime of the user's own counts whatever platform ours is built for.
        const bool overridden = engine::runtime_override(runtime).has_value();
        // Checked here before ensure_runtime, which accepts files already on disk before it
        // compares platforms. A foreign runtime is therefore refused even when it is installed,
        // and the message can name the model.
        if (!overridden && (runtime.os != options_.device.os || runtime.arch != options_.device.arch)) {
            clear_progress(host, key);
            co_return Failed(fmt::format("model '{}' needs the {} runtime ({}-{}); this device runs {}-{}",
                                         spec.model_id, runtime.name, runtime.os, runtime.arch, options_.device.os,
                                         options_.device.arch));
        }
        RuntimeServices runtime_services{.fetch = download.fetch, .backend_http = config.http, .device = options_.device};
        auto ensuring = ensure_runtime(std::move(runtime_services), runtime, config.runtimes_dir, config.skip_download,
                                       progress);
        auto installed = co_await std::move(ensuring);
        if (!installed) {
            const std::string text = installed.error().to_string();
            spdlog::warn("runtime provisioning failed for {}: {}", spec.model_id, text);
            clear_progress(host, key);
            co_return Failed(text);
        }
        runtime_path = std::move(*installed);
    }

    // `spec` stays untouched for the log messages further down, while `copy` is given the planned
    // files and is moved into the result.
    engine::EngineSpec copy = spec;
    if (spec.modality == engine::Modality::Music) {
        // A plain mount goes on without the checkpoints; only an explicit download fetches them,
        // and only when a runtime is there to do it and they are not present yet.
        if (explicit_download && runtime_path && !engine::music_weights_present(*runtime_path)) {
            // The fetch callback takes no progress function, so this one entry, with zero bytes
            // and no total, is all the table shows while it runs.
            progress(0, std::nullopt);
            fennimar_utils::Status fetched =
                fennimar_utils::err("fetching the music checkpoints is not available in this build");
            if (options_.fetch_music_weights) {
                auto fetching = options_.fetch_music_weights(copy, *runtime_path);
                fetched = co_await std::move(fetching);
            }
            clear_progress(host, key);
            if (!fetched) {
                const std::string text = fetched.error().to_string();
                spdlog::warn("music weights fetch failed for {}: {}", spec.model_id, text);
                co_return Failed(text);
            }
        }
        // Worked out before the return, because `copy` is moved into the first member there and
        // could not be relied on for the second.
        std::filesystem::path weights_dir = copy.weights_dir(config.models_dir, config.weight_dirs);
        co_return engine::Provisioned{.spec = std::move(copy),
                                      .weights_dir = std::move(weights_dir),
                                      .executable = std::move(runtime_path)};
    }

    engine::BackendAccess backend = host->backend_access();
    auto discovering = materialize_downloads(std::move(backend), options_.hubs, spec.model_id, parts.quantization);
    auto plan = co_await std::move(discovering);
    if (!plan) {
        const std::string text = plan.error().to_string();
        spdlog::warn("weights discovery failed for {}: {}", key, text);
        clear_progress(host, key);
        co_return Failed(text);
    }
    // Recorded before any file is fetched, so the host keeps the declared checkpoint even if the
    // download fails. A plan without one leaves the host's record as it was.
    if (plan->active_checkpoint) host->set_active_checkpoint(spec.model_id, *plan->active_checkpoint);
    copy.files = required_files_from_plan(copy, *plan);
    // Copied now because the plan is moved away by the next call; the file list above has to be
    // read before that too.
    const std::optional<std::string> checkpoint = plan->active_checkpoint;

    auto fetching = ensure_weights_progress(download, copy, config.models_dir, config.weight_dirs, std::move(*plan),
                                            host->control_for(key), parts.quantization, config.skip_download,
                                            progress);
    auto layout = co_await std::move(fetching);
    // Cleared before the result is looked at, so success and failure both leave the table without
    // this key.
    clear_progress(host, key);
    if (!layout) {
        const std::string text = layout.error().to_string();
        spdlog::warn("provisioning failed for {}: {}", spec.model_id, text);
        co_return Failed(text);
    }
    co_return engine::Provisioned{.spec = std::move(copy),
                                  .weights_dir = std::move(layout->weights_dir),
                                  .base_dir = std::move(layout->base_dir),
                                  .executable = std::move(runtime_path),
                                  .checkpoint = checkpoint};
}

}  // namespace velantrine::server::provider::provisioning
