#include "provider/runtime/supervisor.hpp"

#include <spdlog/spdlog.h>

#include "fennimar_utils/async.hpp"

namespace velantrine::server::provider::runtime {

namespace asio = boost::asio;

RuntimeEngineBase::~RuntimeEngineBase() {
    std::lock_guard lock(runtime_->mutex);
    runtime_->proc.kill();
}

namespace {

constexpr std::uint32_t kMaxRestarts = 3;

// Our own engine is mounted under the key: the same process, not merely the key.
bool still_mounted(const engine::EngineRegistry& registry, const std::string& key, const SharedRuntime* proc) {
    const auto engine = registry.get_key(key);
    const auto* backed = dynamic_cast<const HasRuntime*>(engine.get());
    return backed && backed->runtime().get() == proc;
}

bool has_exited(SharedRuntime& proc) {
    std::lock_guard lock(proc.mutex);
    auto status = proc.proc.try_wait();
    return !status || status->has_value();
}

std::string tail_of(SharedRuntime& proc) {
    std::lock_guard lock(proc.mutex);
    return log_tail_of(proc.proc.config(), 20);
}

asio::awaitable<void> supervise(std::shared_ptr<SharedRuntime> proc, std::string key,
                                std::shared_ptr<engine::EngineRegistry> registry, SupervisorTimings timings) {
    std::uint32_t restarts = 0;
    for (;;) {
        co_await fennimar_utils::async::sleep_for(timings.check);
        if (!still_mounted(*registry, key, proc.get())) co_return;
        {
            std::lock_guard lock(proc->mutex);
            bound_runtime_log(proc->proc.config().log_path);
        }
        if (!has_exited(*proc)) {
            restarts = 0;
            continue;
        }
        if (restarts < kMaxRestarts) {
            const auto delay = timings.delays[restarts];
            ++restarts;
            spdlog::warn("runtime for {} exited; restarting in {}s (attempt {}/{})", key,
                         std::chrono::duration_cast<std::chrono::seconds>(delay).count(), restarts, kMaxRestarts);
            co_await fennimar_utils::async::sleep_for(delay);
            if (!still_mounted(*registry, key, proc.get())) co_return;
            auto restarting = restart_and_wait(proc, key);
            co_await std::move(restarting);
            continue;
        }
        bool demoted = false;
        {
            std::lock_guard lock(proc->mutex);
            demoted = proc->proc.demote_gpu();
        }
        if (demoted) {
            spdlog::warn("runtime for {} keeps exiting with GPU offload; demoting to CPU and restarting once", key);
            restarts = 0;
            auto restarting = restart_and_wait(proc, key);
            co_await std::move(restarting);
            continue;
        }
        spdlog::warn("runtime for {} keeps exiting; unmounting (self-heal will retry the mount)", key);
        const std::string tail = tail_of(*proc);
        if (!tail.empty()) spdlog::warn("runtime log tail for {}:\n{}", key, tail);
        if (still_mounted(*registry, key, proc.get())) registry->unmount(key);
        co_return;
    }
}

}  // namespace

void spawn_supervisor(asio::any_io_executor executor, std::shared_ptr<SharedRuntime> proc, std::string key,
                      std::shared_ptr<engine::EngineRegistry> registry, SupervisorTimings timings) {
    std::string name = "runtime supervisor " + key;
    fennimar_utils::async::spawn(executor, supervise(std::move(proc), std::move(key), std::move(registry), timings),
                                 std::move(name));
}

asio::awaitable<void> restart_and_wait(std::shared_ptr<SharedRuntime> proc, std::string key) {
    std::optional<ReadyProbe> probe;
    std::chrono::nanoseconds timeout{};
    {
        std::lock_guard lock(proc->mutex);
        if (auto restarted = proc->proc.restart_child(); !restarted) {
            spdlog::warn("runtime restart for {} failed: {}", key, restarted.error().to_string());
            co_return;
        }
        probe = proc->proc.config().ready;
        timeout = proc->proc.config().ready_timeout;
    }
    if (!probe) {
        spdlog::info("runtime for {} restarted", key);
        co_return;
    }
    std::function<bool()> exited = [p = proc.get()] { return has_exited(*p); };
    auto waiting = wait_ready(probe->port, probe->path, timeout, exited);
    switch (co_await std::move(waiting)) {
        case ReadyOutcome::Ready:
            spdlog::info("runtime for {} restarted", key);
            break;
        case ReadyOutcome::Exited:
            spdlog::warn("runtime for {} exited after restart; log tail:\n{}", key, tail_of(*proc));
            break;
        case ReadyOutcome::TimedOut: {
            spdlog::warn("runtime for {} did not become ready after restart; log tail:\n{}", key, tail_of(*proc));
            std::lock_guard lock(proc->mutex);
            proc->proc.kill();
            break;
        }
    }
}

}  // namespace velantrine::server::provider::runtime
