// What the video, studio and vector tools share: the failures they return,
// their requests to the server's own routes, and ffmpeg and ffprobe started
// from a media command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/media.hpp"
#include "local/agent.hpp"

namespace velantrine::server::local {
class Workspace;
}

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
// A POST whose body is read from `file` in pieces as it goes out.
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> post_file(
    std::string url, fennimar_utils::http::Headers headers, std::filesystem::path file, std::chrono::seconds limit);
// GET without extra headers. The replies above are held whole, at most
// kHeldWholeLimit of them.
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> get(std::string url,
                                                                                       std::chrono::seconds limit);
// GET of a job's status document, a job poll reply (fennimar_utils/curl.hpp).
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> get_status(
    std::string url, std::chrono::seconds limit);
// GET whose 2xx body goes to `file` in pieces (CurlClient::save), at most
// `max_bytes`; `stall` without a byte ends it.
boost::asio::awaitable<fennimar_utils::Result<fennimar_utils::http::SavedReply>> save(std::string url,
                                                                                      std::filesystem::path file,
                                                                                      std::uint64_t max_bytes,
                                                                                      std::chrono::seconds stall);
// POST of compact JSON, a job answer reply.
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
    bool over_cap = false;
    bool success() const;
};
// Runs the command from the search path, standard input on /dev/null, and
// waits for it off the caller's thread, at most `limit`; of its standard
// output at most kProgramOutputCap bytes are kept (ffprobe's JSON; more ends
// it, and is no success). The error is the system's text when it could not
// be started, or the time-out.
inline constexpr std::size_t kProgramOutputCap = 4 << 20;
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
    // An encode's pace on the slowest machine the tools run on, in pixels a
    // second (frames times their size; a loaded 15-core machine made 32
    // million at 1080p and 42 million at 4K60), and the longest one may run:
    // the fade stitch of two 1-hour 4K60 clips needs 50 hours at that pace.
    double encode_pixels_per_second = 20e6;
    std::chrono::seconds encode_ceiling{72 * 3600};
};
// The process's limits (tests shorten them).
Limits& limits();
// A conversion of `seconds` of media (none: unknown).
std::chrono::seconds conversion_limit(std::optional<double> seconds);

// An encode of `pixels` (its frames times their size); none when it passes
// the ceiling, so the work is refused before it starts.
std::optional<std::chrono::seconds> encode_limit(double pixels);

// What the tools read a workspace or box file with.
inline constexpr auto kTaken = fennimar_utils::media::Demuxers::Containers;
// ffprobe's JSON of the format (and the streams) of one workspace file.
fennimar_utils::media::Command probe_command(const std::filesystem::path& file, bool streams);

// `format.duration` of ffprobe's JSON when it reads as a number.
std::optional<double> format_duration(const nlohmann::json& probe);
// ffprobe's `format.duration` of a media file, in seconds.
boost::asio::awaitable<Expected<double>> probe_duration(std::filesystem::path path);

// What the tools' outputs may hold: fixed ceilings, never a probed length
// (a probe can be short by hours). A 4-hour input converts to each audio
// format at its highest rate: 48 kHz stereo WAV makes 2.76 GB, MP3 at
// 320 kbit/s 576 MB, Vorbis at 256 kbit/s 461 MB.
struct OutputBounds {
    std::uint64_t wav = 3ULL << 30;
    std::uint64_t compressed_audio = 640ULL << 20;
    std::uint64_t video = 4ULL << 30;
    std::uint64_t frame = 64ULL << 20;
    std::uint64_t upload = 512ULL << 20;  // a clip sent to the vision model whole
    std::uint64_t scratch = 8ULL << 30;   // a call's stream copies, together
    std::uint64_t artifact = 16ULL << 30; // a generated file fetched from the backend
    // The most an output may last: 12 hours.
    double max_seconds = 12 * 3600;
};
// The process's bounds (tests shrink them).
OutputBounds& output_bounds();
// `bytes` and the longest an output may last.
fennimar_utils::media::OutputBound output_bound(std::uint64_t bytes);
// The highest byte rates the encoders reach at the quality the tools ask
// (-q:a 2): MP3 frames hold at most 320 kbit/s; libvorbis stayed under
// 112 kbit/s on full-scale noise and sweeps in six channels, so 256 kbit/s.
inline constexpr double kMp3MaxRate = 40'000;
inline constexpr double kVorbisMaxRate = 32'000;
// 16-bit PCM of 48 kHz stereo, for a source whose rate is not known.
inline constexpr double kDefaultPcmRate = 192'000;
// The most an encoder's output holds a second for a source of `sample_rate`
// (none: not known): MP3 below 32 kHz is MPEG-2, whose frames hold at most
// 160 kbit/s; Vorbis took 38 kbit/s on stereo noise at 16 kHz, 113 kbit/s at
// 44.1 kHz in six channels, so its ceiling scales with the rate from there.
double mp3_max_rate(std::optional<double> sample_rate);
double vorbis_max_rate(std::optional<double> sample_rate);

