// The box OS image store under <data>/vm/images: file names, the install
// record, and finding the installed image again (also without a record).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velantrine::server::boxes::box_image {

// The latest published image for this machine's architecture.
struct RemoteImage {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size_bytes = 0;
};

struct InstalledImage {
    std::filesystem::path path;
    std::string version;  // possibly empty
    std::string arch;     // possibly empty (then it fits any guest)
};

std::filesystem::path images_dir();
// <data>/vm/images/velantrine-box-{version}-{arch}.qcow2; none when the version
// or arch is no usable file name (fennimar_utils::file_name::usable).
std::optional<std::filesystem::path> image_path(const std::string& version, const std::string& arch);
// Writes installed.json in one step; failures, and a version image_path
// refuses, leave the old record and are not reported.
void mark_installed(const RemoteImage& image, const std::string& arch);
std::optional<InstalledImage> installed_image();

}  // namespace velantrine::server::boxes::box_image
