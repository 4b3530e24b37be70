#include "provider/speech/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace velantrine::server::provider::speech {

using fennimar_utils::err;
using fennimar_utils::NetError;
using fennimar_utils::Result;

namespace {

// ---- FFmpeg plumbing -------------------------------------------------------

std::string av_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
    av_strerror(code, buf.data(), buf.size());
    return buf.data();
}

NetError facility_error(std::string text, std::string_view context) {
    return fennimar_utils::extend_err(NetError::from_text(std::move(text)), context);
}

void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The demuxers the uploads need; nothing that opens further URLs or files
// (hls, concat, image2, ...).
constexpr const char* kDemuxers = "wav,ogg,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,flac,mp3,aac";

bool codec_allowed(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_VORBIS:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S8:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_F64BE:
        case AV_CODEC_ID_PCM_ALAW:
        case AV_CODEC_ID_PCM_MULAW:
            return true;
        default:
            return false;
    }
}

// Reads the caller's bytes in place; FFmpeg never sees a file name.
struct MemoryReader {
    std::string_view bytes;
    std::size_t pos = 0;

    static int read(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<MemoryReader*>(opaque);
        const std::size_t left = self->bytes.size() - self->pos;
        if (left == 0) return AVERROR_EOF;
        const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(size));
        std::memcpy(buf, self->bytes.data() + self->pos, n);
        self->pos += n;
        return static_cast<int>(n);
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MemoryReader*>(opaque);
        const auto size = static_cast<std::int64_t>(self->bytes.size());
        if (whence & AVSEEK_SIZE) return size;
        std::int64_t base = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: base = 0; break;
            case SEEK_CUR: base = static_cast<std::int64_t>(self->pos); break;
            case SEEK_END: base = size; break;
            default: return AVERROR(EINVAL);
        }
        const std::int64_t target = base + offset;
        if (target < 0 || target > size) return AVERROR(EINVAL);
        self->pos = static_cast<std::size_t>(target);
        return target;
    }
};

struct AvioDeleter {
    void operator()(AVIOContext* io) const {
        if (!io) return;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct DictGuard {
    AVDictionary* dict = nullptr;
    ~DictGuard() { av_dict_free(&dict); }
};

// A hint is only ever an extension inside a made-up name: letters and digits.
std::string probe_name(std::optional<std::string_view> hint) {
    if (!hint || hint->empty() || hint->size() > 16) return "audio";
    for (const char c : *hint) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return "audio";
    }
    return "audio." + std::string(*hint);
}

// Converts frames of any sample format to planar float with the frame's own
// layout and rate, rebuilt when a frame differs from the previous one.
class FloatConverter {
public:
    Result<const std::vector<std::vector<float>>*> convert(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        if (!swr_ || format_ != frame.format || rate_ != frame.sample_rate ||
            av_channel_layout_compare(&layout_, &frame.ch_layout) != 0) {
            SwrContext* raw = nullptr;
            // FFmpeg 5.1 takes the layouts by non-const pointer but only reads them.
            auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
            const int rc = swr_alloc_set_opts2(&raw, layout, AV_SAMPLE_FMT_FLTP, frame.sample_rate,
                                               layout, static_cast<AVSampleFormat>(frame.format),
                                               frame.sample_rate, 0, nullptr);
            swr_.reset(raw);
            if (rc < 0 || swr_init(swr_.get()) < 0) {
                swr_.reset();
                return err("converting decoded audio: " + av_text(rc < 0 ? rc : AVERROR(EINVAL)));
            }
            av_channel_layout_uninit(&layout_);
            av_channel_layout_copy(&layout_, &frame.ch_layout);
            format_ = frame.format;
            rate_ = frame.sample_rate;
        }
        planes_.resize(static_cast<std::size_t>(channels));
        std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            planes_[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(frame.nb_samples));
            out[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(planes_[static_cast<std::size_t>(c)].data());
        }
        const int got = swr_convert(swr_.get(), out.data(), frame.nb_samples,
                                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        if (got < 0) return err("converting decoded audio: " + av_text(got));
        for (auto& plane : planes_) plane.resize(static_cast<std::size_t>(got));
        return &planes_;
    }
    ~FloatConverter() { av_channel_layout_uninit(&layout_); }

private:
    std::unique_ptr<SwrContext, SwrDeleter> swr_;
    AVChannelLayout layout_{};
    int format_ = -1;
    int rate_ = 0;
    std::vector<std::vector<float>> planes_;
};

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

constexpr std::array<std::uint32_t, 6> kTopStops{kSeekHead, kInfo, kTracks, kTags, kCues, kCluster};
constexpr std::array<std::uint32_t, 2> kTrackStops{kTrackEntry, kCluster};

bool is_unknown(std::uint64_t value, std::size_t width) { return value == (std::uint64_t{1} << (7 * width)) - 1; }
bool is_damaged(std::uint64_t value, std::size_t width) { return width == 8 && value == 0; }

struct Id {
    std::uint32_t value;
    std::size_t width;
};

// An ID keeps its marker bit; only 1- to 4-byte IDs (first byte >= 0x10).
std::optional<Id> read_id(std::string_view bytes, std::size_t pos) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto first = static_cast<std::uint8_t>(bytes[pos]);
    if (first < 0x10) return std::nullopt;
    const std::size_t width = 1 + static_cast<std::size_t>(std::countl_zero(first));
    if (width > bytes.size() - pos) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
    return Id{value, width};
}

template <std::size_t N>
bool in(const std::array<std::uint32_t, N>& set, std::uint32_t id) {
    return std::find(set.begin(), set.end(), id) != set.end();
}

bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

class RepairWalk {
public:
    explicit RepairWalk(std::string_view bytes) : bytes_(bytes), len_(bytes.size()) {}

