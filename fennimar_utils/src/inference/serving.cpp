#include "fennimar_utils/inference/serving.hpp"

#include <algorithm>
#include <array>

#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::inference {
namespace {

struct Sampling {
    std::optional<double> temperature;  // none: strip the client's sampling
    std::optional<double> top_p;
};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

Sampling family_sampling(std::string_view model) {
    const std::string id = utf8::to_lower(model);
    if (has(id, "glm-5") || has(id, "glm5")) return {};
    if (has(id, "glm-4.6") || has(id, "glm-4.7")) return {1.0, std::nullopt};
    if (has(id, "qwen")) return {0.55, 1.0};
    if (has(id, "minimax")) return {1.0, 0.95};
    if (has(id, "kimi-k2") && !has(id, "thinking") && !has(id, "k2.") && !has(id, "k2-5") && !has(id, "k2p"))
        return {0.6, std::nullopt};
    return {};
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;  // negative integers, floats and other types count as absent
}

}  // namespace

nlohmann::json build_serving_body(const nlohmann::json& request, const ServingProfile& profile,
                                  bool keep_client_sampling) {
    const auto copy = [&](nlohmann::json& body, const char* key) {
        if (!request.is_object()) return;
        if (const auto it = request.find(key); it != request.end()) body[key] = *it;
    };
    nlohmann::json body = nlohmann::json::object();
    body["model"] = profile.model;
    body["messages"] = nullptr;
    copy(body, "messages");
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    for (const char* key : {"temperature", "top_p", "top_k", "max_tokens", "max_completion_tokens", "stop",
                            "presence_penalty", "frequency_penalty", "seed", "n", "reasoning", "reasoning_effort"})
        copy(body, key);
    if (!std::string_view(profile.model).starts_with("fennimar/")) {
        copy(body, "logprobs");
        copy(body, "top_logprobs");
    }
    apply_sampling(profile.model, keep_client_sampling, body);
    if (profile.supports_tools) {
        copy(body, "tools");
        copy(body, "tool_choice");
    }
    if (profile.supports_thinking) {
        std::optional<std::uint64_t> budget;
        if (request.is_object()) {
            budget = non_negative(request, "max_tokens");
            if (!budget) budget = non_negative(request, "max_completion_tokens");
        }
        if (budget == 0u) budget.reset();
        inject_thinking(body, budget);
    }
    return body;
}

void apply_sampling(std::string_view model, bool keep, nlohmann::json& body) {
    const Sampling family = family_sampling(model);
    if (!family.temperature) {
        if (!keep)
            for (const char* key : {"temperature", "top_p", "top_k", "presence_penalty", "frequency_penalty", "seed"})
                body.erase(key);
        return;
    }
    const auto set = [&](const char* key, double value) {
        if (!keep || !body.contains(key)) body[key] = value;
    };
    set("temperature", *family.temperature);
    if (family.top_p) set("top_p", *family.top_p);
}

void inject_thinking(nlohmann::json& body, std::optional<std::uint64_t> budget) {
    if (body.contains("reasoning") || body.contains("reasoning_effort")) return;
    std::string_view effort = "high";
    if (budget) {
        const std::uint64_t n = *budget;
        const std::uint64_t reserve = std::max(std::min<std::uint64_t>(n, 1024), std::min<std::uint64_t>(n / 2, 8192));
        struct Level {
            std::string_view effort;
            double fraction;
        };
        constexpr std::array kLevels = {Level{"high", 0.8}, Level{"medium", 0.5}, Level{"low", 0.2},
                                        Level{"minimal", 0.1}};
        effort = "minimal";
        for (const Level& level : kLevels) {
            const auto spent = static_cast<std::uint64_t>(level.fraction * static_cast<double>(n));
            const std::uint64_t left = n > spent ? n - spent : 0;
            if (left >= reserve) {
                effort = level.effort;
                break;
            }
        }
    }
    body["reasoning"] = {{"effort", effort}};
}

nlohmann::json apply_max_tokens(nlohmann::json body, std::uint64_t cap) {
    if (!body.is_object()) return body;
    std::optional<std::uint64_t> own = non_negative(body, "max_tokens");
    if (!own) own = non_negative(body, "max_completion_tokens");
    body["max_tokens"] = own ? std::min(*own, cap) : cap;
    return body;
}

}  // namespace fennimar_utils::inference
