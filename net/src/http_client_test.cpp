#include "velantrine/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/framing_cases.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vtn::testing::run_async;
using Stream = fennimar_utils::http::HttpStream;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// What the scripted server does with one request: raw reply bytes, written in
// pieces (a gate may hold a piece back), then keep the connection or drop it.
struct Answer {
    std::vector<std::string> pieces;
    bool close = false;
    std::atomic<bool>* gate = nullptr;  // held before the second piece until set
};

// A raw HTTP/1.1 server on 127.0.0.1 that answers as scripted and records
// every request, the connection it came on (counted from 1 as accepted) and
// each connection it accepted. With `idle_close`, a connection that waits
// that long for a request is closed, but none while `hold` is set.
class ScriptedServer {
public:
    using Script = std::function<Answer(const bhttp::request<bhttp::string_body>&)>;
    explicit ScriptedServer(Script script, std::chrono::milliseconds idle_close = {},
                            const std::atomic<bool>* hold = nullptr)
        : script_(std::move(script)), idle_close_(idle_close), hold_(hold) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~ScriptedServer() {
        ioc_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }
    // Connections closed for their idle time before any request came on them.
    int closed_unused() const { return closed_unused_; }
    int pieces_written() const { return pieces_written_; }
    std::vector<bhttp::request<bhttp::string_body>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<int> request_connections() const {
        std::lock_guard lock(mutex_);
        return request_connections_;
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kTok);
            if (ec) co_return;
            const int number = ++connections_;
            asio::co_spawn(ioc_, serve(std::move(socket), number), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket, int number) {
        beast::flat_buffer buffer;
        for (bool used = false;; used = true) {
            for (bool idle = idle_close_.count() > 0; idle;) {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer timer(ioc_, idle_close_);
                auto woke = co_await (socket.async_wait(tcp::socket::wait_read, kTok) || timer.async_wait(kTok));
                idle = woke.index() == 1;
                if (idle && !(hold_ && hold_->load())) {
                    if (!used) ++closed_unused_;
                    co_return;
                }
            }
            bhttp::request<bhttp::string_body> request;
            auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, kTok);
            if (ec) co_return;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                request_connections_.push_back(number);
            }
            Answer answer = script_(request);
            for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
                for (int wait = 0; i == 1 && answer.gate && !answer.gate->load() && wait < 500; ++wait) {
                    asio::steady_timer timer(ioc_, 10ms);
                    co_await timer.async_wait(kTok);
                }
                auto piece = asio::buffer(answer.pieces[i]);
                auto [wec, w] = co_await asio::async_write(socket, piece, kTok);
                if (wec) co_return;
                ++pieces_written_;
            }
            if (answer.close) co_return;
        }
    }

    Script script_;
    std::chrono::milliseconds idle_close_;
    const std::atomic<bool>* hold_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<int> pieces_written_{0};
    std::atomic<int> closed_unused_{0};
    mutable std::mutex mutex_;
    std::vector<bhttp::request<bhttp::string_body>> requests_;
    std::vector<int> request_connections_;
};

ClientRequest to(const ScriptedServer& server, std::string method = "GET", std::string target = "/x") {
    ClientRequest r;
    r.method = std::move(method);
    r.host = "127.0.0.1";
    r.port = server.port();
    r.target = std::move(target);
    return r;
}

struct Got {
    int status = 0;
    std::string body;
    std::string error;
};

// Sends each request in turn on one io_context and reads each reply whole.
asio::awaitable<std::vector<Got>> exchange_all(std::vector<ClientRequest> requests) {
    std::vector<Got> out;
    for (auto& request : requests) {
        Got got;
        auto opened = co_await open_http(request);
        if (!opened) {
            got.error = opened.error().message.value_or("?");
            out.push_back(got);
            continue;
        }
        got.status = (*opened)->status();
        for (;;) {
            auto piece = co_await (*opened)->next();
            if (!piece) {
                got.error = piece.error().message.value_or("?");
                break;
            }
            if (!*piece) break;
            got.body += **piece;
        }
        out.push_back(got);
    }
    co_return out;
}

