// The local agent endpoint and the relay of a VM box's backend link: stream id
// translation both ways, what stays local, a lost frame under a slow backend,
// the back-off, and an agent replaced by a newer connection.
#include "boxes/host/box_fixture_test.hpp"
#include "velantrine/net/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <random>

#include <fmt/format.h>

#include "support/heap_peak.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::server::boxes::testing {
namespace {

std::string wire(const fb::Frame& f) {
    auto b = fb::encode_frame(f);
    return std::string(b.begin(), b.end());
}

// A WebSocket peer driven from the test thread: frames in, frames out.
struct Peer : std::enable_shared_from_this<Peer> {
    std::shared_ptr<net::WebSocket> ws;
    boost::asio::any_io_executor ex;  // where the socket lives
    fennimar_utils::async::Channel<fb::Frame> frames{100000};
    std::atomic<int> pings{0};

    void start(boost::asio::any_io_executor ex) {
        fennimar_utils::async::spawn(ex, pump(shared_from_this()), "test peer");
    }
    static boost::asio::awaitable<void> pump(std::shared_ptr<Peer> self) { co_await self->read_loop(); }
    boost::asio::awaitable<void> read_loop() {
        auto keep = ws;
        for (;;) {
            auto m = co_await keep->read();
            if (!m || m->kind == net::WsMessage::Kind::Close) break;
            if (m->kind != net::WsMessage::Kind::Binary) continue;
            auto f = fb::decode_frame(std::string_view(m->data));
            if (!f) continue;
            if (std::holds_alternative<fb::Ping>(*f)) ++pings;
            frames.try_send(std::move(*f));
        }
        frames.close();
    }
    std::optional<fb::Frame> next(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto f = frames.try_receive()) {
                if (std::holds_alternative<fb::Ping>(*f)) continue;
                return f;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    static boost::asio::awaitable<void> write(std::shared_ptr<net::WebSocket> w, std::string d) {
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary, .data = std::move(d)};
        (void)co_await w->write(std::move(m));
    }
    static boost::asio::awaitable<void> write_all(std::shared_ptr<net::WebSocket> w, std::vector<std::string> all) {
        for (auto& d : all) {
            net::WsMessage m{.kind = net::WsMessage::Kind::Binary, .data = std::move(d)};
            if (!co_await w->write(std::move(m))) co_return;
        }
    }
    // Sends the frames back to back, as a busy agent does.
    void send_all(const std::vector<fb::Frame>& fs) {
        std::vector<std::string> all;
        for (const auto& f : fs) all.push_back(wire(f));
        boost::asio::co_spawn(ex, write_all(ws, std::move(all)), boost::asio::use_future).wait_for(30s);
    }
    void send(const fb::Frame& f) {
        boost::asio::co_spawn(ex, write(ws, wire(f)), boost::asio::use_future).wait_for(10s);
    }
};

// A box's agent connecting to the host at `port` as a VM guest does; one
// that does not `read` leaves every frame for it waiting on our side.
std::shared_ptr<Peer> guest_agent(BoxFixture& f, std::uint16_t port, const std::string& box, const std::string& token,
                                  bool read = true) {
    net::WsConnectOptions o;
    o.url = "ws://127.0.0.1:" + std::to_string(port) + "/api/native/boxes/" + box + "/agent";
    o.headers = {{"Host", "10.0.2.2:" + std::to_string(port)}, {"Authorization", "Bearer rpt-hek-" + token}};
    auto ws = f.on_ioc(net::ws_connect(o));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().to_string());
    if (!ws) return nullptr;
    auto p = std::make_shared<Peer>();
    p->ws = std::move(*ws);
    p->ex = f.ioc.get_executor();
    if (read) p->start(f.ioc.get_executor());
    return p;
}

