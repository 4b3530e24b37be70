/*
 * Builds the argument lists for ffmpeg and ffprobe and decides whether a program may be started
 * with them. A Command collects arguments through chained calls: the file input calls place
 * protocol and format whitelists ahead of the file, and output() adds a size and a length bound. A
 * misuse does not throw; it is noted in refusal_ and surfaces when start_refusal compares the
 * arguments about to run with the command. After a run, reached_bound and reached_length tell
 * whether the output was cut off at its bound.
 */
#include "fennimar_utils/media.hpp"

#include <algorithm>
#include <array>

#include <unistd.h>

#include "fennimar_utils/number_text.hpp"
#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::media {

namespace {

// Playlists, concat lists and image sequences are left out: they name
// further files, which the content of an outside file must not choose.
constexpr std::string_view kContainers =
    "mov,mp4,m4a,matroska,webm,avi,flv,mpegts,mpeg,ogg,wav,mp3,flac,aac,gif,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe";
// A subset of kContainers. Both lists are joined with commas and no spaces, as they go straight
// into "-format_whitelist".
constexpr std::string_view kAudio = "wav,mp3,ogg,flac,matroska,webm,mov,mp4,m4a,aac";

// Options whose value names a file for ffmpeg to read. arg() refuses them because a file given
// that way would come without the whitelists that input() puts in front.
constexpr std::array<std::string_view, 4> kReadsAFile = {"-i", "-attach", "-filter_script", "-filter_complex_script"};

std::string text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

std::string_view base_name(std::string_view program) {
    const auto slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

}  // namespace

std::string_view demuxer_list(Demuxers set) { return set == Demuxers::AudioOnly ? kAudio : kContainers; }

// ffmpeg applies options to the next file named, so these have to stand before the "-i" or file
// argument they protect, and be repeated for each input.
std::vector<std::string> input_guard(Demuxers set) {
    return {"-threads", std::to_string(kDecoderThreads), "-protocol_whitelist", "file", "-format_whitelist",
            std::string(demuxer_list(set))};
}

std::uint64_t join_address_space(std::size_t inputs, std::uint64_t frame_pixels) {
    constexpr double kGiB = 1024.0 * 1024 * 1024;
    const double pixels = static_cast<double>(frame_pixels);
    // A base amount plus a share for each input, both growing with the frame. Two inputs at
    // 1920x1080 (2,073,600 pixels) give about 1.82 GiB, or 2.27 GiB with the quarter added below;
    // kAddressSpaceBytes is the floor.
    const double peak = 0.7 * kGiB + 190 * pixels + static_cast<double>(inputs) * (0.35 * kGiB + 13 * pixels);
    // A quarter more than measured: another build of ffmpeg, another machine's threads.
    return std::max(kAddressSpaceBytes, static_cast<std::uint64_t>(peak * 1.25));
}

std::uint64_t address_space_ceiling() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return kAddressSpaceBytes;
    // Half the physical memory, so 16 GiB allows 8, but not less than the default even on a small
    // machine. The clamp in address_space relies on that, since its upper end may not lie below
    // its lower one.
    return std::max(kAddressSpaceBytes, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2);
}

Command& Command::address_space(std::uint64_t bytes) {
    address_space_ = std::clamp(bytes, kAddressSpaceBytes, address_space_ceiling());
    return *this;
}

Command Command::ffmpeg() {
    Command c("ffmpeg");
    // From here on the command is refused until output() has been called.
    c.needs_output_ = true;
    return c;
}

Command Command::version() {
    Command c("ffmpeg");
    c.argv_.push_back("-version");
    return c;
}

std::optional<std::string> Command::refusal() const {
    // A recorded misuse takes precedence over the missing output bound.
    if (refusal_) return refusal_;
    if (needs_output_ && !has_output_) return "ffmpeg's output has no size and length bound";
    return std::nullopt;
}

Command Command::probe_json(const std::filesystem::path& file, Demuxers set, bool streams) {
    Command c("ffprobe");
    c.argv_.insert(c.argv_.end(), {"-v", "quiet", "-print_format", "json", "-show_format"});
    if (streams) c.argv_.push_back("-show_streams");
    const auto guard = input_guard(set);
    c.argv_.insert(c.argv_.end(), guard.begin(), guard.end());
    // The file goes last, behind its guard. The list is complete at this point, and arg() and
    // output() refuse to extend an ffprobe command.
    c.argv_.push_back(text(file));
    return c;
}

