// The cloud backend for tests: a FakeHttpServer whose answers are scripted per
// method and path, with helpers for the routes the tests need. Paths without a
// scripted answer get 404. Add routes of your own with server().on(...): the
// newest route wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace vtn::testing {

class FakeBackend {
public:
    // `threads`: the server's io threads (one keeps a benchmark's backend from
    // handing each message between its own threads).
    explicit FakeBackend(int threads = 2);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::string base_url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }

    // Names this backend in VELANTRINE_BACKEND_URL and VELANTRINE_NATIVE_BACKEND
    // until it is destroyed; the earlier values come back then.
    void use_as_backend();

    // The answer to `method` `path` (exact path, no query), replacing an earlier one.
    void reply(std::string method, std::string path, unsigned status, std::string body,
               std::string content_type = "application/json");
    void reply_json(std::string method, std::string path, unsigned status, const nlohmann::json& body);
    // As reply, with extra headers (e.g. several Set-Cookie values), sent in this order.
    void reply_with_headers(std::string method, std::string path, unsigned status, std::string body,
                            velantrine::net::Headers headers);
    // Every answer waits this long before it is sent.
    void set_delay(std::chrono::milliseconds delay);

    // GET /api/models/{model_id}: the model's record.
    void set_model(const std::string& model_id, const nlohmann::json& record, unsigned status = 200);
    // GET /api/models: {"data": entries} (the chat model list).
    void set_chat_models(const nlohmann::json& entries);
    // GET /api/web/contacts/{persona_id}: `body` with `status`.
    void set_contacts(const std::string& persona_id, unsigned status, const nlohmann::json& body);
    // GET /api/mining/models: {"models": [{"id": ...}, ...]}.
    void set_minable(const std::vector<std::string>& model_ids);
    // GET /api/mining/policy: {"policy": policy}.
    void set_policy(const nlohmann::json& policy);

    // The mining node WebSockets (/api/mining/nodes/{id}/ws) and the device
    // WebSocket (/api/mining/device/ws): `handler` serves each connection.
    void on_node_ws(velantrine::net::WsHandler handler);
    void on_device_ws(velantrine::net::WsHandler handler);
    // The box agent links (/api/boxes/{id}/agent): `handler` serves each one.
    void on_box_agent_ws(velantrine::net::WsHandler handler);
    // The mining-node registry: GET and POST /api/mining/nodes (new ids
    // "node-1", "node-2", ...) and DELETE /api/mining/nodes/{id} (404 when
    // unknown). Each call starts a fresh registry.
    void use_node_registry(std::vector<nlohmann::json> nodes = {});
    std::vector<nlohmann::json> registered_nodes() const;
    // DELETE of this node answers `status` and keeps it.
    void fail_node_delete(const std::string& node_id, unsigned status);

    // The credit endpoints: GET /api/credits/receiving-address answers `evm`,
    // or `solana` with ?chain=solana; POST /api/credits/purchase answers the
    // statuses in turn (the last repeats) with {"credited": <tx_hash>}.
    void use_credits(std::string evm, std::string solana, std::vector<unsigned> purchase_statuses = {200});

    // The domain routes: any call under /api/domains that has no scripted
    // answer gets 200 {"method", "path"}, the path as it arrived (still
    // percent-encoded).
    void use_domain_routes();
    // POST /api/domains/{id}/tunnel-token answers `answer`; `id` as it
    // appears in the path.
    void set_tunnel_token(const std::string& id, const nlohmann::json& answer, unsigned status = 200);

    // POST /api/web/chat/local-serve answers the statuses in turn (the last
    // repeats) with {}.
    void use_local_serve(std::vector<unsigned> statuses = {200});

    std::vector<Request> requests() const { return server_.requests(); }
    std::size_t count(const std::string& method, const std::string& path) const { return server_.count(method, path); }
    // Parsed bodies of the requests to `method` `path`, oldest first.
    std::vector<nlohmann::json> bodies(const std::string& method, const std::string& path) const;

    struct Script;  // the answers, shared with the server's handler

private:
    std::shared_ptr<Script> script_;
    FakeHttpServer server_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace vtn::testing