TEST(HttpClientTest, ReplyFramingsAndWhenTheConnectionIsKept) {
    struct Case {
        std::string name;
        std::string method;
        std::vector<std::string> reply;
        bool close;
        int status;
        std::string body;
        bool kept;  // the next request goes out on the same connection
        std::string error = {};
    };
    // A known length is read straight into the pieces: one past a socket
    // read, in several writes, must come out whole and exact.
    const std::string big(300 * 1024 + 7, 'b');
    const std::vector<Case> cases = {
        {"length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}, false, 200, "hello", true},
        {"length, large, in pieces",
         "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 1000),
          big.substr(1000, 200 * 1024), big.substr(1000 + 200 * 1024)},
         false,
         200,
         big,
         true},
        {"length cut short",
         "GET",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         true,
         200,
         "",
         false,
         "connection closed in the middle of the reply"},
        {"chunked",
         "GET",
         {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
         false,
         201,
         "abcde",
         true},
        {"chunked cut short",
         "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "5\r\nde"},
         true,
         200,
         "",
         false,
         "connection closed in the middle of the reply"},
        {"until close", "GET", {"HTTP/1.1 200 OK\r\n\r\nall ", "of it"}, true, 200, "all of it", false},
        {"connection close",
         "GET",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
         true,
         200,
         "ok",
         false},
        {"interim first",
         "POST",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 202 Accepted\r\nContent-Length: 1\r\n\r\nk"},
         false,
         202,
         "k",
         false},  // a write never leaves its connection for another request
        {"head keeps its length", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, false, 200, "", true},
        {"no content", "DELETE", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 204, "", false},
        {"no content to a read", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 204, "", true},
    };
    for (const auto& c : cases) {
        bool first = true;
        ScriptedServer server([&](const auto&) {
            Answer a;
            if (first) a = Answer{c.reply, c.close};
            else a = Answer{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"}};
            first = false;
            return a;
        });
        auto got = run_async(exchange_all({to(server, c.method), to(server)}));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].error, c.error) << c.name;
        EXPECT_EQ(got[0].status, c.status) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(got[0].body, c.body) << c.name;
        }
        EXPECT_EQ(got[1].body, "next") << c.name;
        EXPECT_EQ(server.connections(), c.kept ? 1 : 2) << c.name;
    }
}

// A chunk line, its extensions and the trailers are held to the server side's
// bounds: a peer that never ends one is cut, not buffered.
TEST(HttpClientTest, ChunkFramingIsBounded) {
    struct Case {
        const char* name;
        std::string reply;      // after the head
        char flood;             // then this byte until the client stops reading (0: none)
        bool refused;
    };
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"extensions and trailers within bounds", "3;name=value\r\nabc\r\n0\r\nX-T: ok\r\n\r\n", 0, false},
        {"an extension over 4 KiB in one piece", "3;x=" + std::string(5000, 'y') + "\r\nabc\r\n0\r\n\r\n", 0, true},
        {"an extension without end", "3;x=", 'y', true},
        {"size digits without end", "3\r\nabc\r\n", '0', true},
        {"trailers over the head limit", "3\r\nabc\r\n0\r\n" + vtn::testing::trailers(200), 0, true},
        {"a trailer line without end", "3\r\nabc\r\n0\r\nX-T: ", 't', true},
    };
    for (const auto& c : cases) {
        vtn::testing::TcpListener listener;
        // Scaled down from a gigabyte: the client must stop long before.
        const std::string piece(std::size_t{1} << 20, c.flood);
        const std::string first = head + c.reply;
        std::thread peer([&] {
            auto conn = listener.accept();
            if (!conn || !conn->read_some()) return;
            if (!conn->write_all(first) || !c.flood) return;
            for (int i = 0; i < 64 && conn->write_all(piece, 2s); ++i) {
            }
        });
        ClientRequest request;
        request.host = "127.0.0.1";
        request.port = listener.port();
        request.target = "/x";
        std::vector<Got> got;
        const auto growth = vtn::testing::heap_growth_during([&] { got = run_async(exchange_all({request})); });
        peer.join();
        ASSERT_EQ(got.size(), 1u);
        if (c.refused) {
            EXPECT_TRUE(got[0].error.starts_with("bad reply")) << c.name << ": " << got[0].error;
        } else {
            EXPECT_EQ(got[0].error, "") << c.name;
            EXPECT_EQ(got[0].body, "abc") << c.name;
        }
        EXPECT_LT(growth, std::size_t{1} << 20) << c.name;
    }
}

