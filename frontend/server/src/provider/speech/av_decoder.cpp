// The FFmpeg side of audio decoding, built as a module of its own
// (libvelantrine-av.so) and loaded on first use.
#include "provider/speech/av_module.hpp"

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
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace velantrine::server::provider::speech {

namespace {

using Failed = std::unexpected<AvFailure>;

Failed err(std::string text) { return Failed(AvFailure{std::move(text), {}}); }

// ---- FFmpeg plumbing -------------------------------------------------------

std::string av_text(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
    av_strerror(code, buf.data(), buf.size());
    return buf.data();
}

Failed facility_error(std::string text, std::string context) { return Failed(AvFailure{std::move(text), std::move(context)}); }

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
    AvResult<const std::vector<std::vector<float>>*> convert(const AVFrame& frame) {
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

AvResult<DecodedAudio> decode(std::string_view bytes, std::optional<std::string_view> hint) {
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
    if (opened < 0) return (facility_error(av_text(opened), "probing audio container"));
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw);
    if (const int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0) {
        return (facility_error(av_text(rc), "probing audio container"));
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
        return (facility_error(std::string("unsupported codec ") + avcodec_get_name(par->codec_id), "creating audio decoder"));
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) return err("out of memory");
    if (const int rc = avcodec_parameters_to_context(decoder.get(), par); rc < 0) {
        return (facility_error(av_text(rc), "creating audio decoder"));
    }
    if (const int rc = avcodec_open2(decoder.get(), codec, nullptr); rc < 0) {
        return (facility_error(av_text(rc), "creating audio decoder"));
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
    auto drain = [&]() -> AvResult<bool> {
        for (;;) {
            const int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc == AVERROR_INVALIDDATA) {
                ++decode_errors;
                return true;
            }
            if (rc < 0) return false;
            if (frame->nb_samples > 0) {
                auto converted = converter.convert(*frame);
                if (!converted) return Failed(std::move(converted.error()));
                const auto* planes = *converted;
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
                auto drained = drain();
                if (!drained) return Failed(std::move(drained.error()));
                going = *drained;
            }
        }
        av_packet_unref(packet.get());
    }
    if (going && avcodec_send_packet(decoder.get(), nullptr) >= 0) {
        auto drained = drain();
        if (!drained) return Failed(std::move(drained.error()));
        going = *drained;
    }
    if (too_long) return err("decoded audio is longer than the node accepts");
    if (!out.samples.empty()) return out;
    if (decode_errors > 0) return err("audio could not be decoded (corrupt or unsupported codec)");
    return err("no audio decoded");
}

}  // namespace

}  // namespace velantrine::server::provider::speech

extern "C" __attribute__((visibility("default"))) const velantrine::server::provider::speech::AvModule* velantrine_av_module() {
    namespace speech = velantrine::server::provider::speech;
    static const speech::AvModule module{speech::kAvModuleAbi, speech::decode};
    return &module;
}
