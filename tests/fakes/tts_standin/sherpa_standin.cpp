// Stand-in for sherpa-onnx's offline text-to-speech in tests: exports the
// functions the Kokoro engine binds. The model file (JSON) scripts it:
//   {"samples_per_sentence": 480, "delay_ms": 0, "sample_rate": 24000,
//    "record": "/tmp/.../calls.jsonl"}
// Text is split at ".", "!" and "?"; each non-blank sentence gives one
// callback with a fixed tone, and every call's parameters are recorded.
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/speech/sherpa_api.hpp"

namespace {

std::mutex record_mutex;

void record(const std::string& path, const nlohmann::json& line) {
    if (path.empty()) return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(path, std::ios::app);
    out << line.dump() << '\n';
}

nlohmann::json text_or_null(const char* s) { return s ? nlohmann::json(s) : nlohmann::json(); }

std::vector<std::string> sentences(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
        current.clear();
    };
    for (const char c : text) {
        current.push_back(c);
        if (c == '.' || c == '!' || c == '?') flush();
    }
    flush();
    return out;
}

}  // namespace

struct SherpaOnnxOfflineTts {
    int samples_per_sentence = 480;
    int delay_ms = 0;
    int sample_rate = 24000;
    std::string record;
};

extern "C" {

__attribute__((visibility("default"))) const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(
    const SherpaOnnxOfflineTtsConfig* config) {
    const auto& k = config->model.kokoro;
    if (!k.model) return nullptr;
    std::ifstream in(k.model);
    if (!in) return nullptr;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return nullptr;
    auto* tts = new SherpaOnnxOfflineTts;
    tts->samples_per_sentence = doc.value("samples_per_sentence", 480);
    tts->delay_ms = doc.value("delay_ms", 0);
    tts->sample_rate = doc.value("sample_rate", 24000);
    tts->record = doc.value("record", std::string());
    record(tts->record, {{"call", "create"},
                         {"model", text_or_null(k.model)},
                         {"voices", text_or_null(k.voices)},
                         {"tokens", text_or_null(k.tokens)},
                         {"data_dir", text_or_null(k.data_dir)},
                         {"dict_dir", text_or_null(k.dict_dir)},
                         {"lexicon", text_or_null(k.lexicon)},
                         {"lang", text_or_null(k.lang)},
                         {"length_scale", k.length_scale},
                         {"vits_model", text_or_null(config->model.vits.model)},
                         {"num_threads", config->model.num_threads},
                         {"debug", config->model.debug},
                         {"provider", text_or_null(config->model.provider)},
                         {"rule_fsts", text_or_null(config->rule_fsts)},
                         {"max_num_sentences", config->max_num_sentences},
                         {"silence_scale", config->silence_scale}});
    return tts;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts) {
    delete tts;
}

__attribute__((visibility("default"))) std::int32_t SherpaOnnxOfflineTtsSampleRate(const SherpaOnnxOfflineTts* tts) {
    return tts->sample_rate;
}

__attribute__((visibility("default"))) const SherpaOnnxGeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const SherpaOnnxOfflineTts* tts, const char* text, const SherpaOnnxGenerationConfig* config,
    SherpaOnnxGeneratedAudioProgressCallbackWithArg callback, void* arg) {
    const std::vector<std::string> parts = sentences(text);
    std::vector<float> all;
    int callbacks = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < parts.size() && !stopped; ++i) {
        if (tts->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(tts->delay_ms));
        std::vector<float> samples(static_cast<std::size_t>(tts->samples_per_sentence));
        for (std::size_t s = 0; s < samples.size(); ++s) {
            samples[s] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(s) /
                                                            tts->sample_rate));
        }
        all.insert(all.end(), samples.begin(), samples.end());
        ++callbacks;
        const float progress = static_cast<float>(i + 1) / static_cast<float>(parts.size());
        if (callback && callback(samples.data(), static_cast<std::int32_t>(samples.size()), progress, arg) == 0) {
            stopped = true;
        }
    }
    record(tts->record, {{"call", "generate"},
                         {"text", text},
                         {"sid", config->sid},
                         {"speed", config->speed},
                         {"num_steps", config->num_steps},
                         {"silence_scale", config->silence_scale},
                         {"extra", text_or_null(config->extra)},
                         {"reference_audio_len", config->reference_audio_len},
                         {"callbacks", callbacks},
                         {"stopped", stopped}});
    auto* audio = new SherpaOnnxGeneratedAudio;
    auto* samples = new float[all.size() + 1];
    std::copy(all.begin(), all.end(), samples);
    audio->samples = samples;
    audio->n = static_cast<std::int32_t>(all.size());
    audio->sample_rate = tts->sample_rate;
    return audio;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTtsGeneratedAudio(
    const SherpaOnnxGeneratedAudio* audio) {
    if (!audio) return;
    delete[] audio->samples;
    delete audio;
}

}  // extern "C"
