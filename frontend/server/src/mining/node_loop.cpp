#include "mining/node_loop.hpp"

#include "mining/socket_events.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/url.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <chrono>
#include <limits>

namespace velantrine::server::mining {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// After an abort the relays that hold their descriptor still answer on the
// socket; it is dropped once the slot map is empty.
asio::awaitable<void> linger(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<SlotMap> slots,
                             std::chrono::milliseconds tick) {
    while (!slots->read([](const auto& map) { return map.empty(); })) {
        auto sleeping = fennimar_utils::async::sleep_for(tick);
        co_await std::move(sleeping);
    }
    ws->abort();
}

std::vector<JobSlot> take_all(SlotMap& slots) {
    return slots.write([](std::map<std::string, JobSlot>& map) {
        std::vector<JobSlot> out;
        for (auto& [key, slot] : map) out.push_back(std::move(slot));
        map.clear();
        return out;
    });
}

// The end of a connection: every relay is aborted (normal end) or left to
// finish (the loop itself was aborted).
struct ConnectionGuard {
    asio::any_io_executor executor;
    std::shared_ptr<net::WebSocket> ws;
    std::shared_ptr<SlotMap> slots;
    std::shared_ptr<SocketEvents> events;
    std::chrono::milliseconds tick;
    bool ended = false;

    ~ConnectionGuard() {
        events->close();
        if (ended) {
            for (JobSlot& slot : take_all(*slots)) slot.task.abort();
            ws->abort();
            return;
        }
        try {
            fennimar_utils::async::spawn(executor, linger(ws, slots, tick), "mining node linger");
        } catch (...) {
            ws->abort();
        }
    }
};

}  // namespace

std::string node_url(std::string_view backend_url, const NodeRecord& record) {
    return fmt::format("{}/api/mining/nodes/{}/ws?device_id={}", derive_ws_base(backend_url), record.node_id,
                       fennimar_utils::url::percent_encode(record.device_id));
}

asio::awaitable<bool> run_node_once(std::shared_ptr<MiningClient> client, std::string url, TokenSource tokens,
                                    std::string endpoint, std::optional<std::string> endpoint_key,
                                    std::size_t max_jobs) {
    const MiningTimings& timings = client->env().timings;
    std::optional<std::string> token = tokens ? tokens() : std::nullopt;
    std::optional<net::WsConnectOptions> options = build_ws_request(url, token);
    if (!options) co_return false;
    options->extra_ca_file = client->env().extra_ca_file;
    auto connecting = outside_cancellation(net::ws_connect(std::move(*options)));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return false;

    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<net::WebSocket> ws = std::move(*connected);
    auto writer = std::make_shared<PacketWriter>(ws);
    auto slots = std::make_shared<SlotMap>();
    auto events = std::make_shared<SocketEvents>(256);
    ConnectionGuard guard{executor, ws, slots, events, std::min<std::chrono::milliseconds>(timings.ping, std::chrono::seconds(1))};
    // The socket's strand is this loop's: the reader, the jobs and their
    // writes run there, each read and write in place.
    start_socket_events(executor, ws, events,
                        tick_for(std::min({timings.ping, timings.inflight, timings.idle})));
    auto relay = std::make_shared<RelayContext>(
        RelayContext{client->local_http(), timings, client->env().descriptor_cap, client->local_app, client->descriptors});

    const auto start = Clock::now();
    auto ping_due = start;
    auto inflight_due = start + timings.inflight;
    auto idle_deadline = start + timings.idle;
    bool traffic = false;
    {
        auto pushing = push_inflight(writer, slots);
        co_await std::move(pushing);
    }

    for (;;) {
        auto now = Clock::now();
        if (now >= idle_deadline) break;
        if (now >= ping_due) {
            auto sending = writer->send(encode(packet::Ping{}));
            if (!co_await std::move(sending)) break;
            ping_due = now + timings.ping;
            continue;
        }
        if (now >= inflight_due) {
            auto pushing = push_inflight(writer, slots);
            co_await std::move(pushing);
            inflight_due = now + timings.inflight;
            continue;
        }
        auto receiving = events->channel().receive();
        std::optional<SocketEvent> received = co_await std::move(receiving);
        if (!received || received->kind == SocketEvent::Kind::Closed) break;
        if (received->kind == SocketEvent::Kind::Tick) continue;  // the timers are looked at above
        SocketEvent& event = *received;
        traffic = true;
        idle_deadline = Clock::now() + timings.idle;
        if (event.kind != SocketEvent::Kind::Message || event.message.kind != net::WsMessage::Kind::Binary) continue;

        auto decoded = decode(event.message.data);
        if (!decoded) {
            // The peer can send as many as it likes.
            static fennimar_utils::log::RepeatedWarning undecodable;
            undecodable.warn("bad packet", fmt::format("Bad mining packet: {}", fennimar_utils::log::cut(decoded.error())));
            continue;
        }
        if (auto* open = std::get_if<packet::Open>(&*decoded)) {
            const std::string key = hex_stream_id(open->stream);
            const bool full = slots->read([&](const std::map<std::string, JobSlot>& map) {
                return map.size() >= max_jobs && !map.contains(key);
            });
            if (full) {
                // The node runs what it announced; the backend places the rest elsewhere.
                auto refusing = writer->send(encode(packet::Refuse{open->stream}));
                (void)co_await std::move(refusing);
                continue;
            }
            auto channel = std::make_shared<JobEvents>(std::numeric_limits<std::size_t>::max());
            JobSlot slot{.events = std::make_shared<JobEventSender>(channel)};
            slot.task = spawn_task_on(executor,
                                      run_job(endpoint, endpoint_key, channel, writer, slots, open->stream, relay),
                                      "mining job");
            std::optional<JobSlot> replaced;
            slots->write([&](std::map<std::string, JobSlot>& map) {
                auto it = map.find(key);
                if (it != map.end()) {
                    replaced = std::move(it->second);
                    it->second = std::move(slot);
                } else {
                    map.emplace(key, std::move(slot));
                }
            });
        } else if (auto* data = std::get_if<packet::Data>(&*decoded)) {
            const std::string key = hex_stream_id(data->stream);
            slots->read([&](const std::map<std::string, JobSlot>& map) {
                auto it = map.find(key);
                if (it != map.end()) it->second.events->send(JobEvent{.kind = JobEvent::Kind::Data, .data = std::move(data->payload)});
            });
        } else if (auto* end = std::get_if<packet::End>(&*decoded)) {
            const std::string key = hex_stream_id(end->stream);
            slots->read([&](const std::map<std::string, JobSlot>& map) {
                auto it = map.find(key);
                if (it != map.end()) it->second.events->send(JobEvent{.kind = JobEvent::Kind::End});
            });
        } else if (std::holds_alternative<packet::Ping>(*decoded)) {
            auto sending = writer->send(encode(packet::Pong{}));
            (void)co_await std::move(sending);
        } else if (auto* cancel = std::get_if<packet::Cancel>(&*decoded)) {
            std::optional<JobSlot> cancelled = slots->write([&](std::map<std::string, JobSlot>& map) -> std::optional<JobSlot> {
                for (auto it = map.begin(); it != map.end(); ++it) {
                    if (it->second.request_id && *it->second.request_id == cancel->request_id) {
                        JobSlot slot = std::move(it->second);
                        map.erase(it);
                        return slot;
                    }
                }
                return std::nullopt;
            });
            if (cancelled) {
                cancelled->task.abort();
                cancelled.reset();
                auto pushing = push_inflight(writer, slots);
                co_await std::move(pushing);
            }
        }
        // Refuse, Pong and Inflight from the backend: nothing.
    }
    guard.ended = true;
    co_return traffic;
}