struct RelayFixture : BoxFixture {
    std::uint16_t port = 0;
    std::mutex mutex;
    std::shared_ptr<Peer> backend_peer;  // the backend's end of the relay link
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Peer>)> backend_behaviour;

    RelayFixture() {
        EXPECT_TRUE(local_state::store_token("vm1", "tok"));
        store_box("vm1", "vm");
        port = serve();
        backend.on_box_agent_ws([this](std::unique_ptr<net::WebSocket> ws) { return serve_backend(std::move(ws)); });
    }
    boost::asio::awaitable<void> serve_backend(std::unique_ptr<net::WebSocket> ws) {
        auto p = std::make_shared<Peer>();
        p->ws = std::move(ws);
        p->ex = co_await boost::asio::this_coro::executor;
        {
            std::lock_guard lock(mutex);
            backend_peer = p;
        }
        if (backend_behaviour) co_await backend_behaviour(p);
        co_await Peer::pump(p);
    }
    std::shared_ptr<Peer> backend_side() {
        std::lock_guard lock(mutex);
        return backend_peer;
    }
    std::shared_ptr<Peer> guest(const std::string& token = "tok", bool read = true) {
        return guest_agent(*this, port, "vm1", token, read);
    }
    // The backend reads nothing until the flag is set (30 s at most), however
    // slow the machine, so that the relay's queue fills.
    std::shared_ptr<std::atomic<bool>> backend_reads_after() {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        backend_behaviour = [flag](std::shared_ptr<Peer>) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
            for (int i = 0; i < 600 && !flag->load(); ++i) {
                t.expires_after(50ms);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
        };
        return flag;
    }
};

TEST(RelayIds, GuestIdsSetTheTopBitAndCount) {
    auto a = relay::allocate_guest_id();
    auto b = relay::allocate_guest_id();
    EXPECT_EQ(a[0], 0x80);
    for (int i = 1; i < 6; ++i) EXPECT_EQ(a[i], 0);
    std::uint64_t na = 0, nb = 0;
    for (int i = 0; i < 8; ++i) {
        na = (na << 8) | a[i];
        nb = (nb << 8) | b[i];
    }
    EXPECT_EQ(nb, na + 1);
    if (na == ((std::uint64_t{1} << 63) | 1)) SUCCEED() << "first id of the process: 80 00 00 00 00 00 00 01";
}

TEST(RelayIds, LinkAddressAndBackOff) {
    EXPECT_EQ(relay::agent_link_url("https://api.example/", "b1"), "wss://api.example/api/boxes/b1/agent");
    EXPECT_EQ(relay::agent_link_url("http://127.0.0.1:9", "a b/c"), "ws://127.0.0.1:9/api/boxes/a%20b%2Fc/agent");
    std::uint32_t attempts = 0;
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i) waits.push_back(relay::next_delay(attempts, false).count());
    EXPECT_EQ(waits, (std::vector<long>{4, 8, 16, 30, 30}));
    EXPECT_EQ(relay::next_delay(attempts, true).count(), 2);
    EXPECT_EQ(relay::next_delay(attempts, false).count(), 4);
}

