/*
 * Turns text into a stream of audio chunks with a sherpa-onnx synthesiser. KokoroEngine::serve
 * checks the text, and start builds a bounded channel, posts generate to the blocking pool and
 * returns the receiving handle before any audio exists. While generate runs, the library calls
 * Generation::on_audio, which copies the samples and blocks the pool thread until the channel has
 * taken them. Generations that share a KokoroSynth take turns on its mutex. Whether a run succeeds
 * or throws a standard exception, the permit is released first and the channel closed last.
 */
#include "provider/speech/tts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include <spdlog/spdlog.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/cpu.hpp"

namespace velantrine::server::provider::speech {

namespace asio = boost::asio;
using engine::AudioChunk;
using engine::EngineError;
using engine::EngineResponse;
using engine::ServeResult;
using fennimar_utils::Result;
using ChunkChannel = fennimar_utils::async::Channel<AudioChunk>;

namespace {

// The range from 0x2000 ends at 0x200A, so the zero-width space U+200B counts as text.
bool white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Closes the channel when the last holder of the receiving handle lets go, so
// a generation waiting for room learns at once that nobody listens.
struct ReceiverGuard {
    explicit ReceiverGuard(std::shared_ptr<ChunkChannel> c) : channel(std::move(c)) {}
    // A copy would close the channel as soon as the first of the two was destroyed.
    ReceiverGuard(const ReceiverGuard&) = delete;
    ReceiverGuard& operator=(const ReceiverGuard&) = delete;
    ~ReceiverGuard() { channel->close(); }
    std::shared_ptr<ChunkChannel> channel;
};

// Takes both arguments by value so that the coroutine frame owns them while the send is waiting.
asio::awaitable<bool> send_chunk(std::shared_ptr<ChunkChannel> channel, AudioChunk chunk) {
    auto sending = channel->send(std::move(chunk));
    co_return co_await std::move(sending);
}

// One generation on a blocking-pool thread; its sends run on the executor of
// the request that started it, and the thread waits for each.
struct Generation {
    asio::any_io_executor executor;
    std::shared_ptr<ChunkChannel> channel;

    // Blocks the calling thread until the send has finished. It must not be called on the only
    // thread that runs `executor`, since that thread would then wait for itself.
    bool send(AudioChunk chunk) {
        try {
            auto done = asio::co_spawn(executor, send_chunk(channel, std::move(chunk)), asio::use_future);
            return done.get();
        } catch (const std::exception&) {
            return false;  // the channel or its executor went away
        }
    }

    // The library's callback: 1 continues the synthesis, 0 stops it. `arg` is the Generation that
    // generate() passed in. An empty call carries nothing to send and just continues. The samples
    // are copied because the chunk goes on living in the channel after the callback has returned.
    static std::int32_t on_audio(const float* samples, std::int32_t n, float /*progress*/, void* arg) {
        if (n <= 0 || !samples) return 1;
        auto* self = static_cast<Generation*>(arg);
        AudioChunk chunk{std::vector<float>(samples, samples + n), false};
        return self->send(std::move(chunk)) ? 1 : 0;
    }
};

// Owns all that a generation needs once the request's coroutine has returned, including the text
// whose c_str() goes to the library.
struct Job {
    std::shared_ptr<KokoroSynth> synth;
    std::string input;
    std::int32_t sid;
    float speed;
    engine::EnginePermit permit;
    Generation generation;
};

void generate(Job& job) {
    try {
        // Waits for its turn with the permit already held, so a queued generation counts as in
        // flight.
        std::unique_lock lock(job.synth->mutex);
        SherpaOnnxGenerationConfig config{};
        config.silence_scale = 0.2f;
        config.speed = job.speed;
        config.sid = job.sid;
        config.reference_audio = nullptr;
        config.reference_audio_len = 0;
        config.reference_sample_rate = 0;
        config.reference_text = nullptr;
        config.num_steps = 5;
        config.extra = "{}";
        const SherpaOnnxGeneratedAudio* audio = job.synth->api->generate(job.synth->tts, job.input.c_str(), &config,
                                                                         &Generation::on_audio, &job.generation);
        // Every sample already went out through the callback.
        if (audio) job.synth->api->destroy_audio(audio);
        // An empty chunk with the flag set marks the end of the audio. It is sent under the lock,
        // so the next generation starts only after this send has ended. Its result is ignored as
        // nothing follows.
        job.generation.send(AudioChunk{{}, true});
        lock.unlock();
    } catch (const std::exception& e) {
        spdlog::warn("tts generation failed: {}", e.what());
    }
    { engine::EnginePermit done = std::move(job.permit); }
    // Comes after the permit's release, so a reader that sees the channel close finds the slot
    // already free. After a caught exception the channel closes without the end marker.
    job.generation.channel->close();
}

asio::awaitable<ServeResult> start(std::shared_ptr<KokoroSynth> synth, std::uint32_t rate, engine::request::Tts tts,
                                   engine::EnginePermit permit) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<ChunkChannel>(kChunkCapacity);
    auto guard = std::make_shared<ReceiverGuard>(channel);
    // An aliasing pointer: it points at the channel but owns the guard, so dropping the last copy
    // closes the channel. The generation holds the plain `channel`. If it held this handle, a
    // reader's departure would go unnoticed.
    std::shared_ptr<ChunkChannel> receiver(guard, channel.get());
    // The tracked executor keeps the request's io_context alive while the
    // generation may still post sends to it.
    auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    auto job = std::make_shared<Job>(Job{std::move(synth), std::move(tts.input), speaker_id(tts.voice), tts.speed,
                                         std::move(permit), Generation{tracked, channel}});
    // Nobody waits for this task. The captured pointer keeps the job alive until generate() has
    // returned.
    asio::post(fennimar_utils::async::detail::blocking_pool(), [job] { generate(*job); });
    co_return EngineResponse{EngineResponse::Speech{rate, std::move(receiver)}};
}

// Gives serve(), which is no coroutine, an awaitable that carries an error. The permit is not
// passed in, so it is released as serve() ends.
asio::awaitable<ServeResult> failed_now(std::string message) {
    co_return std::unexpected(EngineError::failed(std::move(message)));
}

asio::awaitable<Result<engine::EngineHandle>> load_tts(std::string library_path, engine::LoadInputs inputs) {
    auto task = [library_path = std::move(library_path), inputs = std::move(inputs)]() mutable
        -> Result<engine::EngineHandle> {
        FU_TRY(auto api, open_sherpa(library_path));
        FU_TRY(auto engine, KokoroEngine::load(std::move(inputs.spec), inputs.weights_dir, inputs.max_concurrent,
                                               std::move(api)));
        return engine::EngineHandle(std::move(engine));
    };
    auto blocking = fennimar_utils::async::run_blocking(std::move(task));
    co_return co_await std::move(blocking);
}

}  // namespace

