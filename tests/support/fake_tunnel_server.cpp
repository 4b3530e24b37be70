/*
 * Carries bytes between plain TCP sockets and numbered streams packed into binary WebSocket
 * messages. The HTTP server's handler hands each WebSocket to one bridge thread, which also runs
 * the public listener and a pump for each stream. Calls from tests either take mu, waiting on cv
 * where needed, or run a coroutine on the bridge thread and block for its result. A packet is one
 * kind byte, eight id bytes with the lowest first, then the payload. Shutdown stops the HTTP side,
 * closes what the bridge holds, and ends the thread last.
 */
#include "support/fake_tunnel_server.hpp"
#include "fennimar_utils/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/fake_http_server.hpp"

namespace vtn::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using velantrine::net::WebSocket;
using velantrine::net::WsMessage;

namespace {
// Errors come back as the first tuple element instead of being thrown, so an end of stream or a
// closed acceptor ends a loop by a plain check.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

WsMessage binary(std::string data) {
    WsMessage m;
    m.kind = WsMessage::Kind::Binary;
    m.data = std::move(data);
    return m;
}
}  // namespace

struct FakeTunnelServer::Impl {
    // Destroyed after the context below: what that context still holds closes
    // WebSockets of this server.
    std::unique_ptr<FakeHttpServer> http;
    // The bridge and the connections' read loops run on this one thread.
    asio::io_context ioc;
    // Keeps run() from returning while no operation is pending; the destructor releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    // Port 0 lets the system pick a free port, which public_port() reads back.
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;
    std::atomic<int> serving{0};

    // One WebSocket and its end mark. Only the bridge thread sets closed, under mu, so other
    // threads read it under mu while the bridge thread may read it without.
    struct Conn {
        std::shared_ptr<WebSocket> ws;
        bool closed = false;
    };
    // A public socket and the connection that carries it. The socket is shared between this map
    // entry and its pump, so erasing the entry does not destroy a socket the pump still reads.
    struct Public {
        std::shared_ptr<tcp::socket> socket;
        std::shared_ptr<Conn> conn;
    };

    // Guards the fields from hello to packets, each connection's closed mark and changes of
    // serving; cv is notified after changes that a waiter may look for.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<std::string> hello{R"({"status":"ok"})"};
    std::vector<std::string> tokens;
    std::size_t connections = 0;
    std::shared_ptr<Conn> current;  // the newest connection
    // Weak, so that ended connections can be freed; the destructor aborts those still alive.
    std::vector<std::weak_ptr<Conn>> all;
    std::deque<std::string> packets;
    // Bridge state: this thread only; the count is read by tests.
    std::map<std::uint64_t, Public> publics;
    // Copy of publics.size() that other threads can read without touching the map; refreshed after
    // each change to it.
    std::atomic<std::size_t> public_count{0};
    // Ids are not reused, so a late packet for an ended stream finds no entry and lands in
    // packets.
    std::uint64_t next_public_id = 1;

    // Blocks the caller until the coroutine is done, so f and its captures outlive it. Calling
    // this on the bridge thread would deadlock, as that thread has to run the coroutine.
    template <class F>
    auto on_thread(F f) {
        return asio::co_spawn(ioc, f(), asio::use_future).get();
    }

    // Coroutines that may still complete across the two contexts; the
    // destructor waits for none to be left.
    void enter() {
        std::lock_guard lock(mu);
        ++serving;
    }
    // The count changes under mu so that the destructor cannot miss the wake-up between testing it
    // and going to sleep.
    void leave() {
        {
            std::lock_guard lock(mu);
            --serving;
        }
        cv.notify_all();
    }

    // Runs one connection from its first message to its end. It is counted before that message is
    // read but becomes current only after, so a test that has seen wait_connections() succeed may
    // still get false from send_binary().
    static asio::awaitable<void> serve(Impl* self, std::shared_ptr<WebSocket> ws) {
        auto conn = std::make_shared<Conn>();
        conn->ws = ws;
        std::vector<std::string> hello;
        {
            std::lock_guard lock(self->mu);
            ++self->connections;
            // Copied at the start, so a later set_hello() affects only later connections.
            hello = self->hello;
            self->all.push_back(conn);
        }
        self->cv.notify_all();
        auto first = co_await ws->read();
        if (first && first->kind == WsMessage::Kind::Text) {
            // Text that does not parse becomes a discarded value, which is no object, and so is
            // recorded as "<no token>" like a missing or non-string token.
            auto j = fennimar_utils::json::parse_json(first->data).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
            std::string token = j.is_object() && j.contains("tunnel_token") && j["tunnel_token"].is_string()
                                    ? j["tunnel_token"].get<std::string>()
                                    : std::string("<no token>");
            std::lock_guard lock(self->mu);
            self->tokens.push_back(std::move(token));
        }
        {
            std::lock_guard lock(self->mu);
            self->current = conn;
        }
        self->cv.notify_all();
        for (auto& text : hello) {
            WsMessage m;
            m.data = std::move(text);
            (void)co_await ws->write(std::move(m));
        }
        for (;;) {
            auto m = co_await ws->read();
            if (!m || m->kind == WsMessage::Kind::Close) break;
            // Later text messages are skipped; only binary ones carry packets.
            if (m->kind != WsMessage::Kind::Binary) continue;
            co_await self->from_client(conn, std::move(m->data));
        }
        {
            std::lock_guard lock(self->mu);
            // Set before the sockets are closed, so a pump woken by that close sees it and sends
            // no kind 3 packet.
            conn->closed = true;
        }
        for (auto it = self->publics.begin(); it != self->publics.end();) {
            // Streams of other connections stay open, since an older connection may end after a
            // newer one took over.
            if (it->second.conn == conn) {
                boost::system::error_code ec;
                it->second.socket->close(ec);
                it = self->publics.erase(it);
            } else {
                ++it;
            }
        }
        self->public_count = self->publics.size();
        self->cv.notify_all();
    }

