#include "local/tools/video_tools.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

#include "fennimar_utils/number_text.hpp"
#include "fennimar_utils/fs.hpp"
#include "local/tools/box_args.hpp"
#include "local/tools/box_command.hpp"
#include "local/tools/box_tools.hpp"
#include "local/tools/group_bridge.hpp"
#include "local/tools/speech_vision_tools.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/transcribe.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::FailureKind;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::number_text::fixed;
using fennimar_utils::number_text::shortest;
using media::invalid;
using media::other;
using nlohmann::json;

namespace {

constexpr const char* kVisionModels = "/api/v1/vision/models";
constexpr const char* kWatchPrompt =
    "Describe this video in detail: what happens, the setting, text shown, and "
    "any changes over time.";
constexpr const char* kStitchFailed = "Error: failed to stitch the video clips.";
constexpr const char* kIncompatibleClips =
    "Error: failed to stitch the video clips. The clips may "
    "have incompatible formats.";

// A scratch file could not be written; its path (the host's) stays out of the text.
std::unexpected<agent::ToolFailure> scratch_failure() { return other("could not write a scratch file"); }

// A text argument that only counts as a JSON string (even an empty one).
std::optional<std::string> text_arg(const json& args, std::string_view name) {
    return string_member(args, name);
}

std::string last_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Removes the file when the call is done with it, however it ends.
class RemovedAtEnd {
public:
    RemovedAtEnd() = default;
    explicit RemovedAtEnd(fs::path path) { add(std::move(path)); }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        std::error_code ec;
        for (const auto& path : paths_) fs::remove_all(path, ec);
    }
    void add(fs::path path) { paths_.push_back(std::move(path)); }
    void keep() { paths_.clear(); }

private:
    std::vector<fs::path> paths_;
};

// The output file `relative` resolved, with its folders made.
media::Expected<fs::path> prepared_output(const Workspace& workspace, const std::string& relative) {
    auto resolved = workspace.resolve(relative);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::error_code ec;
    fs::create_directories(resolved->parent_path(), ec);
    if (ec) return other(ec.message());
    return resolved;
}

using Args = std::vector<std::string>;
using fennimar_utils::media::Command;
using fennimar_utils::media::OutputBound;

// ffmpeg -y [-ss start] [-to end] -i source {middle} output. Both bound the
// input: an output "-to" would count from the seek point and run past `end`.
Command range_command(const std::optional<std::string>& start, const fs::path& source,
                      const std::optional<std::string>& end, const Args& middle, const fs::path& output,
                      const OutputBound& bound) {
    auto command = Command::ffmpeg().arg("-y");
    if (start) command.arg("-ss").arg(*start);
    if (end) command.arg("-to").arg(*end);
    command.input(source, media::kTaken);
    for (const auto& option : middle) command.arg(option);
    command.output(media::path_text(output), bound);
    return command;
}

// A stream copy of the range, both ends with three decimals.
Command cut_command(double start, double end, const fs::path& source, const fs::path& output) {
    auto command = Command::ffmpeg().args({"-y", "-ss"}).arg(fixed(start, 3)).arg("-to").arg(fixed(end, 3));
    command.input(source, media::kTaken).args({"-c", "copy"});
    command.output(media::path_text(output), media::output_bound(media::output_bounds().video));
    return command;
}

// A stream copy of the whole file.
Command copy_command(const fs::path& source, const fs::path& output) {
    auto command = Command::ffmpeg().arg("-y");
    command.input(source, media::kTaken).args({"-c", "copy"});
    command.output(media::path_text(output), media::output_bound(media::output_bounds().video));
    return command;
}

// Runs a step whose output is a file of the call's own: a cut one fails.
asio::awaitable<media::Expected<void>> run_step(Command command, const fs::path& output,
                                               std::optional<double> seconds, std::string failed) {
    auto ran = co_await media::run_program(std::move(command), media::conversion_limit(seconds));
    if (!ran) co_return media::not_run("ffmpeg", ran.error());
    if (!ran->success()) co_return other(std::move(failed));
    co_return co_await media::check_output(output, media::output_bound(media::output_bounds().video));
}

// The vision form of a whole video: its part is "file", not "image_file".
std::vector<fennimar_utils::multipart::FormPart> watch_form(std::string bytes, std::string file_name, std::string mime,
                                                            std::string model) {
    auto parts = vision_form(std::move(bytes), std::move(file_name), std::move(mime), std::move(model), kWatchPrompt);
    parts.front().name = "file";
    return parts;
}

