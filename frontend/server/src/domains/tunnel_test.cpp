#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "domains/domains_fixture_test.hpp"
#include "domains/protocol.hpp"
#include "support/heap_peak.hpp"

namespace velantrine::server::domains::testing {
namespace {

namespace asio = boost::asio;
using vtn::testing::EchoServer;
using vtn::testing::FakeTunnelServer;
using vtn::testing::TcpListener;
using vtn::testing::TcpPeer;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A local program's kernel takes little of what it does not read.
void shrink_receive_buffer(TcpPeer& program) {
    const int size = 4096;
    ::setsockopt(program.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

struct TunnelEndToEnd : DomainsFixture {
    EchoServer echo;
    // Opens stream `id` and takes its local connection; `slow`: a program
    // that will not read, whose kernel takes little ahead of it.
    TcpPeer open_stream(TcpListener& local, std::uint64_t id, bool slow = false) {
        EXPECT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, id)));
        auto program = local.accept();
        EXPECT_TRUE(program) << "stream " << id;
        if (!program) return TcpPeer();
        if (slow) shrink_receive_buffer(*program);
        return std::move(*program);
    }
};

TEST_F(TunnelEndToEnd, PublicClientsGetTheirBytesBack) {
    connect_up("d1", echo.port());
    auto pub = TcpPeer::connect(tunnel_server.public_port());
    ASSERT_TRUE(pub);
    ASSERT_TRUE(pub->write_all("hello through the tunnel"));
    EXPECT_EQ(pub->read_exact(24), "hello through the tunnel");
    EXPECT_EQ(tunnel_server.tokens(), std::vector<std::string>{"tok-1"});
}

TEST_F(TunnelEndToEnd, ConcurrentStreamsKeepTheirBytes) {
    connect_up("d1", echo.port());
    constexpr int kStreams = 16;
    constexpr std::size_t kBytes = 512 * 1024;
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kStreams; ++i) {
        clients.emplace_back([&, i] {
            auto pub = TcpPeer::connect(tunnel_server.public_port());
            if (!pub) return;
            const std::string sent = random_bytes(kBytes, static_cast<unsigned>(i));
            std::thread writer([&] { pub->write_all(sent, 20s); });
            auto back = pub->read_exact(kBytes, 20s);
            writer.join();
            if (back && std::hash<std::string>{}(*back) == std::hash<std::string>{}(sent)) ++good;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), kStreams);
}

// The local program is played by the test: it sees end of file on its input
// while its own output still reaches the public client, and its close ends
// the public side too.
TEST_F(TunnelEndToEnd, EndFromTheServerIsAHalfClose) {
    TcpListener local;
    connect_up("d1", local.port());
    auto pub = TcpPeer::connect(tunnel_server.public_port());
    ASSERT_TRUE(pub);
    auto program = local.accept();
    ASSERT_TRUE(program);
    ASSERT_TRUE(pub->write_all("request"));
    pub->shutdown_send();
    EXPECT_EQ(program->read_to_eof(), "request");
    ASSERT_TRUE(program->write_all("late answer"));
    EXPECT_EQ(pub->read_exact(11), "late answer");
    program->close();
    EXPECT_TRUE(pub->sees_eof());
}

TEST_F(TunnelEndToEnd, OpenOnAClosedPortIsRefusedQuietly) {
    connect_up("d1", vtn::testing::closed_port());
    const auto lines = log.lines().size();
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 0x0102030405060708)));
    EXPECT_EQ(tunnel_server.next_packet(), FakeTunnelServer::packet(4, 0x0102030405060708));
    EXPECT_EQ(log.lines().size(), lines);
}

TEST_F(TunnelEndToEnd, PingIsAnsweredWithAZeroId) {
    connect_up("d1", echo.port());
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(5, 0x1122334455667788)));
    EXPECT_EQ(tunnel_server.next_packet(), std::string("\x05", 1) + std::string(8, '\0'));
}