TEST_F(RelayFixture, TranslatesStreamIdsBothWays) {
    auto g = guest();
    relay::ensure("vm1");
    ASSERT_TRUE(eventually([&] { return backend_side() != nullptr && relay::has_relay("vm1"); }));
    auto b = backend_side();
    const fb::StreamId bid{0, 0, 0, 0, 0, 0, 0, 7};
    b->send(fb::Open{bid});
    auto open = g->next();
    ASSERT_TRUE(open && std::holds_alternative<fb::Open>(*open));
    const auto gid = std::get<fb::Open>(*open).id;
    EXPECT_EQ(gid[0] & 0x80, 0x80);
    b->send(fb::Data{bid, bytes_of(R"({"op":"health"})")});
    b->send(fb::End{bid});
    auto data = g->next();
    ASSERT_TRUE(data && std::holds_alternative<fb::Data>(*data));
    EXPECT_EQ(std::get<fb::Data>(*data).id, gid);
    ASSERT_TRUE(g->next().has_value());  // the end, still mapped
    // A stream the relay never opened passes unchanged; a reply on it stays here.
    const fb::StreamId stray{0, 0, 0, 0, 0, 0, 0, 9};
    b->send(fb::Data{stray, bytes_of("x")});
    auto passed = g->next();
    ASSERT_TRUE(passed && std::holds_alternative<fb::Data>(*passed));
    EXPECT_EQ(std::get<fb::Data>(*passed).id, stray);
    g->send(fb::Data{stray, bytes_of("local only")});
    // The agent answers after the backend's end; the mapping carries it back.
    g->send(fb::Data{gid, bytes_of("reply")});
    g->send(fb::End{gid});
    auto r1 = b->next();
    ASSERT_TRUE(r1 && std::holds_alternative<fb::Data>(*r1));
    EXPECT_EQ(std::get<fb::Data>(*r1), (fb::Data{bid, bytes_of("reply")}));
    auto r2 = b->next();
    ASSERT_TRUE(r2 && std::holds_alternative<fb::End>(*r2));
    EXPECT_EQ(std::get<fb::End>(*r2).id, bid);
    // After the end the pairing is gone.
    g->send(fb::Data{gid, bytes_of("late")});
    // A backend refuse releases at once: the agent's later end stays here.
    const fb::StreamId bid2{0, 0, 0, 0, 0, 0, 0, 8};
    b->send(fb::Open{bid2});
    auto open2 = g->next();
    ASSERT_TRUE(open2);
    const auto gid2 = std::get<fb::Open>(*open2).id;
    b->send(fb::Refuse{bid2});
    auto refused = g->next();
    ASSERT_TRUE(refused && std::holds_alternative<fb::Refuse>(*refused));
    EXPECT_EQ(std::get<fb::Refuse>(*refused).id, gid2);
    g->send(fb::End{gid2});
    // A ping from the agent is answered and reaches the backend.
    const int backend_pings = b->pings;
    g->send(fb::Ping{});
    EXPECT_TRUE(eventually([&] { return g->pings >= 1 && b->pings > backend_pings; }));
    EXPECT_FALSE(b->next(300ms).has_value());
}

// A backend that reads slowly fills the relay's queue: the stream that lost a
// frame is refused, never ended as if whole.
TEST_F(RelayFixture, NoStreamEndsWholeAfterALostFrame) {
    // The backend reads nothing until the whole burst is sent, however slow
    // the machine, so the relay's queue must fill.
    auto burst_sent = backend_reads_after();
    auto g = guest();
    relay::ensure("vm1");
    ASSERT_TRUE(eventually([&] { return backend_side() != nullptr && relay::has_relay("vm1"); }));
    auto b = backend_side();
    const fb::StreamId bid{0, 0, 0, 0, 0, 0, 1, 1};
    b->send(fb::Open{bid});
    auto open = g->next();
    ASSERT_TRUE(open.has_value());
    const auto gid = std::get<fb::Open>(*open).id;
    const std::string chunk(60000, 'z');
    constexpr int kFrames = 400;
    std::vector<fb::Frame> burst;
    for (int i = 0; i < kFrames; ++i) burst.push_back(fb::Data{gid, bytes_of(chunk)});
    burst.push_back(fb::End{gid});
    g->send_all(burst);
    burst_sent->store(true);
    int data = 0;
    bool ended = false, refused = false;
    while (auto f = b->next(3s)) {
        if (std::holds_alternative<fb::Data>(*f)) ++data;
        if (std::holds_alternative<fb::End>(*f)) ended = true;
        if (std::holds_alternative<fb::Refuse>(*f)) refused = true;
        if (ended || refused) break;
    }
    EXPECT_TRUE(refused) << "data frames: " << data;
    EXPECT_FALSE(ended);
    EXPECT_LT(data, kFrames);
}

