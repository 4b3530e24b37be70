// The app side of the shared local server: its configuration, and finding,
// replacing or starting the server before the window opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"
#include "fennimar_utils/build_info.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::app {

// Native configuration with the web application directory and the session file.
server::ServerConfig server_config(bool shared);
// The configuration of the headless `--serve` child.
server::ServerConfig shared_server_config();

// What the command line asks for. Only the first argument picks the form;
// the window passes the whole command line on to the window toolkit.
struct WindowCommand {};
struct ServeCommand {};
// The plain server in the foreground, with its configuration.
struct PlainCommand {
    server::ServerConfig config;
};
struct HelpCommand {};
// A command line that names no valid form; the text says what is wrong.
struct UsageError {
    std::string message;
};
using Command = std::variant<WindowCommand, ServeCommand, PlainCommand, HelpCommand, UsageError>;

// `args` without the program name.
Command parse_command_line(std::span<const std::string_view> args);

// The ways to run the executable, for --help and usage errors.
std::string usage_text();

// The web application folder for an executable at `exe` (none: unknown):
// $VELANTRINE_NATIVE_DIST, else dist, web, ../web or ../Resources/web beside
// the executable, else "dist" of the working directory when it and every
// folder above are the user's (or root's) and writable by no one else (a
// sticky folder above excepted), else "" (none).
std::string dist_dir_for(const std::optional<std::filesystem::path>& exe);

// How a discovery runs; the defaults are the app's.
struct DiscoveryOptions {
    // The executable started with --serve; none: the running one.
    std::optional<std::filesystem::path> exe;
    // A server counts as current only with exactly these.
    std::string version = fennimar_utils::build_info::kVersion;
    std::string build = fennimar_utils::build_info::kBuildId;
    std::chrono::milliseconds replace_wait{5000};
    std::chrono::milliseconds replace_poll{200};
    std::chrono::milliseconds start_wait{15000};
    std::chrono::milliseconds start_poll{250};
    // Progress lines; standard error when empty.
    std::function<void(const std::string&)> say;
};

enum class ServerSource { Reused, Started, Embedded };

struct LocalServer {
    std::string base_url;  // "http://localhost:{port}"
    ServerSource source;
    std::uint16_t port = 0;
};

// The window's "Pair a watch": asks the local server on 127.0.0.1:`port` to
// open watch pairing as the desktop window's own control (which no page can
// send). Errors say why it did not open.
fennimar_utils::Status open_watch_pairing(std::uint16_t port);
// The web application's route of the pairing view.
inline constexpr const char* kPairingViewRoute = "watch";

// Reuses a current shared server, replaces an outdated one, starts the
// executable with --serve, or runs the server in-process. Fails only when even
// the in-process server cannot start.
fennimar_utils::Result<LocalServer> find_or_start_server(const DiscoveryOptions& options = {});

// find_or_start_server's server; on failure prints why and exits with status 1.
LocalServer start_local_server();

}  // namespace velantrine::app
