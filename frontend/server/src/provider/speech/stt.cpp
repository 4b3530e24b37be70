/*
 * Turns recorded audio into text with a whisper.cpp context held in process. The closure from
 * stt_loader opens the library and loads the weights on the blocking pool, which yields a
 * WhisperEngine. Its serve hands an Stt request and the permit to run_job, and run_job calls
 * transcribe on that same pool. transcribe decodes first and then takes the context's mutex for
 * infer. Expected failures travel as EngineError values, while an exception during inference marks
 * the shared context as poisoned and later jobs on it are refused.
 */
#include "provider/speech/stt.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "provider/speech/decode.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::provider::speech {

namespace asio = boost::asio;
using engine::EngineError;
using engine::EngineResponse;
using engine::ServeResult;
using fennimar_utils::Result;

namespace {

// 128 MiB (128 * 1024 * 1024). load() passes it along although DTW timestamps are turned off
// there.
constexpr std::size_t kDtwMemSize = 134'217'728;

// Only the input is upper-cased, so the marker itself must stay in capitals. The size test comes
// first because std::equal would otherwise read past the marker's end. "[blank_audio]" matches,
// "[BLANK_AUDIO] hi" does not.
bool blank_audio_marker(std::string_view text) {
    constexpr std::string_view marker = "[BLANK_AUDIO]";
    return text.size() == marker.size() &&
           std::equal(text.begin(), text.end(), marker.begin(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// Frees the state on every way out of infer(). It refers to the api table without owning it, so
// the WhisperContext must outlive the guard.
struct StateGuard {
    const WhisperApi& api;
    whisper_state* state;
    ~StateGuard() { api.free_state(state); }
};

// The caller must hold ctx.mutex. Each call gets a state of its own, so nothing decoded for one
// job reaches the next. The transcript leaves with duration 0, and transcribe() fills it in.
ServeResult infer(WhisperContext& ctx, const std::vector<float>& samples, const std::optional<std::string>& language) {
    const WhisperApi& api = *ctx.api;
    whisper_state* state = api.init_state(ctx.context);
    if (!state) return std::unexpected(EngineError::failed("creating whisper state: whisper_init_state returned NULL"));
    StateGuard guard{api, state};

    whisper_full_params params = api.full_default_params(WHISPER_SAMPLING_GREEDY);
    params.strategy = WHISPER_SAMPLING_GREEDY;
    params.greedy.best_of = 1;
    params.no_context = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // A missing, empty or "auto" language becomes a null pointer, which makes whisper.cpp detect
    // the language and then transcribe. Setting detect_language instead would end the run after
    // detection. A fixed language is only borrowed, so the string must live until the call below
    // returns.
    const bool fixed = language && !language->empty() && *language != "auto";
    params.language = fixed ? language->c_str() : nullptr;
    params.detect_language = false;

    const int rc = api.full_with_state(ctx.context, state, params, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) {
        return std::unexpected(
            EngineError::failed(fmt::format("whisper inference failed: whisper_full_with_state returned {}", rc)));
    }
    // Each piece is trimmed and followed by one space: " Hello" and " world." give "Hello world.
    // ", and the trim after the loop drops the last space.
    std::string text;
    const int segments = api.n_segments(state);
    for (int i = 0; i < segments; ++i) {
        const char* piece = api.segment_text(state, i);
        if (!piece) continue;
        text += fennimar_utils::utf8::trim_ascii_space(fennimar_utils::utf8::lossy(piece));
        text += ' ';
    }
    std::string result(fennimar_utils::utf8::trim_ascii_space(text));
    // A clip that yields nothing but the marker is a success with empty text, not an error.
    if (blank_audio_marker(result)) result.clear();
    return EngineResponse{EngineResponse::Transcript{0, std::move(result)}};
}

asio::awaitable<ServeResult> run_job(std::shared_ptr<WhisperContext> context, engine::request::Stt job,
                                     engine::EnginePermit permit) {
    // The permit goes into the blocking task and is released when it ends,
    // even if nobody waits for it any more.
    auto task = [context, job = std::move(job), permit = std::move(permit)]() mutable {
        // Moved into a local so that the slot is freed when the job returns. Left in the closure,
        // the permit would live as long as the closure object does.
        engine::EnginePermit held = std::move(permit);
        return transcribe(*context, job.audio, job.format, job.language);
    };
    try {
        auto blocking = fennimar_utils::async::run_blocking(std::move(task));
        co_return co_await std::move(blocking);
    } catch (const std::exception& e) {
        co_return std::unexpected(EngineError::failed(fmt::format("stt task failed: {}", e.what())));
    }
}

asio::awaitable<Result<engine::EngineHandle>> load_stt(std::string library_path, engine::LoadInputs inputs) {
    auto task = [library_path = std::move(library_path), inputs = std::move(inputs)]() mutable
        -> Result<engine::EngineHandle> {
        FU_TRY(auto api, open_whisper(library_path));
        FU_TRY(auto engine, WhisperEngine::load(std::move(inputs.spec), inputs.weights_dir, inputs.max_concurrent,
                                                std::move(api)));
        return engine::EngineHandle(std::move(engine));
    };
    auto blocking = fennimar_utils::async::run_blocking(std::move(task));
    co_return co_await std::move(blocking);
}

}  // namespace

// Runs when the last owner, the engine or a job still running, lets go. The api member is
// destroyed only after this body, so the call through it is valid.
WhisperContext::~WhisperContext() {
    if (context) api->free(context);
}

Result<std::shared_ptr<WhisperEngine>> WhisperEngine::load(engine::EngineSpec spec,
                                                           const std::filesystem::path& weights_dir,
                                                           std::uint32_t max_concurrent,
                                                           std::shared_ptr<const WhisperApi> api) {
    const std::string path = (weights_dir / "model.bin").string();
    // Starts from the library's own defaults, so fields not set below keep its values.
    whisper_context_params cparams = api->context_default_params();
    cparams.use_gpu = true;
    cparams.flash_attn = false;
    cparams.gpu_device = 0;
    cparams.dtw_token_timestamps = false;
    cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    cparams.dtw_n_top = -1;
    cparams.dtw_aheads = whisper_aheads{0, nullptr};
    cparams.dtw_mem_size = kDtwMemSize;
    // c_str() would end at the NUL and the library would open a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        return fennimar_utils::fail(fennimar_utils::NetError::from_text(
            fmt::format("loading whisper weights from {}: the path contains a NUL character", path)));
    }
    // Loads the model without a default state, since infer() creates one for each job.
    whisper_context* raw = api->init_from_file_no_state(path.c_str(), cparams);
    if (!raw) {
        return fennimar_utils::fail(fennimar_utils::NetError::from_text(fmt::format(
            "loading whisper weights from {}: whisper_init_from_file_with_params_no_state returned NULL", path)));
    }
    auto context = std::make_shared<WhisperContext>();
    context->api = std::move(api);
    context->context = raw;
    // A limit of 0 still gives one slot. Slots beyond the first let other jobs decode while one
    // holds the lock for inference.
    const std::uint32_t slots = std::max<std::uint32_t>(1, max_concurrent);
    return std::shared_ptr<WhisperEngine>(new WhisperEngine(std::move(spec), std::move(context), slots));
}