Command& Command::arg(std::string value) {
    if (argv_.front() != "ffmpeg")
        refusal_ = "ffprobe takes no further arguments";
    else if (std::ranges::find(kReadsAFile, value) != kReadsAFile.end())
        refusal_ = "ffmpeg's " + value + " is not an input of a media command";
    else if (has_output_)
        refusal_ = "ffmpeg's " + value + " follows its bounded output";
    // The value is added even when it was refused. The refusal stays with the command, so chained
    // calls can go on and the start is still denied. Options after the output are refused because
    // ffmpeg would take them for a further output, one without a bound.
    argv_.push_back(std::move(value));
    return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
    for (const auto v : values) arg(std::string(v));
    return *this;
}

Command& Command::input(const std::filesystem::path& file, Demuxers set) {
    const auto guard = input_guard(set);
    argv_.insert(argv_.end(), guard.begin(), guard.end());
    // Written to argv_ directly, since arg() turns "-i" away.
    argv_.insert(argv_.end(), {"-i", text(file)});
    return *this;
}

Command& Command::concat_list(const std::filesystem::path& list, Demuxers set) {
    // The concat demuxer hands its whitelists on to every clip it opens.
    argv_.insert(argv_.end(), {"-threads", std::to_string(kDecoderThreads), "-f", "concat", "-safe", "0",
                               "-protocol_whitelist", "file", "-format_whitelist",
                               "concat," + std::string(demuxer_list(set)), "-i", text(list)});
    return *this;
}

Command& Command::raw_input(RawFormat format, std::string source) {
    argv_.insert(argv_.end(), {"-protocol_whitelist", "file,pipe", "-f",
                               format == RawFormat::RawVideo ? "rawvideo" : "s16le", "-i", std::move(source)});
    return *this;
}

Command& Command::device_input(Device device, std::string name) {
    argv_.insert(argv_.end(), {"-f", device == Device::X11Grab ? "x11grab" : "lavfi", "-i", std::move(name)});
    return *this;
}

Command& Command::output(std::string target, OutputBound bound) {
    if (argv_.front() != "ffmpeg")
        refusal_ = "ffprobe takes no further arguments";
    else if (bound.bytes == 0 || !(bound.seconds > 0))
        refusal_ = "ffmpeg's output bound must be above zero";
    // ffmpeg stops once the file holds at least its "-fs": one byte more than
    // the bound, so an output of exactly the bound is known to be whole.
    argv_.insert(argv_.end(), {"-fs", std::to_string(bound.bytes + 1), "-t", number_text::fixed(bound.seconds, 3),
                               std::move(target)});
    has_output_ = true;
    return *this;
}

bool reached_bound(const std::filesystem::path& file, const OutputBound& bound) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // With a bound of 1000, a file of 1000 bytes is whole and stays, while one of 1001 was cut and
    // is deleted. A missing file counts as not cut.
    if (ec || size <= bound.bytes) return false;
    std::filesystem::remove(file, ec);
    return true;
}

bool reached_length(double seconds, const OutputBound& bound) { return seconds >= bound.seconds - kLengthSlack; }

bool is_guarded_program(std::string_view program) {
    const auto name = base_name(program);
    return name == "ffmpeg" || name == "ffprobe";
}

std::optional<std::string> start_refusal(std::string_view program, const std::vector<std::string>& argv,
                                         const Command* command) {
    // Either name is enough: the path to be run or the argv[0] handed to it. Other programs pass
    // without a command.
    const bool guarded = is_guarded_program(program) || (!argv.empty() && is_guarded_program(argv.front()));
    if (!guarded) return std::nullopt;
    const std::string name(base_name(argv.empty() ? program : std::string_view(argv.front())));
    if (!command) return name + " runs from a media command only, not from a plain argument list";
    if (command->refusal()) return *command->refusal();
    const auto& own = command->argv();
    // Element 0 is left out of the comparison, as it may be a full path; the empty check comes
    // first because begin() + 1 needs an element.
    if (base_name(program) != own.front() || argv.empty() ||
        !std::ranges::equal(argv.begin() + 1, argv.end(), own.begin() + 1, own.end()))
        return name + "'s arguments differ from its media command";
    return std::nullopt;
}

}  // namespace fennimar_utils::media
