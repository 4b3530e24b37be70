// The persona cloud paths of the fake backend: file and canvas uploads, the
// sync document, the inbox and its acknowledgements. Uploads answer fresh ids
// ("cloud-1", "hash-1", ...); answers can be refused per path or slowed, and
// the most pushes that were in flight at once is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace vtn::testing {

class FakePersonaCloud {
public:
    // Serves every path under /api/web/personas/ of `backend` from now on.
    explicit FakePersonaCloud(FakeBackend& backend);

    // POST .../sync/file whose `path` query value (as sent, still encoded) is
    // `path` answers `status` with no id.
    void refuse_file(const std::string& path, unsigned status);
    void accept_files();
    // Runs as each file or canvas upload is answered.
    void on_upload(std::function<void()> hook);
    // POST .../sync answers `status` (for one persona, or for every one
    // without a status of its own); not 2xx carries {"error": "refused"}.
    void set_sync_status(unsigned status, const std::string& persona_id = "");
    // GET .../{persona_id}/inbox answers {"items": items} with `status`.
    void set_inbox(const std::string& persona_id, const nlohmann::json& items, unsigned status = 200);
    // POST .../inbox/{id}/ack answers these statuses in turn (the last repeats); 200 until set.
    void set_ack_statuses(std::vector<unsigned> statuses);
    // Every answer under /api/web/personas/ waits this long first.
    void set_delay(std::chrono::milliseconds delay);

    // The most requests under /api/web/personas/ that were being answered at once.
    std::size_t most_in_flight() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The value of `name` in a query string, as sent (not decoded); empty when absent.
std::string query_value(const std::string& query, const std::string& name);

}  // namespace vtn::testing
