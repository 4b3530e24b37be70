// The persona start-up: folders, the store, the skill maintenance of the
// stored personas, the legacy canvas clearing, the persona runtime and its five
// background tasks. Its process-wide values are cells of one Startup object,
// each set at most once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "local/skills.hpp"

namespace velantrine::server::local {

class LocalStore;
class LocalRuntime;
struct TurnServices;

// A value set at most once and then read without locking; a second set
// keeps the first value.
template <class T>
class OnceCell {
public:
    OnceCell() = default;
    ~OnceCell() { delete value_.load(); }
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    bool set(T value) {
        auto fresh = std::make_unique<T>(std::move(value));
        T* expected = nullptr;
        if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
        fresh.release();
        return true;
    }
    const T* get() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<T*> value_{nullptr};
};

// The starters of the background tasks; each returns at once.
struct TaskStarters {
    std::function<void(std::shared_ptr<LocalStore>, std::shared_ptr<LocalRuntime>)> inbox_loop;
    std::function<void(std::shared_ptr<LocalRuntime>)> room_loop;
    std::function<void(std::shared_ptr<LocalRuntime>)> review_sweeper;
    std::function<void(std::shared_ptr<LocalStore>)> outbox_flusher;
    std::function<void(std::shared_ptr<LocalStore>, std::shared_ptr<LocalRuntime>)> routine_scheduler;
};

struct StartupDeps {
    skills::Deps skills;
    TaskStarters tasks;
};

// The skill catalogue and the task starters built so far.
StartupDeps builtin_deps();

// Everything a persona turn of this process reaches, each one set; its tasks
// run on `executor`.
TurnServices process_turn_services(boost::asio::any_io_executor executor);

class Startup {
public:
    explicit Startup(StartupDeps deps);

    // Brings the persona runtime up under `data_dir`, the data directory; a
    // call after a successful one returns at once. Fails only before the
    // store is open: "creating local persona root", "creating local
    // workspaces", "creating local blobs" or the store's own errors.
    boost::asio::awaitable<fennimar_utils::Status> init(std::uint16_t port, std::string data_dir);

    // "http://127.0.0.1:{port}" once set.
    const std::string* base_url() const { return base_url_.get(); }
    const std::filesystem::path* blobs_root() const { return blobs_root_.get(); }
    // Empty until the runtime runs.
    std::shared_ptr<LocalRuntime> runtime() const;

private:
    StartupDeps deps_;
    OnceCell<std::string> base_url_;
    OnceCell<std::filesystem::path> blobs_root_;
    OnceCell<std::shared_ptr<LocalRuntime>> runtime_;
};

// The process's one start-up, with the built-in catalogue and task starters.
Startup& process_startup();

// The server's call: process_startup().init(...).
boost::asio::awaitable<fennimar_utils::Status> init(std::uint16_t port, std::string data_dir);

}  // namespace velantrine::server::local
