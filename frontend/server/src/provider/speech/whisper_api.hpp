// Our declarations of the few whisper.cpp C functions the speech-to-text
// engine calls, with the structure layouts of whisper.cpp's include/whisper.h
// at upstream commit 058a9264 (the 1.7 series). The library is opened at run
// time, so an installed build must have this same layout; nothing can check it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Both types stay incomplete here. The library creates and frees them, and callers hold only
// pointers.
struct whisper_context;
struct whisper_state;

// The values count up from 0 in this order and cross the library boundary inside
// whisper_context_params, so an entry must not be moved or inserted on this side alone.
enum whisper_alignment_heads_preset {
    WHISPER_AHEADS_NONE,
    WHISPER_AHEADS_N_TOP_MOST,
    WHISPER_AHEADS_CUSTOM,
    WHISPER_AHEADS_TINY_EN,
    WHISPER_AHEADS_TINY,
    WHISPER_AHEADS_BASE_EN,
    WHISPER_AHEADS_BASE,
    WHISPER_AHEADS_SMALL_EN,
    WHISPER_AHEADS_SMALL,
    WHISPER_AHEADS_MEDIUM_EN,
    WHISPER_AHEADS_MEDIUM,
    WHISPER_AHEADS_LARGE_V1,
    WHISPER_AHEADS_LARGE_V2,
    WHISPER_AHEADS_LARGE_V3,
    WHISPER_AHEADS_LARGE_V3_TURBO,
};

struct whisper_ahead {
    int n_text_layer;
    int n_head;
};

// A counted array that is not owned. load() passes 0 and a null pointer.
struct whisper_aheads {
    std::size_t n_heads;
    const whisper_ahead* heads;
};

// Passed and returned by value, so the order and type of the fields decide what the library reads.
// On common ABIs the two bools take bytes 0 and 1 and gpu_device starts at byte 4; a third bool
// would fit into the padding unnoticed, while another int would shift all that follows.
struct whisper_context_params {
    bool use_gpu;
    bool flash_attn;
    int gpu_device;
    bool dtw_token_timestamps;
    whisper_alignment_heads_preset dtw_aheads_preset;
    int dtw_n_top;
    whisper_aheads dtw_aheads;
    std::size_t dtw_mem_size;
};

enum whisper_sampling_strategy {
    WHISPER_SAMPLING_GREEDY,
    WHISPER_SAMPLING_BEAM_SEARCH,
};

// Callback and grammar members are carried as opaque pointers: we never set them.
struct whisper_full_params {
    // Passed by value too. infer() starts from the library's defaults and changes a few fields, so
    // the ones it leaves alone are still used and must sit at the right offsets.
    whisper_sampling_strategy strategy;
    int n_threads;
    int n_max_text_ctx;
    int offset_ms;
    int duration_ms;

    bool translate;
    bool no_context;
    bool no_timestamps;
    bool single_segment;
    bool print_special;
    bool print_progress;
    bool print_realtime;
    bool print_timestamps;

    bool token_timestamps;
    float thold_pt;
    float thold_ptsum;
    int max_len;
    bool split_on_word;
    int max_tokens;

    bool debug_mode;
    int audio_ctx;

    bool tdrz_enable;

    // The string and token pointers in this struct are borrowed and must stay valid for the whole
    // inference call.
    const char* suppress_regex;

    const char* initial_prompt;
    const std::int32_t* prompt_tokens;
    int prompt_n_tokens;

    const char* language;
    bool detect_language;

    bool suppress_blank;
    bool suppress_nst;

    float temperature;
    float max_initial_ts;
    float length_penalty;

    float temperature_inc;
    float entropy_thold;
    float logprob_thold;
    float no_speech_thold;

    // Both option groups take up space whichever strategy is chosen; this is not a union.
    struct {
        int best_of;
    } greedy;

    struct {
        int beam_size;
        float patience;
    } beam_search;

    // Data pointers take the place of function pointers here, which keeps the layout only where
    // both have the same size, as on POSIX systems.
    void* new_segment_callback;
    void* new_segment_callback_user_data;
    void* progress_callback;
    void* progress_callback_user_data;
    void* encoder_begin_callback;
    void* encoder_begin_callback_user_data;
    void* abort_callback;
    void* abort_callback_user_data;
    void* logits_filter_callback;
    void* logits_filter_callback_user_data;

    const void** grammar_rules;
    std::size_t n_grammar_rules;
    std::size_t i_start_rule;
    float grammar_penalty;
};

using whisper_context_default_params_fn = whisper_context_params (*)();
using whisper_init_from_file_with_params_no_state_fn = whisper_context* (*)(const char*, whisper_context_params);
using whisper_init_state_fn = whisper_state* (*)(whisper_context*);
using whisper_free_fn = void (*)(whisper_context*);
using whisper_free_state_fn = void (*)(whisper_state*);
using whisper_full_default_params_fn = whisper_full_params (*)(whisper_sampling_strategy);
using whisper_full_with_state_fn = int (*)(whisper_context*, whisper_state*, whisper_full_params, const float*, int);
using whisper_full_n_segments_from_state_fn = int (*)(whisper_state*);
using whisper_full_get_segment_text_from_state_fn = const char* (*)(whisper_state*, int);

}  // extern "C"