TEST(HttpClientTest, RequestCarriesHostLengthAndHeadersAsGiven) {
    ScriptedServer server([](const auto&) { return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}; });
    auto with = [&](std::string method, std::string body) {
        ClientRequest r = to(server, std::move(method), "/p/a%2Fb?q=1&q=2");
        r.body = std::move(body);
        // A caller's framing headers never frame the body: ours do.
        r.headers = {{"x-rep", "1"}, {"x-rep", "2"}, {"x-empty", ""}, {"Transfer-Encoding", "chunked"}};
        return r;
    };
    auto got = run_async(exchange_all({with("POST", ""), with("GET", ""), with("DELETE", "gone"),
                                       with("HEAD", "ignored"), with("PATCH", "p")}));
    ASSERT_EQ(got.size(), 5u);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    // Length: always for POST, PUT and PATCH, for other methods only with a body, never for HEAD.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"POST", "0"}, {"GET", ""}, {"DELETE", "4"}, {"HEAD", ""}, {"PATCH", "1"}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& r = seen[i];
        EXPECT_EQ(std::string(r.method_string()), expected[i].first);
        EXPECT_EQ(std::string(r[bhttp::field::content_length]), expected[i].second) << expected[i].first;
        EXPECT_EQ(std::string(r.target()), "/p/a%2Fb?q=1&q=2");
        EXPECT_EQ(std::string(r[bhttp::field::host]), "127.0.0.1:" + std::to_string(server.port()));
        std::vector<std::string> reps;
        for (auto [it, end] = r.equal_range("x-rep"); it != end; ++it) reps.emplace_back(it->value());
        EXPECT_EQ(reps, (std::vector<std::string>{"1", "2"}));
        EXPECT_EQ(r.count("x-empty"), 1u);
        EXPECT_EQ(r.count(bhttp::field::transfer_encoding), 0u) << expected[i].first;
    }
    EXPECT_EQ(seen[2].body(), "gone");
    // Each write on a connection of its own; the HEAD reuses the GET's.
    EXPECT_EQ(server.connections(), 4);

    ClientRequest bad = to(server);
    bad.headers = {{"x-split", "a\r\nx-injected: 1"}};
    auto refused = run_async(exchange_all({bad}));
    EXPECT_EQ(refused[0].error, "invalid request header `x-split`");
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpClientTest, ConnectionClosedWhileIdleIsNotReused) {
    // The server drops every connection after its answer without saying so,
    // as one does when its keep-alive time runs out between two requests.
    ScriptedServer server([](const auto& r) {
        Answer a{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body().size()) + "\r\n\r\n" + r.body()}};
        a.close = true;
        return a;
    });
    auto got = run_async([&]() -> asio::awaitable<std::vector<Got>> {
        ClientRequest first = to(server, "POST");
        first.body = "one";
        std::vector<ClientRequest> one;
        one.push_back(std::move(first));
        auto a = co_await exchange_all(std::move(one));
        // Let the close arrive before the connection is reused.
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(kTok);
        ClientRequest second = to(server, "POST");
        second.body = "two";
        std::vector<ClientRequest> two;
        two.push_back(std::move(second));
        auto b = co_await exchange_all(std::move(two));
        a.insert(a.end(), b.begin(), b.end());
        co_return a;
    }());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "one");
    EXPECT_EQ(got[1].error, "");
    EXPECT_EQ(got[1].body, "two");
    EXPECT_EQ(server.requests().size(), 2u);  // the second went out once, on the new connection
    EXPECT_EQ(server.connections(), 2);
}

