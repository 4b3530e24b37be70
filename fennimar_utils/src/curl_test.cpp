/*
 * Runs CurlClient against local servers, and proxies that reset connections, to pin down what
 * callers get from whole replies, streams and failures. Handlers are registered on the fixture's
 * server first; a coroutine then makes a client on its own executor, sends or opens requests, and
 * passes the outcome back to the test body for checking. Scripted bodies with set delays make
 * timing visible, so pauses, time-outs and dropped streams can be told from ordinary completion.
 * The server's request log and counters give the other half of the evidence: how often a request
 * really arrived, and with which headers.
 */
#include "fennimar_utils/curl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/tcp_peers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fennimar_utils::NetErrorCode;
using fennimar_utils::async::sleep_for;
using fennimar_utils::http::header_value;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpStream;
using ::testing::HasSubstr;
using vtn::testing::FakeHttpServer;
using vtn::testing::Request;
using vtn::testing::Response;
using vtn::testing::run_async;

// A body that yields each piece after its delay, counting what it produced.
class ScriptedSource final : public velantrine::net::BodySource {
public:
    using Step = std::pair<std::chrono::milliseconds, std::string>;
    // The counter is optional and shared with the test, which reads it while the source is still
    // being pulled; that is why it is atomic and held by shared_ptr.
    ScriptedSource(std::vector<Step> steps, std::shared_ptr<std::atomic<int>> produced = nullptr)
        : steps_(std::move(steps)), produced_(std::move(produced)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        // An empty optional marks the end of the body, and further calls keep returning it because
        // next_ stays at the size.
        if (next_ == steps_.size()) co_return std::optional<std::string>();
        // The index moves on before the delay, so a pull abandoned while it sleeps does not yield
        // that step again. The references stay valid across the suspension because steps_ is never
        // resized after construction.
        auto& [delay, piece] = steps_[next_++];
        if (delay.count() > 0) co_await sleep_for(delay);
        // Counts after the delay, so the number tells how many pieces were released to the server,
        // not how many the client read.
        if (produced_) ++*produced_;
        co_return std::optional<std::string>(piece);
    }

private:
    std::vector<Step> steps_;
    std::shared_ptr<std::atomic<int>> produced_;
    std::size_t next_ = 0;
};

// Builds a 200 reply whose body is pulled from the source piece by piece instead of being set up
// front, which lets a test hold a response open after its headers.
Response streamed(std::shared_ptr<velantrine::net::BodySource> source) {
    auto r = Response::empty(200);
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = std::move(source);
    return r;
}

// Sets only the URL and relies on HttpRequest defaulting to GET. Tests that need another method, a
// body or time limits change the returned request.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// Reads a stream to its end; the error text if it fails.
asio::awaitable<std::pair<std::vector<std::string>, std::string>> drain(HttpStream& stream) {
    // Pieces stay separate rather than joined, so tests can check how the data was split up as
    // well as what it says.
    std::vector<std::string> pieces;
    for (int i = 0; i < 100000; ++i) {
        auto piece = co_await stream.next();
        // Returns the pieces read before the failure along with its text. A failure without a
        // message becomes "?", because an empty string is how a clean end is reported.
        if (!piece) co_return std::pair(pieces, piece.error().message.value_or("?"));
        if (!*piece) break;
        pieces.push_back(std::move(**piece));
    }
    co_return std::pair(pieces, std::string());
}

class CurlClientTest : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so handlers, counts and the request log
    // start empty every time.
    FakeHttpServer server_;
    std::string url(std::string_view path) const { return server_.base_url() + std::string(path); }
};

// The list holds both "X-Two" and "x-two", and asking for "X-TWO" gives "1", the earlier entry. An
// absent name gives nullopt, which stays distinct from a header with an empty value.
TEST(HeaderValue, FirstMatchIgnoringCase) {
    const fennimar_utils::http::Headers headers{{"Content-Type", "a"}, {"X-Two", "1"}, {"x-two", "2"}};
    EXPECT_EQ(header_value(headers, "content-type"), "a");
    EXPECT_EQ(header_value(headers, "X-TWO"), "1");
    EXPECT_EQ(header_value(headers, "missing"), std::nullopt);
}