TEST_F(TunnelEndToEnd, BadPacketsAreLoggedAndSkipped) {
    connect_up("d1", echo.port());
    ASSERT_TRUE(tunnel_server.send_binary(std::string("\x0a", 1) + std::string(8, '\0')));
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(5, 0)));
    EXPECT_TRUE(tunnel_server.next_packet().has_value());
    EXPECT_EQ(log.count("warning Bad packet in tunnel 'shop': unknown tag: 0x0a"), 1u);
}

TEST_F(TunnelEndToEnd, SecondOpenForALiveStreamIsRefusedAndTheFirstGoesOn) {
    TcpListener local;
    connect_up("d1", local.port());
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 7)));
    auto program = local.accept();
    ASSERT_TRUE(program);
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 7)));
    EXPECT_EQ(tunnel_server.next_packet(), FakeTunnelServer::packet(4, 7));
    EXPECT_FALSE(local.accept(200ms).has_value());
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(2, 7, "still here")));
    EXPECT_EQ(program->read_exact(10), "still here");
}

TEST_F(TunnelEndToEnd, DisconnectClosesTheLocalSockets) {
    TcpListener local;
    connect_up("d1", local.port());
    std::vector<TcpPeer> pubs, programs;
    for (int i = 0; i < 3; ++i) {
        auto pub = TcpPeer::connect(tunnel_server.public_port());
        ASSERT_TRUE(pub);
        auto program = local.accept();
        ASSERT_TRUE(program);
        pubs.push_back(std::move(*pub));
        programs.push_back(std::move(*program));
    }
    EXPECT_EQ(call("POST", "/api/domains/d1/disconnect").status, 200u);
    for (auto& p : programs) EXPECT_TRUE(p.sees_eof());
    EXPECT_TRUE(tunnel_server.wait_connection_closed());
    EXPECT_TRUE(log.wait_for("info Disconnected tunnel for 'd1'"));
}

TEST_F(TunnelEndToEnd, ADroppedConnectionClosesItsLocalSockets) {
    tunnels->options.pause = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    TcpListener local;
    connect_up("d1", local.port());
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 9)));
    auto program = local.accept();
    ASSERT_TRUE(program);
    tunnel_server.drop();
    EXPECT_TRUE(program->sees_eof());
}

// A local program that reads nothing: its stream ends at the cap while the
// frame loop keeps serving the other streams.
TEST_F(TunnelEndToEnd, ASlowLocalReaderHitsTheCapAlone) {
    tunnels->options.stream_buffer_limit = 1u << 20;
    TcpListener local;
    connect_up("d1", local.port());
    auto slow_pub = TcpPeer::connect(tunnel_server.public_port());
    ASSERT_TRUE(slow_pub);
    auto slow_program = local.accept();
    ASSERT_TRUE(slow_program);
    auto fast_pub = TcpPeer::connect(tunnel_server.public_port());
    ASSERT_TRUE(fast_pub);
    auto fast_program = local.accept();
    ASSERT_TRUE(fast_program);

    // Far more than the socket buffers of both sides hold besides the cap.
    const std::string flood(48u << 20, 'x');
    EXPECT_TRUE(slow_pub->write_all(flood, 30s));
    EXPECT_TRUE(slow_pub->sees_eof(10s));  // End came back: the stream is over
    EXPECT_TRUE(log.wait_for("passed its 1048576 byte buffer"));
    EXPECT_EQ(log.count("passed its 1048576 byte buffer"), 1u);

    ASSERT_TRUE(fast_pub->write_all("ping"));
    EXPECT_EQ(fast_program->read_exact(4), "ping");
    ASSERT_TRUE(fast_program->write_all("pong"));
    EXPECT_EQ(fast_pub->read_exact(4), "pong");
    // The slow program's connection was closed: what it reads ends.
    EXPECT_TRUE(slow_program->sees_eof(10s));
}

