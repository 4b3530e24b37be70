#include "provider/engine/weights.hpp"
#include "fennimar_utils/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace velantrine::server::provider::engine {

namespace fs = std::filesystem;
using fennimar_utils::err;
using fennimar_utils::Status;

namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
    const auto end = s.find_last_not_of('/');
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

std::string runtime_env_var(std::string_view runtime_name) {
    std::string name = "VTN_RUNTIME_PATH_";
    for (const char c : runtime_name) {
        if (c == '-' || c == '.') name += '_';
        else if (c >= 'a' && c <= 'z') name += static_cast<char>(c - 'a' + 'A');
        else name += c;
    }
    return name;
}

std::optional<fs::path> runtime_override(const RuntimeSpec& runtime) {
    const char* value = std::getenv(runtime_env_var(runtime.name).c_str());
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

std::string runtime_dir(std::string_view runtimes_root, const RuntimeSpec& runtime) {
    return fmt::format("{}/{}/{}", trim_trailing_slashes(runtimes_root), runtime.name, runtime.version);
}

fs::path runtime_binary_path(std::string_view runtimes_root, const RuntimeSpec& runtime) {
    fs::path dir = runtime_dir(runtimes_root, runtime);
    return runtime.files.empty() ? dir : dir / runtime.files.front();
}

bool runtime_ready(std::string_view runtimes_root, const RuntimeSpec& runtime) {
    const fs::path dir = runtime_dir(runtimes_root, runtime);
    return std::all_of(runtime.files.begin(), runtime.files.end(),
                       [&](const std::string& file) { return is_regular(dir / file); });
}

fs::path runtime_executable(std::string_view runtimes_root, const RuntimeSpec& runtime) {
    if (auto path = runtime_override(runtime)) return *path;
    return runtime_binary_path(runtimes_root, runtime);
}

bool runtime_usable(std::string_view runtimes_root, const RuntimeSpec& runtime) {
    if (auto path = runtime_override(runtime)) return is_regular(*path);
    return runtime_ready(runtimes_root, runtime);
}

Status validate_weights(const fs::path& dir, const EngineSpec& spec, std::span<const DownloadSpec> downloads) {
    for (const std::string& file : spec.files) {
        const fs::path path = dir / file;
        if (!is_regular(path)) return err(fmt::format("missing weights file {} for {}", path.string(), spec.model_id));
    }
    for (const std::string& sub : spec.dirs) {
        const fs::path path = dir / sub;
        if (!is_dir(path)) return err(fmt::format("missing weights dir {} for {}", path.string(), spec.model_id));
    }
    for (const DownloadSpec& download : downloads) {
        const auto* file = std::get_if<DownloadTarget::File>(&download.target.kind);
        if (!file) continue;
        const fs::path path = dir / file->name;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec || !fs::exists(status))
            return err(fmt::format("missing weights file {} for {}", path.string(), spec.model_id));
        if (!download.size_bytes) continue;
        const auto size = fs::is_regular_file(status) ? fs::file_size(path, ec) : std::uintmax_t{0};
        if (ec || size != *download.size_bytes)
            return err(fmt::format(
                "weights file {} for {} is {} bytes, expected {} (truncated or corrupt); it will be re-downloaded",
                path.string(), spec.model_id, ec ? 0 : size, *download.size_bytes));
    }
    return {};
}

std::optional<fs::path> music_app_dir(const fs::path& python) {
    fs::path dir = python;
    for (int i = 0; i < 3; ++i) {
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
    return dir;
}

bool music_weights_present(const fs::path& python) {
    const auto app = music_app_dir(python);
    if (!app) return false;
    return std::ranges::all_of(std::array{kMusicModelCheckpoint, kMusicLmCheckpoint},
                               [&](const char* name) { return dir_has_entries(*app / "checkpoints" / name); });
}

Status delete_music_checkpoints(const fs::path& python) {
    const auto app = music_app_dir(python);
    if (!app) return {};
    const fs::path dir = *app / "checkpoints";
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    fs::remove_all(dir, ec);
    if (ec) return fennimar_utils::fail(fennimar_utils::extend_err(ec, fmt::format("deleting ACE-Step checkpoints at {}", dir.string())));
    return {};
}

std::vector<std::string> list_subdirs(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec);  // a link is not one of our directories
        if (type_ec || !fs::is_directory(type)) continue;
        names.push_back(fennimar_utils::utf8::lossy(it->path().filename().native()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool dir_has_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace velantrine::server::provider::engine