TEST_F(CurlClientTest, ReturnsStatusHeadersBodyAndUrl) {
    server_.on("GET", "/hello", [](const Request&) {
        auto r = Response::text(201, "hi there");
        r.headers.emplace_back("X-Reply", "yes");
        return r;
    });
    // The lambda is called on the spot and its closure is a temporary that lives until the full
    // expression ends. The captured references therefore hold while run_async drives the
    // coroutine, and would dangle if the awaitable were kept for later.
    auto r = run_async([&]() -> asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> {
        CurlClient client(co_await asio::this_coro::executor);
        co_return co_await client.send(get(url("/hello")), fennimar_utils::http::kJsonReplyLimit);
    }());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "hi there");
    EXPECT_EQ(header_value(r->headers, "x-reply"), "yes");
    EXPECT_EQ(r->effective_url, url("/hello"));
}

TEST_F(CurlClientTest, SendsMethodBodyAndHeadersAsGiven) {
    // Echoes the method and body, so the reply itself proves what arrived: a PUT of "data" comes
    // back as "PUT:data".
    server_.on("*", "/echo", [](const Request& req) { return Response::text(200, req.method + ":" + req.body); });
    struct Case {
        std::string method;
        std::string body;
        fennimar_utils::http::Headers headers;
        std::optional<std::uint64_t> range_start;
        std::string want_body;
    };
    // The 2 << 20 row sends 2,097,152 bytes, a size at which libcurl would by itself ask for a
    // 100-continue; its reply, five bytes longer, must still fit kJsonReplyLimit. HEAD expects an
    // empty body although the handler returns "HEAD:", since a HEAD response carries none.
    const std::vector<Case> cases{
        {"GET", "", {{"X-Token", "t1"}}, std::nullopt, "GET:"},
        {"POST", R"({"a":1})", {{"Content-Type", "application/json"}}, std::nullopt, R"(POST:{"a":1})"},
        {"POST", std::string(2 << 20, 'x'), {}, std::nullopt, "POST:" + std::string(2 << 20, 'x')},
        {"PUT", "data", {}, std::nullopt, "PUT:data"},
        {"PATCH", "p", {}, std::nullopt, "PATCH:p"},
        {"DELETE", "", {}, std::nullopt, "DELETE:"},
        {"HEAD", "", {}, std::nullopt, ""},
        {"GET", "", {}, 1234, "GET:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
        // One server serves all rows, so the log is emptied first; otherwise the check for exactly
        // one request would fail from the second row on.
        server_.clear_requests();
        auto r = run_async([&]() -> asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> {
            CurlClient client(co_await asio::this_coro::executor);
            HttpRequest req = get(url("/echo"));
            req.method = c.method;
            req.body = c.body;
            req.headers = c.headers;
            req.range_start = c.range_start;
            co_return co_await client.send(std::move(req), fennimar_utils::http::kJsonReplyLimit);
        }());
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, 200);
        // Compares inside EXPECT_TRUE so that a mismatch prints the size and the first 40 bytes
        // instead of two bodies of 2 MiB.
        EXPECT_TRUE(r->body == c.want_body) << r->body.size() << " bytes: " << r->body.substr(0, 40);
        const auto seen = server_.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value);
        // curl adds neither a form content type nor a 100-continue round trip.
        if (c.headers.empty()) {
            EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
        }
        EXPECT_EQ(seen[0].header("expect"), std::nullopt);
        // A start offset of 1234 becomes the open-ended range "bytes=1234-", and no offset must
        // mean no Range header at all.
        EXPECT_EQ(seen[0].header("range"), c.range_start ? std::optional<std::string_view>("bytes=1234-")
                                                          : std::nullopt);
    }
}

