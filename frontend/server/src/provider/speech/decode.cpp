/*
 * Turns uploaded audio bytes into 16 kHz mono floats. decode_to_mono_16k makes a first attempt
 * through decode_container, which reads raw PCM itself and hands other input to a module loaded
 * with dlopen on first use. If that attempt fails, RepairWalk searches the same bytes for damaged
 * EBML size fields, the edits are applied to a copy, and the copy gets one more attempt.
 * Resampling comes last, after the duration has been measured. The load result of the module is
 * the one piece of state that outlives a call.
 */
#include "provider/speech/decode.hpp"
#include "provider/speech/av_module.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>

namespace velantrine::server::provider::speech {

using fennimar_utils::err;
using fennimar_utils::NetError;
using fennimar_utils::Result;

namespace {

// FFmpeg and the hundred libraries behind it are mapped only once audio needs
// decoding, not at every start of the server.
Result<const AvModule*> load_av_module() {
    // The outcome is kept either way: after a failed load, later calls return the same error
    // without trying the directories again.
    static std::once_flag once;
    static Result<const AvModule*> loaded = err("not loaded");
    std::call_once(once, [] {
        std::error_code ec;
        // The error_code overload keeps a failed readlink from throwing; the directory of the
        // executable is tried before the build directory.
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        std::string tried;
        for (const std::filesystem::path& dir : {self.parent_path(), std::filesystem::path(VTN_MODULE_BUILD_DIR)}) {
            const std::string path = (dir / kAvModuleFile).string();
            // RTLD_NOW resolves the module's functions here, so a missing library or symbol shows
            // up as a load error and not in the middle of a decode. RTLD_LOCAL keeps its symbols
            // from being used to resolve those of libraries loaded later.
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                // dlerror clears its message when read, so it is called once and the pointer kept.
                const char* why = ::dlerror();
                tried += fmt::format("{}{}", tried.empty() ? "" : "; ", why ? why : path);
                continue;
            }
            using Entry = const AvModule* (*)();
            auto entry = reinterpret_cast<Entry>(::dlsym(handle, kAvModuleEntry));
            const AvModule* module = entry ? entry() : nullptr;
            // abi is tested before decode is looked at, because the rest of the struct has a known
            // layout only when the number matches.
            if (module && module->abi == kAvModuleAbi && module->decode) {
                loaded = module;  // never unloaded
                return;
            }
            tried += fmt::format("{}{}: from another build", tried.empty() ? "" : "; ", path);
        }
        // Reached when neither directory gave a usable module; the text then holds one reason for
        // each, joined by "; ".
        loaded = err(fmt::format("audio decoding is not available: {}", tried));
    });
    return loaded;
}

// ---- EBML repair -----------------------------------------------------------

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTrackEntry = 0xAE;

// Elements that can follow a damaged top-level element, so meeting one of them marks its end.
constexpr std::array<std::uint32_t, 6> kTopStops{kSeekHead, kInfo, kTracks, kTags, kCues, kCluster};
// A damaged TrackEntry ends at the next TrackEntry or, failing that, at a Cluster; scan_tracks
// also cuts it off at the end of Tracks.
constexpr std::array<std::uint32_t, 2> kTrackStops{kTrackEntry, kCluster};

// Unknown size means that all value bits are ones: 127 for one byte, 2^56 - 1 for eight.
bool is_unknown(std::uint64_t value, std::size_t width) { return value == (std::uint64_t{1} << (7 * width)) - 1; }
// Just the eight-byte zero counts as damage. A one-byte 0x80 is also zero but is an ordinary empty
// element, and is left alone.
bool is_damaged(std::uint64_t value, std::size_t width) { return width == 8 && value == 0; }

struct Id {
    std::uint32_t value;
    std::size_t width;
};

// An ID keeps its marker bit; only 1- to 4-byte IDs (first byte >= 0x10).
std::optional<Id> read_id(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(bytes[pos]);
    // A smaller first byte would mean five or more bytes, which do not fit the 32-bit value.
    if (first < 0x10) return std::nullopt;
    // The leading zero bits give the length: 0x1A is 00011010, three zeros, so four bytes; 0xAE
    // has none, so one byte.
    const std::size_t width = 1 + static_cast<std::size_t>(std::countl_zero(first));
    // Written as a subtraction because pos is already known to be below size, so nothing can wrap.
    if (width > bytes.size() - pos) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
    return Id{value, width};
}

template <std::size_t N>
bool in(const std::array<std::uint32_t, N>& set, std::uint32_t id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

// False on overflow, so a huge size read from the input cannot wrap round to a small offset.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Walks the element tree once and collects edits without touching the bytes. It holds a view, so
// the input must outlive it, and run moves the edits out, so an object serves for one run.
class RepairWalk {
public:
    explicit RepairWalk(std::string_view bytes) : bytes_(bytes), len_(bytes.size()) {}

    std::vector<RepairEdit> run() {
        if (len_ < 4 || read_be32(0) != kEbmlHeader) return {};
        const auto header = ebml_read_size(bytes_, 4);
        if (!header || is_unknown(header->first, header->second)) return {};
        std::uint64_t next = 0;
        // The header is skipped by its ID (4 bytes), the width of its size field and its payload;
        // a Segment must start right there.
        if (!add(4 + header->second, header->first, next) || next >= len_) return {};
        const auto segment = read_id(bytes_, next);
        if (!segment || segment->value != kSegment) return {};
        const auto segment_size = ebml_read_size(bytes_, next + segment->width);
        if (!segment_size) return {};
        // The Segment's size value is not used, just its width, so an unknown or wrong Segment
        // size does not stop the repair.
        top_level(next + segment->width + segment_size->second);
        // Once the depth limit is hit the measured ends are no longer real, so the edits gathered
        // so far are dropped as well.
        if (too_deep_) return {};
        return std::move(edits_);
    }

private:
    std::uint32_t read_be32(std::size_t pos) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[pos + i]);
        return v;
    }

