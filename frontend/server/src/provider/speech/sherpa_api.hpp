// Our declarations of the sherpa-onnx offline text-to-speech C functions the
// Kokoro engine calls, with the structure layouts of sherpa-onnx's
// sherpa-onnx/c-api/c-api.h at upstream commit 01284f7f (the 1.12 series).
// The library is opened at run time, so an installed build must have this
// same layout; nothing can check it.
#pragma once

#include <cstdint>

extern "C" {

// Field order and types are the contract here, since the library reads these structures by offset.
// With 8-byte pointers the three floats end at byte 44, and 4 bytes of padding put dict_dir at 48.
struct SherpaOnnxOfflineTtsVitsModelConfig {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char* dict_dir;
};

struct SherpaOnnxOfflineTtsMatchaModelConfig {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};

// The lone float before dict_dir is followed by 4 bytes of padding on 64-bit targets, so dict_dir
// sits at 40 and the whole structure takes 64 bytes.
struct SherpaOnnxOfflineTtsKokoroModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};

struct SherpaOnnxOfflineTtsKittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};

struct SherpaOnnxOfflineTtsZipvoiceModelConfig {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};

// The closing 32-bit field is padded to 8 bytes on 64-bit targets, giving 64 bytes in all.
struct SherpaOnnxOfflineTtsPocketModelConfig {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    std::int32_t voice_embedding_cache_capacity;
};

// The model families are embedded by value, so even those we don't use must be declared in full.
// With 8-byte pointers matcha starts at 72 and kokoro at 128; a field added to vits or matcha
// would shift kokoro and all that follows it.
struct SherpaOnnxOfflineTtsModelConfig {
    SherpaOnnxOfflineTtsVitsModelConfig vits;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    SherpaOnnxOfflineTtsMatchaModelConfig matcha;
    SherpaOnnxOfflineTtsKokoroModelConfig kokoro;
    SherpaOnnxOfflineTtsKittenModelConfig kitten;
    SherpaOnnxOfflineTtsZipvoiceModelConfig zipvoice;
    SherpaOnnxOfflineTtsPocketModelConfig pocket;
};

// Embeds the model configuration too, so a change of size in any family also moves rule_fsts and
// the fields after it.
struct SherpaOnnxOfflineTtsConfig {
    SherpaOnnxOfflineTtsModelConfig model;
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};

// Allocated by the library and to be released with its own destroy function, not with free or
// delete. The length in seconds is n / sample_rate: 48000 samples at 24000 Hz last 2 seconds.
struct SherpaOnnxGeneratedAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};

// Passed with each generate call, so speed and speaker can change between calls without creating
// the engine again.
struct SherpaOnnxGenerationConfig {
    float silence_scale;
    float speed;
    std::int32_t sid;
    const float* reference_audio;
    std::int32_t reference_audio_len;
    std::int32_t reference_sample_rate;
    const char* reference_text;
    std::int32_t num_steps;
    const char* extra;
};

// Left incomplete on purpose: we only hold pointers to it, from the create function until the
// destroy function.
struct SherpaOnnxOfflineTts;

// Returns 1 to go on, 0 to stop generating.
using SherpaOnnxGeneratedAudioProgressCallbackWithArg = std::int32_t (*)(const float* samples, std::int32_t n,
                                                                         float progress, void* arg);

using SherpaOnnxCreateOfflineTts_fn = const SherpaOnnxOfflineTts* (*)(const SherpaOnnxOfflineTtsConfig*);
using SherpaOnnxDestroyOfflineTts_fn = void (*)(const SherpaOnnxOfflineTts*);
using SherpaOnnxOfflineTtsSampleRate_fn = std::int32_t (*)(const SherpaOnnxOfflineTts*);
using SherpaOnnxOfflineTtsGenerateWithConfig_fn = const SherpaOnnxGeneratedAudio* (*)(
    const SherpaOnnxOfflineTts*, const char*, const SherpaOnnxGenerationConfig*,
    SherpaOnnxGeneratedAudioProgressCallbackWithArg, void*);
using SherpaOnnxDestroyOfflineTtsGeneratedAudio_fn = void (*)(const SherpaOnnxGeneratedAudio*);

}  // extern "C"
