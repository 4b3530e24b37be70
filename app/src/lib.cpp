/*
 * Reads the command line into a command value, and finds or starts the local server that a window
 * talks to. Discovery has three stages: reuse an announced server whose version and build match,
 * else ask the outdated one to stop and start a detached child, else run an embedded server in
 * this process. The child is this same executable run with `--serve`, and it is found through its
 * announcement, not through a handle. The remaining code picks the folder of web files for a
 * server's config and asks a running server to open watch pairing.
 */
#include "lib.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "announce.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/json.hpp"
#include "raw_request.hpp"
#include "server.hpp"
#include "watch/pairing.hpp"

namespace velantrine::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string base_url(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

void say(const DiscoveryOptions& options, const std::string& line) {
    if (options.say) {
        options.say(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// An announcement alone proves nothing, so the port counts only if it also answers the health
// check. Discovery uses this for its first look and again while waiting for a new child.
std::optional<std::uint16_t> healthy_announced_port() {
    auto port = server::read_announce_port();
    if (port && caps_healthy(*port)) return port;
    return std::nullopt;
}

// Waits until `pid` has ended or the deadline passes; false when it cannot be
// watched. A zombie counts as ended: its descriptors, the claim's lock among
// them, closed when it exited.
bool wait_for_exit(std::uint32_t pid, Clock::time_point deadline) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // ESRCH means the process is gone, which is the outcome wanted. Any other error, such as
    // ENOSYS on a kernel without this call, returns false and sends the caller to its polling
    // loop.
    if (fd < 0) return errno == ESRCH;  // already gone
    pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // A pidfd turns readable when its process ends. Each wait is capped at one second, which
        // also keeps the value within an int: with 2500 ms left the polls last at most 1000, 1000
        // and 500 ms. A signal only causes another round with the time left recomputed.
        const int rc = ::poll(&ended, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc > 0 || (rc < 0 && errno != EINTR)) break;
    }
    ::close(fd);
    // True covers the deadline too: it says the process could be watched, not that it has ended.
    return true;
}

// Asks an outdated server to stop and gives it a bounded time to go. It has
// gone when it has released its claim on the data directory, which comes after
// its listener closes: a child started before that would find the claim taken.
void replace_outdated(const DiscoveryOptions& options, std::uint16_t port) {
    say(options, fmt::format("velantrine-server v{} build {} on :{} is outdated; replacing",
                             caps_version(port).value_or(""), caps_build(port).value_or(""), port));
    // Looked up before the shutdown request goes out, while the server to be replaced is still the
    // one answering.
    const auto owner = server::announce_owner();
    (void)raw_request(port, "POST /api/shutdown HTTP/1.1");
    const auto deadline = Clock::now() + options.replace_wait;
    // With no known owner, or one that cannot be watched, the only sign left is the port no longer
    // answering. Both ways share one deadline, so falling back adds no extra waiting time.
    if (owner && wait_for_exit(*owner, deadline)) return;
    while (Clock::now() < deadline && caps_healthy(port)) std::this_thread::sleep_for(options.replace_poll);
}

// The reason the shared child is not there, or its port.
std::expected<std::uint16_t, std::string> start_shared_child(const DiscoveryOptions& options) {
    fs::path exe;
    if (options.exe) {
        exe = *options.exe;
    } else {
        std::error_code ec;
        exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected("current_exe: " + ec.message());
    }
    // `parse_command_line` turns this flag into `ServeCommand` in the child.
    if (auto st = fennimar_utils::process::spawn_detached(exe, {"--serve"}); !st)
        return std::unexpected("spawn server child: " + st.error().message.value_or(""));

    const auto deadline = Clock::now() + options.start_wait;
    for (;;) {
        // The port is tried before the deadline is checked, so even a zero `start_wait` gets one
        // look.
        if (auto port = healthy_announced_port()) return *port;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(options.start_poll);
    }
    return std::unexpected(std::string("shared velantrine-server did not come up in time"));
}

// A port in plain decimal, 0 to 65535: no sign, no spaces.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // Parsing into a wider type lets 65536 be seen and refused instead of wrapping to 0. `80x`
    // fails because parsing stops before the end, and `-1` because from_chars takes no minus sign
    // for an unsigned value.
    if (text.empty() || ec != std::errc{} || stop != end || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The options after --plain.
Command parse_plain(std::span<const std::string_view> options) {
    auto config = server::ServerConfig::defaults();
    // Separate flags are needed because 0 is a valid port, so the value itself cannot show whether
    // an option was given.
    bool port_seen = false;
    bool ws_port_seen = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string_view option = options[i];
        if (option == "--help") return HelpCommand{};
        std::uint16_t* target = nullptr;
        bool* seen = nullptr;
        if (option == "--port") {
            target = &config.port;
            seen = &port_seen;
        } else if (option == "--ws-port") {
            target = &config.ws_port;
            seen = &ws_port_seen;
        } else {
            return UsageError{fmt::format("unknown option `{}` for --plain", option)};
        }
        if (*seen) return UsageError{fmt::format("{} is given twice", option)};
        if (i + 1 == options.size()) return UsageError{fmt::format("{} needs a port number (0 to 65535)", option)};
        // The next word is taken as the value whatever it looks like: `--port --help` is a usage
        // error, not a request for help.
        const std::string_view value = options[++i];
        const auto port = parse_port(value);
        if (!port) return UsageError{fmt::format("{} needs a port number (0 to 65535), not `{}`", option, value)};
        *target = *port;
        *seen = true;
    }
    return PlainCommand{std::move(config)};
}

}  // namespace

// Only the first argument selects the mode. Anything unknown there opens the window, so `--port
// 80` without `--plain` does too.
Command parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) return WindowCommand{};
    // The headless server looks at nothing after its flag.
    if (args[0] == "--serve") return ServeCommand{};
    if (args[0] == "--plain") return parse_plain(args.subspan(1));
    if (args[0] == "--help") return HelpCommand{};
    return WindowCommand{};
}

