// The persona routes of the fake backend: the chat model list and the
// contact rosters.
#include "support/fake_backend.hpp"

namespace vtn::testing {

void FakeBackend::set_chat_models(const nlohmann::json& entries) {
    reply_json("GET", "/api/models", 200, nlohmann::json{{"data", entries}});
}

void FakeBackend::set_contacts(const std::string& persona_id, unsigned status, const nlohmann::json& body) {
    reply_json("GET", "/api/web/contacts/" + persona_id, status, body);
}

}  // namespace vtn::testing
