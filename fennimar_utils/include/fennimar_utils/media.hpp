// ffmpeg and ffprobe command lines. A file that came from outside the server
// (a persona's workspace, an upload, a box, a download, the watch) may name
// further files or URLs in its content (a playlist, a concat list); the one
// way a Command takes such a file puts a guard in front of it: local files
// only, read with a demuxer of a small fixed set. Every output of ffmpeg has
// a size and a length bound in front of it. The spawn path starts either
// program from a Command only (process::SpawnOptions::media).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennimar_utils::media {

// The demuxers an outside input may be read with: none opens a further file.
enum class Demuxers {
    Containers,  // the audio, video and image containers the media tools take
    AudioOnly,   // audio containers
};
std::string_view demuxer_list(Demuxers set);
// The options that restrict the next input to `set`, its decoder's threads
// pinned (each thread holds frames of its own: a 4K decode took 1 GiB of
// address space with 15 threads, 760 MiB with two).
inline constexpr int kDecoderThreads = 2;
std::vector<std::string> input_guard(Demuxers set);
// The address space ffmpeg and ffprobe may use (set at their start): with
// two decoder threads an 8K frame decodes in 1.24 GiB, a 4K cross-fade
// encode with four x264 threads fits too.
inline constexpr std::uint64_t kAddressSpaceBytes = 3ULL << 30;
// The address space an encoding join of `inputs` clips with frames of
// `frame_pixels` takes, with room to spare: each input decodes on its own
// threads, x264 holds its frames ahead. Measured peaks (VmPeak, four x264
// threads, two a decoder): 1080p 0.8 / 2.8 / 4.6 GiB for 1, 5 and 10 inputs,
// 4K 1.5 / 4.1 / 6.0 GiB, 8K 4.6 / 10.1 / 13.7 GiB; 0.7 GiB and 190 bytes a
// pixel, and 0.35 GiB and 13 bytes a pixel an input, cover them.
std::uint64_t join_address_space(std::size_t inputs, std::uint64_t frame_pixels);
// The most any ffmpeg may be given: half the physical memory.
std::uint64_t address_space_ceiling();
// Frames above 8K's pixels are refused before a decode: one 8192x8192 frame
// takes 1.8 GiB of address space.
inline constexpr std::uint64_t kMaxFramePixels = 7680ULL * 4320;

// Inputs without a container: nothing in them can name another file.
enum class RawFormat { RawVideo, S16le };
// Inputs the server names itself: a screen, or a generated picture or tone
// (a filter graph it writes; never outside text, as a graph can open files).
enum class Device { X11Grab, Lavfi };

// What one output may hold: bytes ("-fs") and seconds of media ("-t").
// ffmpeg stops at either and still exits 0, so an output that reached one is
// cut: see reached_bound and reached_length. Both are ceilings that whole
// work stays under, never a length taken from a probe.
struct OutputBound {
    std::uint64_t bytes = 0;
    double seconds = 0;
};

class Command {
public:
    // Refused until it has an output (see output).
    static Command ffmpeg();
    // "ffmpeg -version": no media, no output.
    static Command version();
    // ffprobe's JSON of the format (and the streams) of one outside file.
    static Command probe_json(const std::filesystem::path& file, Demuxers set, bool streams);

    // An option or an output. Options that read a file ("-i", "-attach", the
    // filter scripts) spoil the command: inputs come from the calls below.
    Command& arg(std::string value);
    Command& args(std::initializer_list<std::string_view> values);
    // A file from outside: the guard, "-i" and the file.
    Command& input(const std::filesystem::path& file, Demuxers set);
    // A concat list the server wrote; the clips it names get the same guard.
    Command& concat_list(const std::filesystem::path& list, Demuxers set);
    // Headerless frames or samples from a pipe ("pipe:0") or a file.
    Command& raw_input(RawFormat format, std::string source);
    Command& device_input(Device device, std::string name);
    // An output (a file's path or "pipe:1") behind its bound. Nothing may
    // follow but another output; both bounds must be above zero.
    Command& output(std::string target, OutputBound bound);

    // The address space it starts within (kAddressSpaceBytes unless a larger
    // one is sized from its work).
    Command& address_space(std::uint64_t bytes);
    std::uint64_t address_space() const { return address_space_; }

    // argv[0] is the program's name.
    const std::vector<std::string>& argv() const { return argv_; }
    // Why it may not run; none when it may.
    std::optional<std::string> refusal() const;

private:
    explicit Command(std::string program) : argv_{std::move(program)} {}
    std::vector<std::string> argv_;
    std::uint64_t address_space_ = kAddressSpaceBytes;
    std::optional<std::string> refusal_;
    bool has_output_ = false;
    bool needs_output_ = false;
};

// Whether the file ffmpeg wrote passed `bound`'s size, and so was cut there;
// such a file is removed. One of exactly the bound is whole.
bool reached_bound(const std::filesystem::path& file, const OutputBound& bound);
// Whether an output lasting `seconds` (its own probed length) reached
// `bound`'s length: ffmpeg ends a cut one at the bound, give or take a frame.
inline constexpr double kLengthSlack = 0.5;
bool reached_length(double seconds, const OutputBound& bound);

// "ffmpeg" or "ffprobe", by name or by any path ending in one.
bool is_guarded_program(std::string_view program);

// Why a child with this program, argument list (argv[0] included) and command
// may not start: a guarded program without a command that may run, or with
// other arguments than the command's. None when it may.
std::optional<std::string> start_refusal(std::string_view program, const std::vector<std::string>& argv,
                                         const Command* command);

}  // namespace fennimar_utils::media