// A server that read a request whole may have acted on it: a reused
// connection that then ends without a reply is an error, never a resend,
// unless the caller asked for one for a request that changes nothing.
TEST(HttpClientTest, RequestOnAReusedConnectionThatEndsUnansweredIsNotSentAgain) {
    struct Case {
        std::string method;
        bool resend_if_stale;
        bool resent;
    };
    const std::vector<Case> cases = {
        {"POST", false, false}, {"POST", true, false}, {"GET", false, false}, {"GET", true, true}, {"HEAD", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.resend_if_stale ? " asking for a resend" : ""));
        std::atomic<int> seen{0};
        ScriptedServer server([&](const auto&) {
            // The second request is read in full, then its connection is dropped.
            if (++seen == 2) return Answer{{}, true};
            return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
        });
        ClientRequest second = to(server, c.method);
        second.resend_if_stale = c.resend_if_stale;
        auto got = run_async(exchange_all({to(server), second}));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].body, "ok");
        if (c.resent) {
            EXPECT_EQ(got[1].error, "");
            EXPECT_EQ(got[1].status, 200);
            EXPECT_EQ(server.requests().size(), 3u);
        } else {
            EXPECT_EQ(got[1].error, "connection closed before the reply");
            EXPECT_EQ(server.requests().size(), 2u);
            // A write went on a connection of its own.
            EXPECT_EQ(server.connections(), c.method == "POST" ? 2 : 1);
        }
    }
}

// Bytes past a reply's end (a wrong length, a late second reply) belong to
// no request: the connection they came on carries no other.
TEST(HttpClientTest, BytesPastAReplyNeverAnswerTheNextRequest) {
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
    const std::string extra = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {{"in the same write", {first + extra}}, {"written later", {first, extra}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> gate{false};
        std::atomic<int> seen{0};
        ScriptedServer server([&](const bhttp::request<bhttp::string_body>& r) {
            if (++seen == 1) {
                Answer a{c.pieces};
                a.gate = &gate;
                return a;
            }
            const std::string body(r.target());
            return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}};
        });
        auto got = run_async([&]() -> asio::awaitable<std::vector<Got>> {
            // g++ 12 cannot take a braced list in a coroutine's co_await.
            std::vector<ClientRequest> first_one;
            first_one.push_back(to(server, "GET", "/first"));
            auto out = co_await exchange_all(std::move(first_one));
            gate = true;
            // Bounded: the late bytes are out within a few polls of the gate.
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; i < 500 && server.pieces_written() < static_cast<int>(c.pieces.size()); ++i) {
                pause.expires_after(5ms);
                co_await pause.async_wait(kTok);
            }
            std::vector<ClientRequest> two;
            two.push_back(to(server, "GET", "/second"));
            two.push_back(to(server, "GET", "/third"));
            auto more = co_await exchange_all(std::move(two));
            out.insert(out.end(), more.begin(), more.end());
            co_return out;
        }());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].body, "one");
        EXPECT_EQ(got[1].body, "/second");
        EXPECT_EQ(got[2].body, "/third");
        EXPECT_EQ(server.connections(), 2);
    }
}

