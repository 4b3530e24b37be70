/*
 * Runs the raw HTTP client against RawReplyServer, which plays back fixed bytes and keeps what it
 * received. The table test checks how replies are read, the next test checks the exact bytes sent,
 * and the last two check refused connections and peers that keep the connection open. The timing
 * tests measure real time, so their bounds follow the read timeouts in raw_request.cpp and must
 * change with them.
 */
#include "raw_request.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "config.hpp"
#include "raw_reply_server_test.hpp"

namespace {

using velantrine::app::caps_build;
using velantrine::app::caps_healthy;
using velantrine::app::caps_version;
using velantrine::app::raw_request;
using velantrine::app::testing::RawReplyServer;

constexpr const char* kCaps = R"({"app":"velantrine","build":"abc1234-1700000000","version":"3.5.9"})";

// Content-Length is there for a well-formed reply; raw_request does not look at it and reads until
// the server closes.
std::string http(std::string status_line, std::string body) {
    return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The three expectations are separate because the checks are: a reply can be healthy without a
// usable version, or carry a version and still belong to another app.
struct CapsCase {
    const char* name;
    std::string reply;
    bool healthy;
    std::optional<std::string> version;
    std::optional<std::string> build;
};

TEST(RawRequestTest, CapsAnswersAreReadFromTheBodyWhateverTheStatus) {
    const CapsCase cases[] = {
        {"ok", http("HTTP/1.1 200 OK", kCaps), true, "3.5.9", "abc1234-1700000000"},
        {"status is not examined", http("HTTP/1.1 404 Not Found", kCaps), true, "3.5.9", "abc1234-1700000000"},
        {"no blank line means no body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(kCaps),
         false, std::nullopt, std::nullopt},
        {"another app", http("HTTP/1.1 200 OK", R"({"app":"other","version":"3.5.9"})"), false, "3.5.9",
         std::nullopt},
        {"not JSON", http("HTTP/1.1 200 OK", "<html>velantrine</html>"), false, std::nullopt, std::nullopt},
        {"members of the wrong type", http("HTTP/1.1 200 OK", R"({"app":"velantrine","version":359,"build":null})"),
         true, std::nullopt, std::nullopt},
        {"not UTF-8", http("HTTP/1.1 200 OK", "{\"app\":\"velantrine\",\"x\":\"\xff\"}"), false, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each of the three calls below opens its own connection, and the server gives each the
        // same reply.
        RawReplyServer server(c.reply);
        EXPECT_EQ(caps_healthy(server.port()), c.healthy);
        EXPECT_EQ(caps_version(server.port()), c.version);
        EXPECT_EQ(caps_build(server.port()), c.build);
    }
}

TEST(RawRequestTest, SendsExactlyTheRequestLineHostAndClose) {
    RawReplyServer server(http("HTTP/1.1 200 OK", "{}"));
    auto body = raw_request(server.port(), "POST /api/shutdown HTTP/1.1");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "{}");
    // No wait is needed: the server records a request before it replies, and raw_request has
    // already returned the body.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
}

TEST(RawRequestTest, Failures) {
    // Nothing listens on this port, so the connection is refused at once.
    auto port = velantrine::server::free_port();
    ASSERT_TRUE(port);
    auto refused = raw_request(*port, "GET /api/native/caps HTTP/1.1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();
    EXPECT_FALSE(caps_healthy(*port));

    // A peer that answers but never closes is given up after the 3 s read timeout.
    RawReplyServer silent(http("HTTP/1.1 200 OK", kCaps), /*hang=*/true);
    const auto start = std::chrono::steady_clock::now();
    auto hung = raw_request(silent.port(), "GET /api/native/caps HTTP/1.1");
    const auto waited = std::chrono::steady_clock::now() - start;
    // The complete reply did arrive, but without an end of stream it counts as a failed read and
    // is dropped.
    ASSERT_FALSE(hung);
    EXPECT_TRUE(hung.error().starts_with("read: ")) << hung.error();
    // Slightly under the 3 s timeout to allow for timer rounding; the upper bound leaves room for
    // a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(6));
}

// The socket stays open until the answer starts (the server checks whose it
// is), but a server that never answers holds the caller for under a second.
TEST(RawRequestTest, ShutdownWaitsOnlyBrieflyForTheAnswer) {
    // An empty reply on a held connection gives the client neither a byte nor an end of stream, so
    // its 0.8 s timeout has to end the wait.
    RawReplyServer server("", /*hang=*/true);
    const auto start = std::chrono::steady_clock::now();
    velantrine::app::send_shutdown_no_wait(server.port());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(700));
    EXPECT_LT(waited, std::chrono::seconds(3));
    // The client returns without an answer, so unlike above the request may not be recorded yet
    // and has to be waited for.
    ASSERT_TRUE(server.wait_requests(1, std::chrono::seconds(5)));
    EXPECT_EQ(server.requests()[0], "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
}

}  // namespace
