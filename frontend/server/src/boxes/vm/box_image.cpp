#include "boxes/vm/box_image.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <system_error>

#include "config.hpp"
#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/time.hpp"
#include "platform.hpp"

namespace velantrine::server::boxes::box_image {

namespace fs = std::filesystem;
namespace fu = fennimar_utils;
using nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "velantrine-box-";
constexpr std::string_view kSuffix = ".qcow2";

// The "{arch}" of "...-{version}-{arch}.qcow2" when it names an architecture we
// know; otherwise the image is taken to be this machine's.
std::string arch_of_name(std::string_view stem) {
    const auto dash = stem.rfind('-');
    if (dash != std::string_view::npos) {
        const auto tail = stem.substr(dash + 1);
        if (tail == "x86_64" || tail == "aarch64") return std::string(tail);
    }
    return std::string(arch_name());
}

// The name without every leading prefix and trailing suffix repetition.
std::string_view stem_of(std::string_view name) {
    while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
    while (name.ends_with(kSuffix)) name.remove_suffix(kSuffix.size());
    return name;
}

std::optional<InstalledImage> from_record() {
    auto text = fu::fs::read_file_to_string(images_dir() / "installed.json");
    if (!text) return std::nullopt;
    auto doc = fu::json::parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto file = doc->value("file", json()).is_string() ? (*doc)["file"].get<std::string>() : std::string();
    if (!fu::file_name::usable(file)) return std::nullopt;
    const auto path = images_dir() / file;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    InstalledImage out{.path = path};
    if (auto it = doc->find("version"); it != doc->end() && it->is_string()) out.version = it->get<std::string>();
    if (auto it = doc->find("arch"); it != doc->end() && it->is_string()) out.arch = it->get<std::string>();
    else out.arch = arch_of_name(stem_of(file));  // `file` outlives the view
    return out;
}

std::optional<InstalledImage> from_scan() {
    std::error_code ec;
    fs::directory_iterator it(images_dir(), ec);
    if (ec) return std::nullopt;
    std::optional<std::pair<fs::file_time_type, fs::path>> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const auto name = it->path().filename().string();
        if (name.size() < kPrefix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        const auto when = it->last_write_time(ec);
        if (ec) return std::nullopt;
        if (!best || when > best->first) best = {when, it->path()};
    }
    if (!best) return std::nullopt;
    const std::string name = best->second.filename().string();
    const auto stem = stem_of(name);
    const auto dash = stem.rfind('-');
    return InstalledImage{.path = best->second,
                          .version = dash == std::string_view::npos ? std::string() : std::string(stem.substr(0, dash)),
                          .arch = arch_of_name(stem)};
}

}  // namespace

fs::path images_dir() { return runtime_dir() / "vm" / "images"; }

std::optional<fs::path> image_path(const std::string& version, const std::string& arch) {
    // The version comes from the backend's answer: outside text.
    if (!fu::file_name::usable(version) || !fu::file_name::usable(arch)) return std::nullopt;
    return images_dir() / (std::string(kPrefix) + version + "-" + arch + std::string(kSuffix));
}

void mark_installed(const RemoteImage& image, const std::string& arch) {
    const auto path = image_path(image.version, arch);
    if (!path) return;
    const json record{{"arch", arch},
                      {"file", path->filename().string()},
                      {"installed_at", fu::time::now_seconds()},
                      {"sha256", image.sha256},
                      {"size_bytes", image.size_bytes},
                      {"version", image.version}};
    (void)fu::fs::write_string_to_file(images_dir() / "installed.json", fu::json::to_pretty(record));
}

std::optional<InstalledImage> installed_image() {
    if (auto recorded = from_record()) return recorded;
    return from_scan();
}

}  // namespace velantrine::server::boxes::box_image