    // Applies a packet to its public socket or queues it for next_packet(). Queued are packets
    // shorter than 9 bytes, those of kind 5, and those whose id is unknown or belongs to another
    // connection.
    asio::awaitable<void> from_client(const std::shared_ptr<Conn>& conn, std::string data) {
        std::uint64_t id = 0;
        if (data.size() >= 9)
            for (int i = 8; i >= 1; --i) id = (id << 8) | static_cast<std::uint8_t>(data[i]);
        auto it = data.size() >= 9 && data[0] != 5 ? publics.find(id) : publics.end();
        if (it == publics.end() || it->second.conn != conn) {
            {
                std::lock_guard lock(mu);
                packets.push_back(std::move(data));
            }
            cv.notify_all();
            co_return;
        }
        // Held by value because the write below suspends, and the map entry may be erased
        // meanwhile.
        auto socket = it->second.socket;
        boost::system::error_code ec;
        switch (data[0]) {
            case 2: (void)co_await asio::async_write(*socket, asio::buffer(data.data() + 9, data.size() - 9), kTok); break;
            // Ends only the sending side; the public peer can still send, and its pump goes on.
            case 3: socket->shutdown(tcp::socket::shutdown_send, ec); break;
            case 4:
                socket->close(ec);
                publics.erase(it);
                public_count = publics.size();
                break;
            default: break;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(kTok);
            if (ec) co_return;
            s.set_option(tcp::no_delay(true), ec);
            std::shared_ptr<Conn> conn;
            {
                std::lock_guard lock(mu);
                conn = current;
                // Leaving the iteration destroys s, which closes the public connection.
                if (!conn || conn->closed) continue;  // dropped: nobody carries it
            }
            const std::uint64_t id = next_public_id++;
            auto socket = std::make_shared<tcp::socket>(std::move(s));
            publics[id] = Public{socket, conn};
            public_count = publics.size();
            asio::co_spawn(ioc, pump_public(conn, id, socket), asio::detached);
        }
    }

    // Wraps the body so that leave() runs whichever co_return ends it.
    asio::awaitable<void> pump_public(std::shared_ptr<Conn> conn, std::uint64_t id,
                                      std::shared_ptr<tcp::socket> socket) {
        enter();
        co_await pump_public_body(std::move(conn), id, std::move(socket));
        leave();
    }
    // Announces the stream with kind 1, sends each read as one kind 2 packet of at most 65536
    // payload bytes, and kind 3 once reading ends. The map entry stays after that, so the client
    // can still answer a peer that has only finished sending.
    asio::awaitable<void> pump_public_body(std::shared_ptr<Conn> conn, std::uint64_t id,
                                           std::shared_ptr<tcp::socket> socket) {
        (void)co_await conn->ws->write(binary(packet(1, id)));
        std::vector<char> buf(65536);
        for (;;) {
            auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), kTok);
            if (ec) break;
            if (!co_await conn->ws->write(binary(packet(2, id, std::string_view(buf.data(), n))))) co_return;
        }
        if (!conn->closed) (void)co_await conn->ws->write(binary(packet(3, id)));
    }
};

// For example, packet(2, 300, "hi") is 02, 2c 01 and six zero bytes, then the two letters: 11
// bytes.
std::string FakeTunnelServer::packet(std::uint8_t kind, std::uint64_t id, std::string_view payload) {
    std::string out(9, '\0');
    out[0] = static_cast<char>(kind);
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((id >> (8 * i)) & 0xff);
    out.append(payload);
    return out;
}

namespace {
asio::awaitable<void> serve_on(FakeTunnelServer::Impl* self, std::unique_ptr<WebSocket> ws);
}

