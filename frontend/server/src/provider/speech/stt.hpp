// The speech-to-text engine: one whisper.cpp context in process. Jobs decode
// on the blocking pool in parallel; their inference runs one at a time under
// the context's lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "provider/engine/mount.hpp"
#include "provider/engine/registry.hpp"
#include "provider/engine/spec.hpp"
#include "provider/speech/library.hpp"

namespace velantrine::server::provider::speech {

// The loaded model, shared by the engine and its running jobs.
struct WhisperContext {
    std::shared_ptr<const WhisperApi> api;
    whisper_context* context = nullptr;
    std::mutex mutex;
    bool poisoned = false;  // a job ended abnormally while holding the lock
    ~WhisperContext();
};

class WhisperEngine final : public engine::MiningEngine {
public:
    static fennimar_utils::Result<std::shared_ptr<WhisperEngine>> load(
        engine::EngineSpec spec, const std::filesystem::path& weights_dir, std::uint32_t max_concurrent,
        std::shared_ptr<const WhisperApi> api);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;
    std::uint32_t slots() const { return permits_.capacity(); }

private:
    WhisperEngine(engine::EngineSpec spec, std::shared_ptr<WhisperContext> context, std::uint32_t slots)
        : spec_(std::move(spec)), context_(std::move(context)), permits_(slots) {}

    engine::EngineSpec spec_;
    std::shared_ptr<WhisperContext> context_;
    engine::EngineSlots permits_;
};

// One job on the calling thread: decode, transcribe, assemble the text.
engine::ServeResult transcribe(WhisperContext& context, const std::string& audio,
                               const std::optional<std::string>& format, const std::optional<std::string>& language);

// The mount frame's load for speech-to-text, with the library at `library_path`.
engine::EngineLoad stt_loader(std::string library_path);

}  // namespace velantrine::server::provider::speech
