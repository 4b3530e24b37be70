// studio_video_audio: one ffmpeg run whose filter graph rebuilds a video's
// sound from workspace tracks; the video stream is copied unchanged.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "fennimar_utils/number_text.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/video_tools.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::number_text::fixed;
using fennimar_utils::number_text::shortest;
using media::other;
using nlohmann::json;

namespace {

// Every track chain and the kept original end in this, so the compressors and mixes all get one
// rate and layout. The async=1 setting fills timestamp gaps with silence and trims overlaps.
constexpr const char* kStereo48k = "aresample=48000:async=1,aformat=sample_rates=48000:channel_layouts=stereo";

// Makes a track quieter while the other tracks sound. The threshold is in decibels and the times
// in seconds; mix_chains turns them into the units sidechaincompress takes.
struct Duck {
    double threshold = -20.0;
    // Used as the compressor's ratio, so 10 means 10:1 above the threshold, not a cut of 10 dB.
    double reduction = 10.0;
    double attack = 0.1;
    double release = 0.5;
};
// Gains in decibels for the bands at 100, 1000 and 10000 Hz; 0 leaves a band as it is.
struct Eq {
    double low_gain = 0.0;
    double mid_gain = 0.0;
    double high_gain = 0.0;
};
// One entry of the tracks argument. read_track fills all but the last two fields, which
// video_audio sets when a fade needs them.
struct Track {
    fs::path path;
    double volume = 1.0;
    // Start and end are places on the video's timeline, not in the track's own file: start becomes
    // a delay, and end minus start the length played.
    std::optional<double> start;
    std::optional<double> end;
    double fade_in = 0.0;
    double fade_out = 0.0;
    std::optional<std::string> pan;
    std::optional<Duck> duck;
    std::optional<Eq> eq;
    std::optional<double> sound;  // where its audio ends, by its packets
    double sound_start = 0;       // and where it starts
};

// The index counts from 0, as do the track numbers in the error messages. An audio_path key wins
// over path even when its text is empty, which is then an error.
media::Expected<Track> read_track(const Workspace& workspace, const json& entry, std::size_t index) {
    const bool has_audio_path = entry.is_object() && entry.contains("audio_path");
    const auto path = string_member(entry, has_audio_path ? "audio_path" : "path");
    if (!path || path->empty()) return media::invalid(fmt::format("Error: track {} is missing 'audio_path'.", index));
    auto resolved = workspace.resolve(*path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    Track track;
    track.path = std::move(*resolved);
    track.volume = std::clamp(media::number_member(entry, "volume").value_or(1.0), 0.0, 2.0);
    track.start = media::number_member(entry, "start");
    track.end = media::number_member(entry, "end");
    track.fade_in = std::max(media::number_member(entry, "fade_in").value_or(0.0), 0.0);
    track.fade_out = std::max(media::number_member(entry, "fade_out").value_or(0.0), 0.0);
    track.pan = string_member(entry, "pan");
    // The presence of the key turns ducking on, so an empty object ducks with the defaults, the
    // same values as in Duck.
    if (entry.contains("duck")) {
        const json& d = entry["duck"];
        track.duck = Duck{
            media::number_member(d, "threshold").value_or(-20.0), media::number_member(d, "reduction").value_or(10.0),
            media::number_member(d, "attack").value_or(0.1), media::number_member(d, "release").value_or(0.5)};
    }
    if (entry.contains("eq")) {
        const json& e = entry["eq"];
        track.eq =
            Eq{media::number_member(e, "low_gain").value_or(0.0), media::number_member(e, "mid_gain").value_or(0.0),
               media::number_member(e, "high_gain").value_or(0.0)};
    }
    return track;
}

// Builds the filter chain of one track, without labels. The order matters: the trim comes before
// the delay, or the silence put in front would count towards the length.
std::string track_filters(const Track& track) {
    std::vector<std::string> filters;
    if (track.end) {
        // With start 5 and end 8 the track is cut to 3 seconds and then delayed by 5000 ms;
        // without a start, end itself is the length.
        const double d = track.start ? std::max(*track.end - *track.start, 0.0) : *track.end;
        if (d > 0) filters.push_back("atrim=duration=" + fixed(d, 3));
    }
    std::uint64_t delay_ms = 0;
    if (track.start) {
        const double ms = std::round(*track.start * 1000);
        // A negative start counts as no delay; casting a negative double straight to an unsigned
        // type would be undefined. The all=1 option delays every channel, where a single value
        // would otherwise move just the first.
        delay_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
        filters.push_back(fmt::format("adelay={}:all=1", delay_ms));
    }
    if (track.volume != 1.0) filters.push_back("volume=" + fixed(track.volume, 4));
    // The fades go by the chain's own clock: from 0 behind the delay, else
    // from where the track's sound starts (a video's sound may start late).
    const double clock = track.start ? 0.0 : track.sound_start;
    if (track.fade_in > 0)
        filters.push_back(fmt::format("afade=t=in:st={}:d={}", clock > 0 ? fixed(clock, 3) : "0",
                                      fixed(track.fade_in, 3)));
    // The fade ends where the sound ends (its packets tell where), and holds
    // nothing: a reversed track would be held whole in memory.
    if (track.fade_out > 0 && track.sound) {
        // The length of the sound, not its end: packets from 0.5 to 4.5 seconds give 4. A shorter
        // played range then limits it, since the trim has already cut the rest.
        double sound = std::max(*track.sound - track.sound_start, 0.0);
        if (track.end) {
            const double d = track.start ? std::max(*track.end - *track.start, 0.0) : *track.end;
            if (d > 0) sound = std::min(sound, d);
        }
        // With start 5, end 8, a 10 second sound and a fade of 1, this is 0 + 5 + 3 - 1 = 7, so
        // the fade runs from 7 to 8. A fade longer than what comes before it starts at 0.
        const double from =
            std::max(clock + static_cast<double>(delay_ms) / 1000 + sound - track.fade_out, 0.0);
        filters.push_back("afade=t=out:st=" + fixed(from, 3) + ":d=" + fixed(track.fade_out, 3));
    }
    if (track.pan) filters.push_back("pan=" + audio_pan_expression(*track.pan));
    if (track.eq && (track.eq->low_gain != 0 || track.eq->mid_gain != 0 || track.eq->high_gain != 0))
        filters.push_back(
            fmt::format("equalizer=f=100:width_type=q:width=0.5:g={},"
                        "equalizer=f=1000:width_type=q:width=0.5:g={},"
                        "equalizer=f=10000:width_type=q:width=0.5:g={}",
                        shortest(track.eq->low_gain), shortest(track.eq->mid_gain), shortest(track.eq->high_gain)));
    // Added without a condition, so the chain is never empty and the labels around it always have
    // a filter between them.
    filters.push_back(kStereo48k);
    std::string joined;
    for (const auto& filter : filters) joined += (joined.empty() ? "" : ",") + filter;
    return joined;
}

// The chains of the tracks, their ducking and the final mix. A prepared
// track that feeds more than one filter is split first, since a label may be
// taken only once.
std::vector<std::string> mix_chains(const std::vector<Track>& tracks, bool original, double master_volume) {
    std::vector<std::string> chains;
    // Input 0 of the command is the video, so track i is input i + 1. Its prepared sound is
    // labelled pre followed by i.
    const auto n = tracks.size();
    for (std::size_t i = 0; i < n; ++i)
        chains.push_back(fmt::format("[{}:a]{}[pre{}]", i + 1, track_filters(tracks[i]), i));

    // Ducking needs another track to listen to, so a lone track is mixed as it is. The video's
    // original sound does not trigger ducking.
    const auto ducked = [&](std::size_t i) { return tracks[i].duck && n > 1; };
    std::vector<std::size_t> uses(n, 1);  // the final mix or the track's own compressor
    // Each ducked track also listens to all the others. With three tracks and only track 0 ducked,
    // the uses are 1, 2 and 2, so tracks 1 and 2 are split in two.
    for (std::size_t j = 0; j < n; ++j)
        if (ducked(j))
            for (std::size_t i = 0; i < n; ++i) uses[i] += i != j;
    std::vector<std::size_t> taken(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (uses[i] < 2) continue;
        std::string outputs;
        for (std::size_t k = 0; k < uses[i]; ++k) outputs += fmt::format("[pre{}_{}]", i, k);
        chains.push_back(fmt::format("[pre{}]asplit={}{}", i, uses[i], outputs));
    }
    // Hands out the next unused label of a track. The calls below must add up to uses exactly: one
    // more would name a label that does not exist, one fewer would leave a split output
    // unconnected.
    const auto take = [&](std::size_t i) {
        return uses[i] < 2 ? fmt::format("[pre{}]", i) : fmt::format("[pre{}_{}]", i, taken[i]++);
    };

    std::vector<std::string> finals;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ducked(i)) {
            finals.push_back(take(i));
            continue;
        }
        const Duck& duck = *tracks[i].duck;
        std::string others;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) others += take(j);
        chains.push_back(fmt::format("{}amix=inputs={}:duration=first:dropout_transition=0[sc{}]", others, n - 1, i));
        // Decibels become a linear level: -20 gives 0.1. This clamp and the three below keep the
        // values in the ranges sidechaincompress accepts, as ffmpeg refuses a graph with an option
        // out of range.
        const double threshold = std::clamp(std::pow(10.0, duck.threshold / 20), 0.000976563, 1.0);
        const double ratio = std::clamp(duck.reduction, 1.0, 20.0);
        // Seconds become milliseconds: the defaults of 0.1 and 0.5 give 100 and 500.
        const double attack = std::clamp(duck.attack * 1000, 0.01, 2000.0);
        const double release = std::clamp(duck.release * 1000, 0.01, 9000.0);
        // The order of the inputs matters: the first is the sound turned down, the second, the mix
        // of the other tracks, only steers the compressor.
        chains.push_back(
            fmt::format("{}[sc{}]sidechaincompress=threshold={}:ratio="
                        "{}:attack={}:release={}[ducked{}]",
                        take(i), i, fixed(threshold, 5), shortest(ratio), shortest(attack), shortest(release), i));
        finals.push_back(fmt::format("[ducked{}]", i));
    }
    // The original goes to the front because amix with duration=first ends with its first input,
    // so the video's own sound sets the length of the mix.
    if (original) {
        chains.push_back(fmt::format("[0:a]{}[orig]", kStereo48k));
        finals.insert(finals.begin(), "[orig]");
    }
    // Padded past its end: the picture's end ends the output (mix_command).
    const std::string level = (master_volume == 1.0 ? "anull" : "volume=" + fixed(master_volume, 4)) + ",apad";
    // A single sound needs no mix and goes straight to the output level. With no track and no
    // original the list stays empty, which mix_command takes as a video without sound.
    if (finals.size() == 1) {
        chains.push_back(finals[0] + level + "[out]");
    } else if (finals.size() > 1) {
        std::string inputs;
        for (const auto& label : finals) inputs += label;
        chains.push_back(
            fmt::format("{}amix=inputs={}:duration=first:dropout_transition=0[mixed]", inputs, finals.size()));
        chains.push_back("[mixed]" + level + "[out]");
    }
    return chains;
}