    std::vector<RepairEdit> run() {
        if (len_ < 4 || read_be32(0) != kEbmlHeader) return {};
        const auto header = ebml_read_size(bytes_, 4);
        if (!header || is_unknown(header->first, header->second)) return {};
        std::uint64_t next = 0;
        if (!add(4 + header->second, header->first, next) || next >= len_) return {};
        const auto segment = read_id(bytes_, next);
        if (!segment || segment->value != kSegment) return {};
        const auto segment_size = ebml_read_size(bytes_, next + segment->width);
        if (!segment_size) return {};
        top_level(next + segment->width + segment_size->second);
        if (too_deep_) return {};
        return std::move(edits_);
    }

private:
    std::uint32_t read_be32(std::size_t pos) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[pos + i]);
        return v;
    }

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
            if (id->value == kTracks) scan_tracks(content, end);
            p = end;
        }
    }

    // Where the enclosing element ends: at the first sibling from the stop
    // set, or the end of the input. Damaged children are measured on the way.
    template <std::size_t N>
    std::uint64_t walk_children(std::uint64_t q, const std::array<std::uint32_t, N>& stops, int depth) {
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
            if (is_unknown(size->first, size->second)) return q;
            const std::uint64_t content = size_pos + size->second;
            if (is_damaged(size->first, size->second)) {
                const std::uint64_t end = walk_children(content, stops, depth + 1);
                record(q, size_pos, content, end);
                q = end;
                continue;
            }
            std::uint64_t end = 0;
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
    if (first == 0) return std::nullopt;
    const std::size_t width = 1 + static_cast<std::size_t>(std::countl_zero(first));
    if (width > bytes.size() - pos) return std::nullopt;
    std::uint64_t value = first & (0xFFu >> width);
    for (std::size_t i = 1; i < width; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[pos + i]);
    return std::pair{value, width};
}

std::vector<RepairEdit> find_repair_edits(std::string_view bytes) { return RepairWalk(bytes).run(); }

std::string apply_repair_edits(std::string_view bytes, const std::vector<RepairEdit>& edits) {
    std::string copy(bytes);
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        if (it->remove) {
            if (it->position <= copy.size()) copy.erase(it->position, it->amount);
            continue;
        }
        if (it->position + 8 > copy.size()) continue;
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
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        out.samples.push_back(static_cast<float>(value) / 32768.0f);
    }
    return out;
}

