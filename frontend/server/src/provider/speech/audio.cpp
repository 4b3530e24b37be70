#include "provider/speech/audio.hpp"

#include <lame/lame.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace velantrine::server::provider::speech {

using fennimar_utils::Result;
using fennimar_utils::Status;

std::string to_i16_le(std::span<const float> samples) {
    std::string out(samples.size() * 2, '\0');
    std::size_t at = 0;
    for (float x : samples) {
        if (x < -1.0f) x = -1.0f;
        if (x > 1.0f) x = 1.0f;
        const float scaled = x * 32767.0f;
        std::int32_t v = std::isnan(scaled) ? 0 : static_cast<std::int32_t>(scaled);
        v = std::clamp<std::int32_t>(v, -32768, 32767);
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out[at++] = static_cast<char>(u & 0xFF);
        out[at++] = static_cast<char>(u >> 8);
    }
    return out;
}

namespace {
void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

constexpr std::array<std::uint32_t, 9> kMpegRates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
constexpr int kBitrateKbps = 48;
}  // namespace

std::string wav_stream_header(std::uint32_t sample_rate) {
    std::string h;
    h.reserve(44);
    h += "RIFF";
    put_u32(h, 0xFFFFFFFFu);
    h += "WAVE";
    h += "fmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, 1);
    put_u32(h, sample_rate);
    put_u32(h, sample_rate * 2);
    put_u16(h, 2);
    put_u16(h, 16);
    h += "data";
    put_u32(h, 0xFFFFFFFFu);
    return h;
}

struct Mp3Stream::Lame {
    lame_global_flags* flags = nullptr;
    ~Lame() {
        if (flags) lame_close(flags);
    }
};

Mp3Stream::Mp3Stream() : lame_(std::make_unique<Lame>()) {}
Mp3Stream::~Mp3Stream() = default;

Status Mp3Stream::feed(std::span<const float> samples, std::uint32_t sample_rate) {
    if (finished_) return fennimar_utils::err("the mp3 stream is already finished");
    if (!lame_->flags) {
        if (std::find(kMpegRates.begin(), kMpegRates.end(), sample_rate) == kMpegRates.end()) {
            return fennimar_utils::err(fmt::format("{} Hz is not an MPEG audio sample rate", sample_rate));
        }
        lame_global_flags* gf = lame_init();
        if (!gf) return fennimar_utils::err("lame_init failed");
        lame_->flags = gf;
        lame_set_num_channels(gf, 1);
        lame_set_mode(gf, MONO);
        lame_set_in_samplerate(gf, static_cast<int>(sample_rate));
        lame_set_out_samplerate(gf, static_cast<int>(sample_rate));
        lame_set_VBR(gf, vbr_off);
        lame_set_brate(gf, kBitrateKbps);
        lame_set_bWriteVbrTag(gf, 0);
        lame_set_write_id3tag_automatic(gf, 0);
        if (lame_init_params(gf) < 0) return fennimar_utils::err("lame_init_params failed");
        rate_ = sample_rate;
    } else if (sample_rate != rate_) {
        return fennimar_utils::err(fmt::format("sample rate changed from {} to {} Hz", rate_, sample_rate));
    }
    constexpr std::size_t kBlock = 1 << 16;  // keeps the int arithmetic of LAME's API in range
    for (std::size_t off = 0; off < samples.size(); off += kBlock) {
        const std::size_t n = std::min(kBlock, samples.size() - off);
        std::vector<unsigned char> out(n * 5 / 4 + 7200);
        const int written = lame_encode_buffer_ieee_float(lame_->flags, samples.data() + off, samples.data() + off,
                                                          static_cast<int>(n), out.data(), static_cast<int>(out.size()));
        if (written < 0) return fennimar_utils::err(fmt::format("lame_encode_buffer_ieee_float returned {}", written));
        ready_.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
    }
    return {};
}

void Mp3Stream::finish() {
    if (finished_) return;
    finished_ = true;
    if (!lame_->flags) return;
    std::array<unsigned char, 7200> out{};
    const int written = lame_encode_flush(lame_->flags, out.data(), static_cast<int>(out.size()));
    if (written > 0) ready_.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
}

std::string Mp3Stream::drain() { return std::exchange(ready_, {}); }

AudioEncoder::AudioEncoder(Kind kind, std::uint32_t sample_rate) : kind_(kind) {
    if (kind == Kind::Wav) header_ = wav_stream_header(sample_rate);
    if (kind == Kind::Mp3) mp3_ = std::make_unique<Mp3Stream>();
}

std::optional<AudioEncoder> AudioEncoder::create(std::string_view format, std::uint32_t sample_rate) {
    if (format == "wav") return AudioEncoder(Kind::Wav, sample_rate);
    if (format == "pcm") return AudioEncoder(Kind::Pcm, sample_rate);
    if (format == "mp3") return AudioEncoder(Kind::Mp3, sample_rate);
    return std::nullopt;
}

Result<std::string> AudioEncoder::push(const engine::AudioChunk& chunk, std::uint32_t sample_rate) {
    std::string out;
    switch (kind_) {
        case Kind::Wav:
            if (header_) {
                out = std::move(*header_);
                header_.reset();
            }
            if (!chunk.samples.empty()) out += to_i16_le(chunk.samples);
            break;
        case Kind::Pcm:
            if (!chunk.samples.empty()) out = to_i16_le(chunk.samples);
            break;
        case Kind::Mp3:
            if (!chunk.samples.empty()) {
                if (auto fed = mp3_->feed(chunk.samples, sample_rate); !fed) {
                    return std::unexpected(fennimar_utils::extend_err(std::move(fed.error()), "mp3 push"));
                }
                out = mp3_->drain();
            }
            if (chunk.last) {
                mp3_->finish();
                out += mp3_->drain();
            }
            break;
    }
    return out;
}

std::string AudioEncoder::finish() {
    if (kind_ != Kind::Mp3) return {};
    mp3_->finish();
    return mp3_->drain();
}

}  // namespace velantrine::server::provider::speech
