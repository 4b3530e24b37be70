// What the job routes share: the error answers, the bounded body intake, the
// request-value helpers, and the skeleton that finds, admits and calls an
// engine and maps its outcome. The job routes never mount or unmount.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider/engine/registry.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::provider::engine::routes {

// 400 {"error": {"message", "type": "invalid_request_error"}}.
net::Response bad_request(std::string_view message);
// 503 "engine saturated", "engine_busy".
net::Response engine_busy();
// 500 with the message, "engine_error".
net::Response engine_unavailable(std::string message);

// The body's "quantization" when it is a string.
std::optional<std::string> body_quantization(const nlohmann::json& body);
// The payload of a "data:…;base64," URL; anything else unchanged.
std::string strip_data_url(std::string_view value);
// A string entry, or the string at image_url.url.
std::optional<std::string> extract_image_entry(const nlohmann::json& entry);

struct JobLimit {
    std::size_t bytes;
    std::string_view message;  // the 413 text
};
inline constexpr JobLimit kLimit64{67'108'864, "request body exceeds the 64 MB job limit"};
inline constexpr JobLimit kLimit128{134'217'728, "request body exceeds the 128 MB job limit"};
inline constexpr JobLimit kLimit16{16'777'216, "request body exceeds the 16 MB job limit"};

// 413 with the limit's text.
net::Response too_large(JobLimit limit);

// The whole body within the limit (exactly the limit is accepted), parsed as
// one JSON value; otherwise the refusal to send.
std::expected<nlohmann::json, net::Response> read_job_body(std::string_view raw, JobLimit limit);

// A route's own part of the skeleton.
struct JobRoute {
    // The route's modality; none accepts an engine of any modality.
    std::optional<Modality> modality;
    // Builds the engine request from the parsed body, or refuses.
    std::function<std::expected<EngineRequest, net::Response>(nlohmann::json& body)> build;
    // The success answer for the expected response variant; none for any other.
    std::function<std::optional<net::Response>(EngineResponse& response)> respond;
};

// Finds the engine of the body's model and quantization, admits the job
// without waiting, serves it, records the use and maps the outcome.
boost::asio::awaitable<net::Response> run_job(std::shared_ptr<EngineRegistry> registry, nlohmann::json body,
                                              JobRoute route);

}  // namespace velantrine::server::provider::engine::routes