// A tunnel carries a bounded number of streams and all their queues share
// one budget: an Open past the cap is refused; a local program that never
// reads has its stream ended once the queues pass the budget (the largest
// queue goes), while a stream whose program reads is carried whole and the
// relay's pings are answered throughout.
TEST_F(TunnelEndToEnd, StreamsAndTheirQueuesAreBoundedInTotal) {
    tunnels->options.max_streams = 2;
    tunnels->options.budget = std::make_shared<net::Budget>(net::BudgetLimits::uniform(4u << 20));
    TcpListener local;
    connect_up("d1", local.port());
    auto stalled = open_stream(local, 1);
    auto reader = open_stream(local, 2);
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 3)));
    EXPECT_EQ(tunnel_server.next_packet(), FakeTunnelServer::packet(4, 3)) << "past the cap";
    EXPECT_FALSE(local.accept(200ms).has_value());

    // Far more than the local socket buffers take besides the budget.
    const std::string piece(64 * 1024, 's');
    for (int i = 0; i < 512; ++i) ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(2, 1, piece)));
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(5, 0)));
    EXPECT_EQ(tunnel_server.next_packet(), FakeTunnelServer::packet(3, 1)) << "the stream that holds the budget ends";
    EXPECT_EQ(tunnel_server.next_packet(), std::string("\x05", 1) + std::string(8, '\0'));
    EXPECT_TRUE(log.wait_for("passed their 4194304 byte budget"));

    const std::string carried = random_bytes(3u << 20, 7);
    std::thread sender([&] {
        for (std::size_t at = 0; at < carried.size(); at += piece.size())
            tunnel_server.send_binary(FakeTunnelServer::packet(2, 2, std::string_view(carried).substr(at, piece.size())));
    });
    const auto got = reader.read_exact(carried.size(), 20s);
    sender.join();
    EXPECT_TRUE(got && *got == carried) << "the reading stream is carried whole";
    EXPECT_TRUE(stalled.sees_eof(10s));
}

// A slow trickle arrives as many small packets: each is copied into its
// stream's one buffer, so the queue holds what it counts. One-byte packets to
// a program that never reads end its stream at the budget, and the process
// grows by about that much, not by a message buffer per byte.
TEST_F(TunnelEndToEnd, TinyPacketsHoldWhatTheyCarry) {
    constexpr std::size_t kBudget = 16 * 1024;
    tunnels->options.budget = std::make_shared<net::Budget>(net::BudgetLimits{.shares = {0, 0, kBudget}});
    tunnels->options.local_send_buffer = 4096;
    TcpListener local;
    connect_up("d1", local.port());
    auto program = open_stream(local, 1, true);
    const std::string one = FakeTunnelServer::packet(2, 1, "x");
    const std::size_t growth = vtn::testing::heap_growth_during([&] {
        for (int i = 1; i <= 40'000 && !(i % 1000 == 0 && log.count("passed their") > 0); ++i)
            if (!tunnel_server.send_binary(one)) break;
        EXPECT_TRUE(log.wait_for("passed their 16384 byte budget"));
    });
    EXPECT_LT(growth, std::size_t{8} << 20) << "a message buffer per byte would be 16 MiB and more";
    EXPECT_TRUE(eventually([&] { return tunnels->options.budget->used(net::Share::Outside) == 0; }))
        << "the cut stream gave its room back";
    EXPECT_TRUE(program.sees_eof(10s));
}

// One tunnel's slow program filling the budget ends its own stream, not the
// streams of another tunnel whose program takes what comes.
TEST_F(TunnelEndToEnd, AFullBudgetEndsTheLargestQueueOfAnyTunnel) {
    constexpr std::size_t kMiB = 1u << 20;
    tunnels->options.budget = std::make_shared<net::Budget>(net::BudgetLimits{.shares = {0, 0, 5 * kMiB}});
    tunnels->options.local_send_buffer = 4096;
    const auto& budget = *tunnels->options.budget;
    TcpListener local_a;
    connect_up("d1", local_a.port());
    auto slow = open_stream(local_a, 1, true);
    const std::string piece(64 * 1024, 'a');
    for (int i = 0; i < 56; ++i) ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(2, 1, piece)));
    ASSERT_TRUE(eventually([&] { return budget.used(net::Share::Outside) >= 4 * kMiB; }));
    EXPECT_EQ(log.count("passed their"), 0u) << "tunnel A's queue sits under the budget";

    TcpListener local_b;
    connect_up("d2", local_b.port());  // the tunnel server's newest connection from here on
    auto reader = open_stream(local_b, 7);
    const std::string carried = random_bytes(kMiB, 3);
    for (std::size_t at = 0; at < carried.size(); at += piece.size())
        ASSERT_TRUE(tunnel_server.send_binary(
            FakeTunnelServer::packet(2, 7, std::string_view(carried).substr(at, piece.size()))));
    EXPECT_TRUE(log.wait_for("ending stream 1 for"));
    EXPECT_TRUE(slow.sees_eof(10s)) << "A's stream ended";
    const auto got = reader.read_exact(carried.size(), 20s);
    EXPECT_TRUE(got && *got == carried) << "B's stream is carried whole";
    EXPECT_EQ(log.count("ending stream 7"), 0u);
}

