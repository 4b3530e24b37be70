#include "fennimar_utils/http.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"

namespace test_records {

// Members in declaration order on the wire.
struct Ask {
    std::string zeta;
    int alpha = 0;
};
void to_json(nlohmann::ordered_json& j, const Ask& a) {
    j = nlohmann::ordered_json{{"zeta", a.zeta}, {"alpha", a.alpha}};
}

struct Answer {
    std::string echo;
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, Answer& out) {
    fennimar_utils::json::RecordReader r(v, "struct Answer");
    r.required("echo", out.echo);
    return r.finish();
}

}  // namespace test_records

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fennimar_utils::Result;
using fennimar_utils::http::HttpClient;
using test_records::Answer;
using test_records::Ask;
using ::testing::StartsWith;
using vtn::testing::FakeHttpServer;
using vtn::testing::Request;
using vtn::testing::Response;
using vtn::testing::run_async;

TEST(HttpClient, JoinsPathsToTheBaseAsTheyAre) {
    struct Case {
        std::string base;
        std::string path;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"http://node.test/", "", "http://node.test"},
        {"http://node.test///", "/rpc", "http://node.test/rpc"},
        {"http://node.test", "/rpc", "http://node.test/rpc"},
        {"http://node.test", "rpc", "http://node.testrpc"},
        {"", "/x", "/x"},
    };
    asio::io_context ioc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.path);
        const HttpClient client(ioc.get_executor(), c.base);
        EXPECT_EQ(client.url(c.path), c.url);
    }
    EXPECT_EQ(HttpClient::with_timeout(ioc.get_executor(), "http://a.test//", 5).base_url(), "http://a.test");
}

TEST(HttpClient, SendsOnlyTheJsonContentType) {
    asio::io_context ioc;
    const fennimar_utils::http::Headers expected = {{"content-type", "application/json"}};
    EXPECT_EQ(HttpClient(ioc.get_executor(), "http://a.test").headers(), expected);
    EXPECT_EQ(HttpClient::with_timeout(ioc.get_executor(), "http://a.test", 3).headers(), expected);
}

class HttpClientPost : public ::testing::Test {
protected:
    Result<Answer> post(const std::string& path, std::uint64_t timeout_secs = 0) {
        return run_async([&]() -> asio::awaitable<Result<Answer>> {
            auto ex = co_await asio::this_coro::executor;
            const HttpClient client = timeout_secs ? HttpClient::with_timeout(ex, base_, timeout_secs)
                                                   : HttpClient(ex, base_);
            Ask ask{"z", 7};
            std::string p = path;
            co_return co_await client.post_read<Answer>(std::move(p), std::move(ask));
        }());
    }

    FakeHttpServer server_;
    std::string base_ = server_.base_url() + "/";
};

TEST_F(HttpClientPost, SendsTheRecordAndReadsTheReply) {
    server_.on("POST", "/api/echo", [](const Request&) { return Response::json_text(200, R"({"echo":"ok","more":1})"); });
    auto answer = post("/api/echo");
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->echo, "ok");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"zeta":"z","alpha":7})");
    EXPECT_EQ(requests[0].header("content-type").value_or(""), "application/json");
    EXPECT_FALSE(requests[0].header("authorization").has_value());
}

TEST_F(HttpClientPost, ReportsEachFailureWithItsText) {
    struct Case {
        unsigned status;
        std::string body;
        std::string message;
        bool whole;    // the message is all of it, not a prefix
        bool located;  // raised with a source location
    };
    const std::vector<Case> cases = {
        {500, "x", "POST /p returned 500 Internal Server Error: x", true, true},
        {404, "", "POST /p returned 404 Not Found: ", true, true},
        {599, "{\"error\":1}", "POST /p returned 599 <unknown status code>: {\"error\":1}", true, true},
        {200, "not json", "could not parse POST /p response || ", false, false},
        {204, "", "could not parse POST /p response || ", false, false},
        {200, "{\"other\":1}", "could not parse POST /p response || missing field `echo`", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        server_.on("POST", "/p", [c](const Request&) { return Response::json_text(c.status, c.body); });
        auto answer = post("/p");
        ASSERT_FALSE(answer);
        if (c.whole) EXPECT_EQ(*answer.error().message, c.message);
        else EXPECT_THAT(*answer.error().message, StartsWith(c.message));
        EXPECT_EQ(answer.error().file.has_value(), c.located);
    }
}

TEST_F(HttpClientPost, ConnectionFailureNamesThePath) {
    server_.stop();
    auto answer = post("/gone");
    ASSERT_FALSE(answer);
    EXPECT_THAT(*answer.error().message, StartsWith("POST /gone failed || "));
    EXPECT_FALSE(answer.error().file.has_value());
}

TEST_F(HttpClientPost, TimeoutEndsASilentRequest) {
    server_.on_async("POST", "/slow", [](const Request&) -> asio::awaitable<Response> {
        co_await fennimar_utils::async::sleep_for(10s);
        co_return Response::json_text(200, R"({"echo":"late"})");
    });
    const auto start = std::chrono::steady_clock::now();
    auto answer = post("/slow", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_THAT(*answer.error().message, StartsWith("POST /slow failed || "));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