// The queue to the backend counts bytes as well as frames: a guest pouring
// large frames into a stream the backend is slow to take fills the share its
// queue is charged to, and that stream ends, refused, well before 128
// frames; a stream within the share goes through whole.
TEST_F(RelayFixture, AGuestsFramesInTheQueueAreChargedToItsShare) {
    constexpr std::size_t kMiB = 1u << 20;
    auto budget = std::make_shared<net::Budget>(net::BudgetLimits{.shares = {64 * kMiB, 0, 4 * kMiB}, .reserve = kMiB});
    relay::configure({.executor = ioc.get_executor(), .backend_url = [] { return backend::backend_url(); }, .budget = budget});
    auto burst_sent = backend_reads_after();
    auto g = guest();
    relay::ensure("vm1");
    ASSERT_TRUE(eventually([&] { return backend_side() != nullptr && relay::has_relay("vm1"); }));
    auto b = backend_side();
    const auto open = [&](std::uint8_t n) {
        b->send(fb::Open{fb::StreamId{0, 0, 0, 0, 0, 0, 2, n}});
        auto opened = g->next();
        EXPECT_TRUE(opened && std::holds_alternative<fb::Open>(*opened));
        return opened ? std::get<fb::Open>(*opened).id : fb::StreamId{};
    };
    const auto drain = [&](int& data) {
        std::string last;
        while (auto f = b->next(3s)) {
            if (std::holds_alternative<fb::Data>(*f)) ++data;
            if (std::holds_alternative<fb::End>(*f)) return std::string("end");
            if (std::holds_alternative<fb::Refuse>(*f)) return std::string("refused");
        }
        return std::string("nothing");
    };
    const std::string piece(kMiB, 'q');
    constexpr int kFlood = 24;  // far under 128 frames, six times the share
    const auto flood = open(1);
    std::vector<fb::Frame> burst;
    for (int i = 0; i < kFlood; ++i) burst.push_back(fb::Data{flood, bytes_of(piece)});
    burst.push_back(fb::End{flood});
    g->send_all(burst);
    EXPECT_LE(budget->used(net::Share::Outside), budget->limit(net::Share::Outside));
    burst_sent->store(true);
    int data = 0;
    EXPECT_EQ(drain(data), "refused");
    EXPECT_LT(data, kFlood);
    EXPECT_TRUE(eventually([&] { return budget->used(net::Share::Outside) == 0; })) << "the queue's share given back";

    // Within the share, read as it comes: whole.
    const auto fits = open(2);
    burst.clear();
    for (int i = 0; i < 3; ++i) burst.push_back(fb::Data{fits, bytes_of(piece)});
    burst.push_back(fb::End{fits});
    g->send_all(burst);
    int whole = 0;
    EXPECT_EQ(drain(whole), "end");
    EXPECT_EQ(whole, 3);
}

TEST_F(RelayFixture, BackOffWhileTheBackendRefuses) {
    std::mutex m;
    std::vector<long> waits;
    relay::configure({.executor = ioc.get_executor(),
                      .backend_url = [this] { return backend.base_url() + "/nowhere"; },
                      .sleep = [&](std::chrono::seconds d) -> boost::asio::awaitable<void> {
                          std::size_t n;
                          {
                              std::lock_guard lock(m);
                              waits.push_back(d.count());
                              n = waits.size();
                          }
                          if (n >= 5) {
                              boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 30s);
                              co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                          }
                      }});
    StandInAgent agent(ioc.get_executor(), "vm1", [](const json&, const std::string&) { return std::pair{json(), std::string()}; });
    relay::ensure("vm1");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return waits.size() >= 5;
    }, 10s));
    std::lock_guard lock(m);
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 5), (std::vector<long>{4, 8, 16, 30, 30}));
}

TEST_F(RelayFixture, ANewerAgentTakesOverAndTheOldOnesDetachChangesNothing) {
    auto first = guest();
    ASSERT_TRUE(eventually([] { return host::HOST().is_up("vm1"); }));
    auto second = guest();
    // The first connection's queue is closed: its writer ends and the server closes it.
    on_ioc([](std::shared_ptr<net::WebSocket> w) -> boost::asio::awaitable<void> {
        (void)co_await w->close(1000, "");
    }(first->ws));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(host::HOST().is_up("vm1"));
    // Requests of this host reach the second agent.
    auto call = std::async(std::launch::async, [] {
        return vtn::testing::run_async(host::HOST().rpc_timeout("vm1", json{{"op", "health"}}, {}, 5s));
    });
    auto open = second->next();
    ASSERT_TRUE(open && std::holds_alternative<fb::Open>(*open));
    const auto id = std::get<fb::Open>(*open).id;
    EXPECT_EQ(id[0] & 0x80, 0);
    second->send(fb::Data{id, bytes_of(R"({"ok":true})")});
    second->send(fb::End{id});
    auto reply = call.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->value, (json{{"ok", true}}));
}

