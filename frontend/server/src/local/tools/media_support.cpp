/*
 * Gives the media tools their common ground: HTTP requests, runs of ffprobe and ffmpeg, limits on
 * time and size, and the last checks before an output enters a workspace. A tool typically probes
 * its input into MediaFacts, refuses work that would be too large, runs a command, compares the
 * result with what was asked and then stores it. The checks must come before storing, because
 * storing may move the file away. Two process-wide settings, limits() and output_bounds(), are
 * read anew on each use and carry no lock. Failures travel as values: plain strings from the
 * program layer, ToolFailure above it.
 */
#include "local/tools/media_support.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <array>
#include <cstring>
#include <limits>
#include <sys/wait.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/number_text.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/box_catalogue.hpp"
#include "local/tools/media_catalogue.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/workspace.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::local::tools::media {

namespace asio = boost::asio;
using nlohmann::json;

// Prefers the error's own message, and falls back to its general text when it has none.
std::string client_error(const fennimar_utils::NetError& error) { return error.message.value_or(error.to_string()); }

namespace {

// Held whole up to kHeldWholeLimit, or as a JSON reply of `kind`.
asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> send_request(
    fennimar_utils::http::HttpRequest request, std::chrono::seconds limit,
    std::optional<fennimar_utils::http::JsonKind> kind = std::nullopt) {
    // The client is tied to the executor of the running coroutine, so its work resumes where the
    // caller runs. It is a local of the coroutine frame and so outlives the awaited request.
    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    request.total_timeout = limit;
    // With a kind the client treats the reply as JSON of that kind; without one the reply is held
    // in memory up to the fixed limit. Large downloads belong in save, which writes to disk.
    if (kind) co_return co_await client.send(std::move(request), *kind);
    co_return co_await client.send(std::move(request), fennimar_utils::http::kHeldWholeLimit);
}

}  // namespace

// The arguments are taken by value because a coroutine may run after the caller's temporaries are
// gone; they are then moved into the request.
asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> send(std::string method, std::string url,
                                                                                 fennimar_utils::http::Headers headers,
                                                                                 std::string body,
                                                                                 std::chrono::seconds limit) {
    fennimar_utils::http::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    co_return co_await send_request(std::move(request), limit);
}

// Passes the path on as the body, so a large upload need not be read into a string here. The file
// must stay in place until the request has ended.
asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> post_file(
    std::string url, fennimar_utils::http::Headers headers, std::filesystem::path file, std::chrono::seconds limit) {
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body_file = std::move(file);
    co_return co_await send_request(std::move(request), limit);
}

asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> get(std::string url,
                                                                                std::chrono::seconds limit) {
    fennimar_utils::http::Headers none;
    co_return co_await send("GET", std::move(url), std::move(none), "", limit);
}

// For polling a job: the reply is handled as JSON of the JobPoll kind, where get would hold
// whatever comes as plain bytes.
asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> get_status(std::string url,
                                                                                       std::chrono::seconds limit) {
    fennimar_utils::http::HttpRequest request;
    request.url = std::move(url);
    co_return co_await send_request(std::move(request), limit, fennimar_utils::http::JsonKind::JobPoll);
}

// Downloads straight to a file, with max_bytes as the cap on its size. It builds its own client
// because send_request would set a total time limit, which a long download must not have.
asio::awaitable<fennimar_utils::Result<fennimar_utils::http::SavedReply>> save(std::string url,
                                                                               std::filesystem::path file,
                                                                               std::uint64_t max_bytes,
                                                                               std::chrono::seconds stall) {
    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    fennimar_utils::http::HttpRequest request;
    request.url = std::move(url);
    // A file of gigabytes takes as long as the link needs: only a stall ends it.
    request.total_timeout = std::chrono::milliseconds(0);
    // With the total limit off, this is what ends a dead transfer: a stall of 30 s becomes 30,000
    // ms without progress.
    request.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(stall);
    co_return co_await client.save(std::move(request), std::move(file), max_bytes);
}

// The body is a reference, and an asio coroutine starts only when awaited, so the JSON must still
// be alive at that point. It is turned into text before the first suspension and is not needed
// after that.
asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> post_json(
    std::string url, const json& body, fennimar_utils::http::Headers headers, std::chrono::seconds limit) {
    // Appends and does not replace, so callers should leave Content-Type out of the headers they
    // pass.
    headers.emplace_back("Content-Type", "application/json");
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = body.dump();
    co_return co_await send_request(std::move(request), limit, fennimar_utils::http::JsonKind::JobAnswer);
}

