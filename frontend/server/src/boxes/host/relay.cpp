#include "boxes/host/relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "boxes/host/host.hpp"
#include "boxes/host/local_state.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/url.hpp"

namespace velantrine::server::boxes::relay {

namespace asio = boost::asio;
namespace fu = fennimar_utils;

namespace {

constexpr std::size_t kQueue = 128;

// What a queued frame costs: its payload, and a little for the frame itself.
std::size_t frame_cost(const fb::Frame& frame) {
    constexpr std::size_t kFrame = 64;
    if (const auto* d = std::get_if<fb::Data>(&frame)) return kFrame + d->payload.size();
    return kFrame;
}

struct Relay {
    explicit Relay(std::shared_ptr<net::Budget> b)
        : budget(b ? std::move(b) : net::Budget::process()),
          held(*budget, net::Share::Outside, net::Reserve::Never),
          to_guest_held(*budget, net::Share::Outside, net::Reserve::Never) {}
    // 128 frames at most, and no more bytes than the outsiders' share has room for.
    fu::async::Channel<fb::Frame> queue{kQueue};
    std::mutex mutex;
    std::shared_ptr<net::Budget> budget;
    net::Hold held;       // under `mutex`
    std::size_t queued = 0;  // the bytes of the frames in `queue`
    // The backend's frames in the agent's queue (128 frames there), charged
    // to the same share until written: a guest that does not read holds them.
    net::Hold to_guest_held;     // under `mutex`
    std::size_t to_guest = 0;    // their bytes
    // Backend streams ended at that bound: the rest of each goes nowhere.
    std::unordered_set<std::string> ended_to_guest;
    std::unordered_map<std::string, fb::StreamId> guest_to_backend;  // by stream_key
    std::unordered_map<std::string, fb::StreamId> backend_to_guest;
    // Backend streams that lost a frame: refused before anything else goes out.
    std::vector<fb::StreamId> to_refuse;
    std::unordered_set<std::string> refused;
};

struct Task {
    std::atomic<bool> stop{false};
    asio::any_io_executor executor;
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    std::mutex mutex;
    std::shared_ptr<net::WebSocket> ws;  // the current backend link
};

std::atomic<std::uint64_t> g_next{1};
std::mutex g_mutex;
std::unordered_map<std::string, std::shared_ptr<Relay>> g_relays;
std::unordered_map<std::string, std::shared_ptr<Task>> g_tasks;
Config g_config;

std::shared_ptr<Relay> relay_of(const std::string& box_id) {
    std::lock_guard lock(g_mutex);
    auto it = g_relays.find(box_id);
    return it == g_relays.end() ? nullptr : it->second;
}

Config config() {
    std::lock_guard lock(g_mutex);
    return g_config;
}

const fb::StreamId* id_of(const fb::Frame& f) {
    return std::visit(
        [](const auto& x) -> const fb::StreamId* {
            if constexpr (requires { x.id; }) return &x.id;
            else return nullptr;
        },
        f);
}

std::string id_list(const fb::StreamId& id) {
    std::string out = "[";
    for (std::size_t i = 0; i < id.size(); ++i) out += (i ? ", " : "") + std::to_string(id[i]);
    return out + "]";
}

// Drops the pairing of backend stream `b`, if any.
void unmap_backend(Relay& r, const fb::StreamId& b) {
    auto it = r.backend_to_guest.find(fb::stream_key(b));
    if (it == r.backend_to_guest.end()) return;
    r.guest_to_backend.erase(fb::stream_key(it->second));
    r.backend_to_guest.erase(it);
}

asio::awaitable<void> default_sleep(std::chrono::seconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> writer(std::shared_ptr<Relay> r, std::shared_ptr<net::WebSocket> ws) {
    // Only the message stays while it is written: the frame and its encoding go first.
    auto send = [&](fb::Frame f) -> asio::awaitable<bool> {
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary};
        {
            auto wire = fb::encode_frame(f);
            f = fb::Ping{};
            m.data.assign(wire.begin(), wire.end());
        }
        auto st = co_await ws->write(std::move(m));
        co_return st.has_value();
    };
    for (;;) {
        auto frame = co_await r->queue.receive();
        if (!frame) break;
        std::vector<fb::StreamId> refuse;
        bool skip = false;
        {
            std::lock_guard lock(r->mutex);
            r->queued -= std::min(r->queued, frame_cost(*frame));
            r->held.shrink_to(r->queued);
            refuse.swap(r->to_refuse);
            for (const auto& b : refuse) r->refused.insert(fb::stream_key(b));
            if (const auto* id = id_of(*frame)) skip = r->refused.contains(fb::stream_key(*id));
        }
        for (const auto& b : refuse) {
            fb::Frame f = fb::Refuse{b};
            if (!co_await send(std::move(f))) co_return;
        }
        if (!skip && !co_await send(std::move(*frame))) co_return;
    }
    (void)co_await ws->close(1000, "");
}

asio::awaitable<void> run(std::string box_id, std::shared_ptr<Task> task) {
    std::uint32_t attempts = 0;
    auto sleep = config().sleep;
    if (!sleep) sleep = default_sleep;
    while (!task->stop) {
        auto token = local_state::load_token(box_id);
        if (!token) {
            co_await sleep(std::chrono::seconds(10));
            continue;
        }
        if (!host::HOST().is_up(box_id)) {
            co_await sleep(std::chrono::seconds(2));
            continue;
        }
        const bool closed = co_await connect_and_bridge(box_id, *token);
        if (task->stop) break;
        co_await sleep(next_delay(attempts, closed));
    }
}

}  // namespace

void configure(Config c) {
    std::lock_guard lock(g_mutex);
    g_config = std::move(c);
}

fb::StreamId allocate_guest_id() {
    const std::uint64_t n = g_next.fetch_add(1) | (std::uint64_t{1} << 63);
    fb::StreamId id{};
    for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return id;
}

std::string agent_link_url(const std::string& backend_base, const std::string& box_id) {
    std::string base = backend_base;
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (auto pos = base.find(from); pos != std::string::npos; pos = base.find(from, pos + to.size()))
            base.replace(pos, from.size(), to);
    };
    replace_all("https://", "wss://");
    replace_all("http://", "ws://");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/boxes/" + fu::url::percent_encode(box_id) + "/agent";
}

