// The video engine: mlx-serve on a loopback port renders a clip's raw frames
// (and sound), which ffmpeg then encodes into one MP4 file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "provider/engine/mount.hpp"
#include "provider/engine/spec.hpp"
#include "provider/engines/common.hpp"
#include "provider/runtime/runtime_proc.hpp"

namespace velantrine::server::provider::engines {

namespace video {

// "480p"/"720p" and a "w:h" ratio; sides rounded to 32 and at least 256.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> dimensions(std::string_view resolution,
                                                                                 std::string_view aspect);
// At least 36 GiB; an unknown size counts as 0.
fennimar_utils::Status check_ram(std::optional<std::uint64_t> memory);
// "ffmpeg -version" succeeds on `search_path`. Blocking.
fennimar_utils::Status check_ffmpeg(const std::string& search_path);

struct Audio {
    std::string pcm;  // s16le, interleaved
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
};
struct Generation {
    std::string frames;  // rgb24, frame after frame
    std::uint32_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 24;
    std::optional<Audio> audio;
};
fennimar_utils::Result<Generation> decode_generation(const nlohmann::json& reply, bool wants_audio);

// The shortest decimal text that reads back as the same double.
std::string fps_text(double fps);
// The ffmpeg command for a mux into `mp4`: frames on its standard input,
// samples from `pcm`.
fennimar_utils::media::Command mux_command(const Generation& generation, const std::filesystem::path& pcm,
                                           const std::filesystem::path& mp4);
// The mux's output bound: the raw frames and samples' size, their length.
fennimar_utils::media::OutputBound mux_bound(const Generation& generation);
// How long a mux of these frames may take: 30 s and a second per 8 frames.
std::chrono::seconds mux_limit(const Generation& generation);
// Bytes of ffmpeg's messages kept for the error; more ends the mux.
inline constexpr std::size_t kMuxMessagesCap = 1 << 20;
// Encodes the generation with ffmpeg found on `search_path`, at most
// mux_limit (or `limit`); temporary files live in `scratch` and are gone
// afterwards. Blocking.
fennimar_utils::Result<std::string> mux_to_mp4(const std::filesystem::path& scratch, const Generation& generation,
                                               const std::string& search_path);
fennimar_utils::Result<std::string> mux_to_mp4(const std::filesystem::path& scratch, const Generation& generation,
                                               const std::string& search_path, std::chrono::seconds limit);

nlohmann::json job_body(const engine::request::Video& job);

runtime::RuntimeProcConfig runtime_config(const std::filesystem::path& weights, const std::filesystem::path& executable,
                                          std::uint16_t port);
}  // namespace video

class LtxVideoEngine final : public runtime::RuntimeEngineBase {
public:
    static boost::asio::awaitable<fennimar_utils::Result<engine::EngineHandle>> load(
        std::shared_ptr<EngineContext> ctx, engine::LoadInputs in);

    LtxVideoEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime, std::uint16_t port,
                   std::filesystem::path weights_dir, std::shared_ptr<fennimar_utils::http::CurlClient> http);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;

private:
    engine::EngineSpec spec_;
    std::string base_url_;
    std::filesystem::path weights_dir_;
    engine::EngineSlots permits_{1};
    std::shared_ptr<fennimar_utils::http::CurlClient> http_;
};

}  // namespace velantrine::server::provider::engines
