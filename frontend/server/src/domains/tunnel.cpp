#include "domains/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "domains/protocol.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/redirect.hpp"
#include "velantrine/net/ws_client.hpp"

namespace velantrine::server::domains {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

std::string error_text(const fennimar_utils::NetError& e) { return e.message.value_or(e.to_string()); }

// Sends of one connection, one whole message at a time, in the order asked.
// Confined to the tunnel's strand.
class SendLock {
public:
    asio::awaitable<void> lock() {
        if (!held_) {
            held_ = true;
            co_return;
        }
        auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                         asio::steady_timer::time_point::max());
        waiters_.push_back(turn);
        co_await turn->async_wait(kTok);  // unlock() hands the lock over by cancelling
    }
    void unlock() {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        waiters_.front()->cancel();
        waiters_.pop_front();
    }

private:
    bool held_ = false;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

struct Connection;
struct Stream;

// Every stream's queue across the tunnels, for the choice of whom to cut
// when the budget is full: a stream of one tunnel may end for another's.
class QueueBoard {
public:
    using Place = std::list<std::weak_ptr<Stream>>::iterator;
    Place add(std::weak_ptr<Stream> s) {
        std::lock_guard lock(mu_);
        return streams_.insert(streams_.end(), std::move(s));
    }
    void remove(Place place) {
        std::lock_guard lock(mu_);
        streams_.erase(place);
    }
    // The stream of `budget` that holds the most and is not being cut; none
    // when every stream holds nothing.
    std::shared_ptr<Stream> largest(const net::Budget& budget);

private:
    std::mutex mu_;
    std::list<std::weak_ptr<Stream>> streams_;
};
QueueBoard board;

using Clock = std::chrono::steady_clock;

// One public connection carried to a local one. Its queue is a copy of what
// the frame loop handed over and the local program has not taken yet, charged
// to the budget by what its buffers hold.
struct Stream : std::enable_shared_from_this<Stream> {
    Stream(const Strand& ex, StreamId stream_id, net::Budget& b)
        : id(stream_id), socket(ex), wake(ex, asio::steady_timer::time_point::max()), strand(ex), budget(&b),
          hold(b, net::Share::Outside) {}

    StreamId id;
    tcp::socket socket;
    asio::steady_timer wake;  // cancelled to wake the pump toward the local side
    Strand strand;
    net::Budget* budget;
    std::weak_ptr<Connection> owner;
    std::string queue;    // copied in, not yet written
    std::string writing;  // being written to the local side
    net::Hold hold;
    std::atomic<std::size_t> held{0};  // hold.held(), for the board on other strands
    std::atomic<bool> cutting{false};  // chosen to make room; ends in a moment
    Clock::time_point last_byte = Clock::now();  // either way
    bool end = false;         // End came from the server
    bool receiving = true;    // the pump toward the local side still takes data
    bool aborted = false;     // the connection is over, or the buffer cap was passed
    bool overflowed = false;
    std::optional<QueueBoard::Place> place;

