// What is on disk: installed runtimes, complete weights directories and the
// music runtime's own checkpoints. Metadata and listings only, never content.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::engine {

// "VTN_RUNTIME_PATH_{NAME}": the name upper-cased, '-' and '.' as '_'.
std::string runtime_env_var(std::string_view runtime_name);
// The executable the user named for this runtime; unset or empty is none.
std::optional<std::filesystem::path> runtime_override(const RuntimeSpec& runtime);

// "{root without trailing '/'}/{name}/{version}".
std::string runtime_dir(std::string_view runtimes_root, const RuntimeSpec& runtime);
// The install directory joined with the first listed file.
std::filesystem::path runtime_binary_path(std::string_view runtimes_root, const RuntimeSpec& runtime);
// Every listed file of the install directory is a regular file (links followed).
bool runtime_ready(std::string_view runtimes_root, const RuntimeSpec& runtime);

// The executable to run: the user's override when set, else the installed one.
std::filesystem::path runtime_executable(std::string_view runtimes_root, const RuntimeSpec& runtime);
// The override names a regular file, or the runtime is installed.
bool runtime_usable(std::string_view runtimes_root, const RuntimeSpec& runtime);

// The spec's files are regular files and its dirs directories under `dir`,
// and every download stored as a file has its expected size. Failures:
// "missing weights file {} for {}", "missing weights dir {} for {}",
// "weights file {} for {} is {} bytes, expected {} (truncated or corrupt); it will be re-downloaded".
fennimar_utils::Status validate_weights(const std::filesystem::path& dir, const EngineSpec& spec,
                                        std::span<const DownloadSpec> downloads);

// The two checkpoints the music runtime fetches and runs with.
inline constexpr const char* kMusicModelCheckpoint = "acestep-v15-xl-turbo";
inline constexpr const char* kMusicLmCheckpoint = "acestep-5Hz-lm-1.7B";

// The music runtime's application folder: three levels above its Python, the
// executable provisioning gives (the user's override included). None when the
// path is too short. Its "checkpoints" folder is what the status looks at and
// what a delete removes.
std::optional<std::filesystem::path> music_app_dir(const std::filesystem::path& python);
// "checkpoints/acestep-v15-xl-turbo" and "checkpoints/acestep-5Hz-lm-1.7B"
// are directories with at least one entry each.
bool music_weights_present(const std::filesystem::path& python);
// Removes the whole "checkpoints" folder; a missing one (or application
// folder) is no error. "deleting ACE-Step checkpoints at {} || …".
fennimar_utils::Status delete_music_checkpoints(const std::filesystem::path& python);

// Names of the sub-directories of `dir` (invalid UTF-8 replaced), sorted by
// bytes; empty when it cannot be listed.
std::vector<std::string> list_subdirs(const std::filesystem::path& dir);
// A directory with at least one entry.
bool dir_has_entries(const std::filesystem::path& dir);

}  // namespace velantrine::server::provider::engine