// The box host with a budget of its own. Local VM guests reach the agent
// endpoint from connections the classifier marks as a guest's (here: those
// opened while `guests` is set); everyone else is a process of this computer.
struct AgentsBesideAFlood : BoxFixture {
    static constexpr std::size_t kMiB = 1 << 20;
    static constexpr int kBoxes = 4;
    std::shared_ptr<net::Budget> budget = std::make_shared<net::Budget>(
        net::BudgetLimits{.shares = {32 * kMiB, 0, 80 * kMiB}, .reserve = kMiB});
    std::atomic<bool> guests{false};
    std::uint16_t port = 0;

    AgentsBesideAFlood() {
        sessions->set_session("tok-1", std::string("0xA"));
        // The relayed socket's far end holds on and reads what comes.
        backend.server().on_ws("/api/web/ws", [](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
            while (auto m = co_await ws->read())
                if (m->kind == net::WsMessage::Kind::Close) break;
        });
        const auto guests_now = [this](const net::ConnectionEnds&) {
            return guests ? net::ConnectionOrigin::VmGuest : net::ConnectionOrigin::Local;
        };
        auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, native_app, {.budget = budget},
                                   {.classify = guests_now, .policy = net::PeerPolicy::OwnAccountAndGuests});
        EXPECT_TRUE(bound);
        server = *bound;
        server->start();
        port = server->port();
    }
    std::shared_ptr<Peer> agent(const std::string& box) {
        EXPECT_TRUE(local_state::store_token(box, "tok-" + box));
        store_box(box, "vm");
        guests = true;
        auto p = guest_agent(*this, port, box, "tok-" + box);
        guests = false;
        return p;
    }
    // A keyless relayed socket that sends all but the last byte of a `size`
    // message; how many bytes of it the server took.
    std::size_t hold_a_message(std::size_t size) {
        auto peer = vtn::testing::TcpPeer::connect(port);
        if (!peer) return 0;
        flood.push_back(std::move(*peer));
        auto& p = flood.back();
        if (!p.write_all(fmt::format("GET /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n",
                                     port)) ||
            !p.read_some(4096, 5s).value_or("").starts_with("HTTP/1.1 101"))
            return 0;
        std::string head = {'\x82', '\xFF'};  // one binary frame, masked, a 64-bit length
        for (int i = 7; i >= 0; --i) head += static_cast<char>((std::uint64_t{size} >> (8 * i)) & 0xFF);
        head += "mask";
        if (!p.write_all(head)) return 0;
        const std::string piece(kMiB, 'f');
        std::size_t sent = 0;
        while (sent + 1 < size) {
            const std::size_t n = std::min(piece.size(), size - 1 - sent);
            if (!p.write_all(std::string_view(piece).substr(0, n), 3s)) break;
            sent += n;
        }
        return sent;
    }
    std::vector<vtn::testing::TcpPeer> flood;
};

// An agent's reply: its document, `frames` Data frames of `payload` bytes, its end.
boost::asio::awaitable<void> answer_in_frames(std::shared_ptr<net::WebSocket> ws, fb::StreamId id, std::size_t payload,
                                              int frames) {
    for (int n = -1; n <= frames; ++n) {
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary};
        if (n < 0) m.data = wire(fb::Data{id, bytes_of("{}")});
        else if (n < frames) m.data = wire(fb::Data{id, fb::Bytes(payload, static_cast<std::uint8_t>('0' + n))});
        else m.data = wire(fb::End{id});
        if (!co_await ws->write(std::move(m))) co_return;
    }
}

