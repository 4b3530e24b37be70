// The usage reports of calls served on the user's own engines.
#include <mutex>

#include "support/fake_backend.hpp"

namespace vtn::testing {

// The handler shares ownership of the list, which therefore outlives this call, and a lock guards
// it between server threads. Calling again registers a newer route with a fresh list.
void FakeBackend::use_local_serve(std::vector<unsigned> statuses) {
    auto script = std::make_shared<std::pair<std::mutex, std::vector<unsigned>>>();
    script->second = std::move(statuses);
    server_.on("POST", "/api/web/chat/local-serve", [script](const Request&) {
        unsigned status = 200;
        {
            std::lock_guard lock(script->first);
            auto& list = script->second;
            // {503, 200} answers 503 once and 200 from then on; an empty list answers 200.
            if (!list.empty()) {
                status = list.front();
                if (list.size() > 1) list.erase(list.begin());
            }
        }
        return Response::json(status, nlohmann::json::object());
    });
}

}  // namespace vtn::testing