std::chrono::seconds next_delay(std::uint32_t& attempts, bool closed_by_backend) {
    if (closed_by_backend) {
        attempts = 0;
        return std::chrono::seconds(2);
    }
    if (attempts < UINT32_MAX) ++attempts;
    const auto shift = std::min<std::uint32_t>(attempts, 4);
    return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{2} << shift, 30));
}

bool has_relay(const std::string& box_id) { return relay_of(box_id) != nullptr; }

void ensure(const std::string& box_id) {
    auto c = config();
    if (!c.executor) return;
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(g_mutex);
        if (g_tasks.contains(box_id)) return;
        task = std::make_shared<Task>();
        task->executor = c.executor;
        g_tasks[box_id] = task;
    }
    asio::co_spawn(c.executor, run(box_id, task), asio::bind_cancellation_slot(task->signal->slot(), asio::detached));
}

void reconcile(const std::vector<std::string>& keep) {
    std::vector<std::shared_ptr<Task>> ended;
    std::vector<std::shared_ptr<Relay>> dropped;
    {
        std::lock_guard lock(g_mutex);
        for (auto it = g_tasks.begin(); it != g_tasks.end();) {
            if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
                ++it;
                continue;
            }
            ended.push_back(it->second);
            if (auto r = g_relays.find(it->first); r != g_relays.end()) {
                dropped.push_back(r->second);
                g_relays.erase(r);
            }
            it = g_tasks.erase(it);
        }
        std::vector<std::string> orphans;
        for (const auto& [id, r] : g_relays)
            if (!g_tasks.contains(id)) orphans.push_back(id);
        for (const auto& id : orphans) {
            dropped.push_back(g_relays[id]);
            g_relays.erase(id);
        }
    }
    for (auto& r : dropped) r->queue.close();
    for (auto& t : ended) {
        t->stop = true;
        std::shared_ptr<net::WebSocket> ws;
        {
            std::lock_guard lock(t->mutex);
            ws = t->ws;
        }
        asio::post(t->executor, [t, ws] {
            if (ws) ws->abort();
            t->signal->emit(asio::cancellation_type::terminal);
        });
    }
}

std::optional<fb::Frame> from_guest(const std::string& box_id, const fb::Frame& frame) {
    if (std::holds_alternative<fb::Ping>(frame)) return fb::Ping{};
    if (std::holds_alternative<fb::Open>(frame)) return std::nullopt;
    auto r = relay_of(box_id);
    if (!r) return std::nullopt;
    const auto* g = id_of(frame);
    std::lock_guard lock(r->mutex);
    auto it = r->guest_to_backend.find(fb::stream_key(*g));
    if (it == r->guest_to_backend.end()) return std::nullopt;
    const fb::StreamId b = it->second;
    if (const auto* d = std::get_if<fb::Data>(&frame)) return fb::Data{b, d->payload};
    r->backend_to_guest.erase(fb::stream_key(b));
    r->guest_to_backend.erase(it);
    if (std::holds_alternative<fb::End>(frame)) return fb::End{b};
    return fb::Refuse{b};
}