// The inputs must keep this order, the video first and then the tracks as listed, because the
// chains name them by number.
fennimar_utils::media::Command mix_command(const fs::path& video, const std::vector<Track>& tracks,
                                           const std::vector<std::string>& chains, const fs::path& output) {
    auto command = fennimar_utils::media::Command::ffmpeg().arg("-y").input(video, media::kTaken);
    for (const auto& track : tracks) command.input(track.path, media::kTaken);
    // The picture's own end ends the output, whatever a probe said its length
    // was: the sound is padded with silence and cut there (tracks may run
    // longer or shorter).
    if (!chains.empty()) {
        std::string graph;
        for (const auto& chain : chains) graph += (graph.empty() ? "" : ";") + chain;
        command.arg("-filter_complex").arg(std::move(graph));
    }
    // An explicit map turns off ffmpeg's own choice of streams, so without chains the result has
    // no sound. The picture is copied, not encoded again.
    command.args({"-map", "0:v:0", "-c:v", "copy"});
    // The apad filter at the end of the graph makes the sound endless, so without -shortest the
    // run would not stop at the picture's end.
    if (!chains.empty()) command.args({"-map", "[out]", "-c:a", "aac", "-shortest"});
    command.output(media::path_text(output), media::output_bound(media::output_bounds().video));
    return command;
}

