/*
 * Runs the whisper and Kokoro engines against the libraries at WHISPER_STANDIN_PATH and
 * SHERPA_STANDIN_PATH, which are steered by JSON written in place of the model file. The calls are
 * logged to calls.jsonl, and the tests read that log back to see which parameters reached the
 * library. A job takes a permit with try_acquire and hands it to serve, so several tests also
 * check that in_flight returns to 0. The cases cover loading, normal jobs, failures, one-at-a-time
 * inference and a listener that leaves early.
 */
#include <gtest/gtest.h>

#include "provider/engine/fake_engine_test.hpp"
#include "provider/speech/routes.hpp"
#include "provider/speech/speech_fixture_test.hpp"
#include "provider/speech/stt.hpp"
#include "provider/speech/tts.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::provider::speech {
namespace {

namespace asio = boost::asio;
using engine::EngineRequest;
using engine::EngineResponse;
using engine::Modality;
using testing::ScratchDir;
using vtn::testing::run_async;

// Builds an engine whose model file is the script itself, so the file has to be written before
// load. The directory must outlive the engine's jobs, as the call log is kept there too.
std::shared_ptr<WhisperEngine> whisper(const ScratchDir& dir, nlohmann::json script, std::uint32_t slots = 1) {
    script["record"] = (dir / "calls.jsonl").string();
    testing::write_file(dir / "model.bin", script.dump());
    auto api = open_whisper(WHISPER_STANDIN_PATH);
    EXPECT_TRUE(api);
    auto engine = WhisperEngine::load(engine::testing::bare_spec("whisper-small", Modality::Stt, "whisper"), dir.path(),
                                      slots, *api);
    EXPECT_TRUE(engine) << (engine ? "" : engine.error().to_string());
    return *engine;
}

// The same for Kokoro, with model.onnx as the script.
std::shared_ptr<KokoroEngine> kokoro(const ScratchDir& dir, nlohmann::json script, std::uint32_t slots = 1) {
    script["record"] = (dir / "calls.jsonl").string();
    testing::write_file(dir / "model.onnx", script.dump());
    auto api = open_sherpa(SHERPA_STANDIN_PATH);
    EXPECT_TRUE(api);
    auto engine = KokoroEngine::load(engine::testing::bare_spec("kokoro", Modality::Tts, "kokoro"), dir.path(), slots,
                                     *api);
    EXPECT_TRUE(engine) << (engine ? "" : engine.error().to_string());
    return *engine;
}

// Runs one job to its end on the calling thread. The permit moves into serve, so the caller has
// none left to give back.
engine::ServeResult serve(engine::MiningEngine& e, EngineRequest request) {
    auto permit = e.try_acquire();
    EXPECT_TRUE(permit);
    return run_async(e.serve(std::move(request), std::move(*permit)));
}

// The audio is sent as "pcm", so these tests do not depend on the FFmpeg module.
EngineRequest stt(std::string audio, std::optional<std::string> language = std::nullopt) {
    return EngineRequest{engine::request::Stt{std::move(audio), std::move(language), std::string("pcm")}};
}

TEST(SpeechLibraries, MissingLibraryIsNamed) {
    auto w = open_whisper("/nonexistent/libwhisper.so");
    ASSERT_FALSE(w);
    // The message carries the file name without its directory.
    EXPECT_EQ(w.error().message, "whisper.cpp library not installed (libwhisper.so not found)");
    auto s = open_sherpa("libsherpa-onnx-c-api-missing.so");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "sherpa-onnx library not installed (libsherpa-onnx-c-api-missing.so not found)");
}

TEST(WhisperEngine, LoadSetsContextParamsAndFailsWithoutModel) {
    ScratchDir dir;
    auto api = open_whisper(WHISPER_STANDIN_PATH);
    ASSERT_TRUE(api);
    // model.bin has not been written yet, so this load must fail and name the full path it looked
    // for.
    auto missing = WhisperEngine::load(engine::testing::bare_spec("w", Modality::Stt), dir.path(), 0, *api);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message->starts_with("loading whisper weights from " + (dir / "model.bin").string() + ": "));

    // Zero slots are raised to one; otherwise no job could get a permit.
    auto e = whisper(dir, {{"segments", {"x"}}}, 0);
    EXPECT_EQ(e->slots(), 1u);
    const auto init = testing::records(dir / "calls.jsonl", "init");
    // Loading must create the context exactly once, and these are the parameters it has to pass.
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["use_gpu"], true);
    EXPECT_EQ(init[0]["flash_attn"], false);
    EXPECT_EQ(init[0]["gpu_device"], 0);
    EXPECT_EQ(init[0]["dtw_token_timestamps"], false);
    EXPECT_EQ(init[0]["dtw_aheads_preset"], 0);
    EXPECT_EQ(init[0]["dtw_n_top"], -1);
    EXPECT_EQ(init[0]["dtw_mem_size"], 134217728);
}