bool send_to_backend(const std::string& box_id, const fb::Frame& frame) {
    auto r = relay_of(box_id);
    if (!r) return false;
    const std::size_t cost = frame_cost(frame);
    bool charged = false;
    {
        std::lock_guard lock(r->mutex);
        if (r->held.grow_to(r->queued + cost)) r->queued += cost, charged = true;
    }
    if (charged && r->queue.try_send(frame)) return true;
    // A stream that lost a frame must not end as if it were whole.
    std::lock_guard lock(r->mutex);
    if (charged) {
        r->queued -= cost;
        r->held.shrink_to(r->queued);
    }
    if (const auto* b = id_of(frame)) {
        unmap_backend(*r, *b);
        r->to_refuse.push_back(*b);
        spdlog::warn("box-relay: backend queue full for {}: stream refused", box_id);
    }
    return false;
}

fb::StreamId resolve_guest_id(const std::string& box_id, const fb::StreamId& backend_id) {
    auto r = relay_of(box_id);
    if (!r) return backend_id;
    std::lock_guard lock(r->mutex);
    auto it = r->backend_to_guest.find(fb::stream_key(backend_id));
    return it == r->backend_to_guest.end() ? backend_id : it->second;
}

void release_mapping(const std::string& box_id, const fb::StreamId& backend_id, const fb::StreamId& guest_id) {
    auto r = relay_of(box_id);
    if (!r) return;
    std::lock_guard lock(r->mutex);
    r->backend_to_guest.erase(fb::stream_key(backend_id));
    r->guest_to_backend.erase(fb::stream_key(guest_id));
}

namespace {

// The charge of one backend frame in the agent's queue, given back once the
// agent's writer is done with it (or the queue goes).
struct ToGuest {
    ToGuest(std::shared_ptr<Relay> r, std::size_t n) : relay(std::move(r)), cost(n) {}
    ToGuest(const ToGuest&) = delete;
    ToGuest& operator=(const ToGuest&) = delete;
    std::shared_ptr<Relay> relay;
    std::size_t cost;
    ~ToGuest() {
        std::lock_guard lock(relay->mutex);
        relay->to_guest -= std::min(relay->to_guest, cost);
        relay->to_guest_held.shrink_to(relay->to_guest);
    }
};

// Null when the share has no room for the frame.
fb::Charge charge_to_guest(const std::shared_ptr<Relay>& r, const fb::Frame& frame) {
    const std::size_t cost = frame_cost(frame);
    std::lock_guard lock(r->mutex);
    if (!r->to_guest_held.grow_to(r->to_guest + cost)) return nullptr;
    r->to_guest += cost;
    return std::make_shared<ToGuest>(r, cost);
}

// Sends a frame to the agent; one it cannot take ends backend stream `b`.
asio::awaitable<void> deliver(std::string box_id, fb::Frame out, fb::StreamId b, fb::StreamId g,
                              fb::Charge charge = {}) {
    auto sent = co_await host::send_frame(box_id, std::move(out), std::move(charge));
    if (sent) co_return;
    release_mapping(box_id, b, g);
    fb::Frame refuse = fb::Refuse{b};
    (void)send_to_backend(box_id, refuse);
}

// Ends backend stream `b` whose frame found no room toward the guest: refused
// both ways, as a stream that lost a frame must not end as if it were whole.
asio::awaitable<void> end_toward_guest(const std::string& box_id, const std::shared_ptr<Relay>& r, fb::StreamId b,
                                       fb::StreamId g) {
    {
        std::lock_guard lock(r->mutex);
        r->ended_to_guest.insert(fb::stream_key(b));
    }
    static fu::log::RepeatedWarning warning;
    warning.warn("to guest", fmt::format("box-relay: the queue to the agent of {} passed its {} byte share: stream refused",
                                         fu::log::cut(box_id), r->budget->limit(net::Share::Outside)));
    release_mapping(box_id, b, g);
    fb::Frame refuse = fb::Refuse{b};
    (void)send_to_backend(box_id, refuse);
    (void)co_await host::send_frame(box_id, fb::Refuse{g});
}

bool ended_toward_guest(const std::shared_ptr<Relay>& r, const fb::StreamId& b, bool forget) {
    if (!r) return false;
    std::lock_guard lock(r->mutex);
    if (forget) return r->ended_to_guest.erase(fb::stream_key(b)) > 0;
    return r->ended_to_guest.contains(fb::stream_key(b));
}

}  // namespace