// An engine that repeats each job's answer late, once later jobs came in:
// 20 jobs in waves of five at once, as several nodes relay them, each take a
// connection of their own (one opened ahead or a new one) and get their own
// answer; reads still share kept-alive connections.
TEST(HttpClientTest, WritesGoOnAConnectionOfTheirOwn) {
    constexpr int kWaves = 4;
    constexpr int kAtOnce = 5;
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "opened ahead" : "new");
        const auto reply = [](std::string_view body) {
            return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
        };
        std::atomic<bool> repeat_now{false};
        std::atomic<int> seen{0};
        ScriptedServer server([&](const bhttp::request<bhttp::string_body>& r) {
            const std::string target(r.target());
            if (++seen > kAtOnce) repeat_now = true;
            if (r.method() != bhttp::verb::post) return Answer{{reply(target)}};
            Answer a{{reply(target), reply(target + " again")}};
            a.gate = &repeat_now;
            return a;
        });
        auto got = run_async([&]() -> asio::awaitable<std::vector<Got>> {
            std::vector<Got> out;
            for (int wave = 0; wave < kWaves; ++wave) {
                std::vector<std::future<std::vector<Got>>> jobs;
                for (int i = 0; i < kAtOnce; ++i) {
                    std::vector<ClientRequest> one;
                    one.push_back(to(server, "POST", fmt::format("/job-{}-{}", wave, i)));
                    one.back().connect_ahead = ahead;
                    jobs.push_back(asio::co_spawn(co_await asio::this_coro::executor, exchange_all(std::move(one)),
                                                  asio::use_future));
                }
                // Bounded: each job ends with its reply or its connection's end.
                asio::steady_timer pause(co_await asio::this_coro::executor);
                for (auto& j : jobs) {
                    for (int i = 0; i < 2000 && j.wait_for(0ms) != std::future_status::ready; ++i) {
                        pause.expires_after(5ms);
                        co_await pause.async_wait(kTok);
                    }
                    auto one = j.get();
                    out.insert(out.end(), one.begin(), one.end());
                }
            }
            std::vector<ClientRequest> reads;
            reads.push_back(to(server, "GET", "/read-1"));
            reads.push_back(to(server, "GET", "/read-2"));
            auto more = co_await exchange_all(std::move(reads));
            out.insert(out.end(), more.begin(), more.end());
            co_return out;
        }());
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kWaves * kAtOnce + 2));
        for (int wave = 0; wave < kWaves; ++wave)
            for (int i = 0; i < kAtOnce; ++i)
                EXPECT_EQ(got[wave * kAtOnce + i].body, fmt::format("/job-{}-{}", wave, i));
        EXPECT_EQ(got[kWaves * kAtOnce].body, "/read-1");
        EXPECT_EQ(got[kWaves * kAtOnce + 1].body, "/read-2");
        // Never two jobs on one connection, a spare at most for each.
        const auto requests = server.requests();
        const auto on = server.request_connections();
        std::vector<int> jobs_on, reads_on;
        for (std::size_t i = 0; i < requests.size(); ++i)
            (requests[i].method() == bhttp::verb::post ? jobs_on : reads_on).push_back(on[i]);
        std::sort(jobs_on.begin(), jobs_on.end());
        EXPECT_EQ(std::adjacent_find(jobs_on.begin(), jobs_on.end()), jobs_on.end());
        EXPECT_EQ(reads_on, (std::vector<int>(2, reads_on.at(0))));
        if (ahead) EXPECT_LE(server.connections(), 2 * kWaves * kAtOnce + 1);
        else EXPECT_EQ(server.connections(), kWaves * kAtOnce + 1);  // one per job, one for both reads
    }
}