// At the stream cap the stream that has carried nothing for longest makes
// room for a newcomer; a stream that moves is kept, and with none idle the
// newcomer is refused.
TEST_F(TunnelEndToEnd, AtTheStreamCapTheIdlestStreamMakesRoom) {
    tunnels->options.max_streams = 2;
    tunnels->options.stream_idle = 300ms;
    TcpListener local;
    connect_up("d1", local.port());
    auto idle = open_stream(local, 1);
    auto busy = open_stream(local, 2);
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 3)));
    EXPECT_EQ(tunnel_server.next_packet(), FakeTunnelServer::packet(4, 3)) << "none idle yet";

    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(2, 2, "m")));
        ASSERT_EQ(busy.read_exact(1), "m");
    }
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(1, 4)));
    EXPECT_EQ(tunnel_server.next_packet(), FakeTunnelServer::packet(3, 1)) << "the idle stream ends";
    EXPECT_TRUE(idle.sees_eof(5s));
    auto newcomer = local.accept();
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(2, 4, "n")));
    EXPECT_EQ(newcomer->read_exact(1), "n");
    ASSERT_TRUE(tunnel_server.send_binary(FakeTunnelServer::packet(2, 2, "b")));
    EXPECT_EQ(busy.read_exact(1), "b") << "the moving stream goes on";
}

// ---- Reconnection, on an injected pause ----

struct TunnelReconnect : DomainsFixture {
    std::mutex mu;
    std::vector<std::chrono::seconds> pauses;
    std::atomic<bool> in_pause{false};
    std::atomic<bool> hold{false};

    TunnelReconnect() {
        tunnels->options.pause = [this](std::chrono::seconds s) { return record_pause(this, s); };
    }
    static asio::awaitable<void> record_pause(TunnelReconnect* self, std::chrono::seconds s) {
        {
            std::lock_guard lock(self->mu);
            self->pauses.push_back(s);
        }
        self->in_pause = true;
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 2500 && self->hold; ++i) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        self->in_pause = false;
    }
    std::vector<std::chrono::seconds> seen_pauses() {
        std::lock_guard lock(mu);
        return pauses;
    }
    std::size_t refreshes(const std::string& id) { return backend.count("POST", "/api/domains/" + id + "/tunnel-token"); }
};

