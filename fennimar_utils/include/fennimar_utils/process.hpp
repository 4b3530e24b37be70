// Starting child processes. Every child of the server starts through `spawn`
// (or `spawn_detached` for one that outlives us): it gets its three standard
// descriptors and nothing else of ours, with signals at their defaults.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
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
// For stdio[2] only: the child's standard error goes where its output goes.
inline constexpr int kSameAsOut = -3;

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

// What is kept of a child's output: at most `cap` bytes. Whatever comes past
// them is dropped and the output is over its cap.
class CappedOutput {
public:
    explicit CappedOutput(std::size_t cap) : cap_(cap) {}
    // Keeps what there is room for; false once the output went past the cap.
    bool add(std::string_view bytes);
    bool over() const { return over_; }
    std::size_t cap() const { return cap_; }
    const std::string& kept() const { return kept_; }
    std::string take() { return std::move(kept_); }

private:
    std::size_t cap_;
    std::string kept_;
    bool over_ = false;
};

// What a reader does once an output passed its cap. A cap bounds what is
// kept, not the work: by default the rest is read and dropped, and the child
// runs to its end or its time limit. Ending it there is for an output that is
// the result itself, where more than the cap is an error anyway.
enum class PastCap { ReadOn, End };

// The cap of a child whose standard output is not read (it goes where
// stdio[1] says).
inline constexpr std::size_t kOutputNotRead = 0;

struct Finished {
    int wait_status = 0;
    std::string out;        // standard output, at most the cap
    bool over_cap = false;  // it wrote more (with PastCap::End: and was ended for it)
};
// Runs the child to its end in a process group of its own. With `out_cap`
// above zero its standard output is a pipe of which at most `out_cap` bytes
// are kept (`over_cap` once it wrote more); with PastCap::End the group is
// then ended and the child reaped (the kill's status). At `limit` the group
// is killed, then every process of ours still holding the pipe, and the
// child is reaped: "{program} timed out after N s". Other errors:
// "{program}: {reason}".
fennimar_utils::Result<Finished> run_to_end(SpawnOptions options, std::chrono::seconds limit, std::size_t out_cap,
                                            PastCap past = PastCap::ReadOn);

// SIGKILL to every process of this user, other than us, that holds one of
// the pipes our descriptors `fds` are ends of (found by the pipe's inode in
// /proc/<pid>/fd). A child that closed them and runs on is left alone.
void end_pipe_holders(std::initializer_list<int> fds);

// Reads a child's pipe to its end into `into`, dropping what passes the cap.
// With PastCap::End it instead kills, once past the cap, the group `group`
// leads and every other holder of the pipe, and returns: the child is then
// the caller's to reap.
boost::asio::awaitable<void> drain(boost::asio::posix::stream_descriptor& pipe, CappedOutput& into, pid_t group,
                                   PastCap past = PastCap::ReadOn);

// Runs `program` with `args` (stdio on /dev/null) and waits for it, at most
// `limit` (see run_to_end): its exit status, 128 + the signal when a signal
// ended it.
fennimar_utils::Result<int> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::seconds limit);

}  // namespace fennimar_utils::process
