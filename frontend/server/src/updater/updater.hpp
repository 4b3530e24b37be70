// The self-updater: the release lookup, the update record every route answers
// with, the download of the update image and its manifest, and the apply step
// that checks the image, stages it and hands it to a detached script.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/json.hpp"
#include "router.hpp"

namespace velantrine::server::updater {

enum class Phase : std::uint8_t { Idle, Downloading, Ready, Applying, Error };
std::string_view to_string(Phase phase);

struct ReleaseInfo {
    std::string version;
    std::string release_notes;
    std::vector<std::string> downloads;
    bool operator==(const ReleaseInfo&) const = default;
};

struct UpdaterFields {
    std::string error;
    std::optional<ReleaseInfo> release;
    std::optional<std::string> artifact_url;
    std::optional<std::filesystem::path> artifact_path;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    Phase phase = Phase::Idle;
};

// The one update record; the lock is held only for copies and assignments.
class UpdaterShared {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(fields_);
    }

private:
    std::mutex mutex_;
    UpdaterFields fields_;
};

// What the updater works with; the process default comes from the build and
// the data directory, tests pass their own.
struct UpdaterOptions {
    std::filesystem::path runtime;  // the data directory
    std::string current_version;
    // Ed25519 public key (hex) that signs update manifests; empty: none built in.
    std::string public_key_hex;
    // No byte for this long ends a transfer.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
    // Where the script installs; empty: /opt/velantrine when writable, else
    // $HOME/.local/opt/velantrine.
    std::filesystem::path install_root;
    // The program the script starts again when the update fails.
    std::filesystem::path running_executable;
    // The server the script waits for (this process by default); none: no wait.
    std::optional<std::uint32_t> server_pid;
    int script_sleep_secs = 15;
    int server_wait_polls = 45;
};
UpdaterOptions default_options();

// The process's record, created on first use.
UpdaterShared& shared_record();

// Exactly three '.'-separated unsigned 32-bit numbers, each with an optional
// leading '+'; nothing else.
std::optional<std::array<std::uint32_t, 3>> parse_semver(std::string_view text);
// Both parse (white space around them trimmed first) and the candidate is greater.
bool is_newer(std::string_view candidate, std::string_view current);
// Why `release` may not be installed over `running`: an older signed release
// would bring back a hole the running one fixed.
std::optional<std::string> not_newer(std::string_view release, std::string_view running);
// The first URL for this platform and processor, else for this platform, else
// the release origin's fallback.
std::string pick_artifact(const std::vector<std::string>& downloads, std::string_view version);

// GET {base}/api/version/latest through the backend's client. An error text,
// no release record (nullopt), or the release.
using Lookup = std::expected<std::optional<ReleaseInfo>, std::string>;
boost::asio::awaitable<Lookup> fetch_latest_release(std::string base_url);

net::Response status_json(UpdaterShared& record, const UpdaterOptions& options);

boost::asio::awaitable<void> check(UpdaterShared& record, const UpdaterOptions& options);
// Starts the transfer on the caller's executor and returns without waiting.
boost::asio::awaitable<void> download(UpdaterShared& record, const UpdaterOptions& options);
void relaunch(UpdaterShared& record, const UpdaterOptions& options);
void spawn_apply_now(UpdaterShared& record, const UpdaterOptions& options, const std::filesystem::path& image);
// True when {runtime}/.relaunch exists and was modified at or after `since`.
bool relaunch_requested_since(std::chrono::system_clock::time_point since);

// The manifest kept beside an image at "{image}.json".
struct Manifest {
    std::string version;
    std::uint64_t size = 0;
    std::string sha256;     // lower-case hex
    std::string signature;  // hex Ed25519 over signed_text()
    std::string signed_text() const;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, Manifest& out);

// A path as one single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);

struct ScriptParams {
    std::filesystem::path base;     // the data directory
    std::filesystem::path stage;    // holds velantrine/
    std::filesystem::path install_root;
    std::filesystem::path old_executable;
    std::optional<std::uint32_t> server_pid;
    std::string server_start_time;  // field 22 of /proc/{pid}/stat
    int sleep_secs = 15;
    int wait_polls = 45;
};
std::string apply_script(const ScriptParams& params);
// Field 22 of /proc/{pid}/stat (the start time in clock ticks), when readable.
std::optional<std::string> process_start_time(std::uint32_t pid);

void register_routes(RouteTable& table);

}  // namespace velantrine::server::updater