// Not a coroutine itself: the job is moved out of `request` into run_job's by-value parameters, so
// the returned awaitable refers to nothing in this frame.
asio::awaitable<ServeResult> WhisperEngine::serve(engine::EngineRequest request, engine::EnginePermit permit) {
    auto* job = std::get_if<engine::request::Stt>(&request.value);
    if (!job) return engine::not_served();  // `permit` is released here
    return run_job(context_, std::move(*job), std::move(permit));
}

ServeResult transcribe(WhisperContext& context, const std::string& audio, const std::optional<std::string>& format,
                       const std::optional<std::string>& language) {
    // The hint is a view into `format`, not a copy.
    std::optional<std::string_view> hint;
    if (format) hint = *format;
    auto decoded = decode_to_mono_16k(audio, hint);
    if (!decoded) return std::unexpected(EngineError::failed(decoded.error().to_string()));
    if (decoded->samples.empty()) return std::unexpected(EngineError::failed("empty audio"));
    // Checked before the lock: such a job must not leave the context marked broken.
    if (language && language->find('\0') != std::string::npos) {
        return std::unexpected(EngineError::failed("language must not contain a NUL character"));
    }

    // `poisoned` is read and written only under this lock. A unique_lock is used so that it can be
    // released before the result is finished.
    std::unique_lock lock(context.mutex);
    if (context.poisoned) return std::unexpected(EngineError::failed("whisper context mutex poisoned"));
    ServeResult result;
    try {
        result = infer(context, decoded->samples, language);
    } catch (...) {
        // Set while the lock is still held, because unwinding releases it only after the rethrow.
        // The next job waiting on the mutex therefore sees the flag.
        context.poisoned = true;
        throw;
    }
    lock.unlock();
    if (result) std::get<EngineResponse::Transcript>(result->value).duration_seconds = decoded->duration;
    return result;
}

// The closure keeps its own library path and copies it for each call, so it can be called more
// than once.
engine::EngineLoad stt_loader(std::string library_path) {
    return [library_path = std::move(library_path)](engine::LoadInputs inputs) {
        return load_stt(library_path, std::move(inputs));
    };
}

}  // namespace velantrine::server::provider::speech