    void enter_board() { place = board.add(weak_from_this()); }
    std::size_t queued() const { return queue.size() + writing.size(); }
    void notify() { wake.cancel(); }
    // Copies `payload` in; false when the budget has no room for what the
    // queue's buffer would grow to. `force`: past the limit all the same.
    bool push(std::string_view payload, bool force = false) {
        if (queue.size() + payload.size() > queue.capacity()) {
            constexpr std::size_t kFirst = 16 * 1024;
            const std::size_t grown = std::max({queue.size() + payload.size(), queue.capacity() * 2, kFirst});
            const std::size_t total = grown + writing.capacity();
            if (force) hold.force_to(total);
            else if (!hold.grow_to(total)) return false;
            held.store(hold.held(), std::memory_order_relaxed);
            queue.reserve(grown);
        }
        queue.append(payload);
        last_byte = Clock::now();
        return true;
    }
    // What is charged follows what the buffers hold once one goes.
    void recount() {
        hold.shrink_to(queue.capacity() + writing.capacity());
        held.store(hold.held(), std::memory_order_relaxed);
    }
    // The piece being written stays until its write ends.
    void drop_queue() {
        std::string().swap(queue);
        recount();
    }
    // Abortive: nothing is left behind in the kernel's queues.
    void abort() {
        aborted = true;
        receiving = false;
        drop_queue();
        boost::system::error_code ec;
        if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        notify();
    }
    ~Stream() {
        if (place) board.remove(*place);
    }
};

std::shared_ptr<Stream> QueueBoard::largest(const net::Budget& budget) {
    std::vector<std::shared_ptr<Stream>> alive;
    {
        std::lock_guard lock(mu_);
        alive.reserve(streams_.size());
        for (const auto& weak : streams_)
            if (auto s = weak.lock()) alive.push_back(std::move(s));
    }
    // Outside the lock: the last reference to a stream may go with `alive`,
    // and its destructor takes the lock.
    std::shared_ptr<Stream> best;
    std::size_t most = 0;
    for (const auto& s : alive) {
        if (s->budget != &budget || s->cutting.load(std::memory_order_relaxed)) continue;
        const auto held = s->held.load(std::memory_order_relaxed);
        if (held > most) best = s, most = held;
    }
    return best;
}

// One established WebSocket with its streams.
struct Connection {
    Connection(Strand ex, std::unique_ptr<net::WebSocket> socket, std::uint16_t local_port, std::string sub,
               const TunnelOptions& options)
        : strand(std::move(ex)),
          ws(std::move(socket)),
          port(local_port),
          subdomain(std::move(sub)),
          limit(options.stream_buffer_limit),
          max_streams(options.max_streams),
          stream_idle(options.stream_idle),
          send_buffer(options.local_send_buffer),
          budget(options.budget ? options.budget : net::Budget::process()) {}

    Strand strand;
    std::unique_ptr<net::WebSocket> ws;
    std::uint16_t port;
    std::string subdomain;
    std::size_t limit;        // bytes one stream may queue
    std::size_t max_streams;  // streams open at once
    std::chrono::milliseconds stream_idle;
    int send_buffer;
    std::shared_ptr<net::Budget> budget;
    // Streams are opened by anyone on the internet, packets sent by the tunnel server.
    fennimar_utils::log::RepeatedWarning overflow_warning;
    fennimar_utils::log::RepeatedWarning packet_warning;
    fennimar_utils::log::RepeatedWarning cap_warning;
    SendLock lock;
    bool closed = false;
    std::unordered_map<StreamId, std::shared_ptr<Stream>> streams;

    asio::awaitable<bool> send(std::string packet) {
        if (closed) co_return false;
        co_await lock.lock();
        bool sent = false;
        if (!closed) {
            net::WsMessage m;
            m.kind = net::WsMessage::Kind::Binary;
            m.data = std::move(packet);
            sent = (co_await ws->write(std::move(m))).has_value();
        }
        lock.unlock();
        co_return sent;
    }

    void forget(const std::shared_ptr<Stream>& s) {
        if (auto it = streams.find(s->id); it != streams.end() && it->second == s) streams.erase(it);
    }

    // Ends a stream whose queue passed a bound: its local connection closes
    // and the tunnel server is told the stream is over.
    void cut(std::unordered_map<StreamId, std::shared_ptr<Stream>>::iterator it, const std::string& line) {
        if (!line.empty()) overflow_warning.warn("overflow", line);
        auto s = it->second;
        streams.erase(it);
        s->overflowed = true;
        s->abort();
    }

