// The backend proxy's curl path (a proxy named in the environment) through a
// front that cuts the next request of every kept-alive connection after the
// backend answered it: a write reaches the backend once, and a loopback
// backend is reached straight, never through the proxy.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velantrine::server::backend