// Decodes UTF-8 by hand and stops at the first code point that is not white space. For E3 80 80
// the length is 3, the lead byte keeps 0xE3 & 0x0F = 3, and two shifts by 6 give 0x3000, the
// ideographic space. A sequence cut off by the end of the text counts as not blank, and empty text
// is blank.
bool is_blank(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (i + len > text.size()) return false;
        std::uint32_t cp = len == 1 ? b : (b & (0x7Fu >> len));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!white_space(cp)) return false;
        i += len;
    }
    return true;
}

// The id is the index in kKokoroVoices: "af_alloy" gives 0, "zm_yunyang" 52, and "AF_ALLOY" the
// default 3. Reordering that table would change which speaker a name selects.
std::int32_t speaker_id(std::string_view voice) {
    const auto it = std::find(kKokoroVoices.begin(), kKokoroVoices.end(), voice);
    return it == kKokoroVoices.end() ? kDefaultSpeaker : static_cast<std::int32_t>(it - kKokoroVoices.begin());
}

// For example 0 gives 4, 6 gives 6 and 64 gives 8.
std::int32_t synthesis_threads(unsigned reported) {
    return reported == 0 ? 4 : static_cast<std::int32_t>(std::min(reported, 8u));
}

KokoroSynth::~KokoroSynth() {
    if (tts) api->destroy(tts);
}

Result<std::shared_ptr<KokoroEngine>> KokoroEngine::load(engine::EngineSpec spec,
                                                         const std::filesystem::path& weights_dir,
                                                         std::uint32_t max_concurrent,
                                                         std::shared_ptr<const SherpaApi> api) {
    // These strings need names of their own: the config below stores only their c_str() pointers,
    // which must stay valid until create() returns.
    const std::string model = (weights_dir / "model.onnx").string();
    const std::string voices = (weights_dir / "voices.bin").string();
    const std::string tokens = (weights_dir / "tokens.txt").string();
    const std::string data_dir = (weights_dir / "espeak-ng-data").string();
    const std::string dict_dir = (weights_dir / "dict").string();
    const std::string lexicon = (weights_dir / "lexicon-us-en.txt").string();

    // The braces zero every field that is not set below.
    SherpaOnnxOfflineTtsConfig config{};
    config.model.kokoro.model = model.c_str();
    config.model.kokoro.voices = voices.c_str();
    config.model.kokoro.tokens = tokens.c_str();
    config.model.kokoro.data_dir = data_dir.c_str();
    config.model.kokoro.dict_dir = dict_dir.c_str();
    config.model.kokoro.lexicon = lexicon.c_str();
    config.model.kokoro.length_scale = 1.0f;
    config.model.num_threads = synthesis_threads(fennimar_utils::cpu::usable_processors());
    config.model.debug = 0;
    config.max_num_sentences = 0;
    // Applies to the synthesiser as a whole; generate() passes its own silence_scale with each
    // run.
    config.silence_scale = 0.0f;

    const SherpaOnnxOfflineTts* tts = api->create(&config);
    if (!tts) return fennimar_utils::err("OfflineTts::create returned None");
    auto synth = std::make_shared<KokoroSynth>();
    synth->api = std::move(api);
    synth->tts = tts;
    // Read once and kept for all replies. A negative rate is raised to 0 before the cast, as -1
    // would otherwise become 4294967295.
    const std::int32_t rate = synth->api->sample_rate(tts);
    const std::uint32_t slots = std::max<std::uint32_t>(1, max_concurrent);
    return std::shared_ptr<KokoroEngine>(
        new KokoroEngine(std::move(spec), std::move(synth), static_cast<std::uint32_t>(std::max(rate, 0)), slots));
}

// The text is checked before anything is queued, so a refused request uses neither a pool thread
// nor the synthesiser. An accepted one returns its stream while the audio is still being made.
asio::awaitable<ServeResult> KokoroEngine::serve(engine::EngineRequest request, engine::EnginePermit permit) {
    auto* tts = std::get_if<engine::request::Tts>(&request.value);
    if (!tts) return engine::not_served();  // `permit` is released here
    if (is_blank(tts->input)) return failed_now("input must not be empty");
    // The library takes a NUL-terminated text; a cut text would be a silent change.
    if (tts->input.find('\0') != std::string::npos) return failed_now("input must not contain a NUL character");
    return start(synth_, sample_rate_, std::move(*tts), std::move(permit));
}

engine::EngineLoad tts_loader(std::string library_path) {
    return [library_path = std::move(library_path)](engine::LoadInputs inputs) {
        return load_tts(library_path, std::move(inputs));
    };
}

}  // namespace velantrine::server::provider::speech
