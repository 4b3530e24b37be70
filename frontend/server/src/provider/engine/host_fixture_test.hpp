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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "provider/engine/fake_engine_test.hpp"
#include "provider/engine/host.hpp"
#include "provider/engine/mount.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::engine::testing {

using vtn::testing::run_on;

// A mining client that records every call as "op arg" and answers from its
// script: the node list, the ids that registration and healing yield, and
// the nodes whose loop runs.
class RecordingMiningLink final : public MiningLink {
public:
    boost::asio::awaitable<void> register_residency_authority(ResidencyAuthority authority) override {
        std::lock_guard lock(mutex_);
        authorities_.push_back(std::move(authority));
        co_return;
    }
    boost::asio::awaitable<fennimar_utils::Result<std::vector<OurNode>>> list_our_nodes(std::string device_id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("list " + device_id);
        co_return nodes;
    }
    boost::asio::awaitable<std::optional<std::string>> register_node(NodeRegistration node) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("register " + node.model_id);
        co_return registered_id;
    }
    boost::asio::awaitable<HealOutcome> heal_node_registration(NodeRegistration node) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("heal " + node.model_id);
        co_return healed;
    }
    boost::asio::awaitable<void> pause_node(std::string node_id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("pause " + node_id);
        running.erase(node_id);
        co_return;
    }
    boost::asio::awaitable<void> resume_node(std::string node_id) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("resume " + node_id);
        running.insert(node_id);
        co_return;
    }
    boost::asio::awaitable<bool> node_running(std::string node_id) override {
        std::lock_guard lock(mutex_);
        co_return running.contains(node_id);
    }
    boost::asio::awaitable<void> enforce_residency(ResidencyTest) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("enforce");
        co_return;
    }

    std::vector<ResidencyAuthority> authorities() const {
        std::lock_guard lock(mutex_);
        return authorities_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The script; set before the host runs.
    fennimar_utils::Result<std::vector<OurNode>> nodes = std::vector<OurNode>{};
    std::optional<std::string> registered_id;
    HealOutcome healed;
    std::set<std::string> running;

private:
    mutable std::mutex mutex_;
    std::vector<ResidencyAuthority> authorities_;
    std::vector<std::string> calls_;
};

// Mounting without engines: try_mount records "mount key" and mounts a
// FakeEngine of the key's spec unless the key's scripted failure says
// otherwise; do_unmount records "unmount key" and takes the engine out.
class RecordingMounter final : public Mounter {
public:
    boost::asio::awaitable<std::expected<void, std::string>> try_mount(std::shared_ptr<ProviderHost> host,
                                                                       std::string key) override {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("mount " + key);
            if (const auto it = failures.find(key); it != failures.end()) failure = it->second;
        }
        std::expected<void, std::string> result;
        const EngineSpec* spec = host->spec_for(split_key(key).model_id);
        if (failure) result = std::unexpected(*failure);
        else if (!spec) result = std::unexpected("model '" + key + "' is not provider-hostable");
        else host->registry()->mount(key, std::make_shared<FakeEngine>(*spec));
        host->record_result(key, result);
        co_return result;
    }
    boost::asio::awaitable<void> do_unmount(std::shared_ptr<ProviderHost> host, std::string key) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back("unmount " + key);
        }
        host->registry()->unmount(key);
        co_return;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::map<std::string, std::string> failures;  // mount key -> error text; set before use

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Provisioning that only says where things are: the spec it is given and the
// paths and checkpoint it was made with. Records the keys.
class StaticProvisioner final : public Provisioner {
public:
    explicit StaticProvisioner(Provisioned p) : provisioned_(std::move(p)) {}
    boost::asio::awaitable<std::expected<Provisioned, std::string>> provision(std::shared_ptr<ProviderHost>,
                                                                              EngineSpec spec, std::string key,
                                                                              bool) override {
        {
            std::lock_guard lock(mutex_);
            keys_.push_back(key);
        }
        Provisioned p = provisioned_;
        p.spec = std::move(spec);
        co_return p;
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        return keys_;
    }

private:
    Provisioned provisioned_;
    mutable std::mutex mutex_;
    std::vector<std::string> keys_;
};

// An engine load without a process: records its inputs and yields a FakeEngine of the spec it got.
class RecordingLoad {
public:
    EngineLoad load() {
        return [this](LoadInputs in) -> boost::asio::awaitable<fennimar_utils::Result<EngineHandle>> {
            EngineHandle engine = std::make_shared<FakeEngine>(in.spec);
            {
                std::lock_guard lock(mutex_);
                inputs_.push_back(std::move(in));
            }
            co_return engine;
        };
    }
    std::vector<LoadInputs> inputs() const {
        std::lock_guard lock(mutex_);
        return inputs_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoadInputs> inputs_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file of `size` bytes that takes no room on disk.
inline void sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

struct HostFixture {
    vtn::testing::TempDir dir;
    boost::asio::io_context ioc;
    std::shared_ptr<fennimar_utils::http::CurlClient> http =
        std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());
    std::shared_ptr<EngineRegistry> registry = std::make_shared<EngineRegistry>();

    std::filesystem::path models() const { return dir.path() / "models"; }
    std::filesystem::path runtimes() const { return dir.path() / "runtimes"; }
    std::filesystem::path policy_path() const { return dir.path() / "mining-router.json"; }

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
    std::shared_ptr<ProviderHost> host(std::vector<EngineSpec> specs) {
        return ProviderHost::create(config(std::move(specs)), registry);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_on(ioc, std::move(task));
    }
};

}  // namespace velantrine::server::provider::engine::testing
