// What the client does with kept-alive connections that a server or a front
// breaks or writes past its reply on, and where it sends loopback URLs when
// the environment names a proxy.
#include "fennimar_utils/curl.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http_peer.hpp"

namespace {

namespace asio = boost::asio;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::is_loopback_url;
using vtn::testing::run_async;
using vtn::testing::ScriptedHttpPeer;
using Then = ScriptedHttpPeer::Then;

// Pairs a peer misbehaviour with the words that identify it in the trace of a failed row. The test
// below decides which request the misbehaviour is attached to.
struct ReuseFault {
    const char* name;
    Then then;
};

// A reply read through open(), as the relay and the backend client read theirs.
asio::awaitable<std::string> read_whole(CurlClient& client, HttpRequest request) {
    auto opened = co_await client.open(std::move(request), fennimar_utils::http::ReplyCap::passed_on());
    if (!opened) co_return "error: " + opened.error().to_string();
    std::string body;
    // Bounds the number of pieces, so a stream that never reports its end cannot loop for ever.
    // After 1000 pieces the text gathered so far is returned as the body.
    for (int i = 0; i < 1000; ++i) {
        auto piece = co_await (*opened)->next();
        // A failure midway drops what was read and returns the error text instead. With its
        // "error: " prefix it can never equal a reply such as "target", so a cut-off body is not
        // mistaken for a whole one.
        if (!piece) co_return "error: " + piece.error().to_string();
        if (!*piece) break;
        body += **piece;
    }
    co_return body;
}

// Each row: a GET that leaves a kept-alive connection (after which the
// server may write a reply no request asked for), the request under test
// (which the server may read on a reused connection and then drop), and a
// GET after it.
TEST(CurlReuse, WritesGoOutOnceAndEveryRequestGetsItsOwnReply) {
    // Five methods, four faults, plain or TLS, and buffered or streamed make 2 * 2 * 4 * 5 = 80
    // runs, each with its own peer and client.
    const std::vector<std::string> methods = {"POST", "PUT", "DELETE", "PATCH", "GET"};
    const std::vector<ReuseFault> faults = {{"reads it on a reused connection, then closes", Then::Close},
                                       {"reads it on a reused connection, then resets", Then::Reset},
                                       {"answers, then writes an extra reply at once", Then::ExtraNow},
                                       {"answers, then writes an extra reply later", Then::ExtraLater}};
    for (const bool tls : {false, true}) {
        for (const bool streamed : {false, true}) {
            for (const auto& fault : faults) {
                for (const auto& method : methods) {
                    SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + (streamed ? "streamed, " : "buffered, ") +
                                 fault.name + ", " + method);
                    // Chooses the request that carries the fault: Close and Reset hit /target
                    // itself, while the two extra-reply faults hang on /first and leave stray
                    // bytes on the connection that /target might reuse.
                    const bool breaks = fault.then == Then::Close || fault.then == Then::Reset;
                    ScriptedHttpPeer peer(
                        [&](const ScriptedHttpPeer::Seen& s) -> ScriptedHttpPeer::Action {
                            if (s.path == "/first") return {"first", breaks ? Then::Nothing : fault.then};
                            // An index of 0 means the connection is not a reused one, so a target
                            // arriving that way gets a normal reply. A client that opens a new
                            // connection for its write therefore never meets the fault.
                            if (s.path == "/target" && breaks && s.index > 0) return {"", fault.then};
                            // The reply is the path without its slash, "/after" giving "after", so
                            // a reply handed to the wrong request shows up as the wrong word.
                            return {s.path.substr(1), Then::Nothing};
                        },
                        tls);
                    auto request = [&](std::string m, std::string path) {
                        HttpRequest r;
                        r.method = std::move(m);
                        r.url = peer.base_url() + path;
                        // Every method but GET carries a body here, DELETE included, so the peer
                        // has to read past the headers of each write.
                        if (r.method != "GET") r.body = "x";
                        r.ca_file = ScriptedHttpPeer::ca_file();
                        r.total_timeout = std::chrono::seconds(10);
                        return r;
                    };
                    auto replies = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
                        // One client serves all three requests of a run. A client for each request
                        // would have no kept-alive connection to reuse, and the faults would never
                        // come into play.
                        CurlClient client(co_await asio::this_coro::executor);
                        std::vector<std::string> out;
                        for (const auto& [m, path] : std::vector<std::pair<std::string, std::string>>{
                                 {"GET", "/first"}, {method, "/target"}, {"GET", "/after"}}) {
                            if (streamed) {
                                out.push_back(co_await read_whole(client, request(m, path)));
                            } else {
                                auto r = co_await client.send(request(m, path), fennimar_utils::http::kJsonReplyLimit);
                                out.push_back(r ? r->body : "error: " + r.error().to_string());
                            }
                            // The next request goes out once the late bytes are on the wire.
                            if (path == "/first" && fault.then == Then::ExtraLater) {
                                // EXPECT rather than ASSERT, because a fatal gtest assertion
                                // expands to a plain return, which does not compile inside a
                                // coroutine.
                                EXPECT_TRUE(peer.late_bytes_written(1));
                            }
                        }
                        co_return out;
                    }());
                    // The expected replies are the same in all 80 runs. For a POST with Close,
                    // "target" together with a count of 1 below means that it went out on a
                    // connection where it was the first request.
                    EXPECT_EQ(replies, (std::vector<std::string>{"first", "target", "after"}));
                    // libcurl sends a GET again when its reused connection ends
                    // before any byte of a reply; a write, never.
                    if (method == "GET" && breaks) {
                        // Two when the GET was read on the reused connection and then sent again,
                        // one when the client did not reuse the connection at all. Both are
                        // accepted.
                        EXPECT_LE(peer.count(method, "/target"), 2u);
                    } else {
                        EXPECT_EQ(peer.count(method, "/target"), 1u);
                    }
                }
            }
        }
    }
}