// Accepts integers as well as fractions, but not a number written as a string. A value that is no
// object, a missing name and a wrong type all give nullopt, so callers cannot tell them apart.
std::optional<double> number_member(const json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find(name);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string new_uuid() { return provider::engines::uuid_text(); }

// Bytes that are not UTF-8 are replaced, which makes the text fit for JSON and messages. For such
// a name the text no longer names the same file.
std::string path_text(const std::filesystem::path& path) { return fennimar_utils::utf8::lossy(path.native()); }

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = fennimar_utils::fs::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
}

// With streams set the listing also describes each stream, which probe_facts needs; probe_duration
// asks for the container alone.
fennimar_utils::media::Command probe_command(const std::filesystem::path& file, bool streams) {
    return fennimar_utils::media::Command::probe_json(file, kTaken, streams);
}

// WEXITSTATUS has a meaning only after WIFEXITED, so a program killed by a signal fails at that
// test. Output over the cap counts as failure even with exit code 0, since a cut JSON text cannot
// be relied on.
bool ProgramOutput::success() const {
    return !over_cap && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// The error string means that the program gave no usable run, such as a time-out. A program that
// ran and exited with an error is still a value here, so callers have to test success() as well.
asio::awaitable<std::expected<ProgramOutput, std::string>> run_program(fennimar_utils::media::Command command,
                                                                      std::chrono::seconds limit) {
    auto job = [command = std::move(command), limit] {
        return provider::engines::run_command(command, limit, kProgramOutputCap);
    };
    // Waiting for a child process blocks, so it happens away from the coroutine's own thread. The
    // job owns its command by move and refers to nothing in this frame.
    auto ran = co_await fennimar_utils::async::run_blocking(std::move(job));
    if (!ran) co_return std::unexpected(ran.error().message.value_or(ran.error().to_string()));
    co_return ProgramOutput{ran->wait_status, std::move(ran->out), ran->over_cap};
}

// Keeps a time-out apart from a program that could not be started. "ffprobe timed out after ..."
// passes through unchanged, while another error becomes "ffprobe unavailable: ...". This leans on
// the wording run_command uses, so the two have to change together.
std::unexpected<agent::ToolFailure> not_run(std::string_view program, const std::string& error) {
    if (error.starts_with(std::string(program) + " timed out after ")) return other(error);
    return other(fmt::format("{} unavailable: {}", program, error));
}

Limits& limits() {
    // A stream copy runs far faster than the clip plays, an encode about as
    // fast on a slow machine: four times the length and two minutes to start.
    static Limits limits;
    return limits;
}

// Time allowed for a job that grows with the media's length. With a start of 120 s and a factor of
// 4, a 90 s clip gets 120 + 360 = 480 s.
std::chrono::seconds conversion_limit(std::optional<double> seconds) {
    const Limits& l = limits();
    // The negated comparison also catches NaN, which would fail an ordinary test for below zero.
    // Lengths over a day are treated as unknown, which also keeps the cast below within range.
    if (!seconds || !(*seconds >= 0) || *seconds > 86'400) return l.unknown_length;
    return l.conversion_start + std::chrono::seconds(static_cast<long long>(*seconds * l.per_media_second));
}

// Time for an encode, from the pixels it has to produce. Nullopt means the work cannot be bounded
// or would pass the ceiling; it is not cut down to the ceiling, since such an encode would be
// stopped before its end. With a 120 s start, 1,000,000,000 pixels at 50,000,000 a second give 140
// s.
std::optional<std::chrono::seconds> encode_limit(double pixels) {
    const Limits& l = limits();
    if (!(pixels >= 0) || !(l.encode_pixels_per_second > 0)) return std::nullopt;
    const double seconds = static_cast<double>(l.conversion_start.count()) + pixels / l.encode_pixels_per_second;
    if (seconds > static_cast<double>(l.encode_ceiling.count())) return std::nullopt;
    return std::chrono::seconds(static_cast<long long>(std::ceil(seconds)));
}

// ffprobe writes the duration as a string, such as "12.500000". The whole string has to parse, so
// "N/A" or a number with trailing text counts as unknown and not as a partial value.
std::optional<double> format_duration(const json& probe) {
    if (!probe.is_object() || !probe.contains("format")) return std::nullopt;
    const auto text = string_member(probe["format"], "duration");
    if (!text) return std::nullopt;
    double seconds = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, seconds);
    return ec == std::errc() && ptr == end ? std::optional<double>(seconds) : std::nullopt;
}

// Three failures are kept apart: the program did not run, it ran and failed, or its answer held no
// duration. Only the container is asked, so this is what the header claims, whereas stream_ends
// measures packets.
asio::awaitable<Expected<double>> probe_duration(std::filesystem::path path) {
    auto ran = co_await run_program(probe_command(path, false), limits().probe);
    if (!ran) co_return not_run("ffprobe", ran.error());
    if (!ran->success()) co_return other("ffprobe failed");
    if (const auto seconds = format_duration(json_or_null(ran->out))) co_return *seconds;
    co_return other("no duration");
}

OutputBounds& output_bounds() {
    static OutputBounds bounds;
    return bounds;
}

// Joins the caller's byte limit with the shared limit on length, so that a command and the later
// check of its file can use the same pair.
fennimar_utils::media::OutputBound output_bound(std::uint64_t bytes) {
    return {.bytes = bytes, .seconds = output_bounds().max_seconds};
}

double mp3_max_rate(std::optional<double> sample_rate) {
    // ffmpeg hands the encoder the nearest rate it takes: 24 kHz and below stay MPEG-2.
    return sample_rate && *sample_rate <= 24'000 ? 20'000 : kMp3MaxRate;
}

double vorbis_max_rate(std::optional<double> sample_rate) {
    if (!sample_rate) return kVorbisMaxRate;
    // Scales in proportion to the sample rate and holds the result between a floor and the
    // ceiling. At 22,050 Hz the rate is half of kVorbisMaxRate, unless that falls under 8,000;
    // above 44,100 Hz it stays at the ceiling.
    return std::clamp(kVorbisMaxRate * *sample_rate / 44'100, 8'000.0, kVorbisMaxRate);
}

// Reads a time as ffmpeg options write it: "1500ms" is 1.5, "90" and "90s" are 90, and "1:02:03.5"
// is 3723.5. Text that does not fit gives nullopt.
std::optional<double> ffmpeg_seconds(std::string_view text) {
    auto number = [](std::string_view digits) -> std::optional<double> {
        double value = 0;
        // from_chars would take a minus sign, so signs are refused first. An empty field, as in
        // ":30", is refused here too.
        if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || ptr != digits.data() + digits.size() || !(value >= 0)) return std::nullopt;
        return value;
    };
    if (text.find(':') == std::string_view::npos) {
        double scale = 1;
        // The two-letter units have to be tried before the plain "s", which also ends "ms" and
        // "us"; otherwise a stray letter would be left and the number refused.
        if (text.ends_with("ms")) scale = 1e-3, text.remove_suffix(2);
        else if (text.ends_with("us")) scale = 1e-6, text.remove_suffix(2);
        else if (text.ends_with('s')) text.remove_suffix(1);
        const auto value = number(text);
        return value ? std::optional<double>(*value * scale) : std::nullopt;
    }
    // [HH:]MM:SS[.m...]
    double total = 0;
    int fields = 0;
    while (true) {
        const auto colon = text.find(':');
        const auto part = number(text.substr(0, colon));
        if (!part || ++fields > 3) return std::nullopt;
        // Each new field shifts the earlier ones up by sixty: 1, then 1 * 60 + 2 = 62, then 62 *
        // 60 + 3.5 = 3723.5. A fourth field is refused above. Minutes over 59 are accepted, so
        // "90:00" is 5400.
        total = total * 60 + *part;
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return total;
}

namespace {

// For values that ffprobe prints as strings, such as bit_rate and sample_rate. Zero counts as
// unknown, so callers may divide by the result or scale with it.
std::optional<double> number_text(const json& object, std::string_view name) {
    const auto text = string_member(object, name);
    if (!text) return std::nullopt;
    double value = 0;
    const auto* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    return ec == std::errc() && ptr == end && value > 0 ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

// Does not fail: when the probe does not work the facts stay at their defaults, with no picture
// and no sound. Callers that need a stream have to look for it in the result. With several streams
// the largest frame, sample rate and PCM rate are kept, so estimates lean to the high side.
asio::awaitable<MediaFacts> probe_facts(std::filesystem::path path) {
    MediaFacts facts;
    auto ran = co_await run_program(probe_command(path, true), limits().probe);
    if (!ran || !ran->success()) co_return facts;
    const json probe = json_or_null(ran->out);
    facts.duration = format_duration(probe);
    if (probe.is_object() && probe.contains("format"))
        if (const auto bits = number_text(probe["format"], "bit_rate")) facts.byte_rate = *bits / 8;
    if (!probe.is_object() || !probe.contains("streams") || !probe["streams"].is_array()) co_return facts;
    // Unlike the rates, these members are JSON numbers. A missing or odd one counts as 0, which
    // cannot raise a maximum.
    const auto count = [](const json& stream, const char* name) -> std::uint64_t {
        return stream.is_object() && stream.contains(name) && stream[name].is_number_unsigned()
                   ? stream[name].get<std::uint64_t>()
                   : 0;
    };
    for (const json& stream : probe["streams"]) {
        if (string_member(stream, "codec_type") == "video") {
            facts.frame_pixels = std::max(facts.frame_pixels, count(stream, "width") * count(stream, "height"));
            // Cover art in an audio file is listed as a video stream marked attached_pic. It does
            // not make the file a video, but its size still counts towards the largest frame.
            const bool cover = stream.contains("disposition") && count(stream["disposition"], "attached_pic") == 1;
            facts.video = facts.video || !cover;
        }
        if (string_member(stream, "codec_type") != "audio") continue;
        facts.audio = true;
        const auto rate = number_text(stream, "sample_rate");
        if (rate) facts.sample_rate = std::max(facts.sample_rate.value_or(0), *rate);
        const auto channels = stream.is_object() && stream.contains("channels") && stream["channels"].is_number_unsigned()
                                  ? stream["channels"].get<std::uint64_t>()
                                  : 0;
        // Bytes a second of 16-bit samples: 48,000 Hz in stereo gives 48,000 * 2 * 2 = 192,000.
        if (rate && channels > 0) facts.pcm_rate = std::max(facts.pcm_rate.value_or(0), *rate * channels * 2);
    }
    co_return facts;
}

// Nullopt means the frames may be decoded; a size exactly at the limit passes. Facts from a failed
// probe hold 0 pixels and pass as well.
std::optional<std::string> frame_refusal(const MediaFacts& facts) {
    if (facts.frame_pixels <= fennimar_utils::media::kMaxFramePixels) return std::nullopt;
    return fmt::format("Error: the video's frames are too large to decode ({} pixels, at most {})",
                       facts.frame_pixels, fennimar_utils::media::kMaxFramePixels);
}

namespace {

// What a framecrc listing names of its packets, in seconds: the latest pts
// plus duration, that packet's duration, the earliest pts, and their bytes.
struct Listed {
    double end = 0;
    double frame = 0;
    double start = 0;
    double bytes = 0;
};

// Reads the listing line by line in a fixed buffer, so memory does not grow with the number of
// packets. Nullopt means that no usable packet was found, which also covers a listing that cannot
// be opened.
std::optional<Listed> listing_end(const std::filesystem::path& listing) {
    std::ifstream in(listing);
    // A packet's line is a few fields; a longer one (side data) is skipped, never gathered.
    std::array<char, 4096> buffer{};
    long long num = 0, den = 0;
    std::optional<Listed> listed;
    const auto room = static_cast<std::streamsize>(buffer.size());
    for (;;) {
        in.getline(buffer.data(), room);
        const auto got = in.gcount();
        // getline sets the fail bit when the buffer fills before a newline. The state has to be
        // cleared before ignore can skip the rest of the line, or the loop would end here and lose
        // the packets that follow.
        if (in.fail() && !in.eof() && got == room - 1) {
            in.clear();
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        // An empty line still counts one character, its newline, so a count of 0 on a failed
        // stream means the end of the file.
        if (got == 0 && !in) break;
        const std::string_view line(buffer.data(), std::strlen(buffer.data()));
        // The time base comes before the packets: "#tb 0: 1/90000" sets num to 1 and den to 90000.
        // The 7 is the length of the prefix. Packet lines are skipped until both are positive,
        // since their ticks could not be turned into seconds.
        if (line.starts_with("#tb 0: ")) {
            const auto slash = line.find('/');
            if (slash == std::string::npos) return std::nullopt;
            std::from_chars(line.data() + 7, line.data() + slash, num);
            std::from_chars(line.data() + slash + 1, line.data() + line.size(), den);
            continue;
        }
        if (line.empty() || line.front() == '#' || num <= 0 || den <= 0) continue;
        // "stream, dts, pts, duration, size, crc[, ...]"
        long long field[5] = {};
        const char* at = line.data();
        const char* stop = line.data() + line.size();
        bool read = true;
        for (auto& value : field) {
            while (at < stop && (*at == ' ' || *at == ',')) ++at;
            const auto [next, ec] = std::from_chars(at, stop, value);
            read = read && ec == std::errc();
            at = next;
        }
        // A packet without a pts is written as the lowest 64-bit value.
        if (!read || field[2] <= std::numeric_limits<long long>::min() / 2) continue;
        const double tick = static_cast<double>(num) / static_cast<double>(den);
        const double pts = static_cast<double>(field[2]) * tick;
        // With a time base of 1/25, a pts of 49 and a duration of 1 give a start of 1.96 s and an
        // end of 2 s.
        const double until = static_cast<double>(field[2] + std::max(field[3], 0LL)) * tick;
        if (!listed) listed = Listed{.end = until, .frame = 0, .start = pts, .bytes = 0};
        // Packets are stored in decoding order, so the last line need not be the latest picture;
        // hence the maximum. The equal case matters for the first packet, which has just set end
        // to its own value and still has to record its duration.
        if (until >= listed->end) listed->end = until, listed->frame = static_cast<double>(field[3]) * tick;
        listed->start = std::min(listed->start, pts);
        listed->bytes += static_cast<double>(std::max(field[4], 0LL));
    }
    return listed;
}

}  // namespace

// Seconds of one stream inside the asked range; no stream or no overlap gives 0. For a stream from
// 0.5 to 10 and a range from 2 to 12 this is min(12, 10) - max(2, 0.5) = 8.
double StreamEnds::held(bool picture, double from, std::optional<double> until) const {
    const auto& last = picture ? video : audio;
    if (!last) return 0;
    const double first = picture ? video_start : audio_start;
    return std::max(std::min(until.value_or(*last), *last) - std::max(from, first), 0.0);
}

// Bytes a second to expect from a stream copy, as the larger of two estimates. Packets of
// 1,000,000 bytes over 10 s give 100,000; a file of 1,200,000 bytes over the same time gives
// 120,000, and that is used. The container's own rate serves when the file's size or length is
// unknown.
double copy_rate(const std::filesystem::path& file, const MediaFacts& facts, const StreamEnds& ends) {
    const double listed = ends.end() > 0 ? ends.bytes / ends.end() : 0;
    const double whole = std::max(ends.end(), facts.duration.value_or(0));
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    if (ec || !(whole > 0)) return std::max(listed, facts.byte_rate.value_or(0));
    return std::max(listed, static_cast<double>(bytes) / whole);
}

// Finds where picture and sound really end by having ffmpeg list the packets without decoding
// them. Each kind of stream gets its own run, and one the facts do not name is left empty in the
// result.
asio::awaitable<Expected<StreamEnds>> stream_ends(std::filesystem::path file, MediaFacts facts, double from,
                                                  std::optional<double> until) {
    StreamEnds ends;
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-packets");
    if (!scratch) co_return other(scratch.error().message.value_or(scratch.error().to_string()));
    // A line of some 60 bytes a packet: 12 hours of 60 frames a second list
    // in 160 MB. A range is listed to its end, whatever follows it; a whole
    // file to the longest an output from `from` may last.
    const double longest = output_bounds().max_seconds;
    // The listing has its own bound. A range to 30 s may list up to 90 s, so reaching the range's
    // end is not mistaken for reaching the bound.
    const fennimar_utils::media::OutputBound bound{
        .bytes = 256ULL << 20, .seconds = until ? std::max(*until, 0.0) + 60 : std::max(from, 0.0) + longest};
    for (const bool video : {true, false}) {
        if (!(video ? facts.video : facts.audio)) continue;
        const auto listing = scratch->path() / (video ? "video" : "audio");
        auto command = fennimar_utils::media::Command::ffmpeg().arg("-y");
        // Placed before the input, -to stops the reading of the file and not just the writing, so
        // the rest of a long file is not read for a short range.
        if (until) command.arg("-to").arg(fennimar_utils::number_text::fixed(std::max(*until, 0.0), 3));
        command.input(file, kTaken).args({"-map", video ? "0:v:0" : "0:a:0", "-c", "copy", "-f", "framecrc"});
        command.output(path_text(listing), bound);
        auto ran = co_await run_program(std::move(command), limits().unknown_length);
        if (!ran) co_return not_run("ffmpeg", ran.error());
        // A listing that reached the bound may be cut, and its last packet would then pass for the
        // end of the media, so it counts as unreadable.
        const auto listed = ran->success() && !fennimar_utils::media::reached_bound(listing, bound)
                                ? listing_end(listing)
                                : std::nullopt;
        if (!listed) co_return other("Error: the media's length could not be read from its packets");
        if (fennimar_utils::media::reached_length(listed->end, bound))
            co_return other(fmt::format("Error: the media lasts more than the {} s an output may",
                                        static_cast<long long>(longest)));
        (video ? ends.video : ends.audio) = listed->end;
        (video ? ends.video_start : ends.audio_start) = listed->start;
        // Bytes add up over both runs, while the frame length is taken from the picture alone.
        ends.bytes += listed->bytes;
        if (video) ends.frame = listed->frame;
    }
    co_return ends;
}

// For messages: rounds to tenths, drops a zero tenth and groups thousands. 1234.56 becomes 12346
// tenths and then "1,234.6"; 60 stays "60"; a negative value shows as "0". Commas go in from the
// right, so the positions still to come do not shift.
std::string seconds_text(double seconds) {
    const auto tenths = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 10));
    std::string whole = std::to_string(tenths / 10);
    for (auto at = static_cast<std::ptrdiff_t>(whole.size()) - 3; at > 0; at -= 3)
        whole.insert(static_cast<std::size_t>(at), ",");
    return tenths % 10 == 0 ? whole : whole + "." + std::to_string(tenths % 10);
}

// Compares a finished file with what was asked, since a program can exit well and still leave a
// short result. Picture is checked before sound, and the first shortfall is the one reported.
asio::awaitable<Expected<void>> check_result(std::filesystem::path file, Asked asked, std::uint64_t bytes) {
    // An empty output is the store's to refuse, with the tool's own text.
    std::error_code size_ec;
    if (std::filesystem::file_size(file, size_ec) == 0 || size_ec) co_return Expected<void>{};
    if (fennimar_utils::media::reached_bound(file, output_bound(bytes))) co_return output_too_large(bytes);
    // The facts decide which streams are measured. When that probe fails no stream is listed, and
    // a stream that was asked for then counts as missing.
    auto ends = co_await stream_ends(file, co_await probe_facts(file));
    std::error_code ec;
    // A missing stream counts as short. With 10 s asked and a slack of 0.5, an end at 9.4 is
    // refused and one at 9.5 passes. Sound may have its own expected length, and otherwise uses
    // the same one.
    const auto short_of = [&](std::optional<double> got) { return !got || *got < asked.seconds - asked.slack; };
    const auto short_of_sound = [&](std::optional<double> got) {
        return !got || *got < asked.sound.value_or(asked.seconds) - asked.slack;
    };
    std::optional<std::string> shortfall;
    if (!ends)
        shortfall = ends.error().message;
    else if (asked.video && short_of(ends->video))
        shortfall = fmt::format("Error: the result is {} s of the {} s asked", seconds_text(ends->video.value_or(0)),
                                seconds_text(asked.seconds));
    else if (asked.audio && short_of_sound(ends->audio))
        shortfall = fmt::format("Error: the result's sound is {} s of the {} s asked",
                                seconds_text(ends->audio.value_or(0)), seconds_text(asked.sound.value_or(asked.seconds)));
    if (!shortfall) co_return Expected<void>{};
    // The short file is removed, so it is not left behind as if it were a result.
    std::filesystem::remove(file, ec);
    co_return other(std::move(*shortfall));
}

// An estimate made from length and rate, so that work can be refused before it is done; nullopt
// means it fits. 600 s at 192,000 bytes a second make 115,200,000 bytes. Length is tested first,
// as it has its own limit whatever the rate, and a value equal to a limit passes.
std::optional<agent::ToolFailure> too_large(double seconds, double byte_rate, std::uint64_t bound) {
    const double max = output_bounds().max_seconds;
    if (seconds > max)
        return agent::ToolFailure{agent::FailureKind::Other,
                                  fmt::format("Error: output too large: the media lasts {} s, more than the {} s an "
                                              "output may",
                                              static_cast<long long>(seconds), static_cast<long long>(max))};
    const double estimate = seconds * byte_rate;
    if (estimate <= static_cast<double>(bound)) return std::nullopt;
    return agent::ToolFailure{agent::FailureKind::Other,
                              fmt::format("Error: output too large: {} s of media make about {} bytes, more than the "
                                          "{} bytes an output may hold",
                                          static_cast<long long>(seconds), static_cast<long long>(estimate), bound)};
}

std::unexpected<agent::ToolFailure> output_too_large(std::uint64_t bound) {
    return other(fmt::format("Error: output too large: it reached the {} bytes an output may hold", bound));
}

// Checks a finished output against the bound it was made with. The byte test comes first because
// it needs no program run. A length that cannot be read is a refusal, since a cut file could not
// be told from a whole one, and the file is then deleted.
asio::awaitable<Expected<void>> check_output(std::filesystem::path file, fennimar_utils::media::OutputBound bound) {
    if (fennimar_utils::media::reached_bound(file, bound)) co_return output_too_large(bound.bytes);
    auto seconds = co_await probe_duration(file);
    std::error_code ec;
    if (!seconds) {
        std::filesystem::remove(file, ec);
        co_return other("Error: the output's length could not be read, so it may be cut: " + seconds.error().message);
    }
    if (fennimar_utils::media::reached_length(*seconds, bound)) {
        std::filesystem::remove(file, ec);
        co_return other(fmt::format("Error: output too long: it reached the {} s an output may last",
                                    static_cast<long long>(bound.seconds)));
    }
    co_return Expected<void>{};
}

// Last step for an output; returns its size in bytes. The caller supplies the text for an empty
// file, so each tool can say in its own words what went wrong.
asio::awaitable<Expected<std::size_t>> store_output(const Workspace& workspace, std::filesystem::path file,
                                                    std::string relative, std::string mime,
                                                    fennimar_utils::media::OutputBound bound, std::string empty) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Taken before write_file, because the file may no longer be at this path afterwards.
    const auto size = fs::file_size(file, ec);
    if (ec) co_return other(ec.message());
    if (size == 0) {
        fs::remove(file, ec);
        co_return other(std::move(empty));
    }
    if (fennimar_utils::media::reached_bound(file, bound)) co_return output_too_large(bound.bytes);
    // A room's workspace takes the file as it is read, the own folder by a move.
    auto written = co_await workspace.write_file(std::move(relative), std::move(file), std::move(mime));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return size;
}

// As store_output, with a check of the length first, for outputs that a limit on seconds could
// have cut.
asio::awaitable<Expected<std::size_t>> store_whole_output(const Workspace& workspace, std::filesystem::path file,
                                                          std::string relative, std::string mime,
                                                          fennimar_utils::media::OutputBound bound, std::string empty) {
    std::error_code ec;
    // An empty or missing file skips the check and gets its answer from store_output, where a
    // probe would report a less useful error. On failure file_size returns the largest value,
    // which is above 0, so the error code has to be tested too.
    if (std::filesystem::file_size(file, ec) > 0 && !ec)
        if (auto checked = co_await check_output(file, bound); !checked)
            co_return std::unexpected(std::move(checked.error()));
    co_return co_await store_output(workspace, std::move(file), std::move(relative), std::move(mime), bound,
                                    std::move(empty));
}

}  // namespace velantrine::server::local::tools::media

namespace velantrine::server::local::tools::media {

// Joins a handler with the text and schema the model sees for that name. The media table is
// searched before the box table, so it wins if a name is in both. An unknown name still gives a
// working tool, with an empty description and no arguments, so a misspelt name shows up there and
// not as an error.
agent::Tool catalogue_tool(std::string_view name, agent::ToolHandler handler) {
    for (const auto& definition : media_tool_definitions())
        if (definition.name == name)
            return agent::Tool{definition.name, definition.description, definition.parameters, std::move(handler)};
    for (const auto& definition : box_tool_definitions())
        if (definition.tool.name == name)
            return agent::Tool{definition.tool.name, definition.tool.description, definition.tool.parameters,
                               std::move(handler)};
    return agent::Tool{std::string(name), "", schema(json::object(), {}), std::move(handler)};
}

}  // namespace velantrine::server::local::tools::media
