#include "boxes/host/vm_seam.hpp"

#include <memory>
#include <mutex>

#include "config.hpp"

namespace velantrine::server::boxes::vm {

namespace {

Seams defaults() {
    Seams s;
    s.qemu_alive = [](const std::string&) { return false; };
    s.vnc_endpoint = [](const std::string&) -> std::optional<std::filesystem::path> { return std::nullopt; };
    s.installed_version = []() -> std::optional<std::string> { return std::nullopt; };
    s.mark_installed = [](const RemoteImage&, const std::string&) {};
    s.image_path = [](const std::string& version, const std::string& arch) {
        return runtime_dir() / "vm" / "images" / ("velantrine-box-" + version + "-" + arch + ".qcow2");
    };
    return s;
}

std::mutex g_mutex;
std::shared_ptr<const Seams> g_seams = std::make_shared<const Seams>(defaults());

}  // namespace

Seams seams() {
    std::lock_guard lock(g_mutex);
    return *g_seams;
}

void set_seams(Seams s) {
    auto d = defaults();
    if (!s.qemu_alive) s.qemu_alive = d.qemu_alive;
    if (!s.vnc_endpoint) s.vnc_endpoint = d.vnc_endpoint;
    if (!s.installed_version) s.installed_version = d.installed_version;
    if (!s.mark_installed) s.mark_installed = d.mark_installed;
    if (!s.image_path) s.image_path = d.image_path;
    std::lock_guard lock(g_mutex);
    g_seams = std::make_shared<const Seams>(std::move(s));
}

}  // namespace velantrine::server::boxes::vm
