// Uploaded audio to what whisper.cpp takes: mono float samples at 16 kHz and
// the input's duration. Raw PCM, the common containers through FFmpeg, and a
// repair pass for browser WebM recordings whose element sizes were never
// filled in. Every function is synchronous and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::provider::speech {

inline constexpr std::uint32_t kWhisperRate = 16'000;
// Decoded mono samples one upload may yield (about 23 minutes at 48 kHz): a
// small FLAC of silence must not expand into gigabytes of floats.
inline constexpr std::size_t kMaxDecodedSamples = std::size_t{1} << 26;
// Nesting the WebM repair follows; Matroska files nest a handful of levels.
inline constexpr int kMaxRepairDepth = 64;

struct DecodedAudio {
    std::vector<float> samples;  // mono
    std::uint32_t sample_rate = 0;
};

struct MonoAudio {
    std::vector<float> samples;  // mono at 16 kHz
    double duration = 0;         // seconds, measured before resampling
};

// One fix of the WebM repair; positions are offsets in the received bytes.
struct RepairEdit {
    bool remove = false;         // false: write the 8-byte size `amount` at `position`
    std::uint64_t position = 0;
    std::uint64_t amount = 0;    // removal: bytes deleted from `position`
    bool operator==(const RepairEdit&) const = default;
};

fennimar_utils::Result<MonoAudio> decode_to_mono_16k(std::string_view bytes, std::optional<std::string_view> hint);
// One attempt, no repair, no resampling.
fennimar_utils::Result<DecodedAudio> decode_container(std::string_view bytes, std::optional<std::string_view> hint);
// s16le mono at 16 kHz; a trailing odd byte is ignored.
fennimar_utils::Result<DecodedAudio> decode_pcm_16k_mono(std::string_view bytes);

// EBML variable-size integer at `pos`: (value, width). The unknown-size value
// is returned as is.
std::optional<std::pair<std::uint64_t, std::size_t>> ebml_read_size(std::string_view bytes, std::size_t pos);
// The edits that fix zero-length 8-byte size fields, in recording order; none
// when the file is not EBML, nothing is damaged, or the nesting is too deep.
std::vector<RepairEdit> find_repair_edits(std::string_view bytes);
// A copy with the edits applied, last recorded first.
std::string apply_repair_edits(std::string_view bytes, const std::vector<RepairEdit>& edits);

// Linear interpolation to 16 kHz; rate must not be 0.
std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate);

}  // namespace velantrine::server::provider::speech