// The final run of a stitch. With `durations` (fades asked for) each known
// duration of clips 0 .. n-2 adds a cross-fade before the end of what is
// joined so far: half a second, or a frame when frames last longer, since
// the fade must start on a frame of the clip (else the join ends with it).
// Without any, the clips are joined from the list. The list names only
// files of the call's own scratch folder.
Command join_command(const std::vector<std::string>& clips, const std::vector<std::optional<double>>& durations,
                     const std::vector<double>& frames, const fs::path& list, const fs::path& joined) {
    auto command = Command::ffmpeg().arg("-y");
    std::string graph;
    std::string label = "[t0]";
    double sum = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        if (!durations[i]) continue;
        const double overlap = std::max(0.5, i < frames.size() ? frames[i] : 0.0);
        const std::string next = fmt::format("[v{}]", i + 1);
        graph += fmt::format(";{}[t{}]xfade=transition=fade:duration=0.5:offset={}{}", label, i + 1,
                             fixed(std::max(*durations[i] + sum - overlap, 0.0), 3), next);
        label = next;
        sum += *durations[i] - overlap;
    }
    if (!graph.empty()) {
        // xfade takes only inputs of one time base, and containers count
        // time in units of their own.
        std::string bases = "[0:v]settb=AVTB[t0]";
        for (std::size_t i = 0; i < durations.size(); ++i)
            if (durations[i]) bases += fmt::format(";[{}:v]settb=AVTB[t{}]", i + 1, i + 1);
        graph = bases + graph;
        for (const auto& clip : clips) command.input(clip, media::kTaken);
        command.arg("-filter_complex").arg(graph).arg("-map").arg(label);
        // Four encoder threads: the join's address space is sized for them.
        command.args({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "fast", "-crf", "18", "-threads", "4"});
    } else {
        command.concat_list(list, media::kTaken).args({"-c", "copy"});
    }
    command.output(media::path_text(joined), media::output_bound(media::output_bounds().video));
    return command;
}

// Writes the watch form to `form` with the clip's bytes copied in pieces
// between the form's head and tail; its content type. A boundary the clip
// holds is given up for another.
std::expected<std::string, std::string> write_watch_form(const fs::path& clip, const fs::path& form,
                                                         const std::string& file_name, const std::string& mime,
                                                         const std::string& model) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto encoded = fennimar_utils::multipart::encode_form(watch_form("", file_name, mime, model));
        if (!encoded) return std::unexpected(fmt::format("invalid content type: \"{}\"", mime));
        const std::string boundary = encoded->content_type.substr(encoded->content_type.find("boundary=") + 9);
        const std::string_view body = encoded->body;
        const auto head_end = body.find("\r\n\r\n") + 4;
        std::ifstream in(clip, std::ios::binary);
        if (!in) return std::unexpected(fmt::format("read: {}", std::error_code(errno, std::generic_category()).message()));
        // An attempt given up removes its form with `out`.
        auto out = fennimar_utils::fs::NewFile::create(form);
        if (!out || !out->write(body.substr(0, head_end))) return std::unexpected("could not write the watch form");
        // The last bytes of the piece before stay in front of the next, so a
        // boundary split across two pieces is still found.
        const std::size_t keep = boundary.size() - 1;
        std::string buffer(keep + kPiece, '\0');
        std::size_t kept = 0;
        bool clash = false;
        while (!clash && in) {
            in.read(buffer.data() + kept, static_cast<std::streamsize>(kPiece));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) break;
            const std::string_view window(buffer.data(), kept + n);
            if (!out->write(window.substr(kept))) return std::unexpected("could not write the watch form");
            clash = window.find(boundary) != std::string_view::npos;
            kept = std::min(keep, window.size());
            std::memmove(buffer.data(), window.data() + window.size() - kept, kept);
        }
        if (in.bad()) return std::unexpected("read: could not read the clip");
        if (clash) continue;
        if (!out->write(body.substr(head_end)) || !out->close()) return std::unexpected("could not write the watch form");
        return std::move(encoded->content_type);
    }
    return std::unexpected("no form boundary fits the clip");
}

