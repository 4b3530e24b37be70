// What the video, studio and vector tools share: the failures they return,
// their requests to the server's own routes, and ffmpeg and ffprobe started
// from a media command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/media.hpp"
#include "local/agent.hpp"

namespace velantrine::server::local::tools::media {

template <class T>
using Expected = std::expected<T, agent::ToolFailure>;

inline std::unexpected<agent::ToolFailure> failure(agent::FailureKind kind, std::string message) {
    return std::unexpected(agent::ToolFailure{kind, std::move(message)});
}
inline std::unexpected<agent::ToolFailure> other(std::string message) {
    return failure(agent::FailureKind::Other, std::move(message));
}
inline std::unexpected<agent::ToolFailure> invalid(std::string message) {
    return failure(agent::FailureKind::InvalidArguments, std::move(message));
}

// The server's own address, asked when a call needs it (tests name a fake).
using BaseUrl = std::function<std::string()>;

// The client's own text of a failed request.
std::string client_error(const fennimar_utils::NetError& error);

// One request with a fresh client, straight to the host.
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> send(
    std::string method, std::string url, fennimar_utils::http::Headers headers, std::string body,
    std::chrono::seconds limit);
// GET without extra headers.
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> get(std::string url,
                                                                                       std::chrono::seconds limit);
// POST of compact JSON.
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> post_json(
    std::string url, const nlohmann::json& body, fennimar_utils::http::Headers headers, std::chrono::seconds limit);

// The member as a double when it is any JSON number.
std::optional<double> number_member(const nlohmann::json& value, std::string_view name);

// A fresh random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();
// The path as text; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The whole file, or the system's error text.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path);

struct ProgramOutput {
    int wait_status = 0;
    std::string out;  // standard output; standard error is dropped
    bool success() const;
};
// Runs the command from the search path, standard input on /dev/null, and
// waits for it off the caller's thread, at most `limit`; the error is the
// system's text when it could not be started, or the time-out.
boost::asio::awaitable<std::expected<ProgramOutput, std::string>> run_program(fennimar_utils::media::Command command,
                                                                             std::chrono::seconds limit);
// The tool's answer when run_program failed: the time-out as it is, anything
// else as "{program} unavailable: {error}".
std::unexpected<agent::ToolFailure> not_run(std::string_view program, const std::string& error);

// How long ffprobe and ffmpeg may run. A conversion's limit grows with the
// length of the media when it is known.
struct Limits {
    std::chrono::seconds probe{30};
    std::chrono::seconds conversion_start{120};
    long long per_media_second = 4;
    std::chrono::seconds unknown_length{1800};
};
// The process's limits (tests shorten them).
Limits& limits();
// A conversion of `seconds` of media (none: unknown).
std::chrono::seconds conversion_limit(std::optional<double> seconds);

// What the tools read a workspace or box file with.
inline constexpr auto kTaken = fennimar_utils::media::Demuxers::Containers;
// ffprobe's JSON of the format (and the streams) of one workspace file.
fennimar_utils::media::Command probe_command(const std::filesystem::path& file, bool streams);

// `format.duration` of ffprobe's JSON when it reads as a number.
std::optional<double> format_duration(const nlohmann::json& probe);
// ffprobe's `format.duration` of a media file, in seconds.
boost::asio::awaitable<Expected<double>> probe_duration(std::filesystem::path path);

}  // namespace velantrine::server::local::tools::media

namespace velantrine::server::local::tools::media {

// A tool of the media catalogue's row `name` around `handler`.
agent::Tool catalogue_tool(std::string_view name, agent::ToolHandler handler);

}  // namespace velantrine::server::local::tools::media
