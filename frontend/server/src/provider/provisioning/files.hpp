// File checks, unpacking and placement of downloaded artifacts. All blocking;
// none retries, logs or deletes what it checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "provider/engine/spec.hpp"
#include "provider/provisioning/declarations.hpp"

namespace velantrine::server::provider::provisioning {

namespace fs = std::filesystem;
using engine::EngineSpec;

// The file's SHA-256 equals `expected` (hex, letters in either case).
fennimar_utils::Status check_sha256(const fs::path& path, std::string_view expected);
// The file starts with the GGML magic "lmgg".
fennimar_utils::Status check_ggml_magic(const fs::path& path);

// A plain-file artifact is present under `dir` with its declared size;
// archives and torrents always pass.
fennimar_utils::Status validate_download(const fs::path& dir, const EngineSpec& spec, const DownloadSpec& artifact);
// The spec's files and directories under the variant directory, then each
// base artifact (in the base directory when given) and each variant artifact.
fennimar_utils::Status validate_plan(const std::optional<fs::path>& base_dir, const fs::path& variant_dir,
                                     const EngineSpec& spec, const DownloadPlan& plan);
// The variant artifacts' names when all are plain files, else the spec's own list.
std::vector<std::string> required_files_from_plan(const EngineSpec& spec, const DownloadPlan& plan);

// The sibling where an archive is unpacked first: the destination with its
// extension replaced by "staging".
fs::path staging_dir(const fs::path& dest);

// "tar -xf ARCHIVE --strip-components N -C STAGING", then every top-level
// entry renamed into `dest`. The archive is deleted whatever the outcome.
fennimar_utils::Status extract_tar(const fs::path& archive, const fs::path& dest, std::uint32_t strip);
// Runtime archives ("tar -xzf" / "unzip -o"): a single top-level folder is
// flattened, the listed executables get mode 0755, then everything is renamed
// into `runtime_dir`.
fennimar_utils::Status extract_tgz(const fs::path& archive, const fs::path& runtime_dir,
                                   std::span<const std::string> executables);
fennimar_utils::Status extract_zip(const fs::path& archive, const fs::path& runtime_dir,
                                   std::span<const std::string> executables);

// Mode 0755 on `path` when it exists; a link leading outside `root` fails.
fennimar_utils::Status mark_executable(const fs::path& path, const fs::path& root);

// Replaces `dest` with `source`: a rename, or a copy and delete across devices.
fennimar_utils::Status move_file(const fs::path& source, const fs::path& dest);

// Fails on the first symbolic link below `root` that is absolute or leads
// outside `root`.
fennimar_utils::Status check_links_inside(const fs::path& root);

}  // namespace velantrine::server::provider::provisioning
