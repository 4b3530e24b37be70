#include "mining/device_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <set>

#include "mining/node_loop.hpp"
#include "mining/socket_events.hpp"
#include "provider/engine/host.hpp"
#include "fennimar_utils/url.hpp"

namespace velantrine::server::mining {

namespace asio = boost::asio;
namespace json = fennimar_utils::json;
using Clock = std::chrono::steady_clock;

fennimar_utils::Status read_json(const json::Value& v, DeviceMessage& out) {
    json::RecordReader r(v, "struct DeviceMessage");
    r.required("type", out.type);
    r.defaulted("nodes", out.nodes);
    return r.finish();
}

std::string device_url(std::string_view backend_url, const DeviceIdentity& identity) {
    return fmt::format("{}/api/mining/device/ws?device_id={}&name={}&platform={}", derive_ws_base(backend_url),
                       fennimar_utils::url::percent_encode(identity.device_id), fennimar_utils::url::percent_encode(identity.name), fennimar_utils::url::percent_encode(identity.platform));
}

std::optional<std::string> device_supply_frame(const DeviceInputs& inputs) {
    auto host = inputs.provider_host ? inputs.provider_host() : nullptr;
    if (!host) return std::nullopt;
    nlohmann::json frame{{"type", "supply"}, {"nodes", host->supply()}};
    return json::to_compact(frame);
}

std::string awake_reply(const std::string& request_id, const std::string& model_id,
                        const std::optional<std::string>& quantization, const std::optional<std::string>& error) {
    nlohmann::json reply{{"type", "awake"},
                         {"request_id", request_id},
                         {"ok", !error.has_value()},
                         {"model_id", model_id},
                         {"quantization", quantization ? nlohmann::json(*quantization) : nlohmann::json()},
                         {"error", error ? nlohmann::json(*error) : nlohmann::json()}};
    return json::to_compact(reply);
}

bool residency_blocked(const MiningClient& client, const NodeRecord& record) {
    return client.authorities.read([&](const std::vector<ResidencyAuthority>& list) {
        for (const ResidencyAuthority& authority : list) {
            if (authority.device_id != record.device_id) continue;
            if (std::find(authority.model_ids.begin(), authority.model_ids.end(), record.model_id) ==
                authority.model_ids.end())
                continue;
            std::optional<std::string_view> quantization;
            if (record.quantization) quantization = *record.quantization;
            if (authority.test && !authority.test(record.model_id, quantization)) return true;
        }
        return false;
    });
}

asio::awaitable<void> reconcile_nodes(std::shared_ptr<MiningClient> client, std::vector<NodeRecord> nodes) {
    const std::optional<std::string> device = client->current_device_id.read([](const auto& d) { return d; });
    std::vector<NodeRecord> kept;
    for (NodeRecord& record : nodes)
        if (!device || record.device_id == *device) kept.push_back(std::move(record));
    client->known_nodes.write([&](auto& known) {
        for (const NodeRecord& record : kept) known.insert_or_assign(record.node_id, record);
    });
    std::set<std::string> listed;
    for (const NodeRecord& record : kept) listed.insert(record.node_id);
    auto stop = [&](const std::string& node_id) {
        client->running.write([&](std::map<std::string, NodeHandle>& running) {
            auto it = running.find(node_id);
            if (it == running.end()) return;
            it->second.task.abort();
            running.erase(it);
        });
    };
    client->running.write([&](std::map<std::string, NodeHandle>& running) {
        for (auto it = running.begin(); it != running.end();) {
            if (listed.contains(it->first)) {
                ++it;
                continue;
            }
            it->second.task.abort();
            it = running.erase(it);
        }
    });
    const std::optional<TokenSource> tokens = client->web_session.read([](const auto& s) { return s; });
    for (const NodeRecord& record : kept) {
        if (record.endpoint.empty()) continue;
        if (client->paused.read([&](const auto& paused) { return paused.contains(record.node_id); })) {
            stop(record.node_id);
            continue;
        }
        if (endpoint_is_loopback(record.endpoint) && residency_blocked(*client, record)) {
            stop(record.node_id);
            continue;
        }
        const bool alive = client->running.read([&](const auto& running) {
            auto it = running.find(record.node_id);
            return it != running.end() && !it->second.task.finished();
        });
        if (alive) continue;
        client->running.write([&](std::map<std::string, NodeHandle>& running) {
            auto it = running.find(record.node_id);
            if (it != running.end() && it->second.task.finished()) running.erase(it);
            start_node_loop(client, running, record, tokens.value_or(TokenSource{}));
        });
    }
    co_return;
}

asio::awaitable<std::optional<std::string>> wake_mount(DeviceInputs inputs, std::string model_id,
                                                       std::optional<std::string> quantization) {
    auto host = inputs.provider_host ? inputs.provider_host() : nullptr;
    if (!host) co_return std::string("provider runtime unavailable");
    if (!host->is_minable(model_id) || !host->spec_for(model_id))
        co_return fmt::format("model '{}' is not provider-hostable", model_id);
    {
        auto refreshing = host->refresh_active_checkpoints();
        co_await std::move(refreshing);
    }
    std::string key = quantization ? fmt::format("{}::{}", model_id, *quantization) : model_id;
    auto mounting = host->try_mount(std::move(key));
    auto mounted = co_await std::move(mounting);
    if (!mounted) co_return mounted.error();
    co_return std::nullopt;
}

namespace {

struct DeviceSocketGuard {
    std::shared_ptr<net::WebSocket> ws;
    std::shared_ptr<SocketEvents> events;
    ~DeviceSocketGuard() {
        events->close();
        ws->abort();
    }
};

std::string text_of(const nlohmann::json& message, const char* name) {
    auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<fennimar_utils::Status> send_text(std::shared_ptr<PacketWriter> writer, std::string text) {
    net::WsMessage message{.kind = net::WsMessage::Kind::Text, .data = std::move(text)};
    auto sending = writer->send_message(std::move(message));
    co_return co_await std::move(sending);
}

}  // namespace

asio::awaitable<bool> run_device_once(std::shared_ptr<MiningClient> client, std::string url, DeviceInputs inputs) {
    const MiningTimings& timings = client->env().timings;
    std::optional<std::string> token = inputs.tokens ? inputs.tokens() : std::nullopt;
    std::optional<net::WsConnectOptions> options = build_ws_request(url, token);
    if (!options) {
        spdlog::error("Mining device WS request build failed");
        co_return false;
    }
    options->extra_ca_file = client->env().extra_ca_file;
    auto connecting = outside_cancellation(net::ws_connect(std::move(*options)));
    auto connected = co_await std::move(connecting);
    if (!connected) {
        spdlog::debug("Mining device WS connect failed: {}", connected.error().message.value_or(""));
        co_return false;
    }
    std::shared_ptr<net::WebSocket> ws = std::move(*connected);
    auto writer = std::make_shared<PacketWriter>(ws);
    auto events = std::make_shared<SocketEvents>(64);
    bool traffic = false;
    {
        DeviceSocketGuard guard{ws, events};
        start_socket_events(client->executor(), ws, events, tick_for(std::min(timings.ping, timings.idle)));
        if (auto supply = device_supply_frame(inputs)) {
            auto sending = send_text(writer, std::move(*supply));
            (void)co_await std::move(sending);
        }
        auto ping_due = Clock::now();
        auto idle_deadline = Clock::now() + timings.idle;
        for (;;) {
            const auto now = Clock::now();
            if (now >= idle_deadline) break;
            if (now >= ping_due) {
                auto pinging = writer->send(encode(packet::Ping{}));
                if (!co_await std::move(pinging)) break;
                if (auto supply = device_supply_frame(inputs)) {
                    auto sending = send_text(writer, std::move(*supply));
                    (void)co_await std::move(sending);
                }
                ping_due = now + timings.ping;
                continue;
            }
            auto receiving = events->channel().receive();
            std::optional<SocketEvent> received = co_await std::move(receiving);
            if (!received || received->kind == SocketEvent::Kind::Closed) break;
            if (received->kind == SocketEvent::Kind::Tick) continue;
            SocketEvent& event = *received;
            traffic = true;
            if (event.kind == SocketEvent::Kind::Message && event.message.kind == net::WsMessage::Kind::Binary) {
                auto decoded = decode(event.message.data);
                if (decoded && std::holds_alternative<packet::Ping>(*decoded)) {
                    auto sending = writer->send(encode(packet::Pong{}));
                    (void)co_await std::move(sending);
                }
            } else if (event.kind == SocketEvent::Kind::Message && event.message.kind == net::WsMessage::Kind::Text) {
                auto parsed = json::parse_json(event.message.data);
                if (parsed && parsed->is_object()) {
                    auto type = parsed->find("type");
                    if (type != parsed->end() && type->is_string() && *type == "wake") {
                        const std::string request_id = text_of(*parsed, "request_id");
                        const std::string model_id = text_of(*parsed, "model_id");
                        std::optional<std::string> quantization;
                        if (auto q = parsed->find("quantization"); q != parsed->end() && q->is_string())
                            quantization = q->get<std::string>();
                        auto waking = wake_mount(inputs, model_id, quantization);
                        std::optional<std::string> error = co_await std::move(waking);
                        auto sending = send_text(writer, awake_reply(request_id, model_id, quantization, error));
                        (void)co_await std::move(sending);
                    } else if (type != parsed->end() && type->is_string() && *type == "nodes") {
                        auto message = json::parse_record<DeviceMessage>(event.message.data);
                        if (message) {
                            auto reconciling = reconcile_nodes(client, std::move(message->nodes));
                            co_await std::move(reconciling);
                        }
                    }
                }
            }
            idle_deadline = Clock::now() + timings.idle;
        }
    }
    auto aborting = abort_all_nodes(client);
    co_await std::move(aborting);
    co_return traffic;
}

namespace {

asio::awaitable<void> device_loop(std::shared_ptr<MiningClient> client, DeviceInputs inputs) {
    client->web_session.write([&](auto& s) { s = inputs.tokens; });
    const MiningTimings& timings = client->env().timings;
    unsigned failures = 0;
    for (;;) {
        if (!client->enabled.read([](bool on) { return on; })) {
            auto aborting = abort_all_nodes(client);
            co_await std::move(aborting);
            auto sleeping = fennimar_utils::async::sleep_for(timings.device_disabled);
            co_await std::move(sleeping);
            continue;
        }
        const DeviceIdentity identity = inputs.identity ? inputs.identity() : DeviceIdentity{};
        client->current_device_id.write([&](auto& id) { id = identity.device_id; });
        const std::optional<std::string> token = inputs.tokens ? inputs.tokens() : std::nullopt;
        if (identity.device_id.empty() || !token) {
            auto sleeping = fennimar_utils::async::sleep_for(timings.device_no_identity);
            co_await std::move(sleeping);
            continue;
        }
        const std::string url = device_url(client->env().backend_url ? client->env().backend_url() : "", identity);
        auto once = run_device_once(client, url, inputs);
        const bool traffic = co_await std::move(once);
        failures = traffic ? 0 : std::min(failures + 1, 10u);
        const auto wait = backoff(timings, failures);
        spdlog::info("Mining device WS reconnecting in {}s", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        auto sleeping = fennimar_utils::async::sleep_for(wait);
        co_await std::move(sleeping);
    }
}

}  // namespace

TaskHandle spawn(std::shared_ptr<MiningClient> client, DeviceInputs inputs) {
    auto executor = client->executor();
    return spawn_task(executor, device_loop(std::move(client), std::move(inputs)), "mining device loop");
}

}  // namespace velantrine::server::mining