// An agent's largest frames, continuously, from four guests while keyless
// sockets of this computer hold every byte of their share joining messages
// that never end: the flood is cut at its share, the agents never are, and
// every frame they send reaches its call whole.
TEST_F(AgentsBesideAFlood, AgentsCarryTheirLargestFramesWholeWhileAFloodHoldsItsShare) {
    std::vector<std::shared_ptr<Peer>> agents;
    for (int i = 0; i < kBoxes; ++i) agents.push_back(agent("vm" + std::to_string(i + 1)));
    ASSERT_TRUE(eventually([] {
        for (int i = 0; i < kBoxes; ++i)
            if (!host::HOST().is_up("vm" + std::to_string(i + 1))) return false;
        return true;
    }));
    // Each of six would hold 16 MiB: the share takes two of them.
    std::size_t taken = 0;
    for (int i = 0; i < 6; ++i) taken += hold_a_message(15 * kMiB);
    EXPECT_GE(budget->used(net::Share::Local), 24 * kMiB) << taken << " bytes of the flood taken";
    EXPECT_LE(budget->used(net::Share::Local), budget->limit(net::Share::Local));

    // Each agent answers a call with frames of the largest message its socket takes.
    constexpr int kFrames = 3;
    const std::size_t frame_head = fb::encode_frame(fb::Data{}).size();
    const std::size_t payload = 16 * kMiB - frame_head;
    std::vector<std::future<fb::AgentHost::Outcome<fb::Rpc>>> calls;
    for (int i = 0; i < kBoxes; ++i)
        calls.push_back(std::async(std::launch::async, [i, payload] {
            const fb::ReplyBound bound(kFrames * payload + 2);
            return vtn::testing::run_async(host::HOST().rpc_timeout("vm" + std::to_string(i + 1), json{{"op", "read"}},
                                                                     {}, 120s, bound));
        }));
    std::vector<std::future<void>> answers;
    for (auto& a : agents) {
        std::optional<fb::StreamId> id;
        while (auto f = a->next(10s)) {
            if (auto* end = std::get_if<fb::End>(&*f)) {
                id = end->id;
                break;
            }
        }
        ASSERT_TRUE(id) << "the call reached its agent";
        answers.push_back(boost::asio::co_spawn(ioc, answer_in_frames(a->ws, *id, payload, kFrames), boost::asio::use_future));
    }
    for (auto& a : answers) ASSERT_EQ(a.wait_for(120s), std::future_status::ready);
    for (int i = 0; i < kBoxes; ++i) {
        SCOPED_TRACE(i);
        auto reply = calls[i].get();
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ(reply->bytes.size(), kFrames * payload);
        for (int n = 0; n < kFrames; ++n) {
            EXPECT_EQ(reply->bytes[n * payload], '0' + n) << "frame " << n << " in its place";
            EXPECT_EQ(reply->bytes[(n + 1) * payload - 1], '0' + n) << "frame " << n << " whole";
        }
        EXPECT_TRUE(host::HOST().is_up("vm" + std::to_string(i + 1))) << "the agent's socket stays";
    }
    EXPECT_LE(budget->used(net::Share::Outside), budget->limit(net::Share::Outside));
    flood.clear();
    EXPECT_TRUE(eventually([&] { return budget->used(net::Share::Local) == 0; })) << "the flood's share given back";
}


// --- bytes in the relay's queues, both ways -----------------------------------

// What one end took of a relayed stream: its bytes, frames and a running hash
// of them (nothing held), and how it ended.
struct Tally {
    enum End : int { Open = 0, Whole, Refused, Closed };
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> hash{0xcbf29ce484222325ULL};
    std::atomic<int> end{Open};
    std::mutex mutex;
    std::optional<fb::StreamId> opened;  // the id of the stream that reached this end

    void add(std::span<const std::uint8_t> payload) {
        std::uint64_t h = hash.load(std::memory_order_relaxed);
        std::size_t i = 0;
        for (; i + 8 <= payload.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, payload.data() + i, 8);
            h = (h ^ w) * 0x100000001b3ULL;
        }
        for (; i < payload.size(); ++i) h = (h ^ payload[i]) * 0x100000001b3ULL;
        hash.store(h, std::memory_order_relaxed);
        bytes += payload.size();
        ++frames;
    }
    std::optional<fb::StreamId> id() {
        std::lock_guard lock(mutex);
        return opened;
    }
};

