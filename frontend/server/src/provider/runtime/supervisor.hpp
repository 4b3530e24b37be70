// One background task per engine runtime process: restarts a process that
// exited (with growing pauses), gives up GPU offload once, and finally takes
// the engine out of the registry.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "provider/engine/registry.hpp"
#include "provider/runtime/runtime_proc.hpp"

namespace velantrine::server::provider::runtime {

// An engine that fronts a runtime process. The supervisor compares this
// process with its own to know the engine under its key is still its engine.
class HasRuntime {
public:
    virtual ~HasRuntime() = default;
    virtual std::shared_ptr<SharedRuntime> runtime() const = 0;
};

// The engine base of the runtime-backed engines: dropping it kills the child
// (the supervisor's reference keeps the record, not the process).
class RuntimeEngineBase : public engine::MiningEngine, public HasRuntime {
public:
    explicit RuntimeEngineBase(std::shared_ptr<SharedRuntime> runtime) : runtime_(std::move(runtime)) {}
    ~RuntimeEngineBase() override;
    std::shared_ptr<SharedRuntime> runtime() const override { return runtime_; }

private:
    std::shared_ptr<SharedRuntime> runtime_;
};

struct SupervisorTimings {
    std::chrono::steady_clock::duration check = std::chrono::seconds(15);
    std::array<std::chrono::steady_clock::duration, 3> delays = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                                 std::chrono::seconds(60)};
};

// Starts the supervisor of `proc`, watching the engine mounted under the
// mount key `key`; returns at once. The task ends when that engine (the one
// holding `proc`) is no longer mounted, or after unmounting it itself.
void spawn_supervisor(boost::asio::any_io_executor executor, std::shared_ptr<SharedRuntime> proc, std::string key,
                      std::shared_ptr<engine::EngineRegistry> registry, SupervisorTimings timings = {});

// Restarts the process and waits for readiness; reports by log lines only.
boost::asio::awaitable<void> restart_and_wait(std::shared_ptr<SharedRuntime> proc, std::string key);

}  // namespace velantrine::server::provider::runtime
