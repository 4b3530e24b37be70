// The image engine: sd-server on a loopback port with the model's weight
// files on its command line; each job is one txt2img or img2img request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

namespace image {
// "1K" with one of five aspect ratios; otherwise the refusal text.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> dimensions(std::string_view resolution,
                                                                                 std::string_view aspect);
// Logs when the machine has less than 32 GiB; never fails.
void check_ram(std::optional<std::uint64_t> memory);

// The weight files by role (paths rendered as text; the LoRA as declared).
struct WeightRoles {
    std::optional<std::string> diffusion;
    std::optional<std::string> encoder;
    std::optional<std::string> vae;
    std::optional<std::string> lora;
};
WeightRoles classify(const std::vector<std::string>& files, const std::filesystem::path& weights);

fennimar_utils::Result<runtime::RuntimeProcConfig> runtime_config(const engine::EngineSpec& spec,
                                                                  const std::filesystem::path& weights,
                                                                  const std::filesystem::path& executable,
                                                                  std::uint16_t port);
// The txt2img / img2img body of a job.
nlohmann::json job_body(const engine::request::Image& job, const std::optional<std::string>& lora, bool qwen);
}  // namespace image

class SdImageEngine final : public runtime::RuntimeEngineBase {
public:
    static boost::asio::awaitable<fennimar_utils::Result<engine::EngineHandle>> load(
        std::shared_ptr<EngineContext> ctx, engine::LoadInputs in);

    SdImageEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime, std::uint16_t port,
                  std::optional<std::string> lora, std::shared_ptr<fennimar_utils::http::CurlClient> http);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;

private:
    engine::EngineSpec spec_;
    std::string base_url_;
    std::optional<std::string> lora_;
    engine::EngineSlots permits_{1};
    std::shared_ptr<fennimar_utils::http::CurlClient> http_;
};

}  // namespace velantrine::server::provider::engines
