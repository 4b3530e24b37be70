// The engine runtimes a server has running, one small file each in the data
// folder, so that a server starting after a crash can stop the runtimes its
// predecessor left behind (they would otherwise keep their ports and memory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/json.hpp"

namespace velantrine::server::provider::runtime {

// When a live process started (clock ticks after boot, as /proc gives it);
// none when there is no such process. With the pid it names one process,
// never a later one that reuses the pid.
std::optional<std::uint64_t> process_start_time(pid_t pid);
// The argument vector as /proc shows it; none when it cannot be read.
std::optional<std::vector<std::string>> process_command_line(pid_t pid);

struct RuntimeRecord {
    std::int64_t pid = 0;
    std::uint64_t start_time = 0;
    std::vector<std::string> argv;
    std::int64_t server_pid = 0;  // the server that started it
    std::uint64_t server_start_time = 0;
    bool operator==(const RuntimeRecord&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RuntimeRecord& r);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, RuntimeRecord& out);

class RuntimeRecords {
public:
    explicit RuntimeRecords(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Records a runtime this process just started; its start time, or none
    // (logged) when it could not be recorded.
    std::optional<std::uint64_t> add(pid_t pid, const std::vector<std::string>& argv) const;
    // Forgets a runtime once it has been reaped.
    void remove(pid_t pid, std::uint64_t start_time) const;
    // Stops (SIGKILL) each recorded runtime whose server is gone and which is
    // still the process recorded (pid, start time and command line), and drops
    // the records of gone servers. Records of a live server stay. The pids stopped.
    std::vector<pid_t> stop_orphans() const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// The records this process's runtimes go to: the ones the server start-up
// set while their owner keeps them; none otherwise.
std::shared_ptr<RuntimeRecords> runtime_records();
void set_runtime_records(std::shared_ptr<RuntimeRecords> records);

}  // namespace velantrine::server::provider::runtime