TEST_F(CurlClientTest, TransportFailuresAreCurlErrors) {
    // Bound but not listening: connections are refused and no other test can take the port.
    asio::io_context ctx;
    // Port 0 lets the system pick a free port, which is read back on the next line. The socket has
    // to stay in scope until the cases have run, since it is what holds the port.
    asio::ip::tcp::socket unlistened(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto refused_url = "http://127.0.0.1:" + std::to_string(unlistened.local_endpoint().port()) + "/x";
    // Answers after 3 s, later than both the 200 ms time-out and the 2 s limit checked for each
    // case, so a client that waited for the reply would fail the test.
    server_.on_async("GET", "/slow", [](const Request&) -> asio::awaitable<Response> {
        co_await sleep_for(3s);
        co_return Response::text(200, "late");
    });
    server_.on("GET", "/big", [](const Request&) { return Response::text(200, std::string(1000, 'b')); });

    struct Case {
        std::string name;
        HttpRequest request;
        std::size_t max_body;
        std::string want;
    };
    auto timed = get(url("/slow"));
    timed.total_timeout = 200ms;
    // The texts for refused, total timeout and file scheme are libcurl's own wording and follow
    // the linked library; the other two come from the client. The body cap row sends 1000 bytes
    // against a limit of 100. The last row has a line break inside a header value, which would
    // otherwise start a second header on the wire, so the request must fail before it is sent.
    const std::vector<Case> cases{
        {"refused", get(refused_url), 1 << 20, "Couldn't connect to server"},
        {"total timeout", timed, 1 << 20, "Timeout was reached"},
        {"body cap", get(url("/big")), 100, "response body exceeds 100 bytes"},
        {"file scheme", get("file:///etc/passwd"), 1 << 20, "Unsupported protocol"},
        {"header injection", [&] {
             auto r = get(url("/big"));
             r.headers.emplace_back("X-Evil", "a\r\nHost: other");
             return r;
         }(), 1 << 20, "invalid request header `X-Evil`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto r = run_async([&]() -> asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> {
            CurlClient client(co_await asio::this_coro::executor);
            co_return co_await client.send(c.request, c.max_body);
        }());
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message.value_or(""), HasSubstr(c.want));
        // Causes as different as a refused connection and a bad header share one code, so callers
        // can tell them apart only by the message.
        EXPECT_EQ(r.error().code, NetErrorCode::General);
        EXPECT_EQ(r.error().file, std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST_F(CurlClientTest, RedirectsFollowedOnlyWhenAskedAndCredentialsStayHome) {
    FakeHttpServer other;
    other.on("GET", "/target", [](const Request&) { return Response::text(200, "other"); });
    // Another host name as well as another port.
    const auto other_url = "http://localhost:" + std::to_string(other.port()) + "/target";
    server_.on("GET", "/away", [&](const Request&) {
        auto r = Response::empty(302);
        r.headers.emplace_back("Location", other_url);
        r.headers.emplace_back("X-Hop", "first");
        return r;
    });
    server_.on("GET", "/home", [](const Request&) {
        // A relative Location, resolved against the server that sent it, so this redirect stays on
        // the same host and port, unlike the absolute one for /away.
        auto r = Response::empty(307);
        r.headers.emplace_back("Location", "/target");
        return r;
    });
    server_.on("GET", "/target", [](const Request&) { return Response::text(200, "same"); });

    // Each call uses a new client, so no connection or other client state carries over from one
    // redirect case to the next.
    auto send = [&](std::string path, bool follow) {
        return run_async([&]() -> asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> {
            CurlClient client(co_await asio::this_coro::executor);
            auto req = get(url(path));
            req.follow_redirects = follow;
            req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "vtn_web=abc"}};
            co_return co_await client.send(std::move(req), fennimar_utils::http::kJsonReplyLimit);
        }());
    };

    // Without following, a 302 is an ordinary successful result: the caller gets the status and
    // the Location header, and the other server is never contacted.
    auto not_followed = send("/away", false);
    ASSERT_TRUE(not_followed);
    EXPECT_EQ(not_followed->status, 302);
    EXPECT_EQ(header_value(not_followed->headers, "location"), other_url);
    EXPECT_EQ(other.requests().size(), 0u);

    auto followed = send("/away", true);
    ASSERT_TRUE(followed) << followed.error().to_string();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "other");
    EXPECT_EQ(followed->effective_url, other_url);
    EXPECT_EQ(header_value(followed->headers, "x-hop"), std::nullopt) << "headers of the last response only";
    auto at_other = other.requests();
    ASSERT_EQ(at_other.size(), 1u);
    EXPECT_EQ(at_other[0].header("authorization"), std::nullopt);
    EXPECT_EQ(at_other[0].header("cookie"), std::nullopt);

    // The log still holds the two /away requests. Once it is cleared, entry 0 is /home and entry 1
    // is the redirected /target, whose headers are checked below.
    server_.clear_requests();
    auto same_host = send("/home", true);
    ASSERT_TRUE(same_host);
    EXPECT_EQ(same_host->body, "same");
    const auto at_home = server_.requests();
    ASSERT_EQ(at_home.size(), 2u);
    EXPECT_EQ(at_home[1].header("authorization"), "Bearer secret");
    EXPECT_EQ(at_home[1].header("cookie"), "vtn_web=abc");
}

