// Stand-in for whisper.cpp in tests: exports the functions the speech-to-text
// engine binds, scripted by the model file (JSON) and recording every call's
// parameters as JSON lines:
//   {"segments": ["Hello", " world "], "fail_state": false, "fail_full": 0,
//    "delay_ms": 0, "record": "/tmp/.../calls.jsonl"}
// Its defaults differ from what the engine must set, so the records show that
// the engine set them.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/speech/whisper_api.hpp"

namespace {

struct Script {
    std::vector<std::string> segments;
    bool fail_state = false;
    int fail_full = 0;
    int delay_ms = 0;
    std::string record;
};

std::mutex record_mutex;

void record(const std::string& path, const nlohmann::json& line) {
    if (path.empty()) return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(path, std::ios::app);
    out << line.dump() << '\n';
}

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct whisper_context {
    Script script;
};

struct whisper_state {
    const whisper_context* context;
    std::vector<std::string> segments;
};

extern "C" {

__attribute__((visibility("default"))) whisper_context_params whisper_context_default_params() {
    whisper_context_params p{};
    p.use_gpu = false;
    p.flash_attn = true;
    p.gpu_device = 3;
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = WHISPER_AHEADS_BASE;
    p.dtw_n_top = 5;
    p.dtw_mem_size = 1;
    return p;
}

__attribute__((visibility("default"))) whisper_context* whisper_init_from_file_with_params_no_state(
    const char* path, whisper_context_params params) {
    std::ifstream in(path);
    if (!in) return nullptr;
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return nullptr;
    auto* ctx = new whisper_context;
    ctx->script.segments = doc.value("segments", std::vector<std::string>{});
    ctx->script.fail_state = doc.value("fail_state", false);
    ctx->script.fail_full = doc.value("fail_full", 0);
    ctx->script.delay_ms = doc.value("delay_ms", 0);
    ctx->script.record = doc.value("record", std::string());
    record(ctx->script.record, {{"call", "init"},
                                {"path", path},
                                {"use_gpu", params.use_gpu},
                                {"flash_attn", params.flash_attn},
                                {"gpu_device", params.gpu_device},
                                {"dtw_token_timestamps", params.dtw_token_timestamps},
                                {"dtw_aheads_preset", static_cast<int>(params.dtw_aheads_preset)},
                                {"dtw_n_top", params.dtw_n_top},
                                {"dtw_n_heads", params.dtw_aheads.n_heads},
                                {"dtw_mem_size", params.dtw_mem_size}});
    return ctx;
}

__attribute__((visibility("default"))) whisper_state* whisper_init_state(whisper_context* ctx) {
    if (ctx->script.fail_state) return nullptr;
    return new whisper_state{ctx, {}};
}

__attribute__((visibility("default"))) void whisper_free(whisper_context* ctx) {
    if (ctx) record(ctx->script.record, {{"call", "free"}});
    delete ctx;
}

__attribute__((visibility("default"))) void whisper_free_state(whisper_state* state) { delete state; }

__attribute__((visibility("default"))) whisper_full_params whisper_full_default_params(
    whisper_sampling_strategy strategy) {
    whisper_full_params p{};
    p.strategy = strategy;
    p.n_threads = 4;
    p.no_context = false;
    p.single_segment = true;
    p.print_special = true;
    p.print_progress = true;
    p.print_realtime = true;
    p.print_timestamps = true;
    p.language = "en";
    p.detect_language = true;
    p.greedy.best_of = 5;
    return p;
}

__attribute__((visibility("default"))) int whisper_full_with_state(whisper_context* ctx, whisper_state* state,
                                                                  whisper_full_params params, const float* samples,
                                                                  int n_samples) {
    const long long start = now_us();
    if (ctx->script.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ctx->script.delay_ms));
    float peak = 0;
    for (int i = 0; i < n_samples; ++i) peak = std::max(peak, samples[i] < 0 ? -samples[i] : samples[i]);
    record(ctx->script.record, {{"call", "full"},
                                {"strategy", static_cast<int>(params.strategy)},
                                {"best_of", params.greedy.best_of},
                                {"n_threads", params.n_threads},
                                {"translate", params.translate},
                                {"no_context", params.no_context},
                                {"single_segment", params.single_segment},
                                {"print_special", params.print_special},
                                {"print_progress", params.print_progress},
                                {"print_realtime", params.print_realtime},
                                {"print_timestamps", params.print_timestamps},
                                {"language", params.language ? nlohmann::json(params.language) : nlohmann::json()},
                                {"detect_language", params.detect_language},
                                {"n_samples", n_samples},
                                {"peak", peak},
                                {"start_us", start},
                                {"end_us", now_us()}});
    if (ctx->script.fail_full != 0) return ctx->script.fail_full;
    state->segments = ctx->script.segments;
    return 0;
}

__attribute__((visibility("default"))) int whisper_full_n_segments_from_state(whisper_state* state) {
    return static_cast<int>(state->segments.size());
}

__attribute__((visibility("default"))) const char* whisper_full_get_segment_text_from_state(whisper_state* state,
                                                                                           int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= state->segments.size()) return nullptr;
    return state->segments[static_cast<std::size_t>(i)].c_str();
}

}  // extern "C"