// Reads one end of a link to its close, tallying the one stream opened on it.
boost::asio::awaitable<void> take_all(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<Tally> t) {
    for (;;) {
        auto m = co_await ws->read();
        if (!m || m->kind == net::WsMessage::Kind::Close) break;
        if (m->kind != net::WsMessage::Kind::Binary) continue;
        auto f = fb::decode_frame(std::string_view(m->data));
        if (!f) continue;
        if (auto* o = std::get_if<fb::Open>(&*f)) {
            std::lock_guard lock(t->mutex);
            t->opened = o->id;
        } else if (auto* d = std::get_if<fb::Data>(&*f)) {
            t->add(d->payload);
        } else if (std::holds_alternative<fb::End>(*f)) {
            t->end = Tally::Whole;
        } else if (std::holds_alternative<fb::Refuse>(*f)) {
            t->end = Tally::Refused;
        }
    }
    int open = Tally::Open;
    t->end.compare_exchange_strong(open, Tally::Closed);
}

// Sends `count` Data frames of `payload` bytes on `id`, then End, each built
// once the one before is out (the first 8 bytes of each are its number).
// With `far`, holds back while more than `ahead` frames in front of what the
// far end has taken, as a program reading its answers at pace would be.
boost::asio::awaitable<void> pour(std::shared_ptr<net::WebSocket> ws, fb::StreamId id, std::size_t payload, int count,
                                  std::shared_ptr<Tally> sent, std::shared_ptr<Tally> far, std::uint64_t ahead) {
    std::vector<std::uint8_t> block(payload);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t w = random();
        std::memcpy(block.data() + i, &w, 8);
    }
    const std::string head = wire(fb::Data{id, {}});
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    for (int n = 0; n < count; ++n) {
        while (far && sent->frames - far->frames > ahead && far->end == Tally::Open) {
            wait.expires_after(1ms);
            co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        const std::uint64_t number = static_cast<std::uint64_t>(n);
        std::memcpy(block.data(), &number, sizeof number);
        net::WsMessage m{.kind = net::WsMessage::Kind::Binary};
        m.data.reserve(head.size() + block.size());
        m.data = head;
        m.data.append(reinterpret_cast<const char*>(block.data()), block.size());
        sent->add(block);
        if (!co_await ws->write(std::move(m))) co_return;
    }
    net::WsMessage end{.kind = net::WsMessage::Kind::Binary, .data = wire(fb::End{id})};
    (void)co_await ws->write(std::move(end));
}

// One relayed stream in either direction: what the sender pours, whether the
// far end reads it, and what must come of it.
struct RelayedStream {
    const char* name;
    bool to_guest;       // the backend sends, toward the guest; else the guest, toward the backend
    int frames;
    std::size_t payload;
    bool far_reads;      // the far end reads at pace; else not at all
    bool whole;          // the stream arrives whole; else it is refused at the share
    std::size_t growth;  // what the heap may grow by, both test ends included
};

constexpr std::size_t kMiB = 1u << 20;
// The largest message either socket takes, less the frame's head.
constexpr std::size_t kLargestPayload = 16 * kMiB - 9;
// What loopback carries in about 20 s of a sanitized build with both ends in
// this process (2 GiB takes 80 to 100 s there).
constexpr int kLongFrames = 2048;  // of 256 KiB: 512 MiB
// Besides the queue: a 16 MiB frame being read, decoded and written on our
// side and being built and sent or read by the two test ends.
constexpr std::size_t kInFlight = 128 * kMiB;

std::ostream& operator<<(std::ostream& out, const RelayedStream& c) { return out << c.name; }

struct RelayBytes : RelayFixture, ::testing::WithParamInterface<RelayedStream> {
    // The process's own figures.
    std::shared_ptr<net::Budget> budget = std::make_shared<net::Budget>(
        net::BudgetLimits{.shares = {160 * kMiB, 32 * kMiB, 128 * kMiB}, .reserve = 16 * kMiB});
};

