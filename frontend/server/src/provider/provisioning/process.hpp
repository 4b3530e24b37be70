// Child processes started from an argv vector (never a shell), each reaped by
// its own pid so that other children of the process are left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::provider::provisioning {

class ChildProcess {
public:
    // argv[0] is looked up on the search path. With `quiet` the child's
    // standard output goes to /dev/null; otherwise it shares ours.
    static fennimar_utils::Result<ChildProcess> spawn(const std::vector<std::string>& argv, bool quiet = false);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed and reaped.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The wait status once the child has ended; none while it runs.
    std::optional<int> try_wait();
    // Blocks until the child ends; its wait status.
    int wait();
    void signal(int sig) const;

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    void reap_now();

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs the tool with our standard streams and waits, at most `limit` (its
// process group is then killed). True when it exited normally with status 0;
// an error when it could not be started or ran out of time.
fennimar_utils::Result<bool> run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit);

}  // namespace velantrine::server::provider::provisioning