// A write with connect_ahead goes out on the connection opened for it while
// the last one was answered. That one has carried no request, so each write
// still has a connection of its own; one the server closed meanwhile is left
// for a new connection, and reads neither open nor take one.
TEST(HttpClientTest, AWriteGoesOutOnAConnectionOpenedAheadForIt) {
    struct Case {
        std::string name;
        std::string method;
        std::chrono::milliseconds idle_close;
        std::chrono::milliseconds pause;  // between the requests
        std::vector<int> on;              // the connection each request came on
        int connections;
    };
    const std::vector<Case> cases = {
        {"writes in turn", "POST", {}, 50ms, {1, 2, 3}, 4},
        {"closed while waiting", "POST", 100ms, 300ms, {1, 3, 5}, 6},
        {"reads", "GET", {}, 50ms, {1, 1, 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            [](const auto& r) {
                const std::string target(r.target());
                return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target}};
            },
            c.idle_close);
        auto got = run_async([&]() -> asio::awaitable<std::vector<Got>> {
            std::vector<Got> out;
            for (int i = 0; i < 3; ++i) {
                if (i > 0) {
                    asio::steady_timer pause(co_await asio::this_coro::executor, c.pause);
                    co_await pause.async_wait(kTok);
                }
                std::vector<ClientRequest> one;
                one.push_back(to(server, c.method, "/job-" + std::to_string(i)));
                one.back().connect_ahead = true;
                auto answer = co_await exchange_all(std::move(one));
                out.push_back(answer.front());
            }
            // The last write's spare is open before the count is taken.
            asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
            co_await settle.async_wait(kTok);
            co_return out;
        }());
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].error, "");
            EXPECT_EQ(got[i].body, "/job-" + std::to_string(i));
        }
        EXPECT_EQ(server.request_connections(), c.on);
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// A connection opened ahead that the peer has closed (this one closes any
// idle for 1 ms, though none while a write is on its way), or one older than
// the pool keeps any, is never written on: the write goes out once, on a new
// connection.
TEST(HttpClientTest, ASpareThePeerClosedOrPastItsAgeIsNeverUsed) {
    struct Case {
        std::string name;
        std::chrono::milliseconds idle_close;
        std::chrono::milliseconds pause;  // between the writes, once the peer closed what it would
        int writes;
    };
    const std::vector<Case> cases = {
        {"closed by the peer", 1ms, 20ms, 3},
        {"past its age", {}, 4500ms, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> writing{false};
        ScriptedServer server(
            [](const auto& r) {
                const std::string target(r.target());
                return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" + target}};
            },
            c.idle_close, &writing);
        auto got = run_async([&]() -> asio::awaitable<std::vector<Got>> {
            std::vector<Got> out;
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; i < c.writes; ++i) {
                // Bounded: the peer closes the spare within a few ms of the last write.
                for (int wait = 0; c.idle_close.count() > 0 && wait < 1000 && server.closed_unused() < i; ++wait) {
                    pause.expires_after(5ms);
                    co_await pause.async_wait(kTok);
                }
                if (i > 0) {
                    pause.expires_after(c.pause);
                    co_await pause.async_wait(kTok);
                }
                std::vector<ClientRequest> one;
                one.push_back(to(server, "POST", "/job-" + std::to_string(i)));
                one.back().connect_ahead = true;
                writing = true;
                auto answer = co_await exchange_all(std::move(one));
                writing = false;
                out.push_back(answer.front());
            }
            co_return out;
        }());
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c.writes));
        std::vector<int> fresh;
        for (int i = 0; i < c.writes; ++i) {
            EXPECT_EQ(got[i].error, "");
            EXPECT_EQ(got[i].body, "/job-" + std::to_string(i));
            fresh.push_back(2 * i + 1);
        }
        // Each once, on a connection of its own opened for it; each spare went unused.
        EXPECT_EQ(server.request_connections(), fresh);
    }
}

// The next write's connection is opened after the caller has passed this
// reply on, not in front of it: right after the reply head is in, nothing has
// connected yet; at the caller's next wait the spare does.
TEST(HttpClientTest, TheSpareOpensOnceTheCallerHasTheReply) {
    vtn::testing::TcpListener listener;
    std::thread answerer([&] {
        auto peer = listener.accept();
        if (!peer) return;
        std::string request;
        // Bounded: the request is a few hundred bytes, each read waits at most 5 s.
        for (int i = 0; i < 100 && request.find("\r\n\r\njob") == std::string::npos; ++i) {
            auto some = peer->read_some(4096);
            if (!some || some->empty()) break;
            request += *some;
        }
        peer->write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ClientRequest request;
    request.method = "POST";
    request.host = "127.0.0.1";
    request.port = listener.port();
    request.target = "/job";
    request.body = "job";
    request.connect_ahead = true;
    const auto seen = run_async([&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto opened = co_await open_http(request);
        if (!opened) co_return std::pair{true, false};
        // This thread is the client's: nothing of it runs while the look waits.
        const bool before = listener.accept(10ms).has_value();
        bool after = false;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && !after; ++i) {
            pause.expires_after(1ms);
            co_await pause.async_wait(kTok);
            after = listener.accept(10ms).has_value();
        }
        co_return std::pair{before, after};
    }());
    answerer.join();
    EXPECT_FALSE(seen.first) << "the spare connected in front of the caller";
    EXPECT_TRUE(seen.second);
}

// A server that refuses a request before reading its body and closes makes
// the write fail; the refusal it sent is still the reply.
TEST(HttpClientTest, ReplySentBeforeTheBodyWasReadIsTheAnswer) {
    vtn::testing::TcpListener listener;
    std::thread refuser([&] {
        auto peer = listener.accept();
        if (!peer) return;
        std::string head;
        // Bounded: a head is a few hundred bytes, each read waits at most 5 s.
        for (int i = 0; i < 100 && head.find("\r\n\r\n") == std::string::npos; ++i) {
            auto some = peer->read_some(4096);
            if (!some || some->empty()) break;
            head += *some;
        }
        peer->write_all("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!");
        peer->close();  // with the body unread: the client's writes meet a reset
    });
    ClientRequest request;
    request.method = "POST";
    request.host = "127.0.0.1";
    request.port = listener.port();
    request.target = "/upload";
    request.body = std::string(32u << 20, 'x');
    auto got = run_async(exchange_all({request}));
    refuser.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, "");
    EXPECT_EQ(got[0].status, 413);
    EXPECT_EQ(got[0].body, "big!");
}

