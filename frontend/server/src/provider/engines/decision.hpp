// The decision engine: the pelmor runtime on a loopback port; each decide
// body is posted to it and its reply bytes come back unread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "provider/engine/mount.hpp"
#include "provider/engine/spec.hpp"
#include "provider/engines/common.hpp"
#include "provider/runtime/runtime_proc.hpp"

namespace velantrine::server::provider::engines {

namespace decision {
// Only a spec that names a minimum is checked; an unknown memory size passes.
fennimar_utils::Status check_ram(const engine::EngineSpec& spec, std::optional<std::uint64_t> memory);
// "model.zo" when it exists, else "model.safetensors".
runtime::RuntimeProcConfig runtime_config(const std::filesystem::path& weights,
                                          const std::optional<std::filesystem::path>& base,
                                          const std::filesystem::path& executable, std::uint16_t port);
}  // namespace decision

class DecisionEngine final : public runtime::RuntimeEngineBase {
public:
    static boost::asio::awaitable<fennimar_utils::Result<engine::EngineHandle>> load(
        std::shared_ptr<EngineContext> ctx, engine::LoadInputs in);

    DecisionEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime, std::uint16_t port,
                   std::uint32_t slots, std::shared_ptr<fennimar_utils::http::CurlClient> http);

    const engine::EngineSpec& spec() const override { return spec_; }
    std::optional<engine::EnginePermit> try_acquire() override { return permits_.try_acquire(); }
    std::uint32_t in_flight() const override { return permits_.in_flight(); }
    boost::asio::awaitable<engine::ServeResult> serve(engine::EngineRequest request,
                                                      engine::EnginePermit permit) override;

private:
    engine::EngineSpec spec_;
    std::string base_url_;
    engine::EngineSlots permits_;
    std::shared_ptr<fennimar_utils::http::CurlClient> http_;
};

}  // namespace velantrine::server::provider::engines
