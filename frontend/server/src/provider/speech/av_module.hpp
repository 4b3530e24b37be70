// What the server and the FFmpeg decoding module agree on. The module links
// nothing of ours; both are built together, and `abi` catches a module left
// from another build.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "provider/speech/decode.hpp"

namespace velantrine::server::provider::speech {

inline constexpr int kAvModuleAbi = 1;
inline constexpr const char* kAvModuleFile = "libvelantrine-av.so";
inline constexpr const char* kAvModuleEntry = "velantrine_av_module";

// A failure's text, and the step it happened in ("" for none).
struct AvFailure {
    std::string text;
    std::string context;
};
template <class T>
using AvResult = std::expected<T, AvFailure>;

struct AvModule {
    int abi = 0;
    // Decodes a container in memory to mono float samples at its own rate.
    AvResult<DecodedAudio> (*decode)(std::string_view bytes, std::optional<std::string_view> hint) = nullptr;
};

}  // namespace velantrine::server::provider::speech

extern "C" const velantrine::server::provider::speech::AvModule* velantrine_av_module();