    // Visits the Segment's children up to the first Cluster, so the media data is not walked. Each
    // round moves p past at least an ID and a size field, which guarantees an end.
    void top_level(std::uint64_t p) {
        while (p < len_ && !too_deep_) {
            const auto id = read_id(bytes_, p);
            if (!id) return;
            const std::uint64_t size_pos = p + id->width;
            if (size_pos >= len_ || id->value == kCluster) return;
            const auto size = ebml_read_size(bytes_, size_pos);
            if (!size || is_unknown(size->first, size->second)) return;
            const std::uint64_t content = size_pos + size->second;
            if (is_damaged(size->first, size->second)) {
                const std::uint64_t end = walk_children(content, kTopStops, 1);
                record(p, size_pos, content, end);
                p = end;
                continue;
            }
            std::uint64_t end = 0;
            if (!add(content, size->first, end) || end > len_) return;
            // An intact Tracks can still hold a damaged TrackEntry, so its children are checked
            // too.
            if (id->value == kTracks) scan_tracks(content, end);
            p = end;
        }
    }

    // Where the enclosing element ends: at the first sibling from the stop
    // set, or the end of the input. Damaged children are measured on the way.
    template <std::size_t N>
    std::uint64_t walk_children(std::uint64_t q, const std::array<std::uint32_t, N>& stops, int depth) {
        // Top-level callers pass 1, so 64 nested damaged elements are followed and the 65th gives
        // up. The flag then ends the loops in the callers.
        if (depth > kMaxRepairDepth) {
            too_deep_ = true;
            return len_;
        }
        for (;;) {
            if (too_deep_ || q >= len_) return len_;
            const auto id = read_id(bytes_, q);
            if (!id) return len_;
            if (in(stops, id->value)) return q;
            const std::uint64_t size_pos = q + id->width;
            if (size_pos >= len_) return len_;
            const auto size = ebml_read_size(bytes_, size_pos);
            if (!size) return len_;
            // A child of unknown size cannot be stepped over, so the enclosing element is taken to
            // end in front of it.
            if (is_unknown(size->first, size->second)) return q;
            const std::uint64_t content = size_pos + size->second;
            if (is_damaged(size->first, size->second)) {
                // The child gets the same stop set, so it runs on to the same stop and takes in
                // the intact siblings that follow it. Its edit is recorded before that of the
                // element around it.
                const std::uint64_t end = walk_children(content, stops, depth + 1);
                record(q, size_pos, content, end);
                q = end;
                continue;
            }
            std::uint64_t end = 0;
            // A child that overflows or reaches the end of the input leaves no sibling to look
            // for, so the enclosing element runs to the end.
            if (!add(content, size->first, end) || end >= len_) return len_;
            q = end;
        }
    }

    void scan_tracks(std::uint64_t q, std::uint64_t tracks_end) {
        while (q < tracks_end && !too_deep_) {
            const auto id = read_id(bytes_, q);
            if (!id) return;
            const std::uint64_t size_pos = q + id->width;
            if (size_pos >= len_) return;
            const auto size = ebml_read_size(bytes_, size_pos);
            if (!size || is_unknown(size->first, size->second)) return;
            const std::uint64_t content = size_pos + size->second;
            if (id->value == kTrackEntry && is_damaged(size->first, size->second)) {
                // The walk knows nothing of Tracks' end. Behind the last entry it could step over
                // an intact Tags up to a Cluster, so the result is capped at tracks_end.
                const std::uint64_t end = std::min(walk_children(content, kTrackStops, 1), tracks_end);
                record(q, size_pos, content, end);
                q = end;
                continue;
            }
            std::uint64_t end = 0;
            if (!add(content, size->first, end) || end >= tracks_end) return;
            q = end;
        }
    }

    // With content, the size field gets the measured length; without any, the whole element goes.
    // An empty Tags has start 100, content 112 and end 112, so 12 bytes are removed from 100.
    void record(std::uint64_t start, std::uint64_t size_pos, std::uint64_t content, std::uint64_t end) {
        if (end > content) {
            edits_.push_back({false, size_pos, end - content});
        } else {
            edits_.push_back({true, start, content - start});
        }
    }

    std::string_view bytes_;
    std::uint64_t len_;
    std::vector<RepairEdit> edits_;
    bool too_deep_ = false;
};

}  // namespace

