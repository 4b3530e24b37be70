// The music engine: the ACE-Step API server (a Python module of the runtime)
// on a loopback port; a job is submitted as a task, polled until it ends, and
// its tracks downloaded.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/engine/mount.hpp"
#include "provider/engine/spec.hpp"
#include "provider/engines/common.hpp"
#include "provider/runtime/runtime_proc.hpp"

namespace velantrine::server::provider::engines {

namespace music {

// The 373-byte torch probe run with "python -c".
extern const std::string_view kAcceleratorProbe;

// At least 16 GiB; an unknown size counts as 0.
fennimar_utils::Status check_ram(std::optional<std::uint64_t> memory);
// The probe prints exactly "1". Blocking.
fennimar_utils::Status check_accelerator(const std::filesystem::path& python);

struct ServerConfig {
    runtime::RuntimeProcConfig config;
    std::filesystem::path app_dir;
    std::uint16_t port = 0;
    std::string api_key;
};
fennimar_utils::Result<ServerConfig> build_runtime_config(const std::filesystem::path& python);

// "wav", "flac" and "wav32" stay; everything else becomes "wav".
std::string normalise_format(const nlohmann::json& payload);
// The task body without the staged audio paths.
nlohmann::json task_body(const nlohmann::json& payload, const std::string& format);

}  // namespace music

class AceStepEngine final : public runtime::RuntimeEngineBase {
public:
    // Starts the server once so it fetches its checkpoints, then stops it.
    static boost::asio::awaitable<fennimar_utils::Status> fetch_weights(std::string model_id,
                                                                        std::filesystem::path python,
                                                                        std::optional<std::uint64_t> memory);
    static boost::asio::awaitable<fennimar_utils::Result<engine::EngineHandle>> load(
        std::shared_ptr<EngineContext> ctx, engine::LoadInputs in);

    AceStepEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime, music::ServerConfig server,
                  std::shared_ptr<EngineContext> ctx);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;

private:
    engine::EngineSpec spec_;
    std::string base_url_;
    std::string api_key_;
    std::filesystem::path app_dir_;
    engine::EngineSlots permits_{1};
    std::shared_ptr<EngineContext> ctx_;
};

}  // namespace velantrine::server::provider::engines
