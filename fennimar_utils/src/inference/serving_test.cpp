#include "fennimar_utils/inference/serving.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace fennimar_utils::inference {
namespace {

using nlohmann::json;

TEST(Serving, SamplingPerFamily) {
    const json client = {{"temperature", 0.2}, {"top_p", 0.3}, {"top_k", 5}, {"seed", 1}, {"presence_penalty", 0.1}};
    struct Case {
        std::string model;
        json dropped_keep;  // body after apply_sampling with keep false
    };
    const json strip = {{"other", 1}};
    const std::vector<Case> cases = {
        {"zai/GLM-5-air", strip},
        {"glm5", strip},
        {"GLM-4.6", {{"other", 1}, {"temperature", 1.0}, {"top_p", 0.3}, {"top_k", 5}, {"seed", 1}, {"presence_penalty", 0.1}}},
        {"zai/glm-4.7-flash", {{"other", 1}, {"temperature", 1.0}, {"top_p", 0.3}, {"top_k", 5}, {"seed", 1}, {"presence_penalty", 0.1}}},
        {"Qwen3-32B", {{"other", 1}, {"temperature", 0.55}, {"top_p", 1.0}, {"top_k", 5}, {"seed", 1}, {"presence_penalty", 0.1}}},
        {"MiniMax-M2", {{"other", 1}, {"temperature", 1.0}, {"top_p", 0.95}, {"top_k", 5}, {"seed", 1}, {"presence_penalty", 0.1}}},
        {"moonshot/kimi-k2-instruct", {{"other", 1}, {"temperature", 0.6}, {"top_p", 0.3}, {"top_k", 5}, {"seed", 1}, {"presence_penalty", 0.1}}},
        {"kimi-k2-thinking", strip},
        {"kimi-k2.5", strip},
        {"kimi-k2-5", strip},
        {"kimi-k2p5", strip},
        {"llama-3.1-8b", strip},
    };
    for (const auto& c : cases) {
        json body = client;
        body["other"] = 1;
        apply_sampling(c.model, false, body);
        EXPECT_EQ(body, c.dropped_keep) << c.model;
        json kept = client;
        apply_sampling(c.model, true, kept);
        EXPECT_EQ(kept, client) << c.model;  // every family key was already there
    }
    json empty = json::object();
    apply_sampling("qwen", true, empty);
    EXPECT_EQ(empty, (json{{"temperature", 0.55}, {"top_p", 1.0}}));
}

TEST(Serving, ThinkingEffortFromTheBudget) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
        {std::nullopt, "high"}, {100000, "high"}, {32768, "medium"}, {4096, "medium"}, {1000, "minimal"},
        {2000, "low"}, {2560, "medium"}, {20480, "medium"}, {40960, "high"},
    };
    for (const auto& [budget, effort] : cases) {
        json body = json::object();
        inject_thinking(body, budget);
        EXPECT_EQ(body, (json{{"reasoning", {{"effort", effort}}}})) << (budget ? *budget : 0);
    }
    json asked = {{"reasoning_effort", "low"}};
    inject_thinking(asked, 1000);
    EXPECT_EQ(asked, (json{{"reasoning_effort", "low"}}));
}

TEST(Serving, BodyFromTheClientRequest) {
    const json request = {
        {"model", "client-model"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", false},
        {"temperature", 0.2}, {"max_tokens", 0}, {"stop", {"x"}}, {"logprobs", true}, {"top_logprobs", 2},
        {"tools", json::array()}, {"tool_choice", "auto"}, {"user", "u1"}, {"metadata", {{"a", 1}}},
    };
    const json body = build_serving_body(request, {"Qwen3-8B", false, true}, false);
    EXPECT_EQ(body, (json{{"model", "Qwen3-8B"}, {"messages", request["messages"]}, {"stream", true},
                          {"stream_options", {{"include_usage", true}}}, {"temperature", 0.55}, {"top_p", 1.0},
                          {"max_tokens", 0}, {"stop", {"x"}}, {"logprobs", true}, {"top_logprobs", 2},
                          {"reasoning", {{"effort", "high"}}}}));
    const json platform = build_serving_body(request, {"fennimar/chat", true, false}, false);
    EXPECT_FALSE(platform.contains("logprobs") || platform.contains("top_logprobs") || platform.contains("temperature"));
    EXPECT_EQ(platform["tools"], json::array());
    EXPECT_EQ(platform["tool_choice"], "auto");
    EXPECT_TRUE(build_serving_body(json::object(), {"m", false, false}, false)["messages"].is_null());
    // The thinking budget falls back to max_completion_tokens.
    EXPECT_EQ(build_serving_body({{"max_tokens", -1}, {"max_completion_tokens", 1000}}, {"m", false, true}, false)["reasoning"],
              (json{{"effort", "minimal"}}));
    EXPECT_EQ(build_serving_body({{"reasoning_effort", "low"}}, {"m", false, true}, false).contains("reasoning"), false);
}

TEST(Serving, MaxTokensCap) {
    const std::vector<std::tuple<json, std::uint64_t, json>> cases = {
        {{{"max_tokens", 0}}, 500, {{"max_tokens", 0}}},
        {{{"max_tokens", 900}}, 500, {{"max_tokens", 500}}},
        {{{"max_tokens", "9"}, {"max_completion_tokens", 100}}, 500, {{"max_tokens", 100}, {"max_completion_tokens", 100}}},
        {{{"max_tokens", 1.5}}, 500, {{"max_tokens", 500}}},
        {{{"max_completion_tokens", -4}}, 7, {{"max_tokens", 7}, {"max_completion_tokens", -4}}},
        {json::object(), 7, {{"max_tokens", 7}}},
        {json::array({1}), 7, json::array({1})},
    };
    for (const auto& [in, cap, want] : cases) EXPECT_EQ(apply_max_tokens(in, cap), want) << in;
}

}  // namespace
}  // namespace fennimar_utils::inference
