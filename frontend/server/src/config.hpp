// Start parameters of the local server and the small process-wide helpers that
// the start-up, the app shell and the background tasks share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/build_info.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server {

enum class ServerMode : std::uint8_t {
    Tui = 0,     // plain server: UI WebSocket server, own signal handling
    Native = 1,  // run by the app shell with every desktop integration
};

// "Tui" or "Native".
std::string_view to_string(ServerMode mode);

struct ServerConfig {
    std::string host = "127.0.0.1";
    std::string version = fennimar_utils::build_info::kVersion;  // "3.5.9"
    std::optional<std::string> dist_dir;
    std::optional<std::filesystem::path> session_file;
    std::uint16_t port = 0;  // 0: a shared server picks a free loopback port
    std::uint16_t ws_port = 9301;
    ServerMode mode = ServerMode::Tui;
    // The headless server that claims and announces the data directory.
    bool shared = false;

    static ServerConfig defaults();
    static ServerConfig native();
    static ServerConfig native_shared();

    bool operator==(const ServerConfig&) const = default;
};

// The data directory, $HOME/.velantrine. Without a home directory: a private
// per-user folder under /tmp.
std::filesystem::path runtime_dir();

// Makes `dir` a 0700 directory owned by us (creating it, or tightening an
// existing one). False, with a warning logged, when it is not ours or not a directory.
bool ensure_private_dir(const std::filesystem::path& dir);

// At start: every file and folder the server creates from here on is its
// user's alone (umask 077), and the data folder `dir` is made 0700. A child
// that installs a program keeps the archive's modes itself.
void make_data_private(const std::filesystem::path& dir);

// A loopback TCP port that was free a moment ago; it is not reserved.
fennimar_utils::Result<std::uint16_t> free_port();

// The configured port, or free_port() when it is 0.
fennimar_utils::Result<std::uint16_t> resolve_port(const ServerConfig& config);

// The device's stable id from {runtime_dir}/device_id, made only when the
// file does not exist (or holds nothing). A read that fails otherwise (no
// descriptor, an I/O error) or a new id that cannot be stored is an error:
// a fresh id would leave everything sent to the stored one unfetched.
fennimar_utils::Result<std::string> device_id();

// A fresh random UUID v4, lower-case with hyphens.
std::string new_window_id();

// {runtime_dir}/session.
std::filesystem::path default_session_file();

// Initialises the TLS stack once per process; later calls only log at debug level.
void install_crypto_provider();

// UNIX seconds of the last local API activity; 0 until the first touch.
extern std::atomic<std::int64_t> LAST_ACTIVITY;

void touch_activity();
// Seconds since the last touch (saturating).
std::int64_t idle_secs();

// "http://127.0.0.1:{port}" of the REST server; the first value set stays.
void set_rest_base_url(std::uint16_t port);
std::optional<std::string> rest_base_url();

}  // namespace velantrine::server