TEST_F(CurlClientTest, StreamDeliversPiecesAsTheyArrive) {
    server_.on("GET", "/events", [](const Request&) {
        // The 300 ms gap keeps the second event from existing when the first is read. A client
        // that waited for the whole body would return both joined in one piece.
        return streamed(std::make_shared<ScriptedSource>(
            std::vector<ScriptedSource::Step>{{0ms, "data: one\n\n"}, {300ms, "data: two\n\n"}}));
    });
    run_async([&]() -> asio::awaitable<void> {
        CurlClient client(co_await asio::this_coro::executor);
        auto stream = co_await client.open(get(url("/events")), fennimar_utils::http::ReplyCap::passed_on());
        // The error text is evaluated only when the expectation fails, so error() is not called on
        // a good result. The explicit co_return below takes the place of ASSERT, which cannot be
        // used in a coroutine.
        EXPECT_TRUE(stream) << stream.error().to_string();
        if (!stream) co_return;
        // Status and headers can be read as soon as open() returns, before any call to next().
        EXPECT_EQ((*stream)->status(), 200);
        EXPECT_EQ(header_value((*stream)->headers(), "content-type"), "text/event-stream");
        auto first = co_await (*stream)->next();
        EXPECT_TRUE(first && *first == std::optional<std::string>("data: one\n\n"))
            << "the first piece alone, before the second exists";
        auto [rest, error] = co_await drain(**stream);
        EXPECT_EQ(error, "");
        EXPECT_THAT(rest, ::testing::ElementsAre("data: two\n\n"));
    }());
}

