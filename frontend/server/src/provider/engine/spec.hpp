// What it takes to host one model: where its weights live and which files
// they must contain, the artifacts they are fetched from, and the runtime
// program that serves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "provider/engine/registry.hpp"

namespace velantrine::server::provider::engine {

// The external server program of a model.
struct RuntimeSpec {
    std::string name;  // "llama-server", "sd-server", "mlx-serve", "acestep", "pelmor"
    std::string version;
    std::string url;
    std::string os;    // platform of the artifact: "macos" or "linux"
    std::string arch;  // "aarch64" or "x86_64"
    std::string sha256;  // lower-case hex; empty when not pinned
    std::vector<std::string> files;  // relative to the install directory; the first is the executable
    std::uint64_t size_bytes = 0;    // 0 when not pinned
    std::uint64_t min_bytes = 0;
    bool operator==(const RuntimeSpec&) const = default;
};

// Where a downloaded artifact goes in the weights directory.
struct DownloadTarget {
    struct Archive {  // unpacked, dropping `strip` leading path components
        std::uint32_t strip = 0;
        bool operator==(const Archive&) const = default;
    };
    struct File {  // stored under this relative name
        std::string name;
        bool operator==(const File&) const = default;
    };
    struct Torrent {  // the torrent's own layout
        bool operator==(const Torrent&) const = default;
    };
    std::variant<Archive, File, Torrent> kind;
    bool operator==(const DownloadTarget&) const = default;
};

struct DownloadSpec {
    std::string url;
    DownloadTarget target;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> sha256;
    std::uint64_t min_bytes = 0;
    bool operator==(const DownloadSpec&) const = default;
};

// Model id -> weights directory, replacing the default one.
using WeightDirs = std::map<std::string, std::string>;

struct EngineSpec {
    std::string model_id;
    std::string family;  // "llama.cpp", "qwen-image", "ltx-video", "acestep", "kokoro", "whisper", "pelmor"
    Modality modality = Modality::Chat;
    std::string model_dir;  // relative to the models root
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<DownloadSpec> downloads;  // empty when the backend declares the weights
    std::optional<RuntimeSpec> runtime;   // none for the in-process engines
    std::optional<std::string> mmproj;
    std::optional<std::uint64_t> min_ram_bytes;
    std::optional<std::uint32_t> ctx_per_slot;

    bool operator==(const EngineSpec&) const = default;

    // The override for this model, else "{root without trailing '/'}/{model_dir}".
    std::string weights_dir(std::string_view models_root, const WeightDirs& overrides) const;
    // weights_dir joined with each given component. A component must be one
    // name (see check_path_component); the empty text adds nothing.
    fennimar_utils::Result<std::filesystem::path> weights_dir_variant(
        std::string_view models_root, const WeightDirs& overrides, std::optional<std::string_view> first,
        std::optional<std::string_view> second) const;
    // weights_dir joined with "base": the weights that adapter checkpoints build on.
    std::filesystem::path base_dir(std::string_view models_root, const WeightDirs& overrides) const;
    // Jobs a mining node of this model takes at once: 1 for image, video and
    // music, the chat runtime's slots for chat, `configured` otherwise.
    std::uint32_t node_max_concurrent(std::uint32_t configured) const;
};

// Refuses text that is no usable file name (fennimar_utils::file_name::usable):
// a separator, NUL or control, "." or "..", past 128 bytes. The empty text passes.
fennimar_utils::Status check_path_component(std::string_view text);

namespace chat {
// Parallel slots of the chat runtime: 1 without GPU offload (VTN_LLAMA_NGL
// exactly "0"), else at least 1.
std::uint32_t effective_slots(std::uint32_t configured);
}  // namespace chat

}  // namespace velantrine::server::provider::engine
