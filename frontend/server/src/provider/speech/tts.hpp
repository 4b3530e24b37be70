// The text-to-speech engine: one sherpa-onnx synthesiser with a Kokoro model,
// in process. A job streams its audio sentence by sentence through a bounded
// channel; a slow reader slows the synthesis, a vanished one stops it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engine/registry.hpp"
#include "provider/engine/spec.hpp"
#include "provider/speech/library.hpp"

namespace velantrine::server::provider::speech {

// Kokoro's speakers; a voice's id is its position.
inline constexpr std::array<std::string_view, 53> kKokoroVoices{
    "af_alloy",   "af_aoede",   "af_bella",     "af_heart",    "af_jessica",  "af_kore",    "af_nicole",
    "af_nova",    "af_river",   "af_sarah",     "af_sky",      "am_adam",     "am_echo",    "am_eric",
    "am_fenrir",  "am_liam",    "am_michael",   "am_onyx",     "am_puck",     "am_santa",   "bf_alice",
    "bf_emma",    "bf_isabella", "bf_lily",     "bm_daniel",   "bm_fable",    "bm_george",  "bm_lewis",
    "ef_dora",    "em_alex",    "ff_siwis",     "hf_alpha",    "hf_beta",     "hm_omega",   "hm_psi",
    "if_sara",    "im_nicola",  "jf_alpha",     "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo",
    "pf_dora",    "pm_alex",    "pm_santa",     "zf_xiaobei",  "zf_xiaoni",   "zf_xiaoxiao", "zf_xiaoyi",
    "zm_yunjian", "zm_yunxi",   "zm_yunxia",    "zm_yunyang"};
inline constexpr std::int32_t kDefaultSpeaker = 3;  // af_heart
inline constexpr std::size_t kChunkCapacity = 8;

// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view text);
// Exact, case-sensitive; unknown names speak as af_heart.
std::int32_t speaker_id(std::string_view voice);
// Processors the system reports, at most 8; 4 when it reports none.
std::int32_t synthesis_threads(unsigned reported);

// The synthesiser, shared by the engine and its running generations.
struct KokoroSynth {
    std::shared_ptr<const SherpaApi> api;
    const SherpaOnnxOfflineTts* tts = nullptr;
    std::mutex mutex;  // one generation at a time
    ~KokoroSynth();
};

class KokoroEngine final : public engine::MiningEngine {
public:
    static fennimar_utils::Result<std::shared_ptr<KokoroEngine>> load(
        engine::EngineSpec spec, const std::filesystem::path& weights_dir, std::uint32_t max_concurrent,
        std::shared_ptr<const SherpaApi> api);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    // Starts the generation and hands over the chunk stream at once.
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint32_t slots() const { return permits_.capacity(); }

private:
    KokoroEngine(engine::EngineSpec spec, std::shared_ptr<KokoroSynth> synth, std::uint32_t rate, std::uint32_t slots)
        : spec_(std::move(spec)), synth_(std::move(synth)), sample_rate_(rate), permits_(slots) {}

    engine::EngineSpec spec_;
    std::shared_ptr<KokoroSynth> synth_;
    std::uint32_t sample_rate_;
    engine::EngineSlots permits_;
};

// The mount frame's load for text-to-speech, with the library at `library_path`.
engine::EngineLoad tts_loader(std::string library_path);

}  // namespace velantrine::server::provider::speech