constexpr const char* kNotProcessed = "Error: failed to process the video audio.";

// The workspace and arguments are taken by value so that they live in the coroutine across its
// waits.
asio::awaitable<ToolOutcome> video_audio(Workspace workspace, json args) {
    auto video_path = string_arg(args, "video_path");
    if (!video_path) co_return std::unexpected(std::move(video_path.error()));
    // Only a JSON true counts; a text or a number leaves the original sound out.
    const bool keep_original =
        args.contains("keep_original") && args["keep_original"].is_boolean() && args["keep_original"].get<bool>();
    const double master_volume = std::clamp(media::number_member(args, "master_volume").value_or(1.0), 0.0, 2.0);
    // Anything but an array counts as no tracks, which without keep_original leads to the removal
    // of all sound.
    const json entries = args.contains("tracks") && args["tracks"].is_array() ? args["tracks"] : json::array();
    auto video = workspace.resolve(*video_path);
    if (!video) co_return std::unexpected(std::move(video.error()));
    const std::string relative = random_out_path("out/videos/", "mp4");
    auto output = workspace.resolve(relative);
    if (!output) co_return std::unexpected(std::move(output.error()));
    std::error_code ec;
    fs::create_directories(output->parent_path(), ec);

    const media::MediaFacts facts = co_await media::probe_facts(*video);
    // The picture's own end, by its packets, is what the result must last.
    auto ends = co_await media::stream_ends(*video, facts);
    if (!ends) co_return std::unexpected(std::move(ends.error()));
    // Checks the finished file against the picture's length, with or without sound as asked. When
    // the picture's end is not known it passes without a check. It holds references to locals, so
    // it must be awaited inside this function.
    const auto whole = [&](bool sound) -> asio::awaitable<media::Expected<void>> {
        if (!ends->video) co_return media::Expected<void>{};
        co_return co_await media::check_result(
            *output, {.seconds = *ends->video,
                      .video = true,
                      .audio = sound,
                      .slack = ends->frame + media::kSoundFrameSlack + media::kPrimingSlack},
            media::output_bounds().video);
    };

    // With nothing to mix in and nothing to keep, the sound is dropped by a plain stream copy,
    // without a filter graph.
    if (entries.empty() && !keep_original) {
        auto command = fennimar_utils::media::Command::ffmpeg().arg("-y").input(*video, media::kTaken);
        command.args({"-c", "copy", "-an"});
        const auto bound = media::output_bound(media::output_bounds().video);
        command.output(media::path_text(*output), bound);
        auto ran = co_await media::run_program(std::move(command), media::conversion_limit(std::nullopt));
        // An empty result means ffmpeg could not be run to its end, a failed one that it ran and
        // reported an error. Both remove the partial output first.
        if (!ran) {
            fs::remove(*output, ec);
            co_return media::not_run("ffmpeg", ran.error());
        }
        if (!ran->success()) {
            fs::remove(*output, ec);
            co_return other("ffmpeg failed");
        }
        if (auto checked = co_await whole(false); !checked) co_return std::unexpected(std::move(checked.error()));
        auto stored = co_await media::store_whole_output(workspace, *output, relative, "video/mp4", bound, kNotProcessed);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        co_return ToolResult::text(
            fmt::format("Removed all audio from video. Saved to {} ({} bytes). Use "
                        "send_file to deliver it to the user.",
                        relative, *stored));
    }

    std::vector<Track> tracks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto track = read_track(workspace, entries[i], i);
        if (!track) co_return std::unexpected(std::move(track.error()));
        // The track is probed only when a fade needs its times: a fade out needs the sound's end,
        // a fade in without a start needs its beginning. With a start, track_filters counts from 0
        // instead.
        if (track->fade_out > 0 || (track->fade_in > 0 && !track->start)) {
            // Only what the picture can hold of the track is read: its range,
            // or the picture's length after the track's start.
            std::optional<double> heard;
            // With start 5, end 8 and a picture of 6 seconds, the range gives 3 and the picture
            // lowers it to 1. The floor of 1 second also covers a track that starts after the
            // picture ends.
            if (track->end) heard = std::max(*track->end - track->start.value_or(0), 0.0);
            if (ends->video) heard = std::min(heard.value_or(*ends->video), *ends->video - track->start.value_or(0));
            if (heard) heard = std::max(*heard, 1.0);
            // These facts are the track's own and hide the video's inside this block; the video's
            // are used again after the loop.
            const auto facts = co_await media::probe_facts(track->path);
            auto own = co_await media::stream_ends(track->path, facts, 0, heard);
            // A sound that starts late is heard from its start: listed that much further.
            if (own && heard && own->audio && own->audio_start > 0)
                own = co_await media::stream_ends(track->path, facts, 0, own->audio_start + *heard);
            if (!own) co_return std::unexpected(std::move(own.error()));
            // Without a known end track_filters would leave the fade out unapplied and say
            // nothing, so the request is refused here.
            if (!own->audio && track->fade_out > 0)
                co_return other(fmt::format("Error: track {} has no sound to fade out.", i));
            track->sound = own->audio;
            track->sound_start = own->audio_start;
        }
        tracks.push_back(std::move(*track));
    }
    // The graph would fail on [0:a] if the video had no sound, so asking to keep it is not enough.
    const bool original = keep_original && facts.audio;
    const auto chains = mix_chains(tracks, original, master_volume);

    auto ran = co_await media::run_program(mix_command(*video, tracks, chains, *output),
                                           media::conversion_limit(ends->video));
    if (!ran) {
        fs::remove(*output, ec);
        co_return media::not_run("ffmpeg", ran.error());
    }
    if (!ran->success()) {
        fs::remove(*output, ec);
        co_return other(
            "Error: failed to process the video audio. The video or "
            "audio file may be in an unsupported format.");
    }
    // Sound is expected only when a graph was built. A silent video with keep_original and no
    // tracks comes here with no chains.
    if (auto checked = co_await whole(!chains.empty()); !checked) co_return std::unexpected(std::move(checked.error()));
    auto stored = co_await media::store_whole_output(workspace, *output, relative, "video/mp4",
                                               media::output_bound(media::output_bounds().video), kNotProcessed);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return ToolResult::text(
        fmt::format("Processed {} audio track(s){} on video. Saved to {} ({} "
                    "bytes). Use send_file to deliver it to the user.",
                    tracks.size(), keep_original ? " (kept original audio)" : "", relative, *stored));
}

}  // namespace