// A peer pouring its largest frames into a stream whose far end does not read
// fills the share the relay's queue is charged to, and the stream ends there,
// refused to the sender; the heap grows by less than the share (and what the
// two test ends hold in flight). A long stream read at pace arrives whole,
// byte for byte, and the heap stays flat.
TEST_P(RelayBytes, AQueueHoldsNoMoreThanItsShareAndALongStreamReadAtPaceArrivesWhole) {
    const auto& c = GetParam();
    relay::configure({.executor = ioc.get_executor(), .backend_url = [] { return backend::backend_url(); }, .budget = budget});
    auto at_backend = std::make_shared<Tally>();
    auto at_guest = std::make_shared<Tally>();
    auto sent = std::make_shared<Tally>();
    const bool backend_reads = c.to_guest || c.far_reads;
    auto reading = std::make_shared<std::atomic<bool>>(backend_reads);
    backend_behaviour = [=](std::shared_ptr<Peer> p) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        while (!reading->load()) {
            t.expires_after(20ms);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_await take_all(p->ws, at_backend);
    };
    const bool guest_reads = !c.to_guest || c.far_reads;
    auto g = guest("tok", false);
    ASSERT_TRUE(g);
    if (guest_reads) boost::asio::co_spawn(ioc, take_all(g->ws, at_guest), boost::asio::detached);
    relay::ensure("vm1");
    ASSERT_TRUE(eventually([&] { return backend_side() != nullptr && relay::has_relay("vm1"); }));
    auto b = backend_side();
    const fb::StreamId bid{0, 0, 0, 0, 0, 0, 3, 1};
    b->send(fb::Open{bid});

    const auto start = std::chrono::steady_clock::now();
    const std::size_t growth = vtn::testing::heap_growth_during([&] {
        std::future<void> poured;
        if (c.to_guest) {
            poured = boost::asio::co_spawn(ioc, pour(b->ws, bid, c.payload, c.frames, sent, nullptr, 0),
                                           boost::asio::use_future);
        } else {
            ASSERT_TRUE(eventually([&] { return at_guest->id().has_value(); })) << "the guest sees the stream open";
            poured = boost::asio::co_spawn(
                ioc, pour(g->ws, *at_guest->id(), c.payload, c.frames, sent, c.far_reads ? at_backend : nullptr, 32),
                boost::asio::use_future);
        }
        if (c.whole) {
            auto& far = c.to_guest ? *at_guest : *at_backend;
            EXPECT_TRUE(eventually([&] { return far.end != Tally::Open; }, 120s));
        } else {
            // Refused to the sender, the relay's queue at most its share.
            EXPECT_TRUE(eventually([&] { return at_backend->end == Tally::Refused || !c.to_guest; }, 60s));
            EXPECT_EQ(poured.wait_for(120s), std::future_status::ready);
            EXPECT_LE(budget->used(net::Share::Outside), budget->limit(net::Share::Outside));
        }
        EXPECT_EQ(poured.wait_for(120s), std::future_status::ready);
    });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::cout << c.name << ": " << sent->bytes / kMiB << " MiB sent in " << took.count() << " ms, heap +"
              << growth / kMiB << " MiB\n";
    EXPECT_LT(growth, c.growth);
    if (c.whole) {
        const auto& far = c.to_guest ? *at_guest : *at_backend;
        EXPECT_EQ(far.end, Tally::Whole);
        EXPECT_EQ(far.bytes, std::uint64_t{c.payload} * c.frames);
        EXPECT_EQ(far.hash, sent->hash) << "byte for byte";
    } else {
        reading->store(true);
        EXPECT_TRUE(eventually([&] { return at_backend->end != Tally::Open; }, 30s));
        EXPECT_EQ(at_backend->end, Tally::Refused) << "the stream ends as one that lost frames";
        const auto& far = c.to_guest ? *at_guest : *at_backend;
        EXPECT_LT(far.frames, static_cast<std::uint64_t>(c.frames));
    }
    EXPECT_TRUE(eventually([&] { return budget->used(net::Share::Outside) == 0 || !c.whole; }))
        << "a stream that ended gives back its share";
}

INSTANTIATE_TEST_SUITE_P(
    BothWays, RelayBytes,
    ::testing::Values(
        RelayedStream{"BackendFloodsAGuestThatDoesNotRead", true, 150, kLargestPayload, false, false, 128 * kMiB + kInFlight},
        RelayedStream{"GuestFloodsABackendThatDoesNotRead", false, 150, kLargestPayload, false, false, 128 * kMiB + kInFlight},
        RelayedStream{"LongStreamToAGuestReadingAtPace", true, kLongFrames, 256 * 1024, true, true, 64 * kMiB},
        RelayedStream{"LongStreamToTheBackendReadAtPace", false, kLongFrames, 256 * 1024, true, true, 64 * kMiB}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velantrine::server::boxes::testing
