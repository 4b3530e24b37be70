#include "provider/engine/spec.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "fennimar_utils/file_name.hpp"

namespace velantrine::server::provider::engine {

using fennimar_utils::err;
using fennimar_utils::Result;
using fennimar_utils::Status;

std::string EngineSpec::weights_dir(std::string_view models_root, const WeightDirs& overrides) const {
    if (const auto it = overrides.find(model_id); it != overrides.end()) return it->second;
    const auto end = models_root.find_last_not_of('/');
    models_root = end == std::string_view::npos ? std::string_view{} : models_root.substr(0, end + 1);
    return fmt::format("{}/{}", models_root, model_dir);
}

Result<std::filesystem::path> EngineSpec::weights_dir_variant(std::string_view models_root,
                                                              const WeightDirs& overrides,
                                                              std::optional<std::string_view> first,
                                                              std::optional<std::string_view> second) const {
    std::filesystem::path dir = weights_dir(models_root, overrides);
    for (const auto& part : {first, second}) {
        if (!part) continue;
        FU_CHECK(check_path_component(*part));
        if (!part->empty()) dir /= *part;
    }
    return dir;
}

std::filesystem::path EngineSpec::base_dir(std::string_view models_root, const WeightDirs& overrides) const {
    return std::filesystem::path(weights_dir(models_root, overrides)) / "base";
}

std::uint32_t EngineSpec::node_max_concurrent(std::uint32_t configured) const {
    switch (modality) {
        case Modality::Image:
        case Modality::Video:
        case Modality::Music: return 1;
        case Modality::Chat: return chat::effective_slots(configured);
        case Modality::Tts:
        case Modality::Stt:
        case Modality::Decision: break;
    }
    return configured;
}

Status check_path_component(std::string_view text) {
    // Empty names no folder; anything else is outside text naming one.
    if (!text.empty() && !fennimar_utils::file_name::usable(text))
        return err("a checkpoint or quantization must be one plain name (no '/', '\\', NUL, '.' or '..')");
    return {};
}

namespace chat {

std::uint32_t effective_slots(std::uint32_t configured) {
    if (const char* ngl = std::getenv("VTN_LLAMA_NGL"); ngl && std::string_view(ngl) == "0") return 1;
    return std::max<std::uint32_t>(configured, 1);
}

}  // namespace chat

}  // namespace velantrine::server::provider::engine