Result<DecodedAudio> decode_container(std::string_view bytes, std::optional<std::string_view> hint) {
    if (hint && *hint == "pcm") return decode_pcm_16k_mono(bytes);
    quiet_ffmpeg();

    MemoryReader reader{bytes};
    constexpr int kIoBuffer = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer) return err("out of memory");
    std::unique_ptr<AVIOContext, AvioDeleter> io(
        avio_alloc_context(buffer, kIoBuffer, 0, &reader, &MemoryReader::read, nullptr, &MemoryReader::seek));
    if (!io) {
        av_free(buffer);
        return err("out of memory");
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return err("out of memory");
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    DictGuard options;
    av_dict_set(&options.dict, "format_whitelist", kDemuxers, 0);
    av_dict_set(&options.dict, "protocol_whitelist", "none", 0);
    const std::string name = probe_name(hint);
    const int opened = avformat_open_input(&raw, name.c_str(), nullptr, &options.dict);
    if (opened < 0) return fennimar_utils::fail(facility_error(av_text(opened), "probing audio container"));
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
    if (const int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
        return fennimar_utils::fail(facility_error(av_text(rc), "probing audio container"));
    }

    // The first audio track with a codec; a video track is never a candidate.
    const AVStream* stream = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
            stream = format->streams[i];
            break;
        }
    }
    if (!stream) return err("no decodable audio track");
    const AVCodecParameters* par = stream->codecpar;
    if (par->codec_id == AV_CODEC_ID_OPUS) return err("opus decoding not supported node-side; refusing the job");
    if (par->sample_rate <= 0) return err("unknown sample rate");
    const auto declared_rate = static_cast<std::uint32_t>(par->sample_rate);
    const int declared_channels = std::max(1, par->ch_layout.nb_channels);

    const AVCodec* codec = codec_allowed(par->codec_id) ? avcodec_find_decoder(par->codec_id) : nullptr;
    if (!codec) {
        return fennimar_utils::fail(
            facility_error(std::string("unsupported codec ") + avcodec_get_name(par->codec_id), "creating audio decoder"));
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) return err("out of memory");
    if (const int rc = avcodec_parameters_to_context(decoder.get(), par); rc < 0) {
        return fennimar_utils::fail(facility_error(av_text(rc), "creating audio decoder"));
    }
    if (const int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0) {
        return fennimar_utils::fail(facility_error(av_text(rc), "creating audio decoder"));
    }

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return err("out of memory");
    FloatConverter converter;
    DecodedAudio out;
    out.sample_rate = declared_rate;
    std::size_t decode_errors = 0;
    bool too_long = false;

    // Takes every frame the decoder has ready; false when decoding must stop.
    auto drain = [&]() -> Result<bool> {
        for (;;) {
            const int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc == AVERROR_INVALIDDATA) {
                ++decode_errors;
                return true;
            }
            if (rc < 0) return false;
            if (frame->nb_samples > 0) {
                FU_TRY(const auto* planes, converter.convert(*frame));
                const std::size_t buffer_channels = planes->size();
                const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(declared_channels), buffer_channels);
                const std::size_t frames = buffer_channels == 0 ? 0 : (*planes)[0].size();
                if (out.samples.size() + frames > kMaxDecodedSamples) {
                    too_long = true;
                    return false;
                }
                for (std::size_t i = 0; i < frames; ++i) {
                    float sum = 0;
                    for (std::size_t c = 0; c < used; ++c) sum += (*planes)[c][i];
                    out.samples.push_back(buffer_channels == 0 ? 0.0f : sum / static_cast<float>(buffer_channels));
                }
            }
            av_frame_unref(frame.get());
        }
    };

    bool going = true;
    while (going && av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream->index) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            if (sent == AVERROR_INVALIDDATA) {
                ++decode_errors;
            } else if (sent < 0) {
                going = false;
            } else {
                FU_TRY(going, drain());
            }
        }
        av_packet_unref(packet.get());
    }
    if (going && avcodec_send_packet(decoder.get(), nullptr) >= 0) {
        FU_TRY(going, drain());
    }
    if (too_long) return err("decoded audio is longer than the node accepts");
    if (!out.samples.empty()) return out;
    if (decode_errors > 0) return err("audio could not be decoded (corrupt or unsupported codec)");
    return err("no audio decoded");
}

std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate) {
    const std::uint64_t n = samples.size();
    const std::uint64_t count = std::max<std::uint64_t>(1, n * kWhisperRate / rate);
    std::vector<float> out(static_cast<std::size_t>(count));
    const double step = static_cast<double>(rate) / 16000.0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double x = step * static_cast<double>(i);
        const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(x), n - 1);
        const std::uint64_t k2 = std::min<std::uint64_t>(k + 1, n - 1);
        const auto t = static_cast<float>(x - static_cast<double>(k));
        out[static_cast<std::size_t>(i)] = (1.0f - t) * samples[k] + samples[k2] * t;
    }
    return out;
}

Result<MonoAudio> decode_to_mono_16k(std::string_view bytes, std::optional<std::string_view> hint) {
    auto decoded = decode_container(bytes, hint);
    if (!decoded) {
        const std::vector<RepairEdit> edits = find_repair_edits(bytes);
        if (edits.empty()) return std::unexpected(std::move(decoded.error()));
        const std::string repaired = apply_repair_edits(bytes, edits);
        decoded = decode_container(repaired, hint);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
    }
    MonoAudio out;
    const std::uint32_t rate = decoded->sample_rate;
    if (rate == 0) {
        out.samples = std::move(decoded->samples);
        return out;
    }
    out.duration = static_cast<double>(decoded->samples.size()) / static_cast<double>(rate);
    if (rate == kWhisperRate) {
        out.samples = std::move(decoded->samples);
    } else if (!decoded->samples.empty()) {
        out.samples = resample_to_16k(decoded->samples, rate);
    }
    return out;
}

}  // namespace velantrine::server::provider::speech