    // Queues `payload` on `s`. Past the budget the largest queue of all
    // tunnels ends (this one's when it is the largest, never an empty one):
    // at once on this strand, else on its own while this payload is taken
    // all the same. False when `s` itself ended.
    bool make_room(const std::shared_ptr<Stream>& s, std::string_view payload) {
        const auto line = [&](const Stream& victim, std::string_view sub) {
            return fmt::format("Tunnel streams passed their {} byte budget; ending stream {} for '{}' ({} bytes queued)",
                               budget->limit(net::Share::Outside), victim.id, sub,
                               victim.held.load(std::memory_order_relaxed));
        };
        for (;;) {
            if (s->push(payload)) return true;
            auto victim = board.largest(*budget);
            if (!victim || victim == s) {
                if (auto it = streams.find(s->id); it != streams.end()) cut(it, line(*s, subdomain));
                return false;
            }
            victim->cutting.store(true, std::memory_order_relaxed);
            auto owner = victim->owner.lock();
            if (owner.get() == this) {
                if (auto it = streams.find(victim->id); it != streams.end() && it->second == victim)
                    cut(it, line(*victim, subdomain));
                else victim->abort();
                continue;
            }
            const std::string text = line(*victim, owner ? owner->subdomain : std::string());
            asio::post(victim->strand, [victim, owner, text] {
                if (owner)
                    if (auto it = owner->streams.find(victim->id); it != owner->streams.end() && it->second == victim) {
                        owner->cut(it, text);
                        return;
                    }
                victim->abort();
            });
            s->push(payload, true);
            return true;
        }
    }

    // At the stream cap: ends the stream that has carried nothing either way
    // for the longest, if that is past the idle floor.
    void end_idlest(StreamId newcomer) {
        const auto now = Clock::now();
        auto idlest = streams.end();
        for (auto it = streams.begin(); it != streams.end(); ++it)
            if (now - it->second->last_byte >= stream_idle &&
                (idlest == streams.end() || it->second->last_byte < idlest->second->last_byte))
                idlest = it;
        if (idlest == streams.end()) {
            cap_warning.warn("stream cap", fmt::format("Tunnel '{}' holds its {} streams, none idle; refusing stream {}",
                                                       subdomain, max_streams, newcomer));
            return;
        }
        cap_warning.warn("stream cap", fmt::format("Tunnel '{}' holds its {} streams; ending stream {}, idle longest, "
                                                   "for stream {}",
                                                   subdomain, max_streams, idlest->first, newcomer));
        cut(idlest, {});
    }

    // Every stream's local connection closes with the tunnel connection.
    void close_all() {
        if (closed) return;
        closed = true;
        ws->abort();
        for (auto& [id, s] : streams) s->abort();
        streams.clear();
    }
};

asio::awaitable<void> pump_to_local(std::shared_ptr<Stream> s) {
    while (!s->aborted) {
        if (!s->queue.empty()) {
            s->writing.swap(s->queue);
            auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(s->writing), kTok);
            std::string().swap(s->writing);
            s->recount();
            if (ec || n == 0) break;
            s->last_byte = Clock::now();
            continue;
        }
        if (s->end) {
            boost::system::error_code ec;
            s->socket.shutdown(tcp::socket::shutdown_send, ec);
            break;
        }
        s->wake.expires_at(asio::steady_timer::time_point::max());
        co_await s->wake.async_wait(kTok);
    }
    s->receiving = false;
    s->drop_queue();
}

asio::awaitable<void> pump_from_local(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    // One buffer for the stream's life; each packet copies exactly what was read.
    auto buffer = std::make_unique<char[]>(kStreamReadBuffer);
    for (;;) {
        auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(buffer.get(), kStreamReadBuffer), kTok);
        if (ec || n == 0) break;
        s->last_byte = Clock::now();
        if (!co_await c->send(encode_packet(PacketKind::Data, s->id, std::string_view(buffer.get(), n)))) break;
    }
    co_await c->send(encode_packet(PacketKind::End, s->id));
}

