// Starting child processes. Every child of the server starts through `spawn`
// (or `spawn_detached` for one that outlives us): it gets its three standard
// descriptors and nothing else of ours, with signals at their defaults.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/media.hpp"

namespace fennimar_utils::process {

// A standard descriptor of the child: /dev/null, ours as it is, or (any value
// >= 0) a descriptor of ours put in its place.
inline constexpr int kDevNull = -1;
inline constexpr int kInherit = -2;

struct SpawnOptions {
    // A path, or a bare name looked up on our own PATH.
    std::string program;
    std::vector<std::string> argv;  // argv[0] included
    // "NAME=value" entries; none: our environment.
    std::optional<std::vector<std::string>> env;
    std::array<int, 3> stdio{kDevNull, kDevNull, kDevNull};
    std::optional<std::filesystem::path> cwd;
    bool own_group = false;  // the child leads a new process group
    // ffmpeg and ffprobe start only with the command their argv came from
    // (it need not outlive the call).
    const media::Command* media = nullptr;
};

// Our environment as "NAME=value" entries with each of `set` replacing or
// adding its variable, later ones winning.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set);

// Starts the child and returns its pid; it is the caller's to reap. Every
// descriptor above 2 is closed in the child, close-on-exec or not. EPERM for
// ffmpeg or ffprobe without their media command (media::start_refusal).
std::expected<pid_t, std::error_code> spawn(const SpawnOptions& options);

// Runs `program` with `args` (argv[0] is the program path) in the background.
// The error is the system's text when the program could not be executed.
fennimar_utils::Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

struct Finished {
    int wait_status = 0;
    std::string out;  // standard output, when collected
};
// Runs the child to its end in a process group of its own, collecting its
// standard output when `collect_out` (stdio[1] is then a pipe). At `limit`
// the group is killed and the child reaped: "{program} timed out after N s".
// Other errors: "{program}: {reason}".
fennimar_utils::Result<Finished> run_to_end(SpawnOptions options, std::chrono::seconds limit, bool collect_out);

// Runs `program` with `args` (stdio on /dev/null) and waits for it, at most
// `limit` (see run_to_end): its exit status, 128 + the signal when a signal
// ended it.
fennimar_utils::Result<int> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::seconds limit);

}  // namespace fennimar_utils::process
