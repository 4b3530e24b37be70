#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "announce.hpp"
#include "fennimar_utils/process.hpp"
#include "raw_request.hpp"
#include "server.hpp"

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

std::optional<std::uint16_t> healthy_announced_port() {
    auto port = server::read_announce_port();
    if (port && caps_healthy(*port)) return port;
    return std::nullopt;
}

// Asks an outdated server to stop and gives it a bounded time to go.
void replace_outdated(const DiscoveryOptions& options, std::uint16_t port) {
    say(options, fmt::format("velantrine-server v{} build {} on :{} is outdated; replacing",
                             caps_version(port).value_or(""), caps_build(port).value_or(""), port));
    (void)raw_request(port, "POST /api/shutdown HTTP/1.1");
    const auto deadline = Clock::now() + options.replace_wait;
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
    if (auto st = fennimar_utils::process::spawn_detached(exe, {"--serve"}); !st)
        return std::unexpected("spawn server child: " + st.error().message.value_or(""));

    const auto deadline = Clock::now() + options.start_wait;
    for (;;) {
        if (auto port = healthy_announced_port()) return *port;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(options.start_poll);
    }
    return std::unexpected(std::string("shared velantrine-server did not come up in time"));
}

}  // namespace

std::string dist_dir_for(const std::optional<fs::path>& exe) {
    if (const char* env = std::getenv("VELANTRINE_NATIVE_DIST"); env && *env) return env;
    if (exe && exe->has_parent_path()) {
        const fs::path dir = exe->parent_path();
        const fs::path parent = dir.parent_path();
        std::error_code ec;
        for (const fs::path& candidate :
             {dir / "dist", dir / "web", parent / "web", parent / "Resources" / "web"}) {
            if (fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
        }
    }
    return "dist";
}

server::ServerConfig server_config(bool shared) {
    auto config = shared ? server::ServerConfig::native_shared() : server::ServerConfig::native();
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    config.dist_dir = dist_dir_for(ec ? std::nullopt : std::optional<fs::path>(exe));
    config.session_file = server::default_session_file();
    return config;
}

server::ServerConfig shared_server_config() { return server_config(true); }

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

LocalServer start_local_server() {
    auto server = find_or_start_server();
    if (!server) {
        std::fprintf(stderr, "failed to spawn velantrine-server: %s\n", server.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*server);
}

}  // namespace velantrine::app