asio::awaitable<void> from_backend(const std::string& box_id, fb::Frame frame) {
    auto r = relay_of(box_id);
    if (auto* o = std::get_if<fb::Open>(&frame)) {
        const fb::StreamId b = o->id;
        const fb::StreamId g = allocate_guest_id();
        if (r) {
            std::lock_guard lock(r->mutex);
            r->ended_to_guest.erase(fb::stream_key(b));
            r->guest_to_backend[fb::stream_key(g)] = b;
            r->backend_to_guest[fb::stream_key(b)] = g;
        }
        spdlog::info("box-relay: backend stream {} opened for {}", id_list(b), box_id);
        fb::Frame out = fb::Open{g};
        co_await deliver(box_id, std::move(out), b, g);
    } else if (auto* d = std::get_if<fb::Data>(&frame)) {
        const fb::StreamId b = d->id;
        if (!r || ended_toward_guest(r, b, false)) co_return;
        const fb::StreamId g = resolve_guest_id(box_id, b);
        fb::Frame out = fb::Data{g, std::move(d->payload)};
        auto charge = charge_to_guest(r, out);
        if (!charge) co_return co_await end_toward_guest(box_id, r, b, g);
        co_await deliver(box_id, std::move(out), b, g, std::move(charge));
    } else if (auto* e = std::get_if<fb::End>(&frame)) {
        const fb::StreamId b = e->id;
        if (ended_toward_guest(r, b, true)) co_return;
        const fb::StreamId g = resolve_guest_id(box_id, b);
        fb::Frame out = fb::End{g};
        co_await deliver(box_id, std::move(out), b, g);
    } else if (auto* x = std::get_if<fb::Refuse>(&frame)) {
        const fb::StreamId b = x->id;
        if (ended_toward_guest(r, b, true)) co_return;
        const fb::StreamId g = resolve_guest_id(box_id, b);
        release_mapping(box_id, b, g);
        fb::Frame out = fb::Refuse{g};
        (void)co_await host::send_frame(box_id, std::move(out));
    } else {
        fb::Frame out = fb::Ping{};
        (void)co_await host::send_frame(box_id, std::move(out));
    }
}

asio::awaitable<bool> connect_and_bridge(std::string box_id, std::string token) {
    auto c = config();
    net::WsConnectOptions options;
    options.url = agent_link_url(c.backend_url ? c.backend_url() : std::string(), box_id);
    const std::string auth = "Bearer rpt-hek-" + token;
    bool printable = true;
    for (unsigned char ch : auth) printable = printable && (ch == '\t' || (ch >= 0x20 && ch != 0x7F));
    if (printable) options.headers.emplace_back("authorization", auth);
    fu::Result<std::unique_ptr<net::WebSocket>> connected = std::unexpected(fu::NetError::from_text("not connected"));
    if (c.connect) connected = co_await c.connect(options);
    else connected = co_await net::ws_connect(options);
    if (!connected) {
        spdlog::debug("box-relay: connect failed for {}: {}", box_id, connected.error().message.value_or(""));
        co_return false;
    }
    std::shared_ptr<net::WebSocket> ws = std::move(*connected);
    std::shared_ptr<Task> task;
    auto r = std::make_shared<Relay>(config().budget);
    std::shared_ptr<Relay> earlier;
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_tasks.find(box_id); it != g_tasks.end()) task = it->second;
        auto& slot = g_relays[box_id];
        earlier = std::exchange(slot, r);
    }
    if (earlier) earlier->queue.close();
    if (task) {
        std::lock_guard lock(task->mutex);
        task->ws = ws;
    }
    spdlog::info("box-relay: connected for {}", box_id);
    auto ex = co_await asio::this_coro::executor;
    fu::async::spawn(ex, writer(r, ws), "box relay writer");
    bool closed = false;
    for (;;) {
        auto msg = co_await ws->read();
        if (!msg) break;
        if (msg->kind == net::WsMessage::Kind::Close) {
            closed = true;
            break;
        }
        if (msg->kind != net::WsMessage::Kind::Binary) continue;
        auto frame = fb::decode_frame(std::string_view(msg->data));
        if (!frame) continue;
        co_await from_backend(box_id, std::move(*frame));
    }
    r->queue.close();
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_relays.find(box_id); it != g_relays.end() && it->second == r) g_relays.erase(it);
    }
    if (task) {
        std::lock_guard lock(task->mutex);
        if (task->ws == ws) task->ws.reset();
    }
    spdlog::info("box-relay: disconnected for {}", box_id);
    co_return closed;
}

}  // namespace velantrine::server::boxes::relay
