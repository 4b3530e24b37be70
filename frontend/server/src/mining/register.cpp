/*
 * Keeps this device's entries in the backend's node registry in order through GET, POST and DELETE
 * requests under one path. Ensuring a registration first heals: it lists the device's nodes, picks
 * those with the same model and quantization, and deletes all but one where it can. A new node is
 * posted only if healing kept none. Listing returns its error to the caller, whereas registering
 * and deleting log theirs and go on with an empty id or an outcome. The coroutines take their
 * arguments by value, so these stay alive while a request is pending.
 */
#include "mining/register.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::mining {

namespace asio = boost::asio;
using fennimar_utils::Result;

namespace {

bool ok_status(int status) { return status >= 200 && status <= 299; }

// Plain functions: g++ 12 mishandles temporaries of large initialisers in coroutines.
nlohmann::ordered_json registration_body(const NodeRegistration& node) {
    // An absent quantization is sent as an explicit null, so the key is present either way.
    return nlohmann::ordered_json{
        {"model_id", node.model_id},
        {"quantization", node.quantization ? nlohmann::ordered_json(*node.quantization) : nlohmann::ordered_json()},
        {"endpoint", node.endpoint},
        {"endpoint_key", nullptr},
        {"device_id", node.device_id},
        {"device_name", node.device_name},
        {"hardware_tag", node.hardware_tag},
        {"max_concurrent", node.max_concurrent}};
}

// Reads the answer leniently: a missing or non-array "nodes" gives an empty list, and malformed
// entries are skipped. Types are tested before each get(), which would throw on a mismatch.
std::vector<OurNode> our_nodes(const nlohmann::json& answer, const std::string& device_id) {
    std::vector<OurNode> out;
    const auto nodes = answer.find("nodes");
    if (nodes == answer.end() || !nodes->is_array()) return out;
    for (const auto& node : *nodes) {
        if (!node.is_object()) continue;
        const auto device = node.find("device_id");
        // Healing deletes from this list, so letting another device's nodes through would remove
        // registrations that are not ours.
        if (device == node.end() || !device->is_string() || device->get<std::string>() != device_id) continue;
        const auto id = node.find("node_id");
        const auto model = node.find("model_id");
        if (id == node.end() || !id->is_string() || model == node.end() || !model->is_string()) continue;
        OurNode our{.node_id = id->get<std::string>(), .model_id = model->get<std::string>(), .device_id = device_id};
        // Endpoint and quantization are optional; a missing or null value leaves the field at its
        // default and the node stays in the list.
        if (auto e = node.find("endpoint"); e != node.end() && e->is_string()) our.endpoint = e->get<std::string>();
        if (auto q = node.find("quantization"); q != node.end() && q->is_string()) our.quantization = q->get<std::string>();
        out.push_back(std::move(our));
    }
    return out;
}

// None means the id could not be read, not that the registration failed; the caller has already
// seen a 2xx status.
std::optional<std::string> registered_id(const std::string& body) {
    auto parsed = fennimar_utils::json::parse_json(body);
    if (!parsed) return std::nullopt;
    const auto inner = parsed->find("node");
    if (inner == parsed->end() || !inner->is_object()) return std::nullopt;
    const auto id = inner->find("node_id");
    if (id == inner->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// Two absent values match, but absent and "q4" do not. The strings are compared only after both
// are known to be present.
bool same_quantization(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

asio::awaitable<Result<std::vector<OurNode>>> list_our_nodes(BackendAccess access, std::string device_id) {
    auto sending = provider::engine::backend_request(std::move(access), "GET", "/api/mining/nodes", std::nullopt);
    // An awaitable can be moved but not copied, so a named one has to be moved into co_await.
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // The status is checked before parsing, so an error page is reported with its status and body
    // and not as bad JSON.
    if (!ok_status(response->status))
        co_return fennimar_utils::err(fmt::format("listing mining nodes failed (HTTP {}): {}",
                                                  fennimar_utils::http::status_text(response->status), response->body));
    auto parsed = fennimar_utils::json::parse_json(response->body);
    if (!parsed) co_return std::unexpected(fennimar_utils::extend_err(std::move(parsed.error()), "parsing mining nodes"));
    co_return our_nodes(*parsed, device_id);
}

asio::awaitable<std::optional<std::string>> register_node(BackendAccess access, NodeRegistration node) {
    // `node` is passed by reference and not moved, because the log lines below still use its model
    // and endpoint.
    nlohmann::ordered_json body = registration_body(node);
    auto sending = provider::engine::backend_request(std::move(access), "POST", "/api/mining/nodes", std::move(body));
    auto response = co_await std::move(sending);
    if (!response) {
        spdlog::warn("registering node for {} failed: {}", node.model_id, response.error().to_string());
        co_return std::nullopt;
    }
    if (!ok_status(response->status)) {
        spdlog::warn("registering node for {} failed (HTTP {}): {} — is it registered as a minable model?",
                     node.model_id, fennimar_utils::http::status_text(response->status), response->body);
        co_return std::nullopt;
    }
    std::printf("Registered mining node for %s at %s\n", node.model_id.c_str(), node.endpoint.c_str());
    // Output to a pipe or file is usually buffered; flushing makes the line visible at once.
    std::fflush(stdout);
    co_return registered_id(response->body);
}

asio::awaitable<HealOutcome> heal_node_registration(BackendAccess access, NodeRegistration node) {
    // `access` is copied here because the deletes below need it again.
    auto listing = list_our_nodes(access, node.device_id);
    auto listed = co_await std::move(listing);
    std::vector<OurNode> candidates;
    // A failed listing is treated like an empty one: no candidates, the default outcome, and
    // ensure_node_registered() goes on to register.
    if (listed)
        for (OurNode& n : *listed)
            if (n.model_id == node.model_id && same_quantization(n.quantization, node.quantization))
                candidates.push_back(std::move(n));
    if (candidates.empty()) co_return HealOutcome{};

    std::optional<std::string> keeper;
    // The first match in answer order wins; a second node at the same endpoint is a duplicate and
    // is deleted below.
    for (const OurNode& n : candidates)
        if (n.endpoint == node.endpoint) {
            keeper = n.node_id;
            break;
        }
    for (const OurNode& n : candidates) {
        if (keeper && n.node_id == *keeper) continue;
        spdlog::warn("removing stale/duplicate node {} for {} (endpoint {} -> {})", n.node_id, node.model_id,
                     n.endpoint, node.endpoint);
        auto deleting = provider::engine::backend_request(access, "DELETE", "/api/mining/nodes/" + n.node_id,
                                                          std::nullopt);
        auto deleted = co_await std::move(deleting);
        // 404 means the node is already gone, which is the result wanted.
        if (deleted && (ok_status(deleted->status) || deleted->status == 404)) continue;
        spdlog::warn("failed to delete stale node {} for {} ({})", n.node_id, node.model_id,
                     deleted ? fmt::format("HTTP {}", fennimar_utils::http::status_text(deleted->status))
                             : deleted.error().to_string());
        // A node that could not be deleted still exists, so it becomes the keeper if there is
        // none, and the remaining ones are still removed. With a and c both at an old endpoint and
        // a failing with 500, a is kept and c deleted.
        if (!keeper) keeper = n.node_id;
    }
    if (keeper) co_return HealOutcome{.kind = HealOutcome::Kind::Kept, .node_id = *keeper};
    co_return HealOutcome{.kind = HealOutcome::Kind::Removed};
}

asio::awaitable<std::optional<std::string>> ensure_node_registered(BackendAccess access, NodeRegistration node) {
    auto healing = heal_node_registration(access, node);
    HealOutcome outcome = co_await std::move(healing);
    // A kept node's id is returned without sending a POST.
    if (outcome.kind == HealOutcome::Kind::Kept) co_return outcome.node_id;
    auto registering = register_node(std::move(access), std::move(node));
    co_return co_await std::move(registering);
}

}  // namespace velantrine::server::mining