TEST(HttpClientTest, FailuresOfANewConnectionAreNotRetried) {
    struct Case {
        std::string name;
        std::vector<std::string> reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"closed without a reply", {}, "connection closed before the reply"},
        {"cut in the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         "connection closed in the middle of the reply"},
        {"cut in a chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
         "connection closed in the middle of the reply"},
    };
    for (const auto& c : cases) {
        ScriptedServer server([&](const auto&) { return Answer{c.reply, true}; });
        auto got = run_async(exchange_all({to(server)}));
        EXPECT_EQ(got[0].error, c.error) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }

    ScriptedServer nobody([](const auto&) { return Answer{}; });
    ClientRequest refused = to(nobody);
    refused.port = 1;
    auto got = run_async(exchange_all({refused}));
    EXPECT_TRUE(got[0].error.starts_with("connect to 127.0.0.1:1 failed")) << got[0].error;
}

// A connect that the peer does not complete at once waits for it within its
// time limit; the socket it makes is never inherited by a child.
TEST(HttpClientTest, ANewConnectionIsTimedAndCloseOnExec) {
    // A listener that never accepts, its queue full: a further handshake is
    // never answered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    std::vector<int> queued;
    for (bool full = false; !full && queued.size() < 8;) {
        queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        (void)::connect(queued.back(), reinterpret_cast<sockaddr*>(&at), len);
        pollfd done{queued.back(), POLLOUT, 0};
        full = ::poll(&done, 1, 200) == 0;
    }
    ClientRequest stalled;
    stalled.host = "127.0.0.1";
    stalled.port = ntohs(at.sin_port);
    stalled.connect_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto got = run_async(exchange_all({stalled}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got[0].error, fmt::format("connect to 127.0.0.1:{} timed out", stalled.port));
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    for (int fd : queued) ::close(fd);
    ::close(listener);

    // While a reply is held back, every socket open to the server is close-on-exec.
    std::atomic<bool> gate{false};
    ScriptedServer server([&](const auto&) {
        return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"}, false, &gate};
    });
    const auto port = server.port();
    std::thread check([&] {
        for (int wait = 0; server.pieces_written() == 0 && wait < 5000; ++wait) std::this_thread::sleep_for(1ms);
        int seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
                ntohs(peer.sin_port) != port)
                continue;
            ++seen;
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        }
        EXPECT_EQ(seen, 1);
        gate = true;
    });
    got = run_async(exchange_all({to(server, "POST")}));
    check.join();
    EXPECT_EQ(got[0].body, "ok");
}

TEST(HttpClientTest, PiecesArriveBeforeTheReplyEnds) {
    std::atomic<bool> gate{false};
    ScriptedServer server([&](const auto&) {
        Answer a{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n",
                  "7\r\nsecond\n\r\n0\r\n\r\n"}};
        a.gate = &gate;
        return a;
    });
    auto pieces = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        ClientRequest request = to(server);
        auto opened = co_await open_http(request);
        if (!opened) co_return out;
        auto first = co_await (*opened)->next();
        out.push_back(first && *first ? **first : "<none>");
        gate = true;  // the server held the rest back until now
        std::string rest;
        for (;;) {
            auto piece = co_await (*opened)->next();
            if (!piece || !*piece) break;
            rest += **piece;
        }
        out.push_back(rest);
        co_return out;
    }());
    EXPECT_EQ(pieces, (std::vector<std::string>{"first\n", "second\n"}));
}

