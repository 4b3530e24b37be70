#include "provider/engine/catalog.hpp"

#include <fmt/format.h>

#include "fennimar_utils/json.hpp"

namespace velantrine::server::provider::engine {

namespace {

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The model's record as JSON, or none for any failure.
boost::asio::awaitable<std::optional<nlohmann::json>> fetch_model_record(BackendAccess access,
                                                                         std::string model_id) {
    fennimar_utils::http::HttpRequest request;
    request.url = backend_address(access.base_url, fmt::format("/api/models/{}", model_id));
    auto response = co_await access.http->send(std::move(request), fennimar_utils::http::JsonKind::Models);
    if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
    auto parsed = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Models, response->body);
    if (!parsed) co_return std::nullopt;
    co_return std::move(*parsed);
}

}  // namespace

ModelProfile ModelProfile::from_spec(const EngineSpec& spec, const std::optional<Footprint>& footprint) {
    ModelProfile profile{.model_id = spec.model_id, .modality = spec.modality, .family = spec.family};
    if (spec.runtime) profile.runtime = spec.runtime->name;
    if (spec.min_ram_bytes) profile.min_ram_mb = *spec.min_ram_bytes >> 20;
    if (footprint) {
        profile.resident_mb = footprint->resident_mb;
        profile.expected_load_ms = footprint->expected_load_ms;
    }
    return profile;
}

placement::policy::ModelProfile ModelProfile::for_policy() const {
    return {.modality = std::string(key(modality)), .model_id = model_id, .resident_mb = resident_mb};
}

boost::asio::awaitable<std::optional<Footprint>> fetch_footprint(BackendAccess access, std::string model_id) {
    auto fetch = fetch_model_record(std::move(access), std::move(model_id));
    auto record = co_await std::move(fetch);
    if (!record || !record->is_object()) co_return std::nullopt;
    const auto it = record->find("footprint");
    if (it == record->end() || it->is_null()) co_return std::nullopt;
    if (!it->is_object()) co_return Footprint{};
    co_return Footprint{.resident_mb = non_negative_integer(*it, "resident_mb"),
                        .expected_load_ms = non_negative_integer(*it, "expected_load_ms")};
}

boost::asio::awaitable<std::optional<std::string>> fetch_active_checkpoint(BackendAccess access,
                                                                           std::string model_id) {
    auto fetch = fetch_model_record(std::move(access), std::move(model_id));
    auto record = co_await std::move(fetch);
    if (!record || !record->is_object()) co_return std::nullopt;
    const auto it = record->find("active_checkpoint");
    if (it == record->end() || !it->is_string()) co_return std::nullopt;
    co_return it->get<std::string>();
}

}  // namespace velantrine::server::provider::engine
