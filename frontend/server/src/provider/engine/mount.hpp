// Mounting and unmounting: the frame around the engines' loads (loading mark,
// provisioning, the registry, the mining node) and its reverse.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "provider/engine/host.hpp"
#include "provider/engine/mounting.hpp"
#include "provider/engine/registry.hpp"
#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::engine {

// Marks one mount key as loading for as long as it lives. The mark belongs to
// the guard that set it: only this guard takes it away again, so nothing else
// (an unmount among them) can open the key to a second mount or download.
class LoadingGuard {
public:
    // None when the key is already loading.
    static std::optional<LoadingGuard> acquire(SharedCell<KeySet> loading, std::string key);
    LoadingGuard(LoadingGuard&& other) noexcept;
    LoadingGuard& operator=(LoadingGuard&&) = delete;
    LoadingGuard(const LoadingGuard&) = delete;
    LoadingGuard& operator=(const LoadingGuard&) = delete;
    ~LoadingGuard();

private:
    LoadingGuard(std::string key, SharedCell<KeySet> loading) : key_(std::move(key)), loading_(std::move(loading)) {}
    std::string key_;
    SharedCell<KeySet> loading_;
};

// What an engine's load gets from the frame.
struct LoadInputs {
    std::string key;  // the mount key: the supervisor watches the engine under it
    EngineSpec spec;
    std::filesystem::path weights_dir;
    std::optional<std::filesystem::path> base_dir;  // base weights of an adapter model
    std::optional<std::filesystem::path> runtime;
    std::shared_ptr<EngineRegistry> registry;
    std::uint32_t max_concurrent = 1;
};

using EngineLoad = std::function<boost::asio::awaitable<fennimar_utils::Result<EngineHandle>>(LoadInputs)>;

// The loads this build has, by modality. In-process loads (speech) report
// failures in the error's debug form, runtime-backed ones in its display form.
struct EngineLoaders {
    std::map<Modality, EngineLoad> loads;
};

// Whether the modality's engine fronts a runtime process.
bool needs_runtime(Modality modality);

class HostMounter final : public Mounter {
public:
    explicit HostMounter(EngineLoaders loaders) : loaders_(std::move(loaders)) {}

    boost::asio::awaitable<std::expected<void, std::string>> try_mount(std::shared_ptr<ProviderHost> host,
                                                                       std::string key) override;
    boost::asio::awaitable<void> do_unmount(std::shared_ptr<ProviderHost> host, std::string key) override;

    // The frame without recording its outcome.
    boost::asio::awaitable<std::expected<void, std::string>> try_mount_inner(std::shared_ptr<ProviderHost> host,
                                                                             std::string key);

private:
    EngineLoaders loaders_;
};

}  // namespace velantrine::server::provider::engine