asio::awaitable<ToolOutcome> video_watch(Workspace workspace, media::BaseUrl base, json args) {
    auto path = string_arg(args, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    const auto start = text_arg(args, "start");
    const auto end = text_arg(args, "end");
    auto source = workspace.resolve(*path);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const std::string mime = watched_video_mime(*path);

    // The clip and the form made of it go with the folder however the call ends.
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-video-watch");
    if (!scratch) co_return other(scratch.error().message.value_or(scratch.error().to_string()));
    fs::path clip = *source;
    std::optional<RemovedAtEnd> removed;
    if (!start && !end) {
        if (workspace.group_active()) {
            auto read = co_await workspace.read(*path);
            if (!read) co_return std::unexpected(std::move(read.error()));
            clip = scratch->path() / "clip";
            if (auto written = fennimar_utils::fs::write_new_file(clip, *read); !written) co_return scratch_failure();
        }
    } else {
        auto segment = workspace.resolve(random_out_path("out/.trim-", "mp4"));
        if (!segment) co_return std::unexpected(std::move(segment.error()));
        std::error_code ec;
        fs::create_directories(segment->parent_path(), ec);
        removed.emplace(*segment);
        const Args copy{"-c", "copy"};
        const auto bound = media::output_bound(media::output_bounds().upload);
        auto ran = co_await media::run_program(range_command(start, *source, end, copy, *segment, bound),
                                               media::conversion_limit(std::nullopt));
        if (!ran) co_return media::not_run("ffmpeg", ran.error());
        if (!ran->success()) co_return other("ffmpeg trim failed");
        if (auto checked = co_await media::check_output(*segment, bound); !checked)
            co_return std::unexpected(std::move(checked.error()));
        clip = *segment;
    }

    const std::string url = base();
    auto model = co_await first_model_id(url, kVisionModels);
    if (!model) co_return other("vision is unavailable");
    const fs::path form = scratch->path() / "form";
    auto type = write_watch_form(clip, form, last_part(*path), mime, *model);
    if (!type) co_return other(type.error());
    fennimar_utils::http::Headers headers{{"Content-Type", std::move(*type)}};
    auto sent = co_await media::post_file(url + "/api/web/tools/vision", std::move(headers), form,
                                          std::chrono::seconds(180));
    if (!sent) co_return tool_failure(FailureKind::Network, "vision: " + client_error_text(sent.error()));
    const ServiceReply reply{sent->status, json_or_null(sent->body)};
    if (reply.status >= 200 && reply.status <= 299) co_return ToolResult::text(reply_text(reply.body));
    co_return other("vision failed: " + reply_error(reply.body));
}

// The frame files ffmpeg left in `folder`, in name order.
std::vector<fs::path> frame_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
    std::ranges::sort(out);
    return out;
}

asio::awaitable<ToolOutcome> box_video_watch(Workspace workspace, BoxCaller caller, json arguments) {
    auto args = read_args<BoxFileArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    auto read = co_await read_box_file(caller, workspace, args->box, args->path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!read->file && !read->bytes) co_return other("could not decode the box video");

    // The clip (unless the host handed it over as a file of its own) and its
    // frames go with the folders however the call ends.
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-box-video");
    if (!scratch) co_return other(scratch.error().message.value_or(scratch.error().to_string()));
    const fs::path fetched = read->file ? read->file->file : scratch->path() / "clip";
    const fs::path folder = scratch->path() / "frames";
    if (read->bytes)
        if (auto written = fennimar_utils::fs::write_new_file(fetched, *read->bytes); !written) co_return scratch_failure();
    read->bytes.reset();
    std::error_code ec;
    if (!fs::create_directory(folder, ec)) co_return other(ec ? ec.message() : "frame folder exists");

    if (auto refused = media::frame_refusal(co_await media::probe_facts(fetched))) co_return other(std::move(*refused));
    // The box chose these bytes: they may not pick further files to open.
    auto command = Command::ffmpeg().arg("-y").input(fetched, media::kTaken);
    command.args({"-vf", "fps=1/2", "-frames:v", "3"});
    const auto frame_bound = media::output_bound(media::output_bounds().frame);
    command.output(media::path_text(folder / "frame%02d.png"), frame_bound);
    // Three frames two seconds apart: the first six seconds are decoded.
    auto ran = co_await media::run_program(std::move(command), media::conversion_limit(6.0));
    if (!ran) co_return media::not_run("ffmpeg", ran.error());
    if (!ran->success()) co_return other("ffmpeg failed");
    const std::string base = box_base(caller.runtime);
    auto model = co_await first_model_id(base, kVisionModels);
    if (!model) co_return other("vision is unavailable");

    std::string descriptions;
    json attachment = nullptr;
    for (const auto& frame : frame_files(folder)) {
        if (fennimar_utils::media::reached_bound(frame, frame_bound)) co_return media::output_too_large(frame_bound.bytes);
        auto bytes = media::read_whole(frame);
        if (!bytes) co_return other(bytes.error());
        if (attachment.is_null()) {
            const std::string path = random_out_path("out/frames/", "png");
            const auto size = bytes->size();
            auto saved = co_await workspace.write(path, *bytes, "image/png");
            if (!saved) co_return std::unexpected(std::move(saved.error()));
            attachment = file_attachment(std::move(*saved), path, "image/png", size);
        }
        auto reply = co_await post_form(
            base + "/api/web/tools/vision",
            vision_form(std::move(*bytes), "frame.png", "image/png", *model, "Describe this video frame in detail."),
            std::chrono::seconds(120), "vision");
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        // The status is not looked at: a frame without a text adds nothing.
        if (const auto text = string_member(reply->body, "text"))
            descriptions += (descriptions.empty() ? "" : "\n\n") + *text;
    }
    json answer = json::object();
    answer["description"] = std::move(descriptions);
    answer["file_attachment"] = std::move(attachment);
    co_return ToolResult::text(answer.dump());
}

