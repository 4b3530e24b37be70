/*
 * Answers job requests over HTTP by turning a JSON body into an engine call and the engine's
 * outcome into a response. read_job_body() bounds and parses the bytes, then run_job() looks up
 * the engine, lets the route build its request, takes a slot, waits for the job and lets the route
 * shape the answer. Refusals along the way share one error body.
 */
#include "provider/engine/routes.hpp"

#include "fennimar_utils/json.hpp"

namespace velantrine::server::provider::engine::routes {

namespace {

// The message must be valid UTF-8, since dump() throws on anything else.
net::Response error_body(unsigned status, std::string message, std::string_view type) {
    nlohmann::ordered_json body{{"error", {{"message", std::move(message)}, {"type", type}}}};
    return net::Response::json_text(status, body.dump());
}

}  // namespace

net::Response bad_request(std::string_view message) {
    return error_body(400, std::string(message), "invalid_request_error");
}

net::Response engine_busy() { return error_body(503, "engine saturated", "engine_busy"); }

net::Response engine_unavailable(std::string message) { return error_body(500, std::move(message), "engine_error"); }

std::optional<std::string> body_quantization(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("quantization");
    // A value of another type counts as absent, so "quantization": 4 leads to the lookup without
    // one.
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string strip_data_url(std::string_view value) {
    constexpr std::string_view marker = ";base64,";
    const auto at = value.find(marker);
    // In "data:image/png;base64,QUJD" the marker starts at 14 and is 8 long, so the payload begins
    // at 22.
    if (at != std::string_view::npos && value.starts_with("data:")) return std::string(value.substr(at + marker.size()));
    return std::string(value);
}

std::optional<std::string> extract_image_entry(const nlohmann::json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    if (!entry.is_object()) return std::nullopt;
    const auto image_url = entry.find("image_url");
    if (image_url == entry.end() || !image_url->is_object()) return std::nullopt;
    const auto url = image_url->find("url");
    if (url == image_url->end() || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

net::Response too_large(JobLimit limit) {
    return error_body(413, std::string(limit.message), "invalid_request_error");
}

std::expected<nlohmann::json, net::Response> read_job_body(std::string_view raw, JobLimit limit) {
    // Comes before parsing, so an oversized body costs no parse.
    if (raw.size() > limit.bytes) return std::unexpected(too_large(limit));
    auto body = fennimar_utils::json::parse_json(raw);
    if (!body) return std::unexpected(bad_request("invalid JSON body: " + body.error().message.value_or("")));
    return std::move(*body);
}

boost::asio::awaitable<net::Response> run_job(std::shared_ptr<EngineRegistry> registry, nlohmann::json body,
                                              JobRoute route) {
    std::string model;
    if (body.is_object()) {
        if (const auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
    }
    const std::optional<std::string> quantization = body_quantization(body);
    // This lookup already records a use, even if the job is then refused.
    auto engine = registry->get_for(model, quantization);
    if (!engine || (route.modality && engine->modality() != *route.modality)) {
        co_return bad_request("model '" + model + "' is not loaded by this node");
    }
    // The route may move the body's contents out, so model and quantization were copied
    // beforehand. Building before taking a slot means a refused body never occupies one.
    auto request = route.build(body);
    if (!request) co_return std::move(request.error());
    auto permit = engine->try_acquire();
    if (!permit) co_return engine_busy();

    auto serving = engine->serve(std::move(*request), std::move(*permit));
    auto result = co_await std::move(serving);
    // Counts the end of a job as a use too, whether it succeeded or failed, so a long job leaves a
    // recent time.
    registry->touch(model, quantization);
    if (!result) {
        // An engine can still report Busy after granting a slot.
        if (result.error().kind == EngineError::Kind::Busy) co_return engine_busy();
        co_return engine_unavailable(result.error().debug_string());
    }
    if (auto answer = route.respond(*result)) co_return std::move(*answer);
    co_return engine_unavailable("unexpected engine response");
}

}  // namespace velantrine::server::provider::engine::routes