// Any text that is neither a known word nor a number from start to end falls back to the centre,
// which leaves both channels as they are.
std::string audio_pan_expression(const std::string& pan) {
    if (pan == "left") return "stereo|c0=c0+c1|c1=0";
    if (pan == "right") return "stereo|c0=0|c1=c0+c1";
    constexpr const char* kCentre = "stereo|c0=c0|c1=c1";
    if (pan == "center") return kCentre;
    double p = 0;
    const char* end = pan.data() + pan.size();
    // from_chars takes no leading "+", which the standard decimal form allows.
    const char* first = pan.starts_with('+') && pan.size() > 1 && pan[1] != '-' ? pan.data() + 1 : pan.data();
    const auto [ptr, ec] = std::from_chars(first, end, p);
    // The whole text must be read, so "0.5x" is centred. from_chars also accepts "nan", which the
    // clamp below would let through.
    if (ec != std::errc() || ptr != end || pan.empty() || std::isnan(p)) return kCentre;
    p = std::clamp(p, -1.0, 1.0);
    // Both channels are summed and shared out: 0.5 gives 0.25 on the left and 0.75 on the right,
    // and -1 equals "left". Unlike "center", 0 puts the same sound on both sides.
    const std::string left = fixed((1 - p) * 0.5, 4);
    const std::string right = fixed((p + 1) * 0.5, 4);
    return fmt::format("stereo|c0={}*c0+{}*c1|c1={}*c0+{}*c1", left, left, right, right);
}

// The handler keeps its own copy of the workspace and passes another to each call, so no call
// depends on the context still being there.
agent::Tool video_audio_tool(const ToolContext& context) {
    return media::catalogue_tool("studio_video_audio", [workspace = context.workspace](json args) {
        return video_audio(workspace, std::move(args));
    });
}

}  // namespace velantrine::server::local::tools