asio::awaitable<void> handle_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    {
        // Opened here so that the send buffer is fixed before the connect:
        // the kernel's autotuning would let it grow to megabytes.
        boost::system::error_code ignored;
        s->socket.open(tcp::v4(), ignored);
        if (c->send_buffer > 0) s->socket.set_option(asio::socket_base::send_buffer_size(c->send_buffer), ignored);
    }
    auto [ec] = co_await s->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), c->port), kTok);
    if (ec) {
        c->forget(s);
        s->abort();
        // A stream cut at its buffer cap has been announced as open: it ends.
        if (s->overflowed) co_await c->send(encode_packet(PacketKind::End, s->id));
        else co_await c->send(encode_packet(PacketKind::Refuse, s->id));
        co_return;
    }
    boost::system::error_code ignored;
    s->socket.set_option(tcp::no_delay(true), ignored);
    using namespace asio::experimental::awaitable_operators;
    co_await (pump_to_local(s) && pump_from_local(c, s));
    c->forget(s);
    s->socket.close(ignored);
}

void spawn_on(const Strand& strand, asio::awaitable<void> task) {
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            spdlog::error("tunnel task failed: {}", ex.what());
        } catch (...) {
            spdlog::error("tunnel task failed");
        }
    });
}

// The frame loop's handling of one binary message.
void on_packet(const std::shared_ptr<Connection>& c, std::string message) {
    auto packet = decode_packet(message);
    if (!packet) {
        const std::string line = fmt::format("Bad packet in tunnel '{}': {}", c->subdomain, packet.error());
        c->packet_warning.warn("bad packet", line);
        return;
    }
    const StreamId id = packet->id;
    switch (packet->kind) {
        case PacketKind::Open: {
            // A second Open for a live stream is refused; the live one goes
            // on. At the cap the stream idle longest ends for the newcomer;
            // with none idle, the newcomer is refused and tries again later.
            if (!c->streams.contains(id) && c->streams.size() >= c->max_streams) c->end_idlest(id);
            if (c->streams.size() >= c->max_streams || c->streams.contains(id)) {
                spawn_on(c->strand, [](std::shared_ptr<Connection> conn, StreamId sid) -> asio::awaitable<void> {
                    co_await conn->send(encode_packet(PacketKind::Refuse, sid));
                }(c, id));
                return;
            }
            auto s = std::make_shared<Stream>(c->strand, id, *c->budget);
            s->owner = c;
            s->enter_board();
            c->streams.emplace(id, s);
            spawn_on(c->strand, handle_stream(c, std::move(s)));
            return;
        }
        case PacketKind::Data: {
            auto it = c->streams.find(id);
            if (it == c->streams.end() || !it->second->receiving || packet->payload.empty()) return;
            auto s = it->second;
            const std::size_t n = packet->payload.size();
            if (s->queued() + n > c->limit) {
                c->cut(it, fmt::format("Tunnel stream {} for '{}' passed its {} byte buffer; ending it", id,
                                       c->subdomain, c->limit));
                return;
            }
            if (!c->make_room(s, packet->payload)) return;
            s->notify();
            return;
        }
        case PacketKind::End:
            if (auto it = c->streams.find(id); it != c->streams.end()) {
                it->second->end = true;
                it->second->notify();
            }
            return;
        case PacketKind::Refuse: return;
        case PacketKind::Ping:
            spawn_on(c->strand, [](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
                co_await conn->send(encode_packet(PacketKind::Ping, 0));
            }(c));
            return;
    }
}

class Tunnel final : public TunnelTask, public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(Strand strand, std::weak_ptr<TunnelMap> map, TunnelOptions options, BackendPost refresh, TunnelStart start)
        : strand_(std::move(strand)),
          map_(std::move(map)),
          options_(std::move(options)),
          refresh_(std::move(refresh)),
          start_(std::move(start)),
          pause_timer_(strand_) {}

    void abort() override {
        asio::post(strand_, [self = shared_from_this()] {
            self->stopped_ = true;
            self->pause_timer_.cancel();
            if (self->connection_) self->connection_->close_all();
        });
    }

    void run() { spawn_on(strand_, run_loop(shared_from_this())); }