std::optional<std::pair<std::uint64_t, std::size_t>> ebml_read_size(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(bytes[pos]);
    // A zero first byte has no marker bit and would mean nine bytes.
    if (first == 0) return std::nullopt;
    const std::size_t width = 1 + static_cast<std::size_t>(std::countl_zero(first));
    if (width > bytes.size() - pos) return std::nullopt;
    // Masks off the marker bit. 0x42 0x86 has width 2, keeps 0x02 of the first byte and gives
    // 0x0286 = 646; at width 8 the first byte adds nothing.
    std::uint64_t value = first & (0xFFu >> width);
    for (std::size_t i = 1; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
    return std::pair{value, width};
}

std::vector<RepairEdit> find_repair_edits(std::string_view bytes) { return RepairWalk(bytes).run(); }

std::string apply_repair_edits(std::string_view bytes, const std::vector<RepairEdit>& edits) {
    std::string copy(bytes);
    // Positions refer to the unedited bytes. Going backwards, a removal does not shift an earlier
    // sibling whose edit is still to come.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        if (it->remove) {
            // erase throws when the position lies past the end, hence the test; an amount that
            // reaches too far is simply cut.
            if (it->position <= copy.size()) copy.erase(it->position, it->amount);
            continue;
        }
        if (it->position + 8 > copy.size()) continue;
        // 0x01 marks an eight-byte size and the other seven bytes hold the amount, highest first:
        // 10 becomes 01 00 00 00 00 00 00 0A.
        copy[it->position] = '\x01';
        for (std::size_t i = 0; i < 7; ++i) {
            copy[it->position + 1 + i] = static_cast<char>((it->amount >> (8 * (6 - i))) & 0xFF);
        }
    }
    return copy;
}

Result<DecodedAudio> decode_pcm_16k_mono(std::string_view bytes) {
    if (bytes.empty()) return err("no audio decoded");
    DecodedAudio out;
    out.sample_rate = kWhisperRate;
    out.samples.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<std::uint8_t>(bytes[i]);
        const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
        // The cast to int16_t brings back the sign: bytes 00 80 make 0x8000, which is -32768 and
        // so -1.0.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        out.samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    return out;
}

Result<DecodedAudio> decode_container(std::string_view bytes, std::optional<std::string_view> hint) {
    if (hint && *hint == "pcm") return decode_pcm_16k_mono(bytes);
    auto module = load_av_module();
    if (!module) return std::unexpected(module.error());
    // The module reports text and step as plain strings; they are turned into the server's own
    // error type here, with the step added when there is one.
    auto decoded = (*module)->decode(bytes, hint);
    if (decoded) return std::move(*decoded);
    if (decoded.error().context.empty()) return err(std::move(decoded.error().text));
    return fennimar_utils::fail(
        fennimar_utils::extend_err(NetError::from_text(std::move(decoded.error().text)), decoded.error().context));
}

std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate) {
    const std::uint64_t n = samples.size();
    // Rounds down but yields at least one sample. The input must not be empty, since n - 1 below
    // would wrap.
    const std::uint64_t count = std::max<std::uint64_t>(1, n * kWhisperRate / rate);
    std::vector<float> out(static_cast<std::size_t>(count));
    const double step = static_cast<double>(rate) / 16000.0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double x = step * static_cast<double>(i);
        const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(x), n - 1);
        // The last sample is held where there is no next one. From 8 kHz the step is 0.5, so with
        // n inputs the final position is n - 0.5 and both neighbours are sample n - 1.
        const std::uint64_t k2 = std::min<std::uint64_t>(k + 1, n - 1);
        const auto t = static_cast<float>(x - static_cast<double>(k));
        out[static_cast<std::size_t>(i)] = (1.0f - t) * samples[k] + samples[k2] * t;
    }
    return out;
}

Result<MonoAudio> decode_to_mono_16k(std::string_view bytes, std::optional<std::string_view> hint) {
    auto decoded = decode_container(bytes, hint);
    if (!decoded) {
        // This runs after any failure, but input that is not EBML gives no edits and so keeps its
        // first error. After a repair the error of the second attempt is the one returned.
        const std::vector<RepairEdit> edits = find_repair_edits(bytes);
        if (edits.empty()) return std::unexpected(std::move(decoded.error()));
        const std::string repaired = apply_repair_edits(bytes, edits);
        decoded = decode_container(repaired, hint);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
    }
    MonoAudio out;
    const std::uint32_t rate = decoded->sample_rate;
    // Without a rate neither duration nor resampling can be worked out: the samples pass through
    // unchanged and duration stays 0.
    if (rate == 0) {
        out.samples = std::move(decoded->samples);
        return out;
    }
    out.duration = static_cast<double>(decoded->samples.size()) / static_cast<double>(rate);
    if (rate == kWhisperRate) {
        out.samples = std::move(decoded->samples);
    } else if (!decoded->samples.empty()) {
        // Empty audio skips this call, which needs at least one sample.
        out.samples = resample_to_16k(decoded->samples, rate);
    }
    return out;
}

}  // namespace velantrine::server::provider::speech