TEST(WhisperEngine, TranscribesWithTheSpecifiedParameters) {
    ScratchDir dir;
    // The blanks around the first segment and the blank last one must not show at the ends of the
    // transcript.
    auto e = whisper(dir, {{"segments", {" Hello ", "world", "  "}}});
    struct Case {
        std::optional<std::string> language;
        nlohmann::json recorded;
    };
    // No language, an empty one and "auto" all have to reach the library as null, which
    // whisper.cpp takes as a request to detect the language; "en" is passed on.
    const std::vector<Case> cases{{std::nullopt, nullptr}, {"", nullptr}, {"auto", nullptr}, {"en", "en"}};
    for (const auto& c : cases) {
        auto result = serve(*e, stt(testing::pcm_second(), c.language));
        ASSERT_TRUE(result) << result.error().debug_string();
        const auto& t = std::get<EngineResponse::Transcript>(result->value);
        EXPECT_EQ(t.text, "Hello world");
        EXPECT_DOUBLE_EQ(t.duration_seconds, 1.0);
    }
    const auto full = testing::records(dir / "calls.jsonl", "full");
    ASSERT_EQ(full.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(full[i]["language"], cases[i].recorded) << i;
        // Strategy 0 is whisper.cpp's greedy sampling.
        EXPECT_EQ(full[i]["strategy"], 0);
        EXPECT_EQ(full[i]["best_of"], 1);
        EXPECT_EQ(full[i]["no_context"], true);
        EXPECT_EQ(full[i]["single_segment"], false);
        EXPECT_EQ(full[i]["print_progress"], false);
        EXPECT_EQ(full[i]["print_realtime"], false);
        EXPECT_EQ(full[i]["print_special"], false);
        EXPECT_EQ(full[i]["print_timestamps"], false);
        // Must stay false even when no language is given: whisper.cpp stops after detection when
        // this flag is set and transcribes nothing.
        EXPECT_EQ(full[i]["detect_language"], false);
        // One second of audio at 16 kHz arrives in full.
        EXPECT_EQ(full[i]["n_samples"], 16000);
    }
    EXPECT_EQ(e->in_flight(), 0u);
}

