// Writes to the cloud through a front that cuts the next request of every
// kept-alive connection after the backend answered it: each reaches the
// backend once, whichever module sends it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

#include "backend/client.hpp"
#include "backend/fixture_test.hpp"
#include "provider/engine/register.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::server::backend {
namespace {

using nlohmann::json;

int status_of(const BackendResult& result) { return result ? result->status : 0; }

class WritesOnce : public testing::BackendFixture {
protected:
    WritesOnce() {
        url.emplace("VELANTRINE_BACKEND_URL", front.base_url().c_str());
        // The front is on loopback, which no proxy can reach: the client goes
        // straight to it.
        proxy_env.emplace("http_proxy", "http://proxy.invalid:9");
        set_master_key("mk");
        backend.reply_json("GET", "/api/ping", 200, json::object());
        for (const char* path : {"/api/keys/generate", "/api/domains/reserve", "/api/domains/release",
                                 "/api/domains/assign", "/api/credits/purchase", "/api/mining/nodes"})
            backend.reply_json("POST", path, 200, {{"ok", true}});
    }

    // On one context throughout: the backend clients, and so their
    // connection pools, are one per context.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return vtn::testing::run_on(ioc, std::move(task));
    }

    boost::asio::io_context ioc;
    vtn::testing::ResettingProxy front{static_cast<std::uint16_t>(std::stoi(backend.base_url().substr(17))), 2};
    std::optional<vtn::testing::ScopedEnv> url, proxy_env;
};

TEST_F(WritesOnce, EachWriteReachesTheBackendOnce) {
    provider::engine::BackendAccess access{.http = std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor()),
                                           .base_url = front.base_url()};
    struct Case {
        const char* what;
        std::function<int()> send;  // the status the caller got
        std::string path;
    };
    const std::vector<Case> cases = {
        {"key generation", [&] { return status_of(run(backend_post(state, "/api/keys/generate", json::object(), fennimar_utils::http::JsonKind::Forwarded))); },
         "/api/keys/generate"},
        {"domain reserve", [&] { return status_of(run(backend_post(state, "/api/domains/reserve", {{"name", "a"}}, fennimar_utils::http::JsonKind::Forwarded))); },
         "/api/domains/reserve"},
        {"domain release", [&] { return static_cast<int>(run(proxy_post_json(state, "/api/domains/release", {{"name", "a"}})).status); },
         "/api/domains/release"},
        {"domain assign", [&] { return static_cast<int>(run(proxy_post_json(state, "/api/domains/assign", {{"name", "a"}})).status); },
         "/api/domains/assign"},
        {"purchase submission",
         [&] { return status_of(run(backend_post(state, "/api/credits/purchase", {{"tx_hash", "0x1"}}, fennimar_utils::http::JsonKind::Credits))); },
         "/api/credits/purchase"},
        {"node registration",
         [&] {
             auto sent = run(provider::engine::backend_request(access, "POST", "/api/mining/nodes", nlohmann::ordered_json{{"m", 1}}));
             return sent ? sent->status : 0;
         },
         "/api/mining/nodes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves a kept-alive connection in each pool whose next request the front cuts.
        ASSERT_TRUE(run(backend_get(state, "/api/ping", fennimar_utils::http::JsonKind::Acknowledgement)));
        (void)run(provider::engine::backend_request(access, "GET", "/api/ping", std::nullopt));
        EXPECT_EQ(c.send(), 200);
        EXPECT_EQ(backend.count("POST", c.path), 1u);
    }
    EXPECT_GT(front.resets(), 0u);  // the GETs met the cut, and went again
}

}  // namespace
}  // namespace velantrine::server::backend
