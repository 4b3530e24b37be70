// The two reports of the provider host. Both read the host piece by piece,
// one lock at a time, and write nothing. Members come out sorted by name
// (nlohmann::json keeps objects ordered by key).
#include <unordered_set>

#include "provider/engine/host.hpp"

namespace velantrine::server::provider::engine {

using nlohmann::json;

namespace {

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json optional_number(const std::optional<std::uint64_t>& n) { return n ? json(*n) : json(nullptr); }

}  // namespace

bool ProviderHost::passes_key_filter(std::string_view key, std::optional<Modality> kind) const {
    if (!kind) return true;
    const EngineSpec* spec = spec_for(split_key(key).model_id);
    return spec && spec->modality == *kind;
}

json ProviderHost::hostable_entry(const EngineSpec& spec) const {
    const auto active = active_checkpoint_for(spec.model_id);
    const auto checkpoint = active ? std::optional<std::string_view>(*active) : std::nullopt;
    return json{
        {"active_checkpoint", text_or_null(active)},
        {"downloaded", is_downloaded(spec, checkpoint, std::nullopt)},
        {"downloaded_checkpoints", active ? downloaded_checkpoints(spec) : std::vector<std::string>{}},
        {"downloaded_quantizations", downloaded_quantizations(spec, checkpoint)},
        {"kind", spec.family},
        {"modality", key(spec.modality)},
        {"model_id", spec.model_id},
    };
}

json ProviderHost::status_full(std::optional<Modality> kind) const {
    json loading = loading_->read([&](const KeySet& set) {
        json out = json::array();
        for (const std::string& key : set) {
            if (passes_key_filter(key, kind)) out.push_back(key);
        }
        return out;
    });

    json hostable = json::array();
    for (const EngineSpec* spec : hostable_models()) {
        if (!kind || spec->modality == *kind) hostable.push_back(hostable_entry(*spec));
    }

    json mounted = json::array();
    for (const auto& [key, engine] : registry_->all()) {
        if (kind && engine->modality() != *kind) continue;
        KeyParts parts = split_key(key);
        const auto checkpoint = loaded_checkpoints_->read([&](const CheckpointMap& map) -> std::optional<std::string> {
            const auto it = map.find(key);
            return it == map.end() ? std::nullopt : it->second;
        });
        mounted.push_back({
            {"kind", engine->spec().family},
            {"modality", engine::key(engine->modality())},
            {"model_id", std::move(parts.model_id)},
            {"mounted_checkpoint", text_or_null(checkpoint)},
            {"quantization", text_or_null(parts.quantization)},
        });
    }

    json downloads = downloads_->read([&](const ProgressMap& map) {
        json out = json::array();
        for (const auto& [key, progress] : map) {
            if (!passes_key_filter(key, kind)) continue;
            KeyParts parts = split_key(key);
            out.push_back({
                {"done_bytes", progress.done_bytes},
                {"key", key},
                {"model_id", std::move(parts.model_id)},
                {"phase", progress.phase},
                {"quantization", text_or_null(parts.quantization)},
                {"total_bytes", optional_number(progress.total_bytes)},
            });
        }
        return out;
    });
    errors_->read([&](const TextMap<std::string>& map) {
        for (const auto& [key, text] : map) {
            if (!passes_key_filter(key, kind)) continue;
            KeyParts parts = split_key(key);
            downloads.push_back({
                {"done_bytes", 0},
                {"error", text},
                {"key", key},
                {"model_id", std::move(parts.model_id)},
                {"phase", "error"},
                {"quantization", text_or_null(parts.quantization)},
                {"total_bytes", nullptr},
            });
        }
    });

    json desired_keys = json::array();
    for (std::string& key : desired()) {
        if (passes_key_filter(key, kind)) desired_keys.push_back(std::move(key));
    }

    json modalities = json::array();
    if (kind) {
        modalities.push_back(key(*kind));
    } else {
        for (const Modality m : kAllModalities) modalities.push_back(key(m));
    }
    const bool resident = kind ? modality_resident(*kind) : !registry_->is_empty();
    const bool running = kind ? is_modality_running(*kind) || resident : is_running() || resident;
    const bool router_enabled = router().enabled;
    const std::size_t resident_count = mounted.size();

    return json{
        {"desired", std::move(desired_keys)},
        {"downloads", std::move(downloads)},
        {"endpoint", config_.endpoint},
        {"hostable", std::move(hostable)},
        {"kind", kind ? key(*kind) : std::string_view("provider")},
        {"loading", std::move(loading)},
        {"managed_by_router", router_enabled && resident},
        {"max_concurrent", config_.max_concurrent},
        {"modalities", std::move(modalities)},
        {"mounted", std::move(mounted)},
        {"resident_count", resident_count},
        {"router_enabled", router_enabled},
        {"running", running},
    };
}

json ProviderHost::supply() const {
    const std::vector<std::string> keys = registry_->keys();
    const std::unordered_set<std::string> mounted(keys.begin(), keys.end());

    json offers = json::array();
    for (const EngineSpec* spec : hostable_models()) {
        const auto active = active_checkpoint_for(spec->model_id);
        const auto checkpoint = active ? std::optional<std::string_view>(*active) : std::nullopt;
        const bool installed = is_downloaded(*spec, checkpoint, std::nullopt);
        const bool resident = mounted.contains(spec->model_id);
        const auto footprint = footprint_for(spec->model_id);
        const std::uint32_t capacity = spec->node_max_concurrent(config_.max_concurrent);

        const auto offer = [&](const std::optional<std::string>& quantization, bool is_installed, bool is_resident) {
            return json{
                {"capable", true},
                {"capacity", capacity},
                {"device_id", config_.device_id},
                {"endpoint", config_.endpoint},
                {"expected_load_ms", optional_number(footprint ? footprint->expected_load_ms : std::nullopt)},
                {"footprint_mb", optional_number(footprint ? footprint->resident_mb : std::nullopt)},
                {"id", mount_key(spec->model_id, quantization)},
                {"installed", is_installed},
                {"model_id", spec->model_id},
                {"modality", key(spec->modality)},
                {"quantization", text_or_null(quantization)},
                {"resident", is_resident},
            };
        };
        offers.push_back(offer(std::nullopt, installed, resident));
        for (const std::string& key : mounted) {
            KeyParts parts = split_key(key);
            if (parts.model_id == spec->model_id && parts.quantization) offers.push_back(offer(parts.quantization, true, true));
        }
    }
    return offers;
}

}  // namespace velantrine::server::provider::engine
