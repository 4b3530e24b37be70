/*
 * Answers HTTP calls from a table keyed by method and path, through one catch-all handler
 * registered in the constructor. Most helpers only add entries to that table; the node registry
 * and credit helpers register handlers of their own, which take precedence as newer routes.
 * Handlers hold the shared Script or their own shared list instead of the FakeBackend, and lock a
 * mutex because they run on the server's threads while the test changes the answers.
 */
#include "support/fake_backend.hpp"
#include "fennimar_utils/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace vtn::testing {

namespace asio = boost::asio;

// The mutex guards all the other members; both the setters and the route handlers take it.
struct FakeBackend::Script {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Response> answers;
    std::chrono::milliseconds delay{0};
    // The mining-node registry.
    std::vector<nlohmann::json> nodes;
    // Node id to the status its DELETE answers.
    std::map<std::string, unsigned> failing_deletes;
    // Runs on across use_node_registry calls, so one backend does not hand out the same number
    // twice.
    unsigned next_node = 1;
    bool domain_routes = false;
};

namespace {

// Both parameters are taken by value: the coroutine may be suspended in the delay after the
// caller's request reference has gone.
asio::awaitable<Response> answer(std::shared_ptr<FakeBackend::Script> script, Request request) {
    std::chrono::milliseconds delay;
    std::optional<Response> scripted;
    {
        // The lock covers only the copying and is released before the co_await below. Held across
        // the wait, it would block the setters and could be unlocked on a different thread.
        std::lock_guard lock(script->mutex);
        delay = script->delay;
        const auto it = script->answers.find({request.method, request.path});
        // A scripted answer comes before the domain echo, so a test can override single domain
        // paths.
        if (it != script->answers.end()) scripted = it->second;
        else if (script->domain_routes && request.path.starts_with("/api/domains"))
            scripted = Response::json(200, {{"method", request.method}, {"path", request.path}});
    }
    // The delay also applies to the 404 for unscripted paths, but not to routes with their own
    // handlers, such as the node registry.
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // as_tuple returns the timer's error as a value, so a cancelled wait does not throw.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return scripted ? std::move(*scripted) : Response::text(404, "not scripted");
}

}  // namespace

FakeBackend::FakeBackend(int threads) : script_(std::make_shared<Script>()), server_(threads) {
    server_.on_async("*", "/*", [script = script_](const Request& request) { return answer(script, request); });
}

FakeBackend::~FakeBackend() {
    server_.stop();
    // Undone newest first. After two use_as_backend() calls the second saved value is this
    // backend's own URL, so the oldest one has to be written last.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

// Changes the environment of the whole process, so call it while no other thread is reading or
// setting variables.
void FakeBackend::use_as_backend() {
    const std::string url = base_url();
    for (const char* name : {"VELANTRINE_BACKEND_URL", "VELANTRINE_NATIVE_BACKEND"}) {
        const char* old = std::getenv(name);
        // The old value is copied before setenv, which may invalidate the pointer from getenv. A
        // variable that was unset is saved as nullopt and is unset again later, not left empty.
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, url.c_str(), 1);
    }
}

void FakeBackend::reply(std::string method, std::string path, unsigned status, std::string body,
                        std::string content_type) {
    Response response = Response::text(status, std::move(body), std::move(content_type));
    std::lock_guard lock(script_->mutex);
    script_->answers.insert_or_assign({std::move(method), std::move(path)}, std::move(response));
}

void FakeBackend::use_domain_routes() {
    std::lock_guard lock(script_->mutex);
    script_->domain_routes = true;
}

void FakeBackend::set_tunnel_token(const std::string& id, const nlohmann::json& answer, unsigned status) {
    reply_json("POST", "/api/domains/" + id + "/tunnel-token", status, answer);
}

void FakeBackend::reply_json(std::string method, std::string path, unsigned status, const nlohmann::json& body) {
    reply(std::move(method), std::move(path), status, body.dump());
}

void FakeBackend::reply_with_headers(std::string method, std::string path, unsigned status, std::string body,
                                     velantrine::net::Headers headers) {
    Response response = Response::text(status, std::move(body), "application/json");
    // Appended without looking for the same name, so repeated headers all stay, after those
    // Response::text has set.
    for (auto& h : headers) response.headers.push_back(std::move(h));
    std::lock_guard lock(script_->mutex);
    script_->answers.insert_or_assign({std::move(method), std::move(path)}, std::move(response));
}

void FakeBackend::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(script_->mutex);
    script_->delay = delay;
}

void FakeBackend::set_model(const std::string& model_id, const nlohmann::json& record, unsigned status) {
    reply_json("GET", "/api/models/" + model_id, status, record);
}

void FakeBackend::set_minable(const std::vector<std::string>& model_ids) {
    // Starting from an array makes an empty list come out as [] and not null.
    nlohmann::json models = nlohmann::json::array();
    for (const auto& id : model_ids) models.push_back({{"id", id}});
    reply_json("GET", "/api/mining/models", 200, {{"models", models}});
}