TEST_F(TunnelReconnect, UnreachableServerGivesUpAfterElevenAttempts) {
    use_tunnel_server("ws://127.0.0.1:" + std::to_string(vtn::testing::closed_port()));
    ASSERT_EQ(connect("d1", 8080).status, 200u);
    ASSERT_TRUE(log.wait_for("error Tunnel for 'shop' exhausted 10 reconnect attempts, giving up", 1, 20s));
    using std::chrono::seconds;
    const std::vector<seconds> expected{seconds(2),  seconds(4),  seconds(8),  seconds(16), seconds(32),
                                        seconds(60), seconds(60), seconds(60), seconds(60), seconds(60)};
    EXPECT_EQ(seen_pauses(), expected);
    EXPECT_EQ(log.count("info Connecting tunnel for shop.velantrine.network -> localhost:8080"), 11u);
    EXPECT_EQ(log.count("error Tunnel WS connect failed for 'shop'"), 11u);
    EXPECT_EQ(log.count("info Tunnel for 'shop' reconnecting in 60s (attempt 10/10)"), 1u);
    EXPECT_EQ(refreshes("d1"), 11u);  // the connect's own, then one before each reconnection
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(call("POST", "/api/domains/d1/disconnect").status, 404u);
}

TEST_F(TunnelReconnect, CounterGoesOnAcrossGoodConnections) {
    connect_up("d1", 8080);
    tunnel_server.drop();
    ASSERT_TRUE(log.wait_for("Tunnel for 'shop' reconnecting in 2s (attempt 1/10)"));
    ASSERT_TRUE(log.wait_for("Tunnel connected for", 2));
    ASSERT_TRUE(tunnel_server.close());
    EXPECT_TRUE(log.wait_for("Tunnel for 'shop' reconnecting in 4s (attempt 2/10)"));
    EXPECT_TRUE(log.wait_for("Tunnel connected for", 3));
}

TEST_F(TunnelReconnect, RefreshAnswersDecideTheNextToken) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string next_token;
        std::string log_line;  // empty: none
    };
    const Case cases[] = {
        {"new token", 200, R"({"tunnel_token":"tok-2"})", "tok-2", ""},
        {"refused", 401, R"({"error":"expired"})", "tok-1", "error Failed to refresh tunnel token for 'shop'"},
        {"no token", 200, R"({"other":1})", "tok-1", "error No tunnel_token in refresh response for 'shop'"},
        {"token not a string", 200, R"({"tunnel_token":5})", "tok-1", "error No tunnel_token in refresh response"},
        {"not json", 200, "<html>", "tok-1", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "r" + std::to_string(n++);
        const auto before = tunnel_server.tokens().size();
        connect_up(id, 8080);
        // "connected" is logged before the server has read the hello.
        ASSERT_TRUE(eventually([&] { return tunnel_server.tokens().size() > before; }));
        const auto errors = log.at_level("error");
        const auto expected_lines = c.log_line.empty() ? 0 : log.count(c.log_line) + 1;
        backend.reply("POST", "/api/domains/" + id + "/tunnel-token", c.status, c.body);
        const auto hellos = tunnel_server.tokens().size();
        tunnel_server.drop();
        ASSERT_TRUE(eventually([&] { return tunnel_server.tokens().size() > hellos; }));
        EXPECT_EQ(tunnel_server.tokens().back(), c.next_token);
        if (c.log_line.empty()) EXPECT_EQ(log.at_level("error"), errors) << ::testing::PrintToString(log.lines());
        else EXPECT_TRUE(log.wait_for(c.log_line, expected_lines)) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(stop_tunnel(*tunnels, id));
        ASSERT_TRUE(tunnel_server.wait_connection_closed());
    }
}

TEST_F(TunnelReconnect, DisconnectDuringAPauseStopsAllAttempts) {
    use_tunnel_server("ws://127.0.0.1:" + std::to_string(vtn::testing::closed_port()));
    hold = true;
    ASSERT_EQ(connect("d1", 8080).status, 200u);
    ASSERT_TRUE(eventually([&] { return in_pause.load(); }));
    EXPECT_EQ(call("POST", "/api/domains/d1/disconnect").status, 200u);
    hold = false;
    ASSERT_TRUE(eventually([&] { return !in_pause.load(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.count("Connecting tunnel for"), 1u);
    EXPECT_EQ(refreshes("d1"), 1u);
    EXPECT_EQ(log.count("removed from map"), 0u);
}

}  // namespace
}  // namespace velantrine::server::domains::testing