std::string usage_text() {
    return "Usage:\n"
           "  velantrine                                   open the app window on the shared local server\n"
           "  velantrine --serve                           run the shared local server headless\n"
           "  velantrine --plain [--port N] [--ws-port N]  run the plain local server in the foreground\n"
           "  velantrine --help                            show this text\n"
           "\n"
           "The plain server has no desktop integrations (no mining, boxes, personas or engines)\n"
           "and does not announce itself to app windows. It serves the REST API on 127.0.0.1:N\n"
           "(--port; default 0, a port the system chooses) and the UI WebSocket server with\n"
           "/ws/ui, /ws/input and /ws/feeds/news on 127.0.0.1:N (--ws-port; default 9301;\n"
           "0 lets the system choose). The log (~/.velantrine/server.log) names both ports.\n"
           "Ctrl-C or SIGTERM stops it.\n";
}

namespace {
// Pages from a folder of the working directory run as the app's own: only
// when nobody but the user (or root) could have put them there. The folder
// and each one above it are owned by the user or root and writable by no one
// else; a sticky folder above (the system's temporary one) cannot have our
// folders replaced, so it counts as safe.
bool only_the_users(const fs::path& dir) {
    std::error_code ec;
    // Links are resolved first, so the walk upwards checks the real folders. A missing folder
    // fails here and is refused.
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return false;
    const uid_t me = ::geteuid();
    for (fs::path at = real;; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        if (st.st_uid != me && st.st_uid != 0) return false;
        const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // The sticky exception is for parents only: `/tmp` with mode 1777 may stand above the
        // folder, but the folder itself with that mode is refused. Group write counts as well, so
        // 0775 fails.
        if (others_write && (at == real || !(st.st_mode & S_ISVTX))) return false;
        // The root is its own parent, which ends the walk with every level checked.
        if (at == at.parent_path()) return true;
    }
}
}  // namespace

std::string dist_dir_for(const std::optional<fs::path>& exe) {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("VELANTRINE_NATIVE_DIST"); env && *env) return env;
    if (exe && exe->has_parent_path()) {
        const fs::path dir = exe->parent_path();
        const fs::path parent = dir.parent_path();
        std::error_code ec;
        // The first match wins. For `/opt/app/bin/velantrine` the order is `/opt/app/bin/dist`,
        // `/opt/app/bin/web`, `/opt/app/web`, `/opt/app/Resources/web`.
        for (const fs::path& candidate :
             {dir / "dist", dir / "web", parent / "web", parent / "Resources" / "web"}) {
            // This looks at the entry itself and does not follow a link, so a dangling link still
            // settles the choice.
            if (fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
        }
    }
    // Otherwise the server answers the page for missing web files.
    std::error_code ec;
    const bool pages = fs::is_directory("dist/web", ec);
    // The check only walks upwards, so starting at `dist` would leave the permissions of
    // `dist/web` unexamined.
    return only_the_users(pages ? "dist/web" : "dist") ? "dist" : "";
}

server::ServerConfig server_config(bool shared) {
    auto config = shared ? server::ServerConfig::native_shared() : server::ServerConfig::native();
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // If the executable's path cannot be read, the folders beside it are skipped; the environment
    // variable and the working directory still apply.
    config.dist_dir = dist_dir_for(ec ? std::nullopt : std::optional<fs::path>(exe));
    config.session_file = server::default_session_file();
    return config;
}

server::ServerConfig shared_server_config() { return server_config(true); }

// An error comes back only when the embedded server fails too; a child that does not start is
// merely reported through `say`. `ServerSource` tells the caller which stage supplied the server.
fennimar_utils::Result<LocalServer> find_or_start_server(const DiscoveryOptions& options) {
    if (auto port = healthy_announced_port()) {
        if (caps_version(*port) == options.version && caps_build(*port) == options.build)
            return LocalServer{base_url(*port), ServerSource::Reused, *port};
        replace_outdated(options, *port);
    }

    auto child = start_shared_child(options);
    if (child) return LocalServer{base_url(*child), ServerSource::Started, *child};

    say(options, fmt::format("shared velantrine-server unavailable ({}); using embedded fallback", child.error()));
    auto port = server::spawn(server_config(false));
    if (!port) return std::unexpected(std::move(port.error()));
    say(options, fmt::format("velantrine-server listening on http://localhost:{}/web/", *port));
    return LocalServer{base_url(*port), ServerSource::Embedded, *port};
}

fennimar_utils::Status open_watch_pairing(std::uint16_t port) {
    const auto body = raw_request(port, fmt::format("POST /api/native/watch/pairing/open HTTP/1.1\r\n{}: pair\r\n"
                                                    "Content-Length: 0",
                                                    server::watch::kDesktopControlHeader));
    if (!body) return fennimar_utils::err("the local server did not answer: " + body.error());
    const auto answer = fennimar_utils::json::parse_json(*body);
    // The object test must come first, because `value()` throws on other JSON types. A missing
    // `pairing_open` reads as false and so counts as a refusal.
    if (!answer || !answer->is_object() || answer->value("pairing_open", false) != true)
        return fennimar_utils::err("the local server did not open pairing: " + body->substr(0, 200));
    return {};
}

// Callers need no error path: when no server can be had, the process exits here with status 1.
LocalServer start_local_server() {
    auto server = find_or_start_server();
    if (!server) {
        std::fprintf(stderr, "failed to spawn velantrine-server: %s\n", server.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*server);
}

}  // namespace velantrine::app
