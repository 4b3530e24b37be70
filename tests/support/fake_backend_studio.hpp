// The studio paths of the fake backend: reference uploads into the artifact
// library, artifact contents, and the vectors service's frame requests and
// frame jobs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace vtn::testing {

// POST /api/web/artifacts answers {"artifacts": [{"id": "ref-{n}"}]}, n
// counting the uploads from 1.
void serve_artifact_uploads(FakeBackend& backend);

// GET /api/web/artifacts/{id}/content answers `bytes` with `status`, under
// `content_type` (no Content-Type header when empty).
void serve_artifact(FakeBackend& backend, const std::string& id, unsigned status, std::string bytes,
                    std::string content_type);

// POST /api/web/vectors of a frame request answers by the request's "frame":
// the (status, body text) set for it, else 500 with no body.
void serve_vector_frames(FakeBackend& backend, std::map<std::uint32_t, std::pair<unsigned, std::string>> answers);

// GET /api/web/vectors/{job_id} answers {"status": "pending"} `pending`
// times, then `last` every time.
void serve_vector_job(FakeBackend& backend, const std::string& job_id, int pending, nlohmann::json last);

}  // namespace vtn::testing
