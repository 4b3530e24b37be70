// Engine runtime servers as child processes: started from an argument vector
// with their output appended to a log file, polled until they answer on their
// loopback readiness URL, restarted, killed, and switched once from GPU
// offload to CPU. Children are reaped by their own pid, never by waiting for
// any child, since other parts of the server have children of their own.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "provider/runtime/records.hpp"

namespace velantrine::server::provider::runtime {

struct ReadyProbe {
    std::uint16_t port = 0;
    std::string path;  // starts with "/"
};

struct GpuFallback {
    std::vector<std::string> gpu_args;  // flag and value, e.g. "-ngl", "999"
    std::vector<std::string> cpu_args;  // e.g. "-ngl", "0"
};

struct RuntimeProcConfig {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // applied after PATH, in order
    std::filesystem::path log_path = "/dev/null";
    std::optional<std::filesystem::path> cwd;
    std::optional<ReadyProbe> ready;
    std::chrono::nanoseconds ready_timeout = std::chrono::seconds(300);
    std::optional<GpuFallback> gpu_fallback;
    std::optional<std::filesystem::path> gpu_demote_marker;

    static RuntimeProcConfig make(std::filesystem::path program);
    RuntimeProcConfig arg(std::string value) &&;
    RuntimeProcConfig with_env(std::string name, std::string value) &&;
};

// One started child. Destroying the handle of a running child kills it; the
// kill never blocks, the exit is collected in the background. A recorded
// child's record goes once its exit has been collected.
class Child {
public:
    explicit Child(pid_t pid, std::shared_ptr<RuntimeRecords> records = nullptr, std::uint64_t start_time = 0)
        : pid_(pid), records_(std::move(records)), start_time_(start_time) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Non-blocking: the wait status once the child has ended, none while it runs.
    fennimar_utils::Result<std::optional<int>> try_wait();
    // SIGKILL and a background reap; errors ignored.
    void kill();

private:
    void release() noexcept;
    void reap_in_background() const;

    pid_t pid_ = -1;
    std::shared_ptr<RuntimeRecords> records_;
    std::uint64_t start_time_ = 0;
    std::optional<int> status_;
    bool kill_sent_ = false;
};

enum class ReadyOutcome : std::uint8_t { Ready, Exited, TimedOut };

// Polls GET http://127.0.0.1:{port}{path} every 500 ms (each probe bounded to
// 2 s) until a 2xx, an exit reported by `exited`, or the deadline; the exit is
// checked before every probe and the first probe is sent at once.
boost::asio::awaitable<ReadyOutcome> wait_ready(std::uint16_t port, std::string path,
                                                std::chrono::nanoseconds timeout, std::function<bool()> exited);

// The last `lines` lines of the configuration's log ("\n" joined, no trailing
// newline); empty when it cannot be read.
std::string log_tail_of(const RuntimeProcConfig& config, std::size_t lines);
// How much of a log's end the tail is taken from.
inline constexpr std::size_t kLogTailBytes = 64 * 1024;

// A runtime appends to its log across restarts and runs: past the cap the log
// is cut to its newest part, at each start and each supervisor check.
inline constexpr std::uintmax_t kRuntimeLogCap = 16u << 20;
inline constexpr std::size_t kRuntimeLogKeep = 4u << 20;
void bound_runtime_log(const std::filesystem::path& log);

class RuntimeProc {
public:
    // Starts the child and, when a probe is set, waits until it is ready. A
    // child that exits or never gets ready is killed and the error carries the
    // log tail. Abandoning the wait kills the child too.
    static boost::asio::awaitable<fennimar_utils::Result<RuntimeProc>> spawn(RuntimeProcConfig config);
    // Starts one child without waiting.
    static fennimar_utils::Result<Child> spawn_child(const RuntimeProcConfig& config);

    RuntimeProc(Child child, RuntimeProcConfig config) : child_(std::move(child)), config_(std::move(config)) {}

    // Kills the current child (not awaited) and starts a new one from config.
    // On a failed start the old, killed handle is kept.
    fennimar_utils::Result<void> restart_child();
    void kill() { child_.kill(); }
    // Switches the GPU flag's value to the CPU one, once; writes the marker.
    bool demote_gpu();
    fennimar_utils::Result<std::optional<int>> try_wait() { return child_.try_wait(); }

    pid_t pid() const { return child_.pid(); }
    const RuntimeProcConfig& config() const { return config_; }

private:
    Child child_;
    RuntimeProcConfig config_;
};

// The process shared by an engine and its supervisor; every use holds `mutex`
// for one short operation.
struct SharedRuntime {
    explicit SharedRuntime(RuntimeProc p) : proc(std::move(p)) {}
    std::mutex mutex;
    RuntimeProc proc;
};

}  // namespace velantrine::server::provider::runtime