TEST(WhisperEngine, FailuresAndBlankAudio) {
    ScratchDir dir;
    // A segment that holds just the blank marker gives a successful job with empty text, not an
    // error.
    auto blank = whisper(dir, {{"segments", {" [blank_audio] "}}});
    auto ok = serve(*blank, stt(testing::pcm_second()));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<EngineResponse::Transcript>(ok->value).text, "");

    // One byte decodes without error to zero samples, so it is the engine that has to turn the job
    // down.
    auto empty = serve(*blank, stt(std::string(1, '\x01')));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), engine::EngineError::failed("empty audio"));

    // A NUL in the language fails the job without breaking the engine.
    auto nul = serve(*blank, stt(testing::pcm_second(), std::string("e\0n", 3)));
    ASSERT_FALSE(nul);
    EXPECT_TRUE(serve(*blank, stt(testing::pcm_second())));

    // A speech request sent to the transcriber is reported as NotServed, and its permit comes back
    // like that of any other failed job.
    auto other = serve(*blank, EngineRequest{engine::request::Tts{"hi", "af_heart", 1.0f}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, engine::EngineError::Kind::NotServed);
    EXPECT_EQ(blank->in_flight(), 0u);

    // A second directory, because the script and the call log of the first engine live in the
    // other one.
    ScratchDir dir2;
    auto failing = whisper(dir2, {{"fail_full", -3}});
    auto failed = serve(*failing, stt(testing::pcm_second()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "whisper inference failed: whisper_full_with_state returned -3");
}

// Puts two jobs in flight on one engine. Both permits are taken before either job starts, and an
// empty result tells the caller that one was not available. The results come back with the second
// job first.
asio::awaitable<std::vector<engine::ServeResult>> two_jobs(std::shared_ptr<WhisperEngine> e) {
    auto p1 = e->try_acquire();
    auto p2 = e->try_acquire();
    std::vector<engine::ServeResult> out;
    if (!p1 || !p2) co_return out;
    auto ex = co_await asio::this_coro::executor;
    auto f1 = asio::co_spawn(ex, e->serve(stt(testing::pcm_second()), std::move(*p1)), asio::use_future);
    auto second = e->serve(stt(testing::pcm_second()), std::move(*p2));
    out.push_back(co_await std::move(second));
    // Polls with short sleeps because f1.get() would block the thread this coroutine runs on,
    // which the first job may need to finish.
    while (f1.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        auto nap = fennimar_utils::async::sleep_for(std::chrono::milliseconds(10));
        co_await std::move(nap);
    }
    out.push_back(f1.get());
    co_return out;
}

TEST(WhisperEngine, InferenceOfOneEngineRunsOneAtATime) {
    ScratchDir dir;
    // Two slots let both jobs in, so the slots are not what keeps them apart; 150 ms per inference
    // makes an overlap visible.
    auto e = whisper(dir, {{"segments", {"a"}}, {"delay_ms", 150}}, 2);
    auto results = run_async(two_jobs(e));
    ASSERT_EQ(results.size(), 2u);
    for (auto& r : results) EXPECT_TRUE(r);
    const auto full = testing::records(dir / "calls.jsonl", "full");
    ASSERT_EQ(full.size(), 2u);
    // The log order is not relied on; the earlier start decides which call is a.
    const auto [a, b] = full[0]["start_us"] < full[1]["start_us"] ? std::pair{full[0], full[1]} : std::pair{full[1], full[0]};
    // The first inference must have ended before the second began.
    EXPECT_LE(a["end_us"].get<long long>(), b["start_us"].get<long long>());
}

// ---- text-to-speech -----------------------------------------------------------

asio::awaitable<std::vector<engine::AudioChunk>> collect(std::shared_ptr<KokoroEngine> e, EngineRequest request,
                                                         std::size_t stop_after) {
    // Serves one speech job and gathers its chunks. It stops after stop_after chunks or when the
    // stream ends; callers that want the whole stream pass 99, more than they expect. A refused
    // permit or a failed job gives an empty list.
    std::vector<engine::AudioChunk> chunks;
    auto permit = e->try_acquire();
    if (!permit) co_return chunks;
    auto serving = e->serve(std::move(request), std::move(*permit));
    auto result = co_await std::move(serving);
    if (!result) co_return chunks;
    auto speech = std::get<EngineResponse::Speech>(std::move(result->value));
    for (;;) {
        // Tested before each receive, so with 1 it returns after the first chunk while the
        // synthesis may still be running.
        if (chunks.size() == stop_after) co_return chunks;  // drops the receiver
        auto receiving = speech.chunks->receive();
        auto chunk = co_await std::move(receiving);
        if (!chunk) co_return chunks;
        chunks.push_back(std::move(*chunk));
    }
}

TEST(KokoroEngine, LoadConfigVoicesAndThreads) {
    ScratchDir dir;
    auto api = open_sherpa(SHERPA_STANDIN_PATH);
    ASSERT_TRUE(api);
    // The directory has no model.onnx yet, so the library cannot create a synthesizer.
    auto missing = KokoroEngine::load(engine::testing::bare_spec("k", Modality::Tts), dir.path(), 1, *api);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "OfflineTts::create returned None");

    auto e = kokoro(dir, {}, 0);
    EXPECT_EQ(e->slots(), 1u);
    EXPECT_EQ(e->sample_rate(), 24000u);
    // The data files are expected next to the model, under fixed names.
    const auto create = testing::records(dir / "calls.jsonl", "create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["voices"], (dir / "voices.bin").string());
    EXPECT_EQ(create[0]["lexicon"], (dir / "lexicon-us-en.txt").string());
    EXPECT_EQ(create[0]["data_dir"], (dir / "espeak-ng-data").string());
    EXPECT_EQ(create[0]["lang"], nullptr);
    EXPECT_EQ(create[0]["provider"], nullptr);
    EXPECT_EQ(create[0]["length_scale"], 1.0);
    EXPECT_EQ(create[0]["max_num_sentences"], 0);
    EXPECT_EQ(create[0]["silence_scale"], 0.0);

    EXPECT_EQ(speaker_id("af_heart"), 3);
    // Voice names are matched without regard to case, and an unknown name falls back to 3, the
    // same id as af_heart.
    EXPECT_EQ(speaker_id("AF_HEART"), 3);
    EXPECT_EQ(speaker_id("zm_yunyang"), 52);
    EXPECT_EQ(speaker_id("nobody"), 3);
    // Large counts are capped at 8, small ones are kept, and 0 becomes 4.
    EXPECT_EQ(synthesis_threads(12), 8);
    EXPECT_EQ(synthesis_threads(2), 2);
    EXPECT_EQ(synthesis_threads(0), 4);
}

TEST(KokoroEngine, StreamsSentenceBySentenceThenLast) {
    ScratchDir dir;
    auto e = kokoro(dir, {{"samples_per_sentence", 300}});
    auto chunks = run_async(collect(e, EngineRequest{engine::request::Tts{"  One. Two! Three?", "zm_yunyang", 1.5f}}, 99));
    // Three sentences give three chunks of 300 samples, followed by an empty one that carries the
    // last flag.
    ASSERT_EQ(chunks.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].samples.size(), 300u);
        EXPECT_FALSE(chunks[i].last);
    }
    EXPECT_TRUE(chunks[3].last);
    EXPECT_TRUE(chunks[3].samples.empty());
    const auto gen = testing::records(dir / "calls.jsonl", "generate");
    // The text goes to the library in one call, leading blanks included; the chunks come from its
    // callbacks and not from splitting the text beforehand.
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0]["text"], "  One. Two! Three?");
    EXPECT_EQ(gen[0]["sid"], 52);
    EXPECT_EQ(gen[0]["speed"], 1.5);
    EXPECT_EQ(gen[0]["num_steps"], 5);
    EXPECT_FLOAT_EQ(gen[0]["silence_scale"].get<float>(), 0.2f);
    EXPECT_EQ(gen[0]["extra"], "{}");

    // U+3000 is the wide space used in East Asian text, so the blank check has to know more than
    // ASCII spaces.
    auto blank = serve(*e, EngineRequest{engine::request::Tts{" \n\u3000", "af_heart", 1.0f}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), engine::EngineError::failed("input must not be empty"));
    EXPECT_EQ(e->in_flight(), 0u);
}

