/*
 * Each function registers one route on the fake backend's server and returns; the answers come
 * later from what the handler captured. The two handlers whose answers change from call to call
 * keep an atomic counter behind a shared pointer, so copies of a handler count together.
 */
#include "support/fake_backend_studio.hpp"

#include <atomic>
#include <memory>

#include "fennimar_utils/json.hpp"

namespace vtn::testing {

using velantrine::net::Request;
using velantrine::net::Response;

void serve_artifact_uploads(FakeBackend& backend) {
    auto count = std::make_shared<std::atomic<int>>(0);
    backend.server().on("POST", "/api/web/artifacts", [count](const Request&) {
        const auto id = "ref-" + std::to_string(++*count);
        return Response::json(200, {{"artifacts", {{{"id", id}}}}});
    });
}

void serve_artifact(FakeBackend& backend, const std::string& id, unsigned status, std::string bytes,
                    std::string content_type) {
    // The bytes are captured by value and sent again for each request. With an empty type, any
    // Content-Type header is erased from the built response, so the client gets none instead of a
    // blank one.
    backend.server().on("GET", "/api/web/artifacts/" + id + "/content",
                        [status, bytes = std::move(bytes), content_type = std::move(content_type)](const Request&) {
                            Response response = Response::text(status, bytes, content_type);
                            if (content_type.empty())
                                std::erase_if(response.headers,
                                              [](const auto& header) { return header.first == "Content-Type"; });
                            return response;
                        });
}

void serve_vector_frames(FakeBackend& backend, std::map<std::uint32_t, std::pair<unsigned, std::string>> answers) {
    backend.server().on("POST", "/api/web/vectors", [answers = std::move(answers)](const Request& request) {
        const auto body = fennimar_utils::json::parse_json(request.body);
        // A body that is not JSON, has no "frame", or has a frame such as -1, 1.5 or "3" falls
        // through to the 500, as does a frame without an answer.
        if (body && body->contains("frame") && (*body)["frame"].is_number_unsigned()) {
            const auto found = answers.find((*body)["frame"].get<std::uint32_t>());
            if (found != answers.end()) return Response::json_text(found->second.first, found->second.second);
        }
        return Response::empty(500);
    });
}

void serve_vector_job(FakeBackend& backend, const std::string& job_id, int pending, nlohmann::json last) {
    auto left = std::make_shared<std::atomic<int>>(pending);
    backend.server().on("GET", "/api/web/vectors/" + job_id, [left, last = std::move(last)](const Request&) {
        // fetch_sub returns the value before the subtraction: with `pending` 2 the calls see 2, 1,
        // 0, so two answer pending and the third gets `last`. Zero gives `last` at once.
        if (left->fetch_sub(1) > 0) return Response::json(200, {{"status", "pending"}});
        return Response::json(200, last);
    });
}

}  // namespace vtn::testing
