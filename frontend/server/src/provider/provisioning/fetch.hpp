// The resumable fetch of one artifact over HTTP into a temp file beside its
// final place: range resumption, up to 12 attempts with a capped back-off,
// pause and cancel, progress after every chunk, then size, minimum, GGML
// header and SHA-256 checks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/error.hpp"
#include "provider/engine/download_control.hpp"
#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::provisioning {

using engine::DownloadControl;

// (bytes done, bytes in total when known)
using ProgressFn = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

inline constexpr std::uint64_t kFetchAttempts = 12;

// The download client and its time limits; no limit on the whole transfer.
struct FetchSettings {
    std::shared_ptr<fennimar_utils::http::CurlClient> client;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};  // head, then between pieces
    std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};   // one "second" of the back-off table
    // The most an artifact without a declared size may be: above the largest
    // weights the catalogue lists (tens of GB).
    std::uint64_t undeclared_ceiling = std::uint64_t{512} << 30;
};

// Progress lines of downloads and installs go to standard output, not the log.
void print_line(const std::string& line);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// 1, 2, 4, 8, 16, then 30 units for the attempt that failed.
std::uint64_t backoff_units(std::uint64_t attempt_index);
// Prints the interruption line, then sleeps backoff_units(index) units.
boost::asio::awaitable<void> download_backoff(std::string label, std::uint64_t attempt_index,
                                              std::chrono::milliseconds unit);

// "velantrine-mining-{label}", every character but ASCII letters and digits as "_".
std::string temp_file_name(std::string_view label);

// Fetches `artifact.url` into dir/temp_file_name(label), resuming what an
// earlier call left there, and returns that path once every check passed.
boost::asio::awaitable<fennimar_utils::Result<std::filesystem::path>> download_artifact(
    FetchSettings settings, std::string label, std::filesystem::path dir, engine::DownloadSpec artifact,
    std::shared_ptr<DownloadControl> control, ProgressFn progress);

}  // namespace velantrine::server::provider::provisioning