asio::awaitable<ToolOutcome> media_info(Workspace workspace, GroupBridge bridge, std::string tool, json args) {
    if (auto forwarded = co_await bridge.intercept(tool, args)) co_return std::move(*forwarded);
    auto path = string_arg(args, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto resolved = workspace.resolve(*path);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto ran = co_await media::run_program(media::probe_command(*resolved, true), media::limits().probe);
    if (!ran) co_return media::not_run("ffprobe", ran.error());
    if (!ran->success()) co_return other("ffprobe failed");
    const json probe = json_or_null(ran->out);
    const json none = json::object();
    const json& format = probe.is_object() && probe.contains("format") ? probe["format"] : none;
    const json* stream = &none;
    if (probe.is_object() && probe.contains("streams") && probe["streams"].is_array() && !probe["streams"].empty())
        stream = &probe["streams"][0];
    const auto count = [&](const char* name) -> std::uint64_t {
        if (!stream->is_object() || !stream->contains(name)) return 0;
        const json& value = (*stream)[name];
        return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
    };
    co_return ToolResult::text(fmt::format("path: {}\nsize: {} bytes\nduration: {} s\nresolution: {}x{}\ncodec: {}",
                                           *path, string_member(format, "size").value_or("?"),
                                           string_member(format, "duration").value_or("?"), count("width"),
                                           count("height"), string_member(*stream, "codec_name").value_or("?")));
}

// A stream copy of the range of a source with these streams: each stream
// holds its own part of the range (a sound may start late or end early), and
// ends on the source's own frames, so one frame of each kind may fall off.
media::Asked copied_range(double start, std::optional<double> end, const media::MediaFacts& facts,
                          const media::StreamEnds& ends) {
    return {.seconds = ends.held(facts.video, start, end),
            .video = facts.video,
            .audio = facts.audio,
            .slack = ends.frame + media::kSoundFrameSlack + media::kPrimingSlack,
            .sound = ends.held(false, start, end)};
}

asio::awaitable<ToolOutcome> extract_video(Workspace workspace, json args) {
    auto path = string_arg(args, "video_path");
    if (!path) path = string_arg(args, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    const double start = media::number_member(args, "start").value_or(0);
    auto source = workspace.resolve(*path);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const auto given = media::number_member(args, "end");
    if (given && !(*given > start)) co_return invalid("`end` must be greater than `start`");
    const media::MediaFacts facts = co_await media::probe_facts(*source);
    if (!given && !facts.video && !facts.audio)
        if (auto probed = co_await media::probe_duration(*source); !probed)
            co_return std::unexpected(std::move(probed.error()));
    // The source's end from its packets (its header may say another), read
    // to the range's end only.
    auto ends = co_await media::stream_ends(*source, facts, start, given);
    if (!ends) co_return std::unexpected(std::move(ends.error()));
    const double end = given ? *given : ends->end();
    // A stream copy holds the source's own bytes a second.
    const auto bound = media::output_bounds().video;
    const double length = std::max(std::min(end, ends->end()) - start, 0.0);
    const double byte_rate = media::copy_rate(*source, facts, *ends);
    if (auto refused = media::too_large(length, byte_rate, bound)) co_return std::unexpected(std::move(*refused));
    const std::string relative = random_out_path("out/videos/", "mp4");
    auto output = prepared_output(workspace, relative);
    if (!output) co_return std::unexpected(std::move(output.error()));
    RemovedAtEnd failed(*output);
    auto ran = co_await media::run_program(cut_command(start, end, *source, *output),
                                           media::conversion_limit(end - start));
    if (!ran) co_return media::not_run("ffmpeg", ran.error());
    if (!ran->success()) co_return other("ffmpeg failed");
    if (auto whole = co_await media::check_result(*output, copied_range(start, given, facts, *ends), bound); !whole)
        co_return std::unexpected(std::move(whole.error()));
    auto stored = co_await media::store_whole_output(workspace, *output, relative, "video/mp4",
                                               media::output_bound(bound),
                                               "Error: failed to extract the video segment.");
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    failed.keep();
    const auto size = *stored;
    co_return ToolResult::text(
        fmt::format("Extracted {}s-{}s of {} into a new video ({} bytes). Saved "
                    "to {}. Use send_file to deliver it to the user.",
                    shortest(start), shortest(end), *path, size, relative));
}

struct AudioFormat {
    std::string_view name;
    std::string_view mime;
    std::string_view codec;
};
constexpr AudioFormat kAudioFormats[] = {
    {"mp3", "audio/mpeg", "libmp3lame"},
    {"wav", "audio/wav", "pcm_s16le"},
    {"ogg", "audio/ogg", "libvorbis"},
};

asio::awaitable<ToolOutcome> convert_to_audio(Workspace workspace, json args) {
    auto path = string_arg(args, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto source = workspace.resolve(*path);
    if (!source) co_return std::unexpected(std::move(source.error()));
    std::string name = text_arg(args, "format").value_or("mp3");
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto format = std::ranges::find(kAudioFormats, name, &AudioFormat::name);
    if (format == std::end(kAudioFormats))
        co_return invalid(fmt::format("Error: unsupported audio format '{}'. Supported: mp3, wav, ogg.", name));
    const auto start = text_arg(args, "start");
    const auto end = text_arg(args, "end");
    // What is asked (the range, else the probed whole) at the highest rate
    // the output can take: WAV the widest stream's samples, the encoders
    // their most at this quality. A probe that is short only lets more run:
    // the fixed ceilings and the output's own check still hold.
    const media::MediaFacts facts = co_await media::probe_facts(*source);
    const auto from = start ? media::ffmpeg_seconds(*start) : std::optional<double>(0);
    const auto until = end ? media::ffmpeg_seconds(*end) : std::nullopt;
    // The sound's start and end from its packets, whatever the header says,
    // to the range's end only.
    media::MediaFacts sound = facts;
    sound.video = false;
    auto ends = co_await media::stream_ends(*source, sound, from.value_or(0), until);
    if (!ends) co_return std::unexpected(std::move(ends.error()));
    const bool wav = format->name == "wav";
    const auto bytes_bound = wav ? media::output_bounds().wav : media::output_bounds().compressed_audio;
    const double rate = wav ? facts.pcm_rate.value_or(media::kDefaultPcmRate)
                            : format->name == "ogg" ? media::vorbis_max_rate(facts.sample_rate)
                                                    : media::mp3_max_rate(facts.sample_rate);
    // The sound holds what lies in the range from its own start.
    std::optional<double> asked;
    if (ends->audio && from && (!end || until)) asked = ends->held(false, *from, until);
    else if (from && until) asked = std::max(*until - *from, 0.0);
    else if (ends->audio) asked = ends->held(false, 0, std::nullopt);
    if (asked)
        if (auto refused = media::too_large(*asked, rate, bytes_bound)) co_return std::unexpected(std::move(*refused));
    const auto bound = media::output_bound(bytes_bound);
    const std::string relative = random_out_path("out/audio/", format->name);
    auto output = prepared_output(workspace, relative);
    if (!output) co_return std::unexpected(std::move(output.error()));
    RemovedAtEnd failed(*output);
    const Args audio_only{"-vn", "-c:a", std::string(format->codec), "-q:a", "2"};
    constexpr const char* kNoAudio =
        "Error: ffmpeg failed to extract audio. The video may have "
        "no audio track or the format is unsupported.";
    auto ran = co_await media::run_program(range_command(start, *source, end, audio_only, *output, bound),
                                           media::conversion_limit(asked));
    if (!ran) co_return media::not_run("ffmpeg", ran.error());
    if (!ran->success()) co_return other(kNoAudio);
    if (asked && facts.audio)
        if (auto whole = co_await media::check_result(
                *output, {.seconds = *asked, .audio = true, .slack = media::kSoundFrameSlack + media::kPrimingSlack},
                bytes_bound);
            !whole)
            co_return std::unexpected(std::move(whole.error()));
    auto stored =
        co_await media::store_whole_output(workspace, *output, relative, std::string(format->mime), bound, kNoAudio);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    failed.keep();
    const auto size = *stored;
    std::string range;
    if (start && end)
        range = fmt::format(" ({} to {})", *start, *end);
    else if (start)
        range = fmt::format(" (from {})", *start);
    else if (end)
        range = fmt::format(" (to {})", *end);
    co_return ToolResult::text(
        fmt::format("Extracted audio from {}{} and saved to {} ({} bytes, {}). "
                    "Use send_file to deliver it to the user.",
                    *path, range, relative, size, format->mime));
}

bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// One line of the concat demuxer's list; a quote inside is closed, escaped
// and reopened.
std::string concat_line(const std::string& path) {
    std::string quoted;
    for (const char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "file '" + quoted + "'\n";
}

// One clip of a stitch as it will be joined.
struct StitchPiece {
    fs::path source;
    std::optional<double> start;
    std::optional<double> end;
    media::MediaFacts facts;
    media::StreamEnds ends;  // of the clip that is joined (a cut's own, once made)
    double seconds = 0;      // what is asked of it
    double picture = 0;      // of which its picture holds
    double sound = 0;        // and its sound
    double copy_bytes = 0;   // its stream copy in scratch
    bool cut() const { return start || end; }
};

asio::awaitable<ToolOutcome> stitch(Workspace workspace, json args) {
    const json segments =
        args.is_object() && args.contains("segments") && args["segments"].is_array() ? args["segments"] : json::array();
    if (segments.size() < 2) co_return invalid("Error: at least 2 segments are required to stitch.");
    const std::string transition = text_arg(args, "transition").value_or("none");
    std::vector<StitchPiece> pieces;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const json& segment = segments[i];
        const auto path = string_member(segment, "path");
        if (!path || path->empty()) co_return invalid(fmt::format("Error: segment {} is missing a 'path'.", i));
        // A line break would add directives to the clip list.
        if (has_control_character(*path)) co_return invalid(fmt::format("Error: segment {} has an invalid 'path'.", i));
        auto resolved = workspace.resolve(*path);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        pieces.push_back({.source = *resolved,
                          .start = media::number_member(segment, "start"),
                          .end = media::number_member(segment, "end")});
    }
    // What each clip holds, by its packets: a header may say another length.
    for (auto& piece : pieces) {
        piece.facts = co_await media::probe_facts(piece.source);
        if (piece.start && !piece.end && !piece.facts.video && !piece.facts.audio)
            if (auto probed = co_await media::probe_duration(piece.source); !probed)
                co_return std::unexpected(std::move(probed.error()));
        auto ends = co_await media::stream_ends(piece.source, piece.facts, piece.start.value_or(0), piece.end);
        if (!ends) co_return std::unexpected(std::move(ends.error()));
        piece.ends = *ends;
        const double whole = ends->end();
        piece.seconds = std::max(std::min(piece.end.value_or(whole), whole) - piece.start.value_or(0), 0.0);
        piece.picture = ends->held(true, piece.start.value_or(0), piece.end);
        piece.sound = ends->held(false, piece.start.value_or(0), piece.end);
    }
    // Fades are encoded when a clip before the last has a picture; else the
    // clips are joined from a list of stream copies.
    const bool fade = transition == "fade" &&
                      std::any_of(pieces.begin(), pieces.end() - 1, [](const auto& p) { return p.facts.video; });
    double scratch_bytes = 0;
    for (auto& piece : pieces) {
        // A cut holds its range at the copy's rate (its source is listed to
        // the cut's end only); a whole clip its file.
        std::error_code ec;
        const double bytes = static_cast<double>(fs::file_size(piece.source, ec));
        const double rate = piece.cut() ? media::copy_rate(piece.source, piece.facts, piece.ends) : 0;
        if (rate > 0 && !ec)
            piece.copy_bytes = std::min(rate * piece.seconds, bytes);
        else if ((piece.cut() || !fade) && !ec)
            piece.copy_bytes = bytes;
        scratch_bytes += piece.copy_bytes;
    }
    // The stream copies are counted before any is made; a plain join holds
    // them all, so they must fit its output too.
    const auto scratch_bound = fade ? media::output_bounds().scratch : media::output_bounds().video;
    if (scratch_bytes > static_cast<double>(scratch_bound))
        co_return other(fmt::format("Error: output too large: the clips hold about {} bytes, more than the {} bytes {}",
                                    static_cast<long long>(scratch_bytes), scratch_bound,
                                    fade ? "a stitch may copy" : "an output may hold"));

    // A fade join decodes every clip at once: its address space follows the
    // clips and their frames, and one that this machine cannot hold is
    // refused before any copy is made.
    std::uint64_t space = fennimar_utils::media::kAddressSpaceBytes;
    if (fade) {
        std::uint64_t frame = 0;
        for (const auto& piece : pieces)
            frame = std::max(frame, piece.facts.frame_pixels > 0 ? piece.facts.frame_pixels
                                                                 : fennimar_utils::media::kMaxFramePixels);
        space = fennimar_utils::media::join_address_space(pieces.size(), frame);
        const auto ceiling = fennimar_utils::media::address_space_ceiling();
        if (space > ceiling)
            co_return other(fmt::format(
                "Error: the fades of {} clips of {} pixels need about {} MiB of address space, more than the {} MiB "
                "ffmpeg may take here (half the memory); join fewer or smaller clips",
                pieces.size(), frame, space >> 20, ceiling >> 20));
    }

    // Every temporary file of the call goes with the folder, whichever way it ends.
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-stitch");
    if (!scratch) co_return other(scratch.error().message.value_or(scratch.error().to_string()));
    const fs::path& temp = scratch->path();
    // The ranges are cut first, then (for a list) the whole clips copied.
    std::vector<std::string> clips;
    for (const auto& piece : pieces) clips.push_back(media::path_text(piece.source));
    for (const bool cuts : {true, false}) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto& piece = pieces[i];
            if (piece.cut() != cuts || (!piece.cut() && fade)) continue;
            // The list names this call's stream copies of the workspace files,
            // never a file the model named itself.
            const fs::path copy = temp / fmt::format("{}-{}.mp4", piece.cut() ? "cut" : "copy", i);
            auto command = piece.cut() ? cut_command(piece.start.value_or(0), piece.end.value_or(piece.ends.end()),
                                                     piece.source, copy)
                                       : copy_command(piece.source, copy);
            auto ran = co_await run_step(std::move(command), copy, piece.seconds,
                                         piece.cut() ? kIncompatibleClips : kStitchFailed);
            if (!ran) co_return std::unexpected(std::move(ran.error()));
            // A cut starts on the key frame before its start: the fades need its own length.
            if (fade) {
                auto own = co_await media::stream_ends(copy, piece.facts);
                if (!own) co_return std::unexpected(std::move(own.error()));
                piece.ends = *own;
            }
            clips[i] = media::path_text(copy);
        }
    }

    // The last clip's duration is never needed; a clip without a picture has no fade.
    // A fade's offset counts from the clip's first frame, so each clip gives
    // its picture's own length: a picture that starts after the file does
    // (behind its sound, or by its reordering delay) would else push the
    // fade past its last frame, and the join would end with that clip.
    std::vector<std::optional<double>> durations;
    std::vector<double> frames;
    double faded = 0;
    if (transition == "fade")
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto& ends = pieces[i].ends;
            durations.push_back(ends.video ? std::optional(ends.held(true, ends.video_start, std::nullopt))
                                           : std::nullopt);
            frames.push_back(pieces[i].ends.frame);
            if (pieces[i].ends.video) faded += std::max(0.5, pieces[i].ends.frame);
        }
    const bool encoded = fade;
    auto limit = media::conversion_limit(std::nullopt);
    if (encoded) {
        // The encode's time comes from its work: every frame of every clip,
        // at 240 frames a second and 8K where a clip does not tell.
        double pixels = 0;
        for (const auto& piece : pieces) {
            const auto size = piece.facts.frame_pixels > 0 ? piece.facts.frame_pixels
                                                           : fennimar_utils::media::kMaxFramePixels;
            pixels += piece.ends.video.value_or(0) / std::max(piece.ends.frame, 1.0 / 240) *
                      static_cast<double>(size);
        }
        const auto needed = media::encode_limit(pixels);
        if (!needed)
            co_return other(fmt::format(
                "Error: the fades would take more than the {} s an encode may run; join fewer or shorter clips",
                media::limits().encode_ceiling.count()));
        limit = *needed;
    }
    const fs::path list = temp / "concat.txt";
    if (!encoded) {
        std::string lines;
        for (const auto& clip : clips) lines += concat_line(clip);
        if (auto written = fennimar_utils::fs::write_new_file(list, lines); !written) co_return scratch_failure();
    }
    const fs::path joined = temp / "joined.mp4";
    auto join = join_command(clips, durations, frames, list, joined);
    join.address_space(space);
    auto ran = co_await media::run_program(std::move(join), limit);
    if (!ran) co_return media::not_run("ffmpeg", ran.error());
    if (!ran->success()) co_return other(kStitchFailed);
    // What was asked: every clip's range, less the overlaps of the fades;
    // a fade join keeps the picture only.
    media::Asked asked{.seconds = -faded,
                       .video = std::ranges::all_of(pieces, [](const auto& p) { return p.facts.video; }),
                       .audio = !encoded && std::ranges::all_of(pieces, [](const auto& p) { return p.facts.audio; }),
                       .slack = media::kPrimingSlack};
    asked.sound = 0;
    for (const auto& piece : pieces) {
        asked.seconds += piece.picture;
        *asked.sound += piece.sound;
        asked.slack += piece.ends.frame + media::kSoundFrameSlack;
    }
    if (auto whole = co_await media::check_result(joined, asked, media::output_bounds().video); !whole)
        co_return std::unexpected(std::move(whole.error()));
    const std::string relative = random_out_path("out/videos/", "mp4");
    auto stored = co_await media::store_whole_output(workspace, joined, relative, "video/mp4",
                                               media::output_bound(media::output_bounds().video),
                                               kStitchFailed);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const auto size = *stored;
    co_return ToolResult::text(
        fmt::format("Stitched {} clips into a single video. Saved to {} ({} "
                    "bytes). Use send_file to deliver it to the user.",
                    segments.size(), relative, size));
}

}  // namespace