// A time as ffmpeg reads one ("90", "1:30", "00:01:30.5", "1500ms"), in
// seconds; none when it is none of those.
std::optional<double> ffmpeg_seconds(std::string_view text);

// One ffprobe run's facts; what it could not tell is missing.
struct MediaFacts {
    std::optional<double> duration;
    std::optional<double> byte_rate;        // the container's bit rate, in bytes
    std::optional<double> pcm_rate;         // 16-bit samples of the widest audio stream
    std::optional<double> sample_rate;      // the highest of the audio streams
    bool audio = false;
    bool video = false;                     // a moving picture, not cover art
    std::uint64_t frame_pixels = 0;         // of the largest picture stream
};
boost::asio::awaitable<MediaFacts> probe_facts(std::filesystem::path path);
// The refusal of a decode whose frame is larger than a decoder may hold.
std::optional<std::string> frame_refusal(const MediaFacts& facts);

// Where a file's first picture and first sound stream start and end on
// ffmpeg's own timeline, from their packets' timestamps (a demux, nothing
// decoded): a header may claim any length. `frame` is the picture's last
// frame's length, `bytes` what the packets listed hold.
struct StreamEnds {
    std::optional<double> video;
    std::optional<double> audio;
    double video_start = 0;
    double audio_start = 0;
    double frame = 0;
    double bytes = 0;
    double end() const { return std::max(video.value_or(0), audio.value_or(0)); }
    // What the picture (or the sound) holds of the range from `from` to
    // `until` (none: its end): from its own start to its own end, within it.
    double held(bool picture, double from, std::optional<double> until) const;
};
// The bytes a second a stream copy of `file` holds: its packets' own, or the
// file's over the longer of its listed and its probed length, whichever is more
// (a listing may stop at a range's end, a header may say any length).
double copy_rate(const std::filesystem::path& file, const MediaFacts& facts, const StreamEnds& ends);
// The streams are listed up to `until` only (a range's end; none: the whole
// file), so a long source's range is read no further than it. Without
// `until`, a file whose packets pass `from` plus the longest output is
// refused, naming that bound.
boost::asio::awaitable<Expected<StreamEnds>> stream_ends(std::filesystem::path file, MediaFacts facts,
                                                         double from = 0, std::optional<double> until = std::nullopt);

// What a result must hold: `seconds` of picture where it is asked, and of
// sound `sound` (none: `seconds` too), each short by `slack` at most.
struct Asked {
    double seconds = 0;
    bool video = false;
    bool audio = false;
    double slack = 0;
    std::optional<double> sound;
};
// What a joined clip may lose at each seam: its last frame, and a sound
// frame (2048 Vorbis samples at 8 kHz); and the encoder's priming, once.
inline constexpr double kSoundFrameSlack = 0.26;
inline constexpr double kPrimingSlack = 0.1;
// Checks a result against what was asked; one that came out short is
// removed, with an error that says what came out. One that reached its
// size bound (`bytes`) was cut there, and is removed with that error.
boost::asio::awaitable<Expected<void>> check_result(std::filesystem::path file, Asked asked, std::uint64_t bytes);
// Seconds as a message gives them: tenths, thousands grouped ("1,200").
std::string seconds_text(double seconds);

// The refusal before a run whose output would pass its bound: `seconds` at
// `byte_rate`, or a length past the maximum. None when it fits.
std::optional<agent::ToolFailure> too_large(double seconds, double byte_rate, std::uint64_t bound);
// The failure of an output that reached its bound.
std::unexpected<agent::ToolFailure> output_too_large(std::uint64_t bound);
// Checks a file ffmpeg wrote against its bound by its own size and probed
// length: one that reached either was cut, and is removed with a failure
// that names it (as is one whose length cannot be read).
boost::asio::awaitable<Expected<void>> check_output(std::filesystem::path file,
                                                    fennimar_utils::media::OutputBound bound);

// Makes the file ffmpeg wrote the workspace's file `relative`, streamed (the
// mirror copy and the artifact row as Workspace::write makes them). An
// output that reached `bound`'s size is removed and fails, an empty one
// fails with `empty`. The size stored.
boost::asio::awaitable<Expected<std::size_t>> store_output(const Workspace& workspace, std::filesystem::path file,
                                                           std::string relative, std::string mime,
                                                           fennimar_utils::media::OutputBound bound,
                                                           std::string empty);
// The same for a media result of the tools: its length is checked too
// (check_output), so a cut one never counts as done.
boost::asio::awaitable<Expected<std::size_t>> store_whole_output(const Workspace& workspace,
                                                                 std::filesystem::path file, std::string relative,
                                                                 std::string mime,
                                                                 fennimar_utils::media::OutputBound bound,
                                                                 std::string empty);

}  // namespace velantrine::server::local::tools::media

namespace velantrine::server::local::tools::media {

// A tool of the media catalogue's row `name` around `handler`.
agent::Tool catalogue_tool(std::string_view name, agent::ToolHandler handler);

}  // namespace velantrine::server::local::tools::media
