// The backend proxy's curl path (a proxy named in the environment) through a
// front that cuts the next request of every kept-alive connection after the
// backend answered it: a write reaches the backend once, and a loopback
// backend is reached straight, never through the proxy. On its own client's
// path, each write to a local backend goes out once on a connection of its
// own: the one opened while the write before it was answered, or a new one.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "backend/proxy_fixture_test.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::server::backend {
namespace {

class ProxyOnce : public testing::LiveProxy {};

TEST_F(ProxyOnce, WritesOnTheCurlPathReachTheBackendOnce) {
    vtn::testing::FakeHttpServer recording_proxy;
    recording_proxy.on("*", "*", [](const net::Request&) { return net::Response::text(200, "proxy"); });
    vtn::testing::ResettingProxy front(static_cast<std::uint16_t>(std::stoi(backend.base_url().substr(17))), 2);
    ::setenv("VELANTRINE_NATIVE_BACKEND", front.base_url().c_str(), 1);
    vtn::testing::ScopedEnv proxy_env("http_proxy", recording_proxy.base_url().c_str());
    serve();
    backend.reply("GET", "/api/ping", 200, "pong");
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        backend.reply(method, "/api/w", 200, "done");
        for (int i = 0; i < 3; ++i) {
            // Leaves a kept-alive connection whose next request the front cuts.
            EXPECT_EQ(fetch("GET", "/api/ping").body, "pong");
            const auto reply = fetch(method, "/api/w", {{"Content-Type", "application/json"}}, "{}");
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "done");
        }
        EXPECT_EQ(backend.count(method, "/api/w"), 3u);
    }
    EXPECT_TRUE(recording_proxy.requests().empty());
}

// The backend is the test itself, so it sees every connection the proxy
// opens: after a write's reply the next one's connection is already open and
// the next write comes on it; one the backend closed meanwhile is left for a
// new connection, and the write still comes once.
TEST_F(ProxyOnce, WritesToALocalBackendGoOnTheConnectionOpenedAheadForThem) {
    vtn::testing::TcpListener listener;
    ::setenv("VELANTRINE_NATIVE_BACKEND", ("http://127.0.0.1:" + std::to_string(listener.port())).c_str(), 1);
    serve();
    // The request on `peer` (its target and body), answered; nullopt when none came.
    const auto answer = [](vtn::testing::TcpPeer& peer) -> std::optional<std::string> {
        std::string got;
        // Bounded: a head is a few hundred bytes, each read waits at most 5 s.
        for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
            auto some = peer.read_some(4096);
            if (!some || some->empty()) return std::nullopt;
            got += *some;
        }
        const auto body_at = got.find("\r\n\r\n");
        if (body_at == std::string::npos) return std::nullopt;
        if (got.size() < body_at + 4 + 2) {
            auto rest = peer.read_exact(body_at + 4 + 2 - got.size());
            if (!rest) return std::nullopt;
            got += *rest;
        }
        if (!peer.write_all("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ndone")) return std::nullopt;
        return got.substr(0, got.find(' ', got.find(' ') + 1)) + " " + got.substr(body_at + 4);
    };
    const auto post = [&](std::string path) {
        return std::async(std::launch::async, [this, path] {
            return fetch("POST", path, {{"Content-Type", "application/json"}}, "{}").body;
        });
    };

    auto first = post("/api/w/1");
    auto a = listener.accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(answer(*a), "POST /api/w/1 {}");
    EXPECT_EQ(first.get(), "done");
    // Open before the next write is sent.
    auto ahead = listener.accept();
    ASSERT_TRUE(ahead) << "no connection was opened ahead";
    auto second = post("/api/w/2");
    EXPECT_EQ(answer(*ahead), "POST /api/w/2 {}");
    EXPECT_EQ(second.get(), "done");

    auto closed = listener.accept();
    ASSERT_TRUE(closed);
    closed->shutdown_send();
    // Bounded: once the end is acknowledged it waits on the proxy's side.
    tcp_info info{};
    for (int i = 0; i < 500 && info.tcpi_state != TCP_FIN_WAIT2; ++i) {
        socklen_t size = sizeof info;
        if (::getsockopt(closed->fd(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) break;
        if (info.tcpi_state != TCP_FIN_WAIT2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(info.tcpi_state, TCP_FIN_WAIT2);
    auto third = post("/api/w/3");
    auto fresh = listener.accept();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(answer(*fresh), "POST /api/w/3 {}");
    EXPECT_EQ(third.get(), "done");
    // Each write's connection carried that write alone.
    for (auto* used : {&*a, &*ahead, &*fresh}) EXPECT_TRUE(used->sees_eof());
}

}  // namespace
}  // namespace velantrine::server::backend