std::string watched_video_mime(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (extension == "mov") return "video/quicktime";
    if (extension == "mkv") return "video/x-matroska";
    if (extension == "webm") return "video/webm";
    return "video/mp4";
}

void add_video_tools(Catalogue& catalogue, media::BaseUrl base) {
    catalogue.makers["video_watch"] = [base](const ToolContext& context) {
        return media::catalogue_tool("video_watch", [workspace = context.workspace, base](json args) {
            return video_watch(workspace, base, std::move(args));
        });
    };
    for (const char* name : {"image_info", "video_info"})
        catalogue.makers[name] = [name](const ToolContext& context) {
            GroupBridge bridge{context.workspace.persona_id(), context.conversation_id.value_or(""),
                               context.group_flag};
            return media::catalogue_tool(name, [workspace = context.workspace, bridge, name](json args) {
                return media_info(workspace, bridge, name, std::move(args));
            });
        };
    catalogue.makers["box_video_watch"] = [](const ToolContext& context) {
        return media::catalogue_tool(
            "box_video_watch",
            [workspace = context.workspace, caller = BoxCaller{context.runtime, context.workspace.persona_id()}](
                json args) { return box_video_watch(workspace, caller, std::move(args)); });
    };
    catalogue.makers["studio_extract_video"] = [](const ToolContext& context) {
        return media::catalogue_tool("studio_extract_video", [workspace = context.workspace](json args) {
            return extract_video(workspace, std::move(args));
        });
    };
    catalogue.makers["studio_convert_video_to_audio"] = [](const ToolContext& context) {
        return media::catalogue_tool("studio_convert_video_to_audio", [workspace = context.workspace](json args) {
            return convert_to_audio(workspace, std::move(args));
        });
    };
    catalogue.makers["studio_video_stitch"] = [](const ToolContext& context) {
        return media::catalogue_tool("studio_video_stitch", [workspace = context.workspace](json args) {
            return stitch(workspace, std::move(args));
        });
    };
    catalogue.makers["studio_video_audio"] = [](const ToolContext& context) { return video_audio_tool(context); };
}

}  // namespace velantrine::server::local::tools
