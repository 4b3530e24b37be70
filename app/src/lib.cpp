#include "lib.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace velantrine::app {

namespace fs = std::filesystem;

namespace {
// The web application: $VELANTRINE_NATIVE_DIST, else a folder beside the
// executable, else "dist" relative to the working directory.
std::string find_dist_dir() {
    if (const char* env = std::getenv("VELANTRINE_NATIVE_DIST"); env && *env) return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        const fs::path dir = exe.parent_path();
        const fs::path parent = dir.parent_path();
        for (const fs::path& candidate :
             {dir / "dist", dir / "web", parent / "web", parent / "Resources" / "web"}) {
            if (fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
        }
    }
    return "dist";
}
}  // namespace

server::ServerConfig server_config(bool shared) {
    auto config = shared ? server::ServerConfig::native_shared() : server::ServerConfig::native();
    config.dist_dir = find_dist_dir();
    config.session_file = server::default_session_file();
    return config;
}

server::ServerConfig shared_server_config() { return server_config(true); }

}  // namespace velantrine::app
