// Test scaffolding for the provider host: a private io_context with an HTTP
// transport on it, temporary models and runtimes roots, and a mining client
// that records what it is given.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "provider/engine/host.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::engine::testing {

// Runs `task` on `ioc` to its end (bounded); the context can be run again later.
template <class T>
T run_on(boost::asio::io_context& ioc, boost::asio::awaitable<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // With use_future, the result or the exception of the coroutine lands in the future; nothing
    // runs until the loop below drives the context.
    auto done = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The context runs in slices of at most 5 ms, and the limit is checked only between slices, so
    // a handler that blocks the thread is not cut short.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine did not finish in time");
        // A context that ran out of work stays stopped, and run_for would then return at once;
        // restart clears that state before each slice.
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(5));
    }
    // Rethrows here whatever the coroutine threw.
    return done.get();
}

class RecordingMiningLink final : public MiningLink {
public:
    boost::asio::awaitable<void> register_residency_authority(ResidencyAuthority authority) override {
        std::lock_guard lock(mutex_);
        authorities_.push_back(std::move(authority));
        co_return;
    }
    // Returns a copy taken under the lock, so the caller can walk it while further registrations
    // arrive.
    std::vector<ResidencyAuthority> authorities() const {
        std::lock_guard lock(mutex_);
        return authorities_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ResidencyAuthority> authorities_;
};

// Replaces existing content. The temporary stream closes at the end of its statement, so
// sparse_file can resize the file right afterwards.
inline void write_file(const std::filesystem::path& path, std::string_view content = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file of `size` bytes that takes no room on disk.
inline void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
    // resize_file needs an existing file; emptying it first makes the whole extended range read as
    // zeros.
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

// Member order matters: http is built from the executor of ioc, so ioc must be declared before it,
// and dir, declared first, is destroyed last.
struct HostFixture {
    vtn::testing::TempDir dir;
    boost::asio::io_context ioc;
    std::shared_ptr<fennimar_utils::http::CurlClient> http =
        std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());
    std::shared_ptr<EngineRegistry> registry = std::make_shared<EngineRegistry>();

    std::filesystem::path models() const { return dir.path() / "models"; }
    std::filesystem::path runtimes() const { return dir.path() / "runtimes"; }
    std::filesystem::path policy_path() const { return dir.path() / "mining-router.json"; }

    // Mining, mounter, provisioner and clock stay unset; a test that needs them fills in the
    // returned config and calls ProviderHost::create itself.
    ProviderConfig config(std::vector<EngineSpec> specs, std::string backend_url = "http://127.0.0.1:9") const {
        ProviderConfig c;
        c.models_dir = models().string();
        c.runtimes_dir = runtimes().string();
        c.device_id = "device-1";
        c.device_name = "velantrine-linux";
        c.endpoint = "http://127.0.0.1:4321";
        c.hardware_tag = "linux-x86_64";
        c.specs = std::move(specs);
        c.http = http;
        c.backend_url = std::move(backend_url);
        c.policy_path = policy_path();
        return c;
    }
    // Hosts made by one fixture share its registry, so an engine mounted through one is seen by
    // the others.
    std::shared_ptr<ProviderHost> host(std::vector<EngineSpec> specs) {
        return ProviderHost::create(config(std::move(specs)), registry);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_on(ioc, std::move(task));
    }
};

}  // namespace velantrine::server::provider::engine::testing
