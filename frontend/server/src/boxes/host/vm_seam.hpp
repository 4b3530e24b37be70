// What the box routes ask of the local virtual machines and the box OS image
// store. The VM module fills these in when it starts; until then no machine
// runs and no image is known, and tests put doubles here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velantrine::server::boxes::vm {

struct RemoteImage {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size_bytes = 0;
};

struct Seams {
    // The box's emulator process is alive.
    std::function<bool(const std::string& box_id)> qemu_alive;
    // The VNC unix socket of a running machine.
    std::function<std::optional<std::filesystem::path>(const std::string& box_id)> vnc_endpoint;
    // The installed image's version, if any.
    std::function<std::optional<std::string>()> installed_version;
    // Records a finished download of `image` for `arch`.
    std::function<void(const RemoteImage& image, const std::string& arch)> mark_installed;
    // Where the image of a version and architecture is kept.
    std::function<std::filesystem::path(const std::string& version, const std::string& arch)> image_path;
};

// The current seams; every member is set (defaults: nothing runs, nothing installed).
Seams seams();
// Replaces the seams; members left empty keep their defaults.
void set_seams(Seams seams);

}  // namespace velantrine::server::boxes::vm
