// Streamed speech to response bytes: MP3 (LAME, 48 kbit/s constant bitrate,
// mono), WAV with a streaming header, or bare 16-bit PCM. Each push returns
// what is ready at once, so playback can start after the first sentence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "provider/engine/registry.hpp"

namespace velantrine::server::provider::speech {

// Clamped to [-1, 1], scaled by 32767, truncated; NaN becomes 0. Two bytes a sample, low byte first.
std::string to_i16_le(std::span<const float> samples);

// The 44-byte WAV header with both lengths 0xFFFFFFFF (length unknown while streaming).
std::string wav_stream_header(std::uint32_t sample_rate);

// One LAME encoder at 48 kbit/s CBR, mono. The sample rate is fixed by the
// first feed and must be one MPEG audio has: LAME would resample any other
// rate silently.
class Mp3Stream {
public:
    Mp3Stream();
    ~Mp3Stream();
    Mp3Stream(const Mp3Stream&) = delete;
    Mp3Stream& operator=(const Mp3Stream&) = delete;

    fennimar_utils::Status feed(std::span<const float> samples, std::uint32_t sample_rate);
    // Flushes the buffered samples into last frames; a second call adds nothing.
    void finish();
    // Every complete frame produced so far, in order.
    std::string drain();

private:
    struct Lame;
    std::unique_ptr<Lame> lame_;
    std::string ready_;
    std::uint32_t rate_ = 0;
    bool finished_ = false;
};

class AudioEncoder {
public:
    enum class Kind : std::uint8_t { Wav, Pcm, Mp3 };

    // Exactly "wav", "pcm" or "mp3"; anything else gives none.
    static std::optional<AudioEncoder> create(std::string_view format, std::uint32_t sample_rate);

    // The bytes ready after this chunk; a `last` chunk finishes an MP3 stream.
    fennimar_utils::Result<std::string> push(const engine::AudioChunk& chunk, std::uint32_t sample_rate);
    // End of the chunk stream: the MP3 encoder's remaining frames, else nothing.
    std::string finish();
    Kind kind() const { return kind_; }

private:
    AudioEncoder(Kind kind, std::uint32_t sample_rate);
    Kind kind_;
    std::optional<std::string> header_;  // wav, until the first push
    std::unique_ptr<Mp3Stream> mp3_;
};

}  // namespace velantrine::server::provider::speech