// A reply that always has more waiting on the socket, faster than its
// reader takes it: the reader still leaves its thread to other work now and
// then. The peer ends the reply once that work has run (else after far more
// than it takes on any machine), with a length or chunked.
TEST(HttpClientTest, AReplyThatNeverWaitsLeavesTheThreadToOthers) {
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::size_t kMostPieces = 4096;  // 256 MiB
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        vtn::testing::TcpListener listener;
        std::atomic<bool> turned{false};
        std::atomic<std::size_t> sent{0};
        bool intact = true;
        std::thread peer([&] {
            auto conn = listener.accept();
            if (!conn || !conn->read_some()) return;
            const std::string piece(kPiece, 'x');
            const std::string framed = fmt::format("{:x}\r\n{}\r\n", kPiece, piece);
            if (!conn->write_all(chunked ? std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                         : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kPiece * kMostPieces)))
                return;
            // Bounded: at most kMostPieces, each write within its time-out.
            while (sent < kMostPieces && !turned && conn->write_all(chunked ? framed : piece, 30s)) ++sent;
            if (chunked) conn->write_all("0\r\n\r\n");
            conn->shutdown_send();
        });
        ClientRequest request;
        request.host = "127.0.0.1";
        request.port = listener.port();
        request.target = "/big";
        run_async([&]() -> asio::awaitable<void> {
            auto opened = co_await open_http(request);
            if (!opened) co_return;
            asio::post(co_await asio::this_coro::executor, [&] { turned = true; });
            // Each piece is looked through: the reader is the slower side.
            for (;;) {
                auto piece = co_await (*opened)->next();
                if (!piece || !*piece) break;
                intact = intact && std::all_of((*piece)->begin(), (*piece)->end(), [](char c) { return c == 'x'; });
            }
        }());
        peer.join();
        EXPECT_TRUE(intact);
        EXPECT_TRUE(turned.load());
        EXPECT_LT(sent.load(), kMostPieces) << "the other work waited for the reply's end";
    }
}

TEST(HttpClientTest, ReadyGivesWhatCameWithoutWaiting) {
    struct Case {
        const char* name;
        std::string first;   // sent with the head
        std::string second;  // held back until the client asks with nothing at hand
        std::string at_hand;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n", "7\r\nsecond\n\r\n0\r\n\r\n",
         "first\n", "second\n"},
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nfirst\n", "second\n", "first\n", "second\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> gate{false};
        ScriptedServer server([&](const auto&) {
            Answer a{{c.first, c.second}};
            a.gate = &gate;
            return a;
        });
        auto seen = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            ClientRequest request = to(server);
            auto opened = co_await open_http(request);
            if (!opened) co_return out;
            auto& reply = **opened;
            const auto shown = [](const auto& piece) -> std::string {
                if (!piece) return "<waits>";
                if (!*piece) return "<error>";
                return **piece ? ***piece : "<end>";
            };
            out.push_back(shown(reply.ready()));
            out.push_back(shown(reply.ready()));  // nothing more until the server goes on
            gate = true;
            auto piece = co_await reply.next();
            out.push_back(piece && *piece ? **piece : "<none>");
            out.push_back(shown(reply.ready()));
            co_return out;
        }());
        EXPECT_EQ(seen, (std::vector<std::string>{c.at_hand, "<waits>", c.rest, "<end>"}));
    }
}

TEST(HttpClientTest, WholeBufferedReplyIsTakenAtOnce) {
    // Longer than a string holds in place: the piece is allocated, not grown.
    const std::string body = "abcdefghijklmnopqrstuvwxyz";
    ScriptedServer server([&](const auto&) {
        return Answer{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}};
    });
    auto rest = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
            ClientRequest request = to(server);
            auto opened = co_await open_http(request);
            if (!opened) co_return out;
            // The head and body may arrive in separate reads; take_rest never waits.
            auto whole = (*opened)->take_rest();
            std::string got = whole ? *whole : "";
            for (;;) {
                auto piece = co_await (*opened)->next();
                if (!piece || !*piece) break;
                got += **piece;
            }
            out.push_back(got);
        }
        co_return out;
    }());
    EXPECT_EQ(rest, (std::vector<std::string>{body, body}));
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace velantrine::net
