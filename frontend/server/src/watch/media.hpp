// Voice and artifacts: the upload of a recording, audio as WAV (converted by
// ffmpeg when needed) and artifacts passed through.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "router.hpp"

namespace velantrine::server::watch {

// Largest artifact read into memory.
inline constexpr std::size_t kArtifactLimit = 64u * 1024 * 1024;
inline constexpr auto kTranscodeLimit = std::chrono::seconds(60);

// Any audio to mono 16 kHz WAV with ffmpeg from PATH; none when that fails.
// Blocking; its files live in a private temporary folder removed afterwards.
std::optional<std::string> transcode_to_wav(const std::string& bytes);

boost::asio::awaitable<std::expected<std::string, std::string>> resolve_workspace_artifact(std::string persona_id,
                                                                                           std::string path);

boost::asio::awaitable<net::Response> upload(Call& call);
boost::asio::awaitable<net::Response> audio(Call& call);
boost::asio::awaitable<net::Response> artifact(Call& call);

}  // namespace velantrine::server::watch