TEST_F(CurlClientTest, StreamIdleTimeout) {
    server_.on("GET", "/steady", [](const Request&) {
        // Six gaps of 40 ms add up to 240 ms, longer than the 200 ms idle limit, while each gap
        // stays well under it. The stream passes only if arriving data restarts the idle clock.
        std::vector<ScriptedSource::Step> steps(6, {40ms, "tick"});
        return streamed(std::make_shared<ScriptedSource>(std::move(steps)));
    });
    server_.on("GET", "/stalls", [](const Request&) {
        return streamed(std::make_shared<ScriptedSource>(
            std::vector<ScriptedSource::Step>{{0ms, "first"}, {5s, "never read"}}));
    });
    run_async([&]() -> asio::awaitable<void> {
        CurlClient client(co_await asio::this_coro::executor);
        auto steady_req = get(url("/steady"));
        steady_req.idle_timeout = 200ms;
        auto steady = co_await client.open(steady_req, fennimar_utils::http::ReplyCap::passed_on());
        EXPECT_TRUE(steady);
        if (!steady) co_return;
        auto [pieces, steady_error] = co_await drain(**steady);
        EXPECT_EQ(steady_error, "") << "data kept coming, so no idle time-out";

        auto stalls_req = get(url("/stalls"));
        stalls_req.idle_timeout = 200ms;
        // Started after the steady stream is finished, so only the stalled one is timed. Its
        // second piece is due after 5 s, and the 2 s limit thus shows that the idle time-out ended
        // it.
        const auto start = std::chrono::steady_clock::now();
        auto stalls = co_await client.open(stalls_req, fennimar_utils::http::ReplyCap::passed_on());
        EXPECT_TRUE(stalls);
        if (!stalls) co_return;
        auto [got, error] = co_await drain(**stalls);
        // What arrived before the stall is still delivered, and the error follows it.
        EXPECT_THAT(got, ::testing::ElementsAre("first"));
        EXPECT_THAT(error, HasSubstr("no data received for 200 ms"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }());
}

// 96 pieces of 64 KiB make 6 MiB, well above the bound of about 1 MiB that the test sets on unread
// data.
constexpr int kPieces = 96;
constexpr std::size_t kPieceSize = 64 * 1024;

TEST_F(CurlClientTest, SlowReaderPausesTheTransferWithoutLosingData) {
    server_.on("GET", "/bulk", [](const Request&) {
        std::vector<std::string> pieces;
        // Each piece is filled with one letter, and neighbours always differ, so lost, repeated or
        // shifted bytes show up at the piece boundaries.
        for (int i = 0; i < kPieces; ++i) pieces.emplace_back(kPieceSize, static_cast<char>('a' + i % 26));
        return streamed(vtn::testing::pieces_source(std::move(pieces), 0ms));
    });
    run_async([&]() -> asio::awaitable<void> {
        CurlClient client(co_await asio::this_coro::executor);
        auto stream = co_await client.open(get(url("/bulk")), fennimar_utils::http::ReplyCap::passed_on());
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        co_await sleep_for(300ms);  // the server could send everything meanwhile
        auto [pieces, error] = co_await drain(**stream);
        EXPECT_EQ(error, "");
        std::string all;
        std::size_t largest = 0;
        for (const auto& p : pieces) {
            largest = std::max(largest, p.size());
            all += p;
        }
        // The limit is 1,114,112 bytes, 1 MiB plus one piece of 64 KiB. A client that gathered the
        // whole body while the reader slept and then handed it over at once would show a piece of
        // 6 MiB.
        EXPECT_LE(largest, (1u << 20) + 64 * 1024) << "unread data must stay bounded";
        EXPECT_EQ(all.size(), kPieces * kPieceSize);
        // Searches from the start of piece i for the first byte that is not its letter, which must
        // lie at the next boundary or beyond. For piece 0 that is 65,536; for the last piece the
        // search finds nothing and returns npos, the largest value, so the check holds there too.
        for (int i = 0; i < kPieces; ++i)
            if (all.find_first_not_of(static_cast<char>('a' + i % 26), i * kPieceSize) < (i + 1) * kPieceSize) {
                ADD_FAILURE() << "piece " << i << " corrupted";
                break;
            }
    }());
}

TEST_F(CurlClientTest, DroppingAStreamAbortsItsTransfer) {
    auto produced = std::make_shared<std::atomic<int>>(0);
    server_.on("GET", "/endless", [produced](const Request&) {
        // 2000 steps of 5 ms last at least 10 s, far longer than the test, so the counter cannot
        // stop merely because the body ran out.
        std::vector<ScriptedSource::Step> steps(2000, {5ms, std::string(4096, 'e')});
        return streamed(std::make_shared<ScriptedSource>(std::move(steps), produced));
    });
    server_.on("GET", "/after", [](const Request&) { return Response::text(200, "still fine"); });
    run_async([&]() -> asio::awaitable<void> {
        CurlClient client(co_await asio::this_coro::executor);
        {
            // The stream lives only in this inner block. Its destruction at the closing brace is
            // the drop being tested, while the client itself lives on.
            auto stream = co_await client.open(get(url("/endless")), fennimar_utils::http::ReplyCap::passed_on());
            EXPECT_TRUE(stream);
            if (!stream) co_return;
            auto piece = co_await (*stream)->next();
            EXPECT_TRUE(piece && *piece);
        }
        // The first wait lets the server notice the closed connection; the second is the
        // measurement, in which a stream still running could add up to about 60 pieces. One more
        // is allowed for a piece already in its delay.
        co_await sleep_for(300ms);
        const int at_drop = produced->load();
        co_await sleep_for(300ms);
        EXPECT_LE(produced->load(), at_drop + 1) << "the server kept streaming to nobody";
        // Aborting one transfer must leave the client usable for the next request.
        auto after = co_await client.send(get(url("/after")), fennimar_utils::http::kJsonReplyLimit);
        EXPECT_TRUE(after && after->body == "still fine");
    }());
}

TEST_F(CurlClientTest, CancelledOrOrphanedRequestsEndPromptly) {
    server_.on_async("GET", "/slow", [](const Request&) -> asio::awaitable<Response> {
        co_await sleep_for(3s);
        co_return Response::text(200, "late");
    });
    const auto start = std::chrono::steady_clock::now();
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        CurlClient client(ex);
        // An empty result means that the time limit won. The request is given up after 100 ms
        // although its reply is 3 s away.
        auto timed_out = co_await fennimar_utils::async::with_timeout(client.send(get(url("/slow")), fennimar_utils::http::kJsonReplyLimit), 100ms);
        EXPECT_FALSE(timed_out.has_value());

        // A request in flight when its client goes away ends with an error.
        auto doomed = std::make_unique<CurlClient>(ex);
        using Outcome = fennimar_utils::Result<fennimar_utils::http::HttpResponse>;
        auto outcome = std::make_shared<fennimar_utils::async::Channel<Outcome>>(1);
        // The lambda captures nothing and takes its values as parameters, which are copied or
        // moved into the coroutine frame. This coroutine outlives the closure, so captures would
        // dangle once the statement ends.
        fennimar_utils::async::spawn(ex, [](auto out, auto request) -> asio::awaitable<void> {
            co_await out->send(co_await std::move(request));
        }(outcome, doomed->send(get(url("/slow")), fennimar_utils::http::kJsonReplyLimit)), "orphan");
        // An Asio awaitable does not start until it is awaited, so the spawned coroutine needs
        // this time to get its request under way before the client is destroyed.
        co_await sleep_for(50ms);
        doomed.reset();
        auto r = co_await outcome->receive();
        // The outer test asks whether an outcome arrived through the channel, the inner one
        // whether that outcome is an error.
        EXPECT_TRUE(r && !*r);
        if (r && !*r) {
            EXPECT_EQ(r->error().message, "HTTP client closed");
        }
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(CurlClientTest, ContextTornDownWithTransfersInFlight) {
    server_.on_async("GET", "/slow", [](const Request&) -> asio::awaitable<Response> {
        co_await sleep_for(3s);
        co_return Response::text(200, "late");
    });
    server_.on("GET", "/stream", [](const Request&) {
        return streamed(std::make_shared<ScriptedSource>(
            std::vector<ScriptedSource::Step>{{0ms, "first"}, {3s, "late"}}));
    });
    // The test owns its io_context instead of using run_async, because it has to stop the loop
    // while both transfers are still waiting.
    auto ctx = std::make_unique<asio::io_context>();
    auto client = std::make_unique<CurlClient>(ctx->get_executor());
    // The client is passed by reference and must exist while the loop runs, whereas the URL is
    // copied into the coroutine frame because the argument is a temporary.
    asio::co_spawn(*ctx, [](CurlClient& c, std::string u) -> asio::awaitable<void> {
        co_await c.send(get(u), fennimar_utils::http::kJsonReplyLimit);
    }(*client, url("/slow")), asio::detached);
    asio::co_spawn(*ctx, [](CurlClient& c, std::string u) -> asio::awaitable<void> {
        auto stream = co_await c.open(get(u), fennimar_utils::http::ReplyCap::passed_on());
        if (stream)
            while (auto piece = co_await (*stream)->next())
                if (!*piece) break;
    }(*client, url("/stream")), asio::detached);
    // Long enough for both requests to start and for "first" to arrive, but far short of the 3 s
    // replies, so both coroutines are left suspended.
    ctx->run_for(200ms);
    // The application stops its loop first: the client's clean-up never runs
    // on it, yet nothing may leak or touch freed memory.
    client.reset();
    // Destroying the context destroys the suspended coroutines, including the open stream in one
    // of them, after the client has gone. Their clean-up must therefore not depend on the client.
    // The context goes last because the client was built on its executor.
    ctx.reset();
}

// Connections are kept watched between transfers and dropped when curl closes
// them; a closed connection's socket number comes back for the next one.
// take_rest() either hands over the whole body or leaves it to next().
TEST_F(CurlClientTest, SequentialRequestsOverReusedAndReopenedConnections) {
    constexpr int kRequests = 12;
    server_.on("GET", "/n/*", [](const Request& req) { return Response::text(200, "body " + req.path.substr(3)); });
    auto bodies = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        CurlClient client(co_await asio::this_coro::executor);
        std::vector<std::string> out;
        for (int i = 0; i < kRequests; ++i) {
            auto req = get(url("/n/" + std::to_string(i)));
            // Requests 1, 4, 7 and 10 ask for the connection to be closed, and the even ones use
            // send() while the odd ones use open(). Twelve rounds thus cover both calls with kept
            // and with closed connections.
            if (i % 3 == 1) req.headers.emplace_back("Connection", "close");
            if (i % 2 == 0) {
                auto r = co_await client.send(std::move(req), fennimar_utils::http::kJsonReplyLimit);
                out.push_back(r ? r->body : r.error().to_string());
                continue;
            }
            auto opened = co_await client.open(std::move(req), fennimar_utils::http::ReplyCap::passed_on());
            if (!opened) {
                out.push_back(opened.error().to_string());
                continue;
            }
            // If the whole body is handed over here, drain() must then find the end at once; if
            // nothing is, drain() collects it. Either way "body 5" must come out exactly once.
            std::string body = (*opened)->take_rest().value_or("");
            auto [pieces, error] = co_await drain(**opened);
            for (auto& p : pieces) body += p;
            out.push_back(error.empty() ? body : error);
        }
        co_return out;
    }());
    // Fatal on purpose: the loop below indexes bodies by request number.
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], "body " + std::to_string(i));
}