private:
    static asio::awaitable<void> run_loop(std::shared_ptr<Tunnel> self) { co_await self->loop(); }

    asio::awaitable<void> loop() {
        const std::string& sub = start_.subdomain;
        for (;;) {
            co_await run_once();
            if (stopped_) co_return;
            ++attempts_;
            if (attempts_ > kMaxReconnects) {
                spdlog::error("Tunnel for '{}' exhausted {} reconnect attempts, giving up", sub, kMaxReconnects);
                if (auto map = map_.lock()) {
                    map->entries.write([&](auto& entries) {
                        if (auto it = entries.find(start_.domain_id);
                            it != entries.end() && it->second.abort_handle.get() == this)
                            entries.erase(it);
                    });
                }
                co_return;
            }
            if (!registered()) {
                spdlog::info("Tunnel for '{}' removed from map, stopping reconnect", sub);
                co_return;
            }
            const auto pause = std::chrono::seconds(std::min<std::uint64_t>(2ull << (attempts_ - 1), 60));
            spdlog::info("Tunnel for '{}' reconnecting in {}s (attempt {}/{})", sub, pause.count(), attempts_,
                         kMaxReconnects);
            co_await sleep(pause);
            if (stopped_ || !registered()) co_return;
            co_await refresh_token();
            if (stopped_) co_return;
        }
    }

    bool registered() const {
        auto map = map_.lock();
        if (!map) return false;
        return map->entries.read([&](const auto& entries) {
            auto it = entries.find(start_.domain_id);
            return it != entries.end() && it->second.abort_handle.get() == this;
        });
    }

    asio::awaitable<void> sleep(std::chrono::seconds pause) {
        if (options_.pause) {
            co_await options_.pause(pause);
            co_return;
        }
        pause_timer_.expires_after(pause);
        co_await pause_timer_.async_wait(kTok);
    }

    asio::awaitable<void> refresh_token() {
        const std::string& sub = start_.subdomain;
        auto answer = co_await refresh_(domain_path(start_.domain_id, "/tunnel-token"), nlohmann::json::object());
        if (!answer || answer->status < 200 || answer->status > 299) {
            spdlog::error("Failed to refresh tunnel token for '{}'", sub);
            co_return;
        }
        auto doc = fennimar_utils::http::parse_reply(fennimar_utils::http::JsonKind::Domains, answer->body);
        if (!doc) co_return;
        if (auto t = doc->find("tunnel_token"); t != doc->end() && t->is_string()) {
            start_.token = t->get<std::string>();
        } else {
            spdlog::error("No tunnel_token in refresh response for '{}'", sub);
        }
    }

    asio::awaitable<void> run_once() {
        const std::string& sub = start_.subdomain;
        std::string base = start_.ws_base;
        while (base.ends_with('/')) base.pop_back();
        spdlog::info("Connecting tunnel for {} -> localhost:{}", display_domain(sub), start_.local_port);
        const auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout;
        net::WsConnectOptions connect;
        connect.url = base + "/tunnel/ws";
        connect.timeout = options_.connect_timeout;
        connect.extra_ca_file = options_.extra_ca_file;
        auto ws = co_await net::ws_connect(std::move(connect));
        if (!ws) {
            spdlog::error("Tunnel WS connect failed for '{}': {}", sub, error_text(ws.error()));
            co_return;
        }
        if (stopped_) {
            (*ws)->abort();
            co_return;
        }
        auto c = std::make_shared<Connection>(strand_, std::move(*ws), start_.local_port, sub, options_);
        connection_ = c;
        co_await serve(c, deadline);
        c->close_all();
        connection_.reset();
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> c, std::chrono::steady_clock::time_point deadline) {
        const std::string& sub = start_.subdomain;
        {
            net::WsMessage hello;
            hello.kind = net::WsMessage::Kind::Text;
            hello.data = client_hello(start_.token);
            if (!co_await c->ws->write(std::move(hello))) {
                spdlog::error("Failed to send ClientHello for '{}'", sub);
                co_return;
            }
        }
        // A server that never answers the hello is a failed connection too.
        asio::steady_timer hello_timer(strand_, deadline);
        hello_timer.async_wait([c](boost::system::error_code ec) {
            if (!ec) c->ws->abort();
        });
        for (;;) {
            auto m = co_await c->ws->read();
            if (!m || m->kind == net::WsMessage::Kind::Close) {
                if (!stopped_) spdlog::error("Tunnel closed before handshake for '{}'", sub);
                co_return;
            }
            if (m->kind != net::WsMessage::Kind::Text) continue;
            auto hello = read_server_hello(m->data);
            if (!hello) continue;
            if (hello->status != "ok") {
                spdlog::error("Tunnel handshake failed for '{}': {}", sub, hello->error.value_or("unknown error"));
                co_return;
            }
            break;
        }
        hello_timer.cancel();
        // A stop that came while the answer was on its way ends it here: the
        // tunnel is not "connected" once the user has stopped it.
        if (stopped_) co_return;
        spdlog::info("Tunnel connected for {}", display_domain(sub));
        for (;;) {
            auto m = co_await c->ws->read();
            if (!m) {
                if (!stopped_) spdlog::warn("Tunnel WS error for '{}': {}", sub, error_text(m.error()));
                break;
            }
            if (m->kind == net::WsMessage::Kind::Close) break;
            // Pings are answered by the WebSocket itself, with the same payload.
            if (m->kind == net::WsMessage::Kind::Binary) on_packet(c, std::move(m->data));
        }
        spdlog::info("Tunnel disconnected for {}", display_domain(sub));
    }

    Strand strand_;
    std::weak_ptr<TunnelMap> map_;
    TunnelOptions options_;
    BackendPost refresh_;
    TunnelStart start_;
    asio::steady_timer pause_timer_;
    std::uint32_t attempts_ = 0;  // every end of a connection, never reset
    bool stopped_ = false;
    std::shared_ptr<Connection> connection_;
};

}  // namespace