// A recording proxy named by the environment answers whatever reaches it.
TEST(CurlReuse, LoopbackUrlsNeverGoThroughAProxy) {
    vtn::testing::FakeHttpServer proxy;
    // A plain HTTP request sent through a proxy names the absolute URL instead of a path, so this
    // pattern does not ask for a leading slash as the one for the direct server does.
    proxy.on("*", "*", [](const vtn::testing::Request&) { return vtn::testing::Response::text(200, "proxy"); });
    vtn::testing::FakeHttpServer server;
    server.on("*", "/*", [](const vtn::testing::Request&) { return vtn::testing::Response::text(200, "direct"); });
    const std::string port = std::to_string(server.port());
    vtn::testing::ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());
    vtn::testing::ScopedEnv https_proxy("https_proxy", proxy.base_url().c_str());
    // An inherited exemption list could keep loopback hosts off the proxy by itself, and the
    // "direct" rows would then pass without the client doing anything. Neither spelling may supply
    // one here.
    vtn::testing::ScopedEnv no_proxy("no_proxy", nullptr);
    vtn::testing::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    struct Case {
        std::string method;
        std::string url;
        std::string reply;
    };
    // The reply names the server that answered, and so the route taken. Names under .invalid are
    // reserved and never resolve, so those two rows can get an answer only from the proxy.
    const std::vector<Case> cases = {
        {"POST", "http://127.0.0.1:" + port + "/v1/chat/completions", "direct"},
        {"GET", "http://127.0.0.1:" + port + "/health", "direct"},
        {"GET", "http://localhost:" + port + "/health", "direct"},
        {"GET", "http://LocalHost:" + port + "/health", "direct"},
        {"POST", "http://cloud.invalid/api/keys/generate", "proxy"},
        {"GET", "http://cloud.invalid/health", "proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        auto reply = run_async([&]() -> asio::awaitable<std::string> {
            CurlClient client(co_await asio::this_coro::executor);
            HttpRequest r;
            r.method = c.method;
            r.url = c.url;
            if (c.method == "POST") r.body = "{}";
            auto sent = co_await client.send(std::move(r), fennimar_utils::http::kJsonReplyLimit);
            // A transport failure comes back as its error text, so the comparison fails and prints
            // the reason.
            co_return sent ? sent->body : sent.error().to_string();
        }());
        EXPECT_EQ(reply, c.reply);
    }
    // Equals the number of cloud.invalid rows. A loopback request that touched the proxy on its
    // way would raise it to 3, whatever reply it ended with.
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(CurlReuse, LoopbackUrls) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://localhost:8080/x", true},
        {"https://LOCALHOST/", true},
        {"http://127.0.0.1:1/", true},
        {"http://127.8.9.10/", true},
        {"http://0.0.0.0:80/", true},
        {"http://[::1]:5000/v1", true},
        {"http://[::]:5000/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://user@127.0.0.1/", true},
        {"http://128.0.0.1/", false},
        {"http://10.0.2.2/", false},
        {"http://localhost.example/", false},
        {"http://127.0.0.1.example/", false},
        {"https://api.velantrine.network/api", false},
        {"http://[::2]/", false},
        {"not a url", false},
    };
    for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

}  // namespace