asio::awaitable<void> run_node_loop(std::shared_ptr<MiningClient> client, NodeRecord record, TokenSource tokens) {
    const std::string endpoint(trim_slashes(record.endpoint));
    const std::optional<std::string> endpoint_key = record.endpoint_key;
    const std::string url = node_url(client->env().backend_url ? client->env().backend_url() : "", record);
    unsigned failures = 0;
    for (;;) {
        if (!client->enabled.read([](bool on) { return on; })) co_return;
        if (!client->running.read([&](const auto& running) { return running.contains(record.node_id); })) co_return;
        auto once = run_node_once(client, url, tokens, endpoint, endpoint_key, client->job_cap(record.node_id));
        const bool traffic = co_await std::move(once);
        failures = traffic ? 0 : std::min(failures + 1, 10u);
        auto sleeping = fennimar_utils::async::sleep_for(backoff(client->env().timings, failures));
        co_await std::move(sleeping);
    }
}

NodeHandle start_node_loop(const std::shared_ptr<MiningClient>& client, std::map<std::string, NodeHandle>& running,
                           const NodeRecord& record, TokenSource tokens) {
    NodeHandle handle{spawn_task(client->executor(), run_node_loop(client, record, std::move(tokens)),
                                 "mining node " + record.node_id)};
    running.insert_or_assign(record.node_id, handle);
    return handle;
}

asio::awaitable<void> pause_node(std::shared_ptr<MiningClient> client, std::string node_id) {
    client->paused.write([&](auto& paused) { paused.insert(node_id); });
    client->running.write([&](std::map<std::string, NodeHandle>& running) {
        auto it = running.find(node_id);
        if (it == running.end()) return;
        it->second.task.abort();
        running.erase(it);
    });
    co_return;
}

asio::awaitable<void> resume_node(std::shared_ptr<MiningClient> client, std::string node_id) {
    client->paused.write([&](auto& paused) { paused.erase(node_id); });
    std::optional<NodeRecord> record = client->known_nodes.read([&](const auto& nodes) -> std::optional<NodeRecord> {
        auto it = nodes.find(node_id);
        if (it == nodes.end()) return std::nullopt;
        return it->second;
    });
    std::optional<TokenSource> tokens = client->web_session.read([](const auto& s) { return s; });
    if (!record || record->endpoint.empty() || !tokens) co_return;
    client->running.write([&](std::map<std::string, NodeHandle>& running) {
        if (running.contains(node_id)) return;
        start_node_loop(client, running, *record, *tokens);
    });
}

asio::awaitable<void> abort_all_nodes(std::shared_ptr<MiningClient> client) {
    client->running.write([](std::map<std::string, NodeHandle>& running) {
        for (auto& [id, handle] : running) handle.task.abort();
        running.clear();
    });
    co_return;
}

asio::awaitable<void> enforce_residency(std::shared_ptr<MiningClient> client, ResidencyTest is_resident) {
    struct Entry {
        std::string node_id;
        std::string model_id;
        std::optional<std::string> quantization;
    };
    std::vector<Entry> snapshot = client->known_nodes.read([](const auto& nodes) {
        std::vector<Entry> out;
        for (const auto& [id, record] : nodes) out.push_back(Entry{id, record.model_id, record.quantization});
        return out;
    });
    for (const Entry& entry : snapshot) {
        std::optional<std::string_view> quantization;
        if (entry.quantization) quantization = *entry.quantization;
        if (is_resident && is_resident(entry.model_id, quantization)) continue;
        auto pausing = pause_node(client, entry.node_id);
        co_await std::move(pausing);
    }
}

}  // namespace velantrine::server::mining
