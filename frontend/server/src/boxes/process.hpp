// Children of the box agent: started from an argv with PATH set to the agent's
// search path, optionally in a process group of their own, and always reaped
// by their own pid (other parts of the server have children too).
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/media.hpp"

namespace velantrine::server::box_agent {

struct SpawnSpec {
    std::vector<std::string> argv;  // argv[0] is looked up on the search path
    std::vector<std::pair<std::string, std::string>> env;  // set after PATH
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool own_group = false;  // the child leads a new process group
    // Descriptors the child gets as its output instead of /dev/null (ignored when piped).
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Dropping the handle leaves the child running (it is then reaped by nobody here).
    bool survives_drop = false;
    // ffmpeg runs from its media command, whose argv then replaces `argv`.
    std::optional<fennimar_utils::media::Command> media;
};

class Child {
public:
    // The text is the system's error description.
    static std::expected<Child, std::string> spawn(const SpawnSpec& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running is killed (its group too when it leads one) and reaped.
    ~Child();

    pid_t pid() const { return pid_; }
    // Pipe ends, -1 when not piped; take_* hands the descriptor over.
    int take_stdin() { return std::exchange(stdin_, -1); }
    int take_stdout() { return std::exchange(stdout_, -1); }
    int take_stderr() { return std::exchange(stderr_, -1); }

    // The wait status once the child has ended; none while it runs.
    std::optional<int> try_wait();
    // Waits for the exit without blocking a thread; the wait status, or none
    // when `limit` passed first (the child then still runs).
    boost::asio::awaitable<std::optional<int>> wait(std::chrono::steady_clock::duration limit);
    // SIGKILL to the child (and its group when it leads one), then reaps it.
    boost::asio::awaitable<void> kill();
    bool running() const { return pid_ > 0 && !status_; }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    void release() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool own_group_ = false;
    bool survives_drop_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::optional<int> status_;
};

// Runs the child to its end, at most `limit`, in a process group of its own:
// its wait status, or "{program} timed out after N s" once the group is
// killed and the child reaped, or the system's text when it cannot start.
boost::asio::awaitable<std::expected<int, std::string>> run_to_end(SpawnSpec spec, std::chrono::seconds limit);

// The exit code of a wait status, -1 when a signal ended the child.
long long exit_code(int wait_status);

}  // namespace velantrine::server::box_agent
