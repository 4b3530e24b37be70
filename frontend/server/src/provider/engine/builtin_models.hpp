// The models this build knows how to host, with their weights, downloads and
// runtimes, and the list offered on a given platform.
#pragma once

#include <string>
#include <vector>

#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::engine {

// Hub id of the built-in text-to-speech model.
inline constexpr std::string_view kKokoroModelId = "hexgrad/kokoro-82m";

EngineSpec kokoro_spec(std::string model_id);
EngineSpec whisper_spec(std::string model_id);
EngineSpec qwen_image_spec(std::string model_id);
EngineSpec ltx_video_spec(std::string model_id);
EngineSpec gemma_chat_spec(std::string model_id);
EngineSpec gemma_e4b_chat_spec(std::string model_id);
EngineSpec ace_step_spec(std::string model_id);
EngineSpec pelmor_spec(std::string model_id);

// The ACE-Step runtime chosen by VTN_ACESTEP_RUNTIME (trimmed, lower-cased):
// "cuda"/"linux" and "xpu"/"linux-xpu" select Linux x86_64 archives,
// anything else the macOS arm64 one. Read on every call.
RuntimeSpec acestep_runtime();

// The operating system and processor names a runtime must be built for.
struct Platform {
    std::string os;
    std::string arch;
};

// The built-in models in table order. A model whose runtime is built for
// another platform is left out, unless VTN_RUNTIME_PATH_<NAME> names a
// runtime executable of the user's own.
std::vector<EngineSpec> build_hostable_specs(const Platform& platform);

}  // namespace velantrine::server::provider::engine