void FakeBackend::set_policy(const nlohmann::json& policy) {
    reply_json("GET", "/api/mining/policy", 200, {{"policy", policy}});
}

std::vector<nlohmann::json> FakeBackend::bodies(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const Request& r : server_.requests()) {
        // A body that is not JSON still adds an entry, a discarded value, so positions match the
        // order of the requests.
        if (r.method == method && r.path == path) out.push_back(fennimar_utils::json::parse_json(r.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded)));
    }
    return out;
}

void FakeBackend::on_node_ws(velantrine::net::WsHandler handler) {
    server_.on_ws("/api/mining/nodes/*", std::move(handler));
}

void FakeBackend::on_device_ws(velantrine::net::WsHandler handler) {
    server_.on_ws("/api/mining/device/ws", std::move(handler));
}

void FakeBackend::on_box_agent_ws(velantrine::net::WsHandler handler) {
    // The pattern also covers /api/boxes/{id}/ssh/ws. As the newest route wins, a bridge for that
    // path has to be registered after this call.
    server_.on_ws("/api/boxes/*", std::move(handler));
}

// Replaces the node list, forgets the refused deletes and registers the three routes again, which
// puts them ahead of routes added earlier.
void FakeBackend::use_node_registry(std::vector<nlohmann::json> nodes) {
    {
        std::lock_guard lock(script_->mutex);
        script_->nodes = std::move(nodes);
        script_->failing_deletes.clear();
    }
    server_.on("GET", "/api/mining/nodes", [script = script_](const Request&) {
        std::lock_guard lock(script->mutex);
        return Response::json(200, nlohmann::json{{"nodes", script->nodes}});
    });
    server_.on("POST", "/api/mining/nodes", [script = script_](const Request& request) {
        nlohmann::json node = fennimar_utils::json::parse_json(request.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
        // Catches both a body that did not parse and JSON of another type, before the id is
        // written into it.
        if (!node.is_object()) return Response::error(400, "bad node");
        std::lock_guard lock(script->mutex);
        // Overwrites any node_id the client sent; the first node added becomes "node-1".
        node["node_id"] = "node-" + std::to_string(script->next_node++);
        script->nodes.push_back(node);
        return Response::json(200, nlohmann::json{{"node", node}});
    });
    server_.on("DELETE", "/api/mining/nodes/*", [script = script_](const Request& request) {
        // The whole remainder of the path is the id: /api/mining/nodes/node-2 gives "node-2".
        const std::string id = request.path.substr(std::string("/api/mining/nodes/").size());
        std::lock_guard lock(script->mutex);
        // Checked before the lookup, so the refusal also answers for an id that is not in the
        // list.
        if (auto it = script->failing_deletes.find(id); it != script->failing_deletes.end())
            return Response::error(it->second, "delete refused");
        for (auto it = script->nodes.begin(); it != script->nodes.end(); ++it) {
            if (it->value("node_id", "") == id) {
                script->nodes.erase(it);
                // Returns at once, because the erase has invalidated the loop's iterator.
                return Response::json(200, nlohmann::json{{"deleted", id}});
            }
        }
        return Response::error(404, "no such node");
    });
}

void FakeBackend::use_credits(std::string evm, std::string solana, std::vector<unsigned> purchase_statuses) {
    server_.on("GET", "/api/credits/receiving-address", [evm, solana](const Request& request) {
        // The whole query string is compared, so a query with further parameters gets the `evm`
        // address.
        return Response::json(200, {{"address", request.query == "chain=solana" ? solana : evm}});
    });
    // The list and its mutex belong to this call's handler. Calling use_credits again registers a
    // newer route that starts its own sequence.
    auto statuses = std::make_shared<std::pair<std::mutex, std::vector<unsigned>>>();
    statuses->second = std::move(purchase_statuses);
    server_.on("POST", "/api/credits/purchase", [statuses](const Request& request) {
        unsigned status = 200;
        {
            std::lock_guard lock(statuses->first);
            auto& list = statuses->second;
            // With {500, 200} the first purchase gets 500 and later ones 200, because the last
            // entry is not erased. An empty list answers 200.
            if (!list.empty()) {
                status = list.front();
                if (list.size() > 1) list.erase(list.begin());
            }
        }
        const auto body = fennimar_utils::json::parse_json(request.body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
        return Response::json(status, {{"credited", body.is_object() ? body.value("tx_hash", "") : ""}});
    });
}

std::vector<nlohmann::json> FakeBackend::registered_nodes() const {
    std::lock_guard lock(script_->mutex);
    return script_->nodes;
}

// Call it after use_node_registry, which clears these refusals.
void FakeBackend::fail_node_delete(const std::string& node_id, unsigned status) {
    std::lock_guard lock(script_->mutex);
    script_->failing_deletes.insert_or_assign(node_id, status);
}

}  // namespace vtn::testing