// libcurl sends a request again when the reused connection it went out on
// breaks before the reply, though the server may have acted on it: only a
// POST named idempotent shares connections; any other goes out on one of its
// own and fails instead, once.
TEST_F(CurlClientTest, APostReachesTheServerOnceUnlessNamedIdempotent) {
    server_.on("*", "/n/*", [](const Request&) { return Response::text(200, "ok"); });
    // The second argument picks which request on a connection is reset after it has been passed on
    // to the server. With 2, a request on a new connection gets through; with 1, even a new
    // connection does not help.
    vtn::testing::ResettingProxy second_reset(server_.port(), 2);
    vtn::testing::ResettingProxy every_reset(server_.port(), 1);
    auto post = [](std::string url, bool fresh) {
        HttpRequest r = get(std::move(url));
        r.method = "POST";
        r.body = "x";
        // A post marked fresh is not idempotent, so it must get a connection of its own.
        r.idempotent = !fresh;
        return r;
    };
    auto results = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        CurlClient client(co_await asio::this_coro::executor);
        std::vector<std::string> out;
        // The first round sends the post over the kept connection, where it is reset and sent
        // again; the second sends it as the first request on a new one. Both end with 200, and
        // only the server's counts of 2 and 1 tell them apart.
        for (const bool fresh : {false, true}) {
            // Leaves a kept-alive connection whose next request is reset.
            (void)co_await client.send(get(second_reset.base_url() + "/n/first"), fennimar_utils::http::kJsonReplyLimit);
            auto r = co_await client.send(post(second_reset.base_url() + (fresh ? "/n/fresh" : "/n/reused"), fresh), fennimar_utils::http::kJsonReplyLimit);
            out.push_back(r ? std::to_string(r->status) : "failed");
        }
        // The proxy resets even the first request on a connection, so this post fails although the
        // server received it. A count of 1 shows that it was not repeated.
        auto r = co_await client.send(post(every_reset.base_url() + "/n/lost", true), fennimar_utils::http::kJsonReplyLimit);
        out.push_back(r ? std::to_string(r->status) : "failed");
        co_return out;
    }());
    EXPECT_EQ(results, (std::vector<std::string>{"200", "200", "failed"}));
    EXPECT_EQ(server_.count("POST", "/n/reused"), 2u) << "the resend a fresh connection avoids";
    EXPECT_EQ(server_.count("POST", "/n/fresh"), 1u);
    EXPECT_EQ(server_.count("POST", "/n/lost"), 1u);
}

