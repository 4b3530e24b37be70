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
// The most WAV a transcode makes, as the largest artifact: 64 MiB of 16 kHz
// mono holds 2,097 s. Its length bound lies past that, so a longer input
// meets the size bound and fails rather than coming back cut.
inline constexpr std::size_t kWavLimit = kArtifactLimit;
inline constexpr double kWavSeconds = 2200;

// Any audio to mono 16 kHz WAV with ffmpeg from PATH; none when that fails
// or the WAV would pass kWavLimit. Blocking; its files live in a private
// temporary folder removed afterwards.
std::optional<std::string> transcode_to_wav(const std::string& bytes);

boost::asio::awaitable<std::expected<std::string, std::string>> resolve_workspace_artifact(std::string persona_id,
                                                                                           std::string path);

boost::asio::awaitable<net::Response> upload(Call& call);
boost::asio::awaitable<net::Response> audio(Call& call);
boost::asio::awaitable<net::Response> artifact(Call& call);

}  // namespace velantrine::server::watch
