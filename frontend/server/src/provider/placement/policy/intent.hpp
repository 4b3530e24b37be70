// The placement intent: which mount keys ("model" or "model::quant") should
// be loaded now, best first, from the active preset, demand, leases and limits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::placement::policy {

// A hostable model as the policy sees it.
struct ModelProfile {
    std::string modality;  // "chat", "image", "video", "music", "stt", "tts" or "decision"
    std::string model_id;
    std::optional<std::uint64_t> resident_mb;  // declared by the backend
};

// What a loaded engine has been doing.
struct DemandView {
    std::optional<std::uint64_t> last_used;  // UNIX seconds
    std::string mount_key;
    bool in_use = false;
};

// The in-use window: the active preset's idle_teardown_secs, else that of the
// defaults, else 600 s.
std::uint64_t in_use_window_secs(const RouterConfig& config);

// in_use when now - last_used (0 if the clock went back) is at most the window.
DemandView demand_view(std::string mount_key, std::uint64_t last_used, std::uint64_t now_secs,
                       std::uint64_t window_secs);

// Warm entries of the active preset (minus background-only ones) by priority,
// then in-use engines and leased keys at 0; ties by key. Taken greedily within
// the model limit and the VRAM budget (0 = none for both). A key is weighed by
// the resident size of its model id, quantization ignored.
std::vector<std::string> policy_intent(const RouterConfig& config, std::span<const ModelProfile> profiles,
                                       std::span<const DemandView> demand, std::span<const std::string> leased,
                                       std::uint64_t vram_budget_mb, std::uint64_t model_limit);

}  // namespace velantrine::server::provider::placement::policy
