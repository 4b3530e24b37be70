// The request body for a persona model call served by a chat engine on this
// computer: an allow-list of the client's members, streaming with usage,
// sampling per model family, a reasoning effort for thinking models and an
// output cap. Pure functions over JSON values; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fennimar_utils::inference {

struct ServingProfile {
    std::string model;
    bool supports_tools = false;
    bool supports_thinking = false;
};

nlohmann::json build_serving_body(const nlohmann::json& request, const ServingProfile& profile,
                                  bool keep_client_sampling);
// Sets max_tokens to the smaller of the body's own limit and `cap`.
nlohmann::json apply_max_tokens(nlohmann::json body, std::uint64_t cap);
void apply_sampling(std::string_view model, bool keep_client_sampling, nlohmann::json& body);
// Adds {"reasoning": {"effort": ...}} unless the body asks for one already.
void inject_thinking(nlohmann::json& body, std::optional<std::uint64_t> budget);

}  // namespace fennimar_utils::inference
