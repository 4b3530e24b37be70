// The speech codecs on whole files: MP3 encoding of float samples as the
// text-to-speech route streams them (24 kHz mono, one chunk per second of
// speech), and decoding an uploaded MP3 to mono 16 kHz for speech-to-text.
// bench/speech_codec_vs_ffmpeg.sh makes the inputs and times `ffmpeg` doing
// the same conversions.
// Env: VTN_BENCH_F32 (raw f32le mono 24 kHz samples), VTN_BENCH_MP3 (an upload).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "provider/speech/audio.hpp"
#include "provider/speech/decode.hpp"

namespace {

namespace speech = velantrine::server::provider::speech;

// Times MP3 encoding and decoding on whole files named by environment variables. Both benchmarks
// load their input through one reader before timing, and skip with an error when it returns
// nothing. An unset variable, an unreadable file and an empty file all look the same to them.
std::string read_env_file(const char* var) {
    const char* path = std::getenv(var);
    if (!path) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_Mp3Encode(benchmark::State& state) {
    const std::string raw = read_env_file("VTN_BENCH_F32");
    if (raw.empty()) {
        state.SkipWithError("VTN_BENCH_F32 names no file");
        return;
    }
    // Division drops a trailing partial sample: 10 bytes give 2 floats, and 8 bytes are copied.
    // The copy also avoids reading floats through a char buffer.
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    constexpr std::uint32_t kRate = 24000;
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        // A new encoder per iteration, since the closing push below ends its stream.
        auto encoder = speech::AudioEncoder::create("mp3", kRate);
        std::string out;
        for (std::size_t off = 0; off < samples.size(); off += kRate) {
            // kRate is also the chunk length, one second. 60000 samples go out as 24000, 24000 and
            // 12000.
            const std::size_t n = std::min<std::size_t>(kRate, samples.size() - off);
            velantrine::server::provider::engine::AudioChunk chunk{
                std::vector<float>(samples.begin() + off, samples.begin() + off + n), false};
            auto bytes = encoder->push(chunk, kRate);
            if (!bytes) {
                state.SkipWithError("mp3 push failed");
                return;
            }
            out += *bytes;
        }
        // The empty chunk flagged true marks the end of the speech; whatever the encoder returns
        // for it belongs to the file too.
        auto tail = encoder->push({{}, true}, kRate);
        out += tail ? *tail : std::string();
        out_bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_s"] = static_cast<double>(samples.size()) / kRate;
    state.counters["mp3_bytes"] = static_cast<double>(out_bytes);
    // Items are samples, so the rate divided by 24000 is the speed against real time: 2,400,000
    // per second is 100 times.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}

void BM_DecodeMp3(benchmark::State& state) {
    const std::string mp3 = read_env_file("VTN_BENCH_MP3");
    if (mp3.empty()) {
        state.SkipWithError("VTN_BENCH_MP3 names no file");
        return;
    }
    std::size_t samples = 0;
    for (auto _ : state) {
        auto audio = speech::decode_to_mono_16k(mp3, "mp3");
        if (!audio) {
            state.SkipWithError(audio.error().to_string().c_str());
            return;
        }
        // Kept outside the loop for the counter; 160000 samples here mean 10 seconds of audio.
        samples = audio->samples.size();
        benchmark::DoNotOptimize(audio->samples.data());
    }
    state.counters["samples_16k"] = static_cast<double>(samples);
    // Counts compressed input bytes, so throughput depends on the upload's bit rate as well as its
    // length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mp3.size()));
}

}  // namespace

BENCHMARK(BM_Mp3Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
