// Weights on disk as the routes manage them: downloads inside their request,
// the background retry of a failed key, and deletion.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "fennimar_utils/async.hpp"
#include "provider/engine/host.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engine/weights.hpp"

namespace velantrine::server::provider::engine {

namespace asio = boost::asio;
using Outcome = std::expected<void, std::string>;

asio::awaitable<Outcome> ProviderHost::download(std::string model_id, std::optional<std::string> quantization) {
    const std::string key = mount_key(model_id, quantization);
    auto inner = download_inner(std::move(model_id), std::move(quantization));
    Outcome result = co_await std::move(inner);
    record_result(key, result);
    co_return result;
}

asio::awaitable<Outcome> ProviderHost::download_inner(std::string model_id, std::optional<std::string> quantization) {
    const EngineSpec* found = spec_for(model_id);
    if (!found) co_return std::unexpected("model '" + model_id + "' is not provider-hostable");
    EngineSpec spec = *found;
    std::string key = mount_key(model_id, quantization);
    const auto checkpoint = active_checkpoint_for(model_id);
    if (is_downloaded(spec, checkpoint, quantization)) co_return Outcome{};
    auto guard = LoadingGuard::acquire(loading_, key);
    if (!guard) co_return std::unexpected(std::string("already loading"));
    control_for(key)->reset();
    auto provisioning = provision(std::move(spec), std::move(key), true);
    auto provisioned = co_await std::move(provisioning);
    if (!provisioned) co_return std::unexpected(provisioned.error());
    co_return Outcome{};
}

asio::awaitable<void> ProviderHost::retry(std::string model_id, std::optional<std::string> quantization) {
    std::string key = mount_key(model_id, quantization);
    clear_error(key);
    const bool wanted = desired_.read([&](const KeySet& set) { return set.contains(key); });
    if (wanted) {
        auto mounting = try_mount(std::move(key));
        (void)co_await std::move(mounting);
        co_return;
    }
    auto downloading = download(std::move(model_id), std::move(quantization));
    (void)co_await std::move(downloading);
}

namespace {

// One deletion step on a blocking worker: its failure text, if any.
using DeleteStep = std::function<std::optional<std::string>()>;

asio::awaitable<std::optional<std::string>> run_delete_step(DeleteStep step) {
    try {
        auto running = fennimar_utils::async::run_blocking(std::move(step));
        co_return co_await std::move(running);
    } catch (const std::exception& e) {
        co_return std::string("delete task failed: ") + e.what();
    }
}

}  // namespace

asio::awaitable<Outcome> ProviderHost::delete_weights(std::string model_id, std::optional<std::string> quantization) {
    const EngineSpec* spec = spec_for(model_id);
    if (!spec) co_return std::unexpected("model '" + model_id + "' is not provider-hostable");
    const std::string key = mount_key(model_id, quantization);
    // The folder holds every quantization of the model: any of them in use keeps it.
    const auto of_model = [&](std::string_view k) { return split_key(k).model_id == model_id; };
    if (std::ranges::any_of(registry_->keys(), of_model)) {
        co_return std::unexpected(std::string("unmount the model before deleting its weights"));
    }
    if (loading_->read([&](const KeySet& set) { return std::ranges::any_of(set, of_model); })) {
        co_return std::unexpected(std::string("a download or mount is in progress; wait for it to finish"));
    }
    control_for(key)->cancel();
    clear_error(key);
    downloads_->write([&](ProgressMap& map) { map.erase(key); });
    set_desired(key, false);
    loaded_checkpoints_->write([&](CheckpointMap& map) { map.erase(key); });

    const std::filesystem::path dir = spec->weights_dir(config_.models_dir, config_.weight_dirs);
    std::error_code exists_ec;
    if (std::filesystem::symlink_status(dir, exists_ec).type() != std::filesystem::file_type::not_found && !exists_ec) {
        DeleteStep remove = [dir]() -> std::optional<std::string> {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            if (ec) return "deleting weights at " + dir.string() + ": " + ec.message();
            return std::nullopt;
        };
        auto removing = run_delete_step(std::move(remove));
        if (auto failure = co_await std::move(removing)) co_return std::unexpected(*failure);
    }
    if (spec->modality == Modality::Music && spec->runtime && config_.delete_music_checkpoints) {
        DeleteStep remove = [binary = runtime_executable(config_.runtimes_dir, *spec->runtime),
                             erase = config_.delete_music_checkpoints]() -> std::optional<std::string> {
            auto removed = erase(binary);
            if (!removed) return removed.error().to_string();
            return std::nullopt;
        };
        auto removing = run_delete_step(std::move(remove));
        if (auto failure = co_await std::move(removing)) co_return std::unexpected(*failure);
    }
    spdlog::info("deleted weights for {} at {}", model_id, dir.string());
    co_return Outcome{};
}

}  // namespace velantrine::server::provider::engine
