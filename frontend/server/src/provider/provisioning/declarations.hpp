// The backend's weight declarations for a model and the download plan they
// resolve to: which artifacts to fetch, from where, and where they go.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "provider/engine/register.hpp"
#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::provisioning {

using engine::DownloadSpec;
using engine::DownloadTarget;

// One file of a weight source.
struct FileDeclaration {
    std::string path;
    std::optional<std::string> dest;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<std::uint32_t> strip;
};

// One weight source: "huggingface", "modelscope", "url", "torrent" or "magnet".
struct WeightDeclaration {
    std::string source;
    std::optional<std::string> repo;
    std::optional<std::string> revision;
    std::optional<std::string> uri;
    std::optional<std::string> url;
    std::optional<std::string> quantization;
    std::optional<std::string> role;
    std::vector<FileDeclaration> files;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, FileDeclaration& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WeightDeclaration& out);

// The resolved artifacts of one model.
struct DownloadPlan {
    std::vector<DownloadSpec> base;     // the adapter's base weights; empty without an adapter
    std::vector<DownloadSpec> variant;  // everything, or only the adapter's artifacts
    std::optional<std::string> active_checkpoint;
    bool has_adapter = false;

    // The names of the variant artifacts stored as plain files, in order.
    std::vector<std::string> variant_dests() const;
};

// Scheme and host of the two model hubs (settings).
struct HubOrigins {
    std::string huggingface = "https://huggingface.co";
    std::string modelscope = "https://www.modelscope.cn";
};

// A name inside a weights directory: relative, non-empty components, no "."
// or "..", no NUL or backslash.
fennimar_utils::Status check_relative_name(std::string_view name);

// One declared file at `url`: an archive when it has `strip`, else a file
// named `dest` or `path`; at least half the declared size must arrive.
DownloadSpec file_download(std::string url, const FileDeclaration& file);

// The plan for the declarations of `document` (the backend's model record),
// for the requested quantization.
fennimar_utils::Result<DownloadPlan> plan_from_record(std::string_view model_id,
                                                      const std::optional<std::string>& quantization,
                                                      const nlohmann::json& document, const HubOrigins& hubs);

// GET "{backend}/api/models/{id}" through the backend's client, then
// plan_from_record.
boost::asio::awaitable<fennimar_utils::Result<DownloadPlan>> materialize_downloads(
    engine::BackendAccess backend, HubOrigins hubs, std::string model_id, std::optional<std::string> quantization);

}  // namespace velantrine::server::provider::provisioning