TunnelMap::~TunnelMap() {
    own_ports.read([](const std::vector<std::uint16_t>& ports) {
        for (const auto port : ports) fennimar_utils::http::remove_own_port(port);
    });
}

void TunnelMap::add_own_port(std::uint16_t port) {
    own_ports.write([port](std::vector<std::uint16_t>& ports) {
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) return;
        ports.push_back(port);
        fennimar_utils::http::add_own_port(port);
    });
}

bool TunnelMap::is_own_port(std::uint16_t port) const {
    return own_ports.read([port](const std::vector<std::uint16_t>& ports) {
        return std::find(ports.begin(), ports.end(), port) != ports.end();
    });
}

std::shared_ptr<TunnelMap> new_tunnel_map() { return std::make_shared<TunnelMap>(); }

std::shared_ptr<TunnelTask> make_tunnel(std::shared_ptr<TunnelMap> map, BackendPost refresh, TunnelStart start,
                                        asio::any_io_executor fallback) {
    auto ex = map->options.executor.value_or(std::move(fallback));
    return std::make_shared<Tunnel>(asio::make_strand(ex), map, map->options, std::move(refresh), std::move(start));
}

std::string domain_path(std::string_view domain_id, std::string_view suffix) {
    std::string path = "/api/domains/";
    path += boost::urls::encode(domain_id, boost::urls::unreserved_chars);
    path += suffix;
    return path;
}

void run_tunnel(const std::shared_ptr<TunnelTask>& task) { static_cast<Tunnel&>(*task).run(); }

bool stop_tunnel(TunnelMap& map, const std::string& domain_id) {
    auto removed = map.entries.write([&](auto& entries) -> std::shared_ptr<TunnelTask> {
        auto it = entries.find(domain_id);
        if (it == entries.end()) return nullptr;
        auto task = std::move(it->second.abort_handle);
        entries.erase(it);
        return task;
    });
    if (!removed) return false;
    removed->abort();
    return true;
}

}  // namespace velantrine::server::domains