FakeTunnelServer::FakeTunnelServer(int threads) : impl_(std::make_unique<Impl>()) {
    impl_->http = std::make_unique<FakeHttpServer>(threads);
    impl_->http->on_ws("/tunnel/ws", [self = impl_.get()](std::unique_ptr<WebSocket> ws) {
        return serve_on(self, std::move(ws));
    });
    // Queued before the thread starts, so run() finds the accept loop waiting.
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

namespace {
// Starts on the HTTP side, runs serve() on the bridge context and resumes here afterwards. Its own
// reference to the WebSocket goes before leave(), so the destructor does not see zero while this
// frame still holds one.
asio::awaitable<void> serve_on(FakeTunnelServer::Impl* self, std::unique_ptr<WebSocket> ws) {
    self->enter();
    std::shared_ptr<WebSocket> shared(std::move(ws));
    co_await asio::co_spawn(self->ioc, FakeTunnelServer::Impl::serve(self, shared), asio::use_awaitable);
    shared.reset();
    self->leave();
}
}  // namespace

FakeTunnelServer::~FakeTunnelServer() {
    impl_->http->stop();
    auto* impl = impl_.get();
    // Posted because publics and the sockets belong to the bridge thread. Closing them makes
    // pending reads and accepts fail, which ends their coroutines.
    asio::post(impl->ioc, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
        for (auto& [id, p] : impl->publics) p.socket->close(ec);
        std::lock_guard lock(impl->mu);
        for (auto& weak : impl->all)
            if (auto conn = weak.lock()) conn->ws->abort();
    });
    // The connections end as their sockets close; bounded, in case one hangs.
    {
        std::unique_lock lock(impl->mu);
        impl->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl->serving == 0; });
    }
    impl->work.reset();
    impl->ioc.stop();
    impl->thread.join();
}

std::string FakeTunnelServer::ws_base() const { return "ws://127.0.0.1:" + std::to_string(ws_port()); }
std::uint16_t FakeTunnelServer::ws_port() const { return impl_->http->port(); }
std::uint16_t FakeTunnelServer::public_port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeTunnelServer::set_hello(std::vector<std::string> texts) {
    std::lock_guard lock(impl_->mu);
    impl_->hello = std::move(texts);
}

std::vector<std::string> FakeTunnelServer::tokens() const {
    std::lock_guard lock(impl_->mu);
    return impl_->tokens;
}

std::size_t FakeTunnelServer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connections;
}

bool FakeTunnelServer::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections >= n; });
}

std::size_t FakeTunnelServer::open_public_streams() const { return impl_->public_count; }

namespace {
// Picks the connection under mu but writes after releasing it, so the lock is not held across a
// suspension. False means no current connection, an ended one or a failed write.
asio::awaitable<bool> write_newest(FakeTunnelServer::Impl* self, WsMessage message) {
    std::shared_ptr<FakeTunnelServer::Impl::Conn> conn;
    {
        std::lock_guard lock(self->mu);
        conn = self->current;
        if (!conn || conn->closed) co_return false;
    }
    co_return (co_await conn->ws->write(std::move(message))).has_value();
}
}  // namespace

bool FakeTunnelServer::send_binary(std::string data) {
    auto* impl = impl_.get();
    return impl->on_thread([impl, m = binary(std::move(data))]() mutable { return write_newest(impl, std::move(m)); });
}

bool FakeTunnelServer::send_text(std::string text) {
    WsMessage m;
    m.data = std::move(text);
    auto* impl = impl_.get();
    return impl->on_thread([impl, m = std::move(m)]() mutable { return write_newest(impl, std::move(m)); });
}

bool FakeTunnelServer::close() {
    auto* impl = impl_.get();
    return impl->on_thread([impl]() -> asio::awaitable<bool> {
        // The inner lambda captures nothing and takes the pointer as a parameter, which is kept in
        // the coroutine's own frame.
        return [](Impl* self) -> asio::awaitable<bool> {
            std::shared_ptr<Impl::Conn> conn;
            {
                std::lock_guard lock(self->mu);
                conn = self->current;
            }
            if (!conn) co_return false;
            co_return (co_await conn->ws->close(1000, "bye")).has_value();
        }(impl);
    });
}

void FakeTunnelServer::drop() {
    std::lock_guard lock(impl_->mu);
    if (impl_->current) impl_->current->ws->abort();
}

// Removes the oldest queued packet; nullopt when none arrives in time.
std::optional<std::string> FakeTunnelServer::next_packet(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->packets.empty(); })) return std::nullopt;
    std::string p = std::move(impl_->packets.front());
    impl_->packets.pop_front();
    return p;
}

// Looks at whichever connection is newest at each wake-up, so a reconnect during the wait moves it
// to the new one.
bool FakeTunnelServer::wait_connection_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->current && impl_->current->closed; });
}

}  // namespace vtn::testing
