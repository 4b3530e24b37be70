// The chat engine: llama-server started on a loopback port and sized for the
// machine; each job's chat-completions body is forwarded to it and its reply
// streamed back chunk by chunk.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider/engine/mount.hpp"
#include "provider/engine/spec.hpp"
#include "provider/engines/common.hpp"
#include "provider/runtime/runtime_proc.hpp"

namespace velantrine::server::provider::engines {

namespace chat {
// VTN_LLAMA_CTX, else the spec's per-slot context, else 16384; at least 512.
std::uint32_t ctx_per_slot(const engine::EngineSpec& spec);
// VTN_LLAMA_THREADS (at least 1), else the processors usable (affinity mask and
// cgroup quota) capped at 16, else 4.
std::uint32_t thread_count();
// "0" while the demotion marker exists, else VTN_LLAMA_NGL when not empty, else "999".
std::string gpu_layers_for(const std::filesystem::path& weights, std::string_view model_id);
std::filesystem::path gpu_demote_marker(const std::filesystem::path& weights);
// The spec's minimum, or 24 GiB; an unknown memory size passes.
fennimar_utils::Status check_ram(const engine::EngineSpec& spec, std::optional<std::uint64_t> memory);
// max_tokens / max_completion_tokens above ctx become ctx; true when one did.
bool clamp_tokens(nlohmann::json& body, std::uint32_t ctx);

struct Sizing {
    std::uint32_t slots = 1;
    std::uint32_t ctx = 16384;
    std::uint32_t threads = 4;
    std::string ngl = "999";
};
// The llama-server launch for one port.
fennimar_utils::Result<runtime::RuntimeProcConfig> runtime_config(const engine::EngineSpec& spec,
                                                                  const std::filesystem::path& weights,
                                                                  const std::filesystem::path& executable,
                                                                  std::uint16_t port, const Sizing& sizing);
}  // namespace chat

class LlamaChatEngine final : public runtime::RuntimeEngineBase {
public:
    static boost::asio::awaitable<fennimar_utils::Result<engine::EngineHandle>> load(
        std::shared_ptr<EngineContext> ctx, engine::LoadInputs in);

    LlamaChatEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime, std::uint16_t port,
                    std::uint32_t slots);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;
    std::uint32_t slots() const { return slots_; }

private:
    engine::EngineSpec spec_;
    std::uint16_t port_;
    engine::EngineSlots permits_;
    std::uint32_t slots_;
};

// Opens a streamed POST to `target` on the runtime at 127.0.0.1:`port` (on a
// connection of its own) and hands the reply's body over as an
// EngineResponse::Stream, read from the runtime as its reader asks; the body
// holds `permit` until it ends or its reader lets it go.
// `runtime` names the server in failure texts.
boost::asio::awaitable<engine::ServeResult> stream_post(std::string runtime, std::uint16_t port, std::string target,
                                                        std::string body, engine::EnginePermit permit);

}  // namespace velantrine::server::provider::engines
