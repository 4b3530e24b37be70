// The room turn paths of the fake backend: the device's turn list, claims,
// the status, delta and report posts of a running turn, and the contents of
// cloud artifacts. Every post is kept per turn and action.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace vtn::testing {

class FakeRoomCloud {
public:
    // Serves /api/web/tools/local-turns... and /api/web/artifacts/... of `backend` from now on.
    explicit FakeRoomCloud(FakeBackend& backend);

    // GET /api/web/tools/local-turns answers {"turns": turns} with `status`.
    void set_turns(const nlohmann::json& turns, unsigned status = 200);
    // POST .../{turn_id}/claim answers `reply` with `status`; an unscripted claim answers 409.
    void set_claim(const std::string& turn_id, const nlohmann::json& reply, unsigned status = 200);
    // The next `times` report posts of the turn answer `status` (each is kept as posted).
    void fail_reports(const std::string& turn_id, unsigned status, int times = 1);
    // GET /api/web/artifacts/{id}/content answers `bytes`, with that Content-Type
    // unless it is empty.
    void set_artifact(const std::string& artifact_id, std::string bytes, std::string content_type,
                      unsigned status = 200);

    // Bodies posted to .../{turn_id}/{action} ("claim", "status", "delta", "report"), oldest first.
    std::vector<nlohmann::json> posted(const std::string& turn_id, const std::string& action) const;
    // How often the turn list was asked for, and the device_id of the last ask.
    std::size_t list_count() const;
    std::string last_list_device() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vtn::testing