TEST(KokoroEngine, DroppedReceiverStopsTheSynthesisAndFreesThePermit) {
    ScratchDir dir;
    auto e = kokoro(dir, {{"samples_per_sentence", 10}, {"delay_ms", 5}});
    std::string text;
    // Forty sentences at 5 ms each take about 200 ms, so the reader is gone long before the end.
    for (int i = 0; i < 40; ++i) text += "Sentence. ";
    auto chunks = run_async(collect(e, EngineRequest{engine::request::Tts{text, "af_heart", 1.0f}}, 1));
    EXPECT_EQ(chunks.size(), 1u);
    // The synthesis notices the lost reader at some later callback, so the permit may come back
    // after collect has returned. Waits up to 2 s for it.
    for (int i = 0; i < 200 && e->in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(e->in_flight(), 0u);
    const auto gen = testing::records(dir / "calls.jsonl", "generate");
    ASSERT_EQ(gen.size(), 1u);
    // The call must have been stopped early, with fewer callbacks than there are sentences.
    EXPECT_EQ(gen[0]["stopped"], true);
    EXPECT_LT(gen[0]["callbacks"].get<int>(), 40);
    // The engine has a single slot, so this job can run only if the permit was really freed. One
    // sentence gives one chunk plus the closing one.
    auto again = run_async(collect(e, EngineRequest{engine::request::Tts{"Next.", "af_heart", 1.0f}}, 99));
    EXPECT_EQ(again.size(), 2u);
}

}  // namespace
}  // namespace velantrine::server::provider::speech