// A delivery tells whether the request may have reached the server: not
// when no connection (or no TLS session) was made, else even when it failed.
TEST_F(CurlClientTest, DeliveryTellsWhetherTheServerMayHaveIt) {
    // A 503 still counts as answered: an error status is a response, not a failed delivery.
    server_.on("*", "/n/*", [](const Request&) { return Response::text(503, "busy"); });
    server_.on_async("POST", "/slow", [](const Request&) -> asio::awaitable<Response> {
        co_await sleep_for(3s);
        co_return Response::text(200, "late");
    });
    vtn::testing::ResettingProxy every_reset(server_.port(), 1);
    const std::string plain_port = std::to_string(server_.port());
    auto post = [](std::string url) {
        HttpRequest r = get(std::move(url));
        r.method = "POST";
        r.body = "x";
        return r;
    };
    auto timed = post(url("/slow"));
    timed.total_timeout = 200ms;
    struct Case {
        std::string name;
        HttpRequest request;
        bool answered;
        bool reached;
    };
    // A time-out after connecting counts as reached, because the server may be acting on the
    // request. The TLS row speaks https to a plain HTTP port, so the handshake fails before any
    // request is written.
    const std::vector<Case> cases = {
        {"answered", post(url("/n/answered")), true, true},
        {"reset after the server took it", post(every_reset.base_url() + "/n/reset"), false, true},
        {"time-out after connect", timed, false, true},
        {"refused", post("http://127.0.0.1:" + std::to_string(vtn::testing::closed_port()) + "/n/x"), false, false},
        {"TLS handshake failed", post("https://127.0.0.1:" + plain_port + "/n/tls"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = run_async([&]() -> asio::awaitable<fennimar_utils::http::Delivery> {
            CurlClient client(co_await asio::this_coro::executor);
            co_return co_await client.deliver(c.request, fennimar_utils::http::kJsonReplyLimit);
        }());
        EXPECT_EQ(d.response.has_value(), c.answered);
        EXPECT_EQ(d.reached, c.reached);
    }
    // Backs the flags with the server's own view: the reset post did arrive, once, and the one
    // with the failed handshake never did.
    EXPECT_EQ(server_.count("POST", "/n/reset"), 1u);
    EXPECT_EQ(server_.count("POST", "/n/tls"), 0u);
}

TEST_F(CurlClientTest, ManyConcurrentRequestsOnOneClient) {
    constexpr int kRequests = 50;
    server_.on_async("GET", "/n/*", [](const Request& req) -> asio::awaitable<Response> {
        // Holding each reply for 20 ms keeps many requests open at the same time, so replies could
        // be mixed up if the client confused its transfers.
        co_await sleep_for(20ms);
        co_return Response::text(200, req.path.substr(3));
    });
    auto bodies = run_async(
        [&]() -> asio::awaitable<std::vector<std::string>> {
            auto ex = co_await asio::this_coro::executor;
            CurlClient client(ex);
            auto results = std::make_shared<fennimar_utils::async::Channel<std::pair<int, std::string>>>(kRequests);
            for (int i = 0; i < kRequests; ++i)
                fennimar_utils::async::spawn(ex, [](CurlClient& client, auto results, int i,
                                                    std::string u) -> asio::awaitable<void> {
                    auto r = co_await client.send(get(u), fennimar_utils::http::kJsonReplyLimit);
                    std::string outcome = r ? r->body : r.error().to_string();
                    // Replies can finish in any order, so each outcome travels with its request
                    // number, which picks its slot in the result.
                    co_await results->send({i, std::move(outcome)});
                }(client, results, i, url("/n/" + std::to_string(i))), "request");
            std::vector<std::string> out(kRequests);
            // Waits for as many outcomes as requests were spawned. The coroutines hold the client
            // by reference, and leaving before they have reported would destroy it while they
            // still use it.
            for (int i = 0; i < kRequests; ++i) {
                auto item = co_await results->receive();
                if (item) out[item->first] = item->second;
            }
            co_return out;
        }(),
        4);
    // Request 7 must get "7" back. An outcome that never arrived leaves its slot empty and fails
    // here as well.
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

}  // namespace
