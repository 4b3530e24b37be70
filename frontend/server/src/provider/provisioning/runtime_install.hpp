// Engine runtimes on disk: the user's override, an installed runtime, or a
// download (archive or single executable) that is verified against a pinned
// SHA-256 before anything is installed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "provider/engine/builtin_models.hpp"
#include "provider/engine/spec.hpp"
#include "provider/provisioning/fetch.hpp"

namespace velantrine::server::provider::provisioning {

using engine::RuntimeSpec;

struct RuntimeServices {
    FetchSettings fetch;
    std::shared_ptr<fennimar_utils::http::CurlClient> backend_http;  // for runtime-manifest.json
    engine::Platform device;
};

// What "runtime-manifest.json" pins for one file.
struct ManifestEntry {
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool operator==(const ManifestEntry&) const = default;
};

// "{data_dir}/runtimes".
std::string default_runtimes_root(std::string_view data_dir);

// "runtime {} {} is missing {} at {}" for the first listed file that is not a regular file.
fennimar_utils::Status validate_runtime(std::string_view runtimes_root, const RuntimeSpec& runtime);

// The manifest entry for the last path segment of `address`, read from
// "runtime-manifest.json" beside it; none for any failure.
boost::asio::awaitable<std::optional<ManifestEntry>> fetch_raw_manifest(
    std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string address);

// Copies the verified download to the runtime's executable (mode 0755)
// through a temp file and a rename; the download stays.
fennimar_utils::Status install_raw_runtime(const std::filesystem::path& downloaded,
                                           const std::filesystem::path& install_dir, const RuntimeSpec& runtime);

// The executable to run for `runtime`, installing it first when needed.
// Installs of one runtime directory never overlap.
boost::asio::awaitable<fennimar_utils::Result<std::filesystem::path>> ensure_runtime(
    RuntimeServices services, RuntimeSpec runtime, std::string runtimes_root, bool skip_download, ProgressFn progress);

}  // namespace velantrine::server::provider::provisioning
