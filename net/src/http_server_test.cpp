#include "velantrine/net/http_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fennimar_utils/fs.hpp"
#include "head_recorder.hpp"
#include "request_head.hpp"
#include "support/fake_http_server.hpp"
#include "support/framing_cases.hpp"
#include "support/eventually.hpp"
#include "support/heap_peak.hpp"
#include "support/paced_reader.hpp"
#include "support/peer_rules.hpp"
#include "support/python_client.hpp"
#include "support/tcp_peers.hpp"
#include "velantrine/net/http_client.hpp"
#include "velantrine/net/ws_client.hpp"
#include "support/run_async.hpp"

namespace velantrine::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vtn::testing::FakeHttpServer;
using vtn::testing::run_async;

asio::awaitable<beast::tcp_stream> connect(std::uint16_t port) {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    s.expires_after(10s);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_return s;
}

asio::awaitable<http::response<http::string_body>> exchange(beast::tcp_stream& s, http::request<http::string_body> req) {
    req.prepare_payload();
    co_await http::async_write(s, req, asio::use_awaitable);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    co_return res;
}

http::request<http::string_body> request(http::verb verb, std::string target, std::string body = {}) {
    http::request<http::string_body> r{verb, target, 11};
    r.set(http::field::host, "127.0.0.1");
    r.body() = std::move(body);
    return r;
}

TEST(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    FakeHttpServer server;
    server.on("POST", "/echo", [](const Request& r) { return Response::text(200, r.body); });
    auto bodies = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await connect(server.port());
        std::vector<std::string> out;
        for (int i = 0; i < 5; ++i) {
            auto res = co_await exchange(s, request(http::verb::post, "/echo", "n" + std::to_string(i)));
            out.push_back(res.body());
        }
        co_return out;
    }());
    EXPECT_EQ(bodies, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].peer_address, "127.0.0.1");
    EXPECT_EQ(seen[0].local_port, server.port());
}

// The TCP sockets of this process on `port` (either end), by descriptor.
std::vector<int> sockets_on(std::uint16_t port) {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, skip, inode;
            fields >> slot >> local >> remote;
            for (int i = 0; i < 6; ++i) fields >> skip;
            fields >> inode;
            const auto port_of = [](const std::string& address) {
                return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
            };
            if (port_of(local) == port || port_of(remote) == port) inodes.insert(inode);
        }
    }
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        if (inodes.contains(target.substr(8, target.size() - 9))) fds.push_back(std::stoi(entry.path().filename()));
    }
    return fds;
}

// No program the process starts gets our listener or our connections: the
// server's listening and accepted sockets and the client's are close-on-exec.
// They are non-blocking too: a blocking one would hold its thread in a read.
TEST(HttpServerTest, SocketsAreCloseOnExecAndNonBlocking) {
    FakeHttpServer server;
    server.on("GET", "/x", [](const Request&) { return Response::text(200, "x"); });
    struct Flags {
        int fd, descriptor, status;  // F_GETFD and F_GETFL, -1 once closed
    };
    // Read while the connection is open: a closed descriptor's -1 has every bit set.
    const auto flags = run_async([&]() -> asio::awaitable<std::vector<Flags>> {
        ClientRequest request;
        request.host = "127.0.0.1";
        request.port = server.port();
        request.target = "/x";
        auto opened = co_await open_http(request);
        if (!opened) co_return std::vector<Flags>{};
        auto body = co_await (*opened)->next();  // the connection stays open meanwhile
        (void)body;
        std::vector<Flags> out;
        for (const int fd : sockets_on(server.port())) out.push_back({fd, ::fcntl(fd, F_GETFD), ::fcntl(fd, F_GETFL)});
        co_return out;
    }());
    ASSERT_GE(flags.size(), 3u) << "listener, accepted connection and client";
    for (const auto& f : flags) {
        ASSERT_GE(f.descriptor, 0) << "descriptor " << f.fd;
        ASSERT_GE(f.status, 0) << "descriptor " << f.fd;
        EXPECT_TRUE(f.descriptor & FD_CLOEXEC) << "descriptor " << f.fd;
        EXPECT_TRUE(f.status & O_NONBLOCK) << "descriptor " << f.fd;
    }
}

TEST(HttpServerTest, StreamsChunkedBodies) {
    FakeHttpServer server;
    server.on("GET", "/events", [](const Request&) {
        Response r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.stream = vtn::testing::pieces_source({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 20ms);
        return r;
    });
    auto res = run_async([&]() -> asio::awaitable<http::response<http::string_body>> {
        auto s = co_await connect(server.port());
        co_return co_await exchange(s, request(http::verb::get, "/events"));
    }());
    EXPECT_TRUE(res.chunked());
    EXPECT_EQ(res.body(), "data: a\n\ndata: b\n\ndata: c\n\n");
}

// A stream source whose pieces are either there at once (ready) or come
// only through a wait (next).
class ScriptedSource final : public BodySource {
public:
    struct Step {
        bool at_once;
        std::optional<std::string> piece;  // none: the end
        bool fails = false;
    };
    explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override { co_return take(); }
    std::optional<fennimar_utils::Result<std::optional<std::string>>> ready() override {
        if (at_ == steps_.size() || !steps_[at_].at_once) return std::nullopt;
        return take();
    }

private:
    fennimar_utils::Result<std::optional<std::string>> take() {
        const Step& step = steps_.at(at_++);
        if (step.fails) return fennimar_utils::err("source failed");
        return step.piece;
    }
    std::vector<Step> steps_;
    std::size_t at_ = 0;
};

TEST(HttpServerTest, PiecesThatAreReadyGoOutTogether) {
    using Step = ScriptedSource::Step;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string wire;  // after the head
    };
    const std::vector<Case> cases = {
        {"all at once: one chunk, then the end", {{true, "a"}, {true, "bc"}, {true, ""}, {true, std::nullopt}},
         "3\r\nabc\r\n0\r\n\r\n"},
        {"a wait between", {{true, "a"}, {true, "b"}, {false, "c"}, {true, "d"}, {false, std::nullopt}},
         "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
        {"nothing at first", {{false, "a"}, {true, std::nullopt}}, "1\r\na\r\n0\r\n\r\n"},
        {"a failure cuts the stream after what was ready", {{true, "a"}, {true, std::nullopt, true}}, "1\r\na\r\n"},
    };
    for (const Case& c : cases) {
        FakeHttpServer server;
        server.on("GET", "/events", [&c](const Request&) {
            Response r;
            r.headers.emplace_back("Content-Type", "text/event-stream");
            r.stream = std::make_shared<ScriptedSource>(c.steps);
            return r;
        });
        const std::string wire = run_async([&]() -> asio::awaitable<std::string> {
            auto s = co_await connect(server.port());
            auto req = request(http::verb::get, "/events");
            req.keep_alive(false);
            req.prepare_payload();
            co_await http::async_write(s, req, asio::use_awaitable);
            std::string got;
            for (;;) {
                char buf[4096];
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                got.append(buf, n);
                if (ec) break;
            }
            co_return got;
        }());
        EXPECT_EQ(wire, head + c.wire) << c.name;
    }
}

// A source that always has its next piece at once, and a reader that takes
// each as fast as it comes, so that no write waits for the socket: the
// stream still leaves the server's one thread to its other connections now
// and then. The source ends once the other request was answered (else after
// far more pieces than that takes on any machine).
TEST(HttpServerTest, AStreamThatNeverWaitsLeavesTheThreadToOthers) {
    constexpr std::size_t kMostPieces = 2'000'000;
    struct Endless final : BodySource {
        std::atomic<std::size_t>& given;
        std::atomic<bool>& answered;
        Endless(std::atomic<std::size_t>& g, std::atomic<bool>& a) : given(g), answered(a) {}
        asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
            if (answered || given == kMostPieces) co_return std::optional<std::string>{};
            ++given;
            co_return std::optional<std::string>("data: piece\n\n");
        }
    };
    std::atomic<std::size_t> given{0};
    std::atomic<bool> answered{false};
    FakeHttpServer server(1);
    server.on("GET", "/events", [&](const Request&) {
        Response r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.stream = std::make_shared<Endless>(given, answered);
        return r;
    });
    server.on("GET", "/other", [&](const Request&) {
        answered = true;
        return Response::text(200, "other");
    });
    const std::string get = "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto stream = vtn::testing::TcpPeer::connect(server.port());
    ASSERT_TRUE(stream && stream->write_all(fmt::format(fmt::runtime(get), "/events")));
    std::atomic<bool> flowing{false};
    std::string wire;
    std::thread reader([&] {
        // Bounded: the source ends after kMostPieces at the latest.
        while (auto some = stream->read_some(1 << 20, 30s)) {
            if (some->empty()) break;
            wire += *some;
            flowing = true;
        }
    });
    for (int i = 0; i < 5000 && !flowing; ++i) std::this_thread::sleep_for(1ms);
    auto other = vtn::testing::TcpPeer::connect(server.port());
    ASSERT_TRUE(other && other->write_all(fmt::format(fmt::runtime(get), "/other")));
    const auto answer = other->read_to_eof(60s);
    reader.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ends_with("other"));
    EXPECT_LT(given.load(), kMostPieces) << "the other request waited for the stream's end";
    EXPECT_TRUE(wire.ends_with("0\r\n\r\n"));
}

TEST(HttpServerTest, RefusesBodiesAboveTheLimit) {
    FakeHttpServer server;  // allows 512 MiB; a small server below
    asio::io_context ioc;
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0,
                                  vtn::testing::every_peer_local(),
                                  [](Request& r) -> asio::awaitable<Response> { co_return Response::text(200, r.body); });
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->set_body_limit([](const Request&) { return std::size_t{1024}; });
    srv->set_too_large([](const Request& r) -> std::optional<Response> {
        if (r.path == "/own") return Response::text(413, "own words");
        return std::nullopt;
    });
    srv->start();
    std::thread t([&] { ioc.run(); });
    auto answers = run_async([&]() -> asio::awaitable<std::vector<std::pair<unsigned, bool>>> {
        std::vector<std::pair<unsigned, bool>> out;
        for (auto [path, n] : {std::pair{"/x", 1024u}, {"/x", 1025u}, {"/own", 1025u}, {"/own", 2000u}}) {
            auto s = co_await connect(srv->port());
            auto res = co_await exchange(s, request(http::verb::post, path, std::string(n, 'x')));
            out.emplace_back(res.result_int(), res.body() == "own words");
        }
        co_return out;
    }());
    using A = std::pair<unsigned, bool>;
    EXPECT_EQ(answers, (std::vector<A>{{200, false}, {413, false}, {413, true}, {413, true}}));
    srv->stop();
    ioc.stop();
    t.join();
}

// A header folded onto a continuation line is read differently by Beast and a
// check of the raw head, and framing the server cannot use leaves the end of
// the request unknown: each is answered with its status before any handler,
// then the connection closes, so no byte after it is read as a request of its
// own. The head check answers before the body comes.
TEST(HttpServerTest, UnusableHeadsAndHeadChecksAnswerBeforeTheHandler) {
    asio::io_context ioc;
    std::atomic<int> handled{0};
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [&](Request&) -> asio::awaitable<Response> {
        ++handled;
        co_return Response::text(200, "handled");
    });
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->set_head_check([](const Request& r) -> std::optional<Response> {
        if (r.path == "/guarded") return Response::error(401, "missing token");
        return std::nullopt;
    });
    srv->start();
    std::thread t([&] { ioc.run(); });
    struct Case {
        const char* name;
        std::string head;
        const char* status_line;
        int handled;
    };
    std::vector<Case> cases = {
        {"plain", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer T\r\n\r\n", "HTTP/1.1 200", 1},
        {"an empty line first", "\r\nGET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200", 1},
        {"folded with a space", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer T\r\n junk\r\n\r\n",
         "HTTP/1.1 400", 0},
        {"folded with a tab", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n\tjunk\r\n\r\n", "HTTP/1.1 400", 0},
        // 1 MB announced, none sent: the answer comes from the head alone.
        {"head check", "POST /guarded HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n",
         "HTTP/1.1 401", 0},
    };
    for (auto& c : vtn::testing::framing_cases("/x", "127.0.0.1"))
        cases.push_back({c.name, std::move(c.request), c.status_line, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handled = 0;
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(c.head));
        auto answer = peer->read_some(65536, 2s);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with(c.status_line)) << *answer;
        EXPECT_EQ(handled, c.handled);
        if (c.handled == 0) {
            EXPECT_NE(answer->find("Connection: close"), std::string::npos) << *answer;
            EXPECT_TRUE(peer->sees_eof(2s));
        }
    }
    // A well-formed chunked request is served, and its connection stays open.
    handled = 0;
    auto peer = vtn::testing::TcpPeer::connect(srv->port());
    ASSERT_TRUE(peer);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer->write_all(
            "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
        auto answer = peer->read_some(65536, 2s);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
    }
    EXPECT_EQ(handled, 2);
    srv->stop();
    ioc.stop();
    t.join();
}

TEST(HttpServerTest, StreamedBodiesReachTheHandlerInPieces) {
    asio::io_context ioc;
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [](Request& r) -> asio::awaitable<Response> {
        if (!r.body_stream) co_return Response::text(200, "whole " + std::to_string(r.body.size()));
        std::string got;
        std::size_t pieces = 0;
        while (true) {
            auto piece = co_await r.body_stream->next();
            if (!piece) co_return Response::text(413, *piece.error().message);
            if (!*piece) break;
            ++pieces;
            got += **piece;
            // Leaves the rest unread.
            if (r.path == "/first") co_return Response::text(200, got.size() <= 65536 ? "first" : "too much");
        }
        co_return Response::text(200, fmt::format("{} {} {}", pieces > 1 ? "pieces" : "one", got.size(),
                                                  r.body.empty() && got == std::string(got.size(), 'x')));
    });
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->set_body_limit([](const Request&) { return std::size_t{300'000}; });
    srv->set_stream_body([](const Request& r) { return r.path != "/whole"; });
    srv->start();
    std::thread t([&] { ioc.run(); });
    struct Case {
        const char* path;
        std::size_t size;
        bool chunked;
        unsigned status;
        std::string body;
        bool keep_alive;
    };
    const std::vector<Case> cases{
        {"/whole", 200'000, false, 200, "whole 200000", true},
        {"/stream", 200'000, false, 200, "pieces 200000 true", true},
        {"/stream", 300'000, true, 200, "pieces 300000 true", true},
        {"/stream", 300'001, true, 413, "request body too large", true},
        {"/first", 200'000, false, 200, "first", false},
    };
    for (const auto& c : cases) {
        auto [status, body, keep_alive] =
            run_async([&]() -> asio::awaitable<std::tuple<unsigned, std::string, bool>> {
                auto s = co_await connect(srv->port());
                auto req = request(http::verb::post, c.path, std::string(c.size, 'x'));
                req.chunked(c.chunked);
                if (!c.chunked) req.prepare_payload();
                co_await http::async_write(s, req, asio::use_awaitable);
                beast::flat_buffer buf;
                http::response<http::string_body> res;
                co_await http::async_read(s, buf, res, asio::use_awaitable);
                co_return std::tuple{res.result_int(), res.body(), res.keep_alive()};
            }());
        EXPECT_EQ(status, c.status) << c.path << " " << c.size;
        EXPECT_EQ(body, c.body) << c.path << " " << c.size;
        if (c.status == 200) {
            EXPECT_EQ(keep_alive, c.keep_alive) << c.path;
        }
    }
    srv->stop();
    ioc.stop();
    t.join();
}

TEST(HttpServerTest, WorkersKeepEachConnectionOnOneThread) {
    HttpWorkers workers(2);
    asio::io_context ioc;
    // The connections live on the workers: without a guard, ioc may run out of
    // work once the listener closes, before the stop's grace timer is queued.
    auto work = asio::make_work_guard(ioc);
    std::mutex mu;
    std::map<std::string, std::set<std::thread::id>> threads_of;  // by connection
    HttpServerOptions options;
    options.workers = workers.executors();
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request& r) -> asio::awaitable<Response> {
            std::lock_guard lock(mu);
            threads_of[std::string(r.header("X-Conn").value_or(""))].insert(std::this_thread::get_id());
            co_return Response::text(200, r.body);
        },
        options);
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread t([&] { ioc.run(); });
    auto bodies = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto a = co_await connect(srv->port());
        auto b = co_await connect(srv->port());
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            for (auto* conn : {&a, &b}) {
                auto req = request(http::verb::post, "/", std::to_string(i));
                req.set("X-Conn", conn == &a ? "a" : "b");
                out.push_back((co_await exchange(*conn, std::move(req))).body());
            }
        }
        co_return out;
    }());
    EXPECT_EQ(bodies, (std::vector<std::string>{"0", "0", "1", "1", "2", "2"}));
    ASSERT_EQ(threads_of.size(), 2u);
    EXPECT_EQ(threads_of["a"].size(), 1u);
    EXPECT_EQ(threads_of["b"].size(), 1u);
    EXPECT_NE(*threads_of["a"].begin(), *threads_of["b"].begin());  // taken in turn
    EXPECT_NE(*threads_of["a"].begin(), t.get_id());
    srv->stop();
    auto stopped = asio::co_spawn(ioc, srv->wait(), asio::use_future);
    EXPECT_TRUE(stopped.get());
    work.reset();
    ioc.stop();
    t.join();
    workers.stop();
    workers.shutdown();
}

TEST(HttpServerTest, BodilessAnswersCarryNoBody) {
    FakeHttpServer server;
    server.on("GET", "/none", [](const Request&) { return Response::text(204, "dropped"); });
    server.on("GET", "/same", [](const Request&) {
        Response r;
        r.status = 304;
        r.headers.emplace_back("Content-Length", "10");
        r.stream = vtn::testing::pieces_source({"dropped"}, 0ms);
        return r;
    });
    server.on("GET", "/", [](const Request&) { return Response::text(200, "abc"); });
    server.on("HEAD", "/", [](const Request&) { return Response::text(200, "abc"); });
    auto seen = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await connect(server.port());
        std::vector<std::string> out;
        // No framing either: neither a length nor chunks.
        for (const char* path : {"/none", "/same"}) {
            auto res = co_await exchange(s, request(http::verb::get, path));
            out.push_back(std::to_string(res.result_int()) + " [" + res.body() + "]" +
                          (res.count(http::field::content_length) || res.chunked() ? " framed" : ""));
        }
        auto head = request(http::verb::head, "/");
        head.prepare_payload();
        co_await http::async_write(s, head, asio::use_awaitable);
        beast::flat_buffer buf;
        http::response_parser<http::empty_body> parser;
        parser.skip(true);
        co_await http::async_read(s, buf, parser, asio::use_awaitable);
        out.push_back("HEAD length " + std::string(parser.get()[http::field::content_length]));
        // The same connection is still in step: nothing stray was written.
        auto after = co_await exchange(s, request(http::verb::get, "/"));
        out.push_back(after.body());
        co_return out;
    }());
    EXPECT_EQ(seen, (std::vector<std::string>{"204 []", "304 []", "HEAD length 3", "abc"}));
}

// An answer held whole goes out in part at once and the rest as the reader
// takes it: a reader with a small window gets every byte in order, and the
// next answer on the connection follows in step.
TEST(HttpServerTest, AWholeAnswerLargerThanTheSocketTakesArrivesInOrder) {
    std::string big(4u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    FakeHttpServer server;
    server.on("GET", "/big", [&](const Request&) { return Response::text(200, big); });
    server.on("GET", "/small", [](const Request&) { return Response::text(200, "after"); });
    auto peer = vtn::testing::TcpPeer::connect(server.port());
    ASSERT_TRUE(peer);
    const int small = 16 * 1024;
    ::setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Bounded: each read waits at most its time-out.
    std::string got;
    const auto read_answer = [&](std::size_t body_size) -> std::string {
        while (got.find("\r\n\r\n") == std::string::npos) {
            auto some = peer->read_some(4096);
            if (!some || some->empty()) return "no head";
            got += *some;
        }
        const auto body_at = got.find("\r\n\r\n") + 4;
        if (got.size() < body_at + body_size) {
            auto rest = peer->read_exact(body_at + body_size - got.size());
            if (!rest) return "cut";
            got += *rest;
        }
        std::string body = got.substr(body_at, body_size);
        got.erase(0, body_at + body_size);
        return body;
    };
    EXPECT_TRUE(read_answer(big.size()) == big);
    EXPECT_EQ(read_answer(5), "after");
}

TEST(HttpServerTest, StopAnswersTheRequestInFlightThenEnds) {
    asio::io_context ioc;
    std::shared_ptr<HttpServer> srv;
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [&](Request&) -> asio::awaitable<Response> {
        srv->stop();  // as the shutdown route does
        co_return Response::text(200, "bye");
    });
    ASSERT_TRUE(bound);
    srv = *bound;
    srv->start();
    std::thread t([&] { ioc.run(); });
    auto body = run_async([&]() -> asio::awaitable<std::string> {
        auto s = co_await connect(srv->port());
        auto res = co_await exchange(s, request(http::verb::post, "/api/shutdown"));
        co_return res.body();
    }());
    EXPECT_EQ(body, "bye");
    auto ended = run_async([&]() -> asio::awaitable<bool> { co_return (co_await srv->wait()).has_value(); }());
    EXPECT_TRUE(ended);
    ioc.stop();
    t.join();
}

TEST(HttpServerTest, HandlerSeesItsCallerGoAway) {
    asio::io_context ioc;
    std::atomic<bool> started{false};
    std::promise<bool> seen_gone;
    std::promise<bool> seen_stay;
    std::promise<std::function<bool()>> kept;  // a check that outlives its request
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [&](Request& req) -> asio::awaitable<Response> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        if (req.path == "/leaves") {
            started = true;
            // Bounded: the client closes at once.
            for (int i = 0; i < 1000 && !req.caller_gone(); ++i) {
                pause.expires_after(10ms);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            seen_gone.set_value(req.caller_gone());
        } else {
            // A client that waits for its answer is still there.
            pause.expires_after(200ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            kept.set_value(req.gone);
            seen_stay.set_value(req.caller_gone());
        }
        co_return Response::text(200, "ok");
    });
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread t([&] { ioc.run(); });

    {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv->port()));
        const std::string head = "POST /leaves HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
        asio::write(socket, asio::buffer(head));
        for (int i = 0; i < 1000 && !started; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(started);
    }
    auto gone = seen_gone.get_future();
    const bool answered = gone.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(answered && gone.get());

    bool settled = false;
    auto body = run_async([&]() -> asio::awaitable<std::string> {
        auto s = co_await connect(srv->port());
        auto answer = (co_await exchange(s, request(http::verb::post, "/stays", "{}"))).body();
        // Once its request is served, the check no longer looks at the
        // connection (still open here), whose descriptor is not its to keep.
        const auto check = kept.get_future().get();  // set before the answer went out
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && !(settled = check && check()); ++i) {
            pause.expires_after(2ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return answer;
    }());
    EXPECT_EQ(body, "ok");
    EXPECT_FALSE(seen_stay.get_future().get());
    EXPECT_TRUE(settled);
    EXPECT_FALSE(Request{}.caller_gone());
    srv->stop();
    ioc.stop();
    t.join();
}

TEST(HttpServerTest, SilentAndIdleConnectionsAreClosed) {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); },
        HttpServerOptions{.keep_alive = 1s, .request_timeout = 1s});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread t([&] { ioc.run(); });
    // What ends the wait for the server's next byte: its close, not the client's own 10 s limit.
    auto closed_by_server = [&](bool ask_first) {
        return run_async([&]() -> asio::awaitable<bool> {
            auto s = co_await connect(srv->port());
            if (ask_first) {
                auto res = co_await exchange(s, request(http::verb::get, "/"));
                if (res.body() != "ok") co_return false;
            }
            char byte = 0;
            auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            co_return ec == asio::error::eof;
        }());
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_server(false));  // never sent a request
    EXPECT_TRUE(closed_by_server(true));   // idle after its answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    srv->stop();
    work.reset();
    t.join();
}

TEST(HttpServerTest, BindFailsOnAPortInUse) {
    FakeHttpServer taken;
    asio::io_context ioc;
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", taken.port(),
                                  vtn::testing::every_peer_local(),
                                  [](Request&) -> asio::awaitable<Response> { co_return Response::empty(200); });
    ASSERT_FALSE(bound);
    EXPECT_NE(bound.error().message->find("in use"), std::string::npos) << *bound.error().message;
}

TEST(HttpServerTest, WebSocketUpgradeHandsOverTheSocket) {
    FakeHttpServer server;
    server.on_ws("/ws", [](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
        for (;;) {
            auto msg = co_await ws->read();
            if (!msg || msg->kind == WsMessage::Kind::Close) co_return;
            msg->data = "echo:" + msg->data;
            if (!co_await ws->write(std::move(*msg))) co_return;
        }
    });
    auto replies = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        auto s = co_await connect(server.port());
        s.expires_never();
        beast::websocket::stream<beast::tcp_stream> ws(std::move(s));
        co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
        std::vector<std::string> out;
        for (bool binary : {false, true}) {
            ws.binary(binary);
            co_await ws.async_write(asio::buffer(std::string(binary ? "b" : "t")), asio::use_awaitable);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::use_awaitable);
            out.push_back(beast::buffers_to_string(buf.data()) + (ws.got_binary() ? "/bin" : "/text"));
        }
        co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
        co_return out;
    }());
    EXPECT_EQ(replies, (std::vector<std::string>{"echo:t/text", "echo:b/bin"}));
}

// An HttpServer on a thread of its own, echoing the body it read.
struct EchoingServer {
    asio::io_context ioc;
    std::shared_ptr<HttpServer> srv;
    std::thread thread;
    explicit EchoingServer(HttpServerOptions options = {}, Classifier classify = vtn::testing::every_peer_local().classify) {
        auto bound = HttpServer::bind(
            ioc.get_executor(), "127.0.0.1", 0,
            {.classify = std::move(classify), .policy = PeerPolicy::OwnAccountAndGuests},
            [](Request& r) -> asio::awaitable<Response> { co_return Response::text(200, "got " + r.body); },
            std::move(options));
        if (!bound) throw std::runtime_error(bound.error().to_string());
        srv = *bound;
    }
    void start() {
        srv->start();
        thread = std::thread([this] { ioc.run(); });
    }
    ~EchoingServer() {
        srv->stop();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
};

// With workers the listener runs on one of them; the accept path keeps its
// rules there: each connection is classified by its own ends, and at the cap
// a new one closes the connection idle longest.
TEST(HttpServerTest, WithWorkersEachConnectionIsClassifiedAndTheCapMakesRoom) {
    HttpWorkers workers(2);
    std::mutex mu;
    std::map<std::uint16_t, std::uint16_t> seen;  // peer port -> the port it came to
    std::set<std::string> addresses;                // "peer > local"
    EchoingServer server(HttpServerOptions{.keep_alive = 60s, .max_connections = 2, .workers = workers.executors()},
                         [&](const ConnectionEnds& ends) {
                             std::lock_guard lock(mu);
                             seen[ends.peer_port] = ends.local_port;
                             addresses.insert(ends.peer_address + " > " + ends.local_address);
                             return ConnectionOrigin::Local;
                         });
    server.start();
    const std::uint16_t port = server.srv->port();
    const auto local_port = [](const vtn::testing::TcpPeer& peer) {
        sockaddr_in at{};
        socklen_t len = sizeof at;
        ::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&at), &len);
        return ntohs(at.sin_port);
    };
    const auto get = [](vtn::testing::TcpPeer& peer) {
        return peer.write_all("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
               peer.read_some(65536, 5s).value_or("").starts_with("HTTP/1.1 200");
    };
    auto idle = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(get(*idle));
    // The server's clock for the choice at the cap moves in steps of a quarter second.
    std::this_thread::sleep_for(400ms);
    auto other = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(other);
    EXPECT_TRUE(get(*other));
    auto third = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(third);
    EXPECT_TRUE(get(*third)) << "served at the cap";
    EXPECT_TRUE(idle->sees_eof(5s)) << "the connection idle longest made room";
    EXPECT_FALSE(other->sees_eof(200ms));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(seen, (std::map<std::uint16_t, std::uint16_t>{
                            {local_port(*idle), port}, {local_port(*other), port}, {local_port(*third), port}}));
        EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.1 > 127.0.0.1"}));
    }
    // As the server's owner does: the workers, where the listener runs, are
    // shut down while the bind context lives.
    server.srv->stop();
    workers.stop();
    workers.shutdown();
}

// However a connection is accepted (on a worker, or on a strand of the bind
// context), its socket is close-on-exec and non-blocking: a blocking one
// would hold its worker in a read while the others' requests wait. Several
// connections that come at once are all taken and each classified.
TEST(HttpServerTest, AcceptedConnectionsAreCloseOnExecNonBlockingAndClassified) {
    for (const unsigned worker_count : {0u, 2u}) {
        SCOPED_TRACE(fmt::format("{} workers", worker_count));
        std::optional<HttpWorkers> workers;
        HttpServerOptions options{.keep_alive = 60s};
        if (worker_count) {
            workers.emplace(worker_count);
            options.workers = workers->executors();
        }
        std::mutex mu;
        std::set<std::uint16_t> classified;  // peer ports
        EchoingServer server(options, [&](const ConnectionEnds& ends) {
            std::lock_guard lock(mu);
            classified.insert(ends.peer_port);
            return ConnectionOrigin::Local;
        });
        server.start();
        const std::uint16_t port = server.srv->port();
        std::vector<vtn::testing::TcpPeer> peers;
        std::set<std::uint16_t> peer_ports;
        std::set<int> client_fds;
        for (int i = 0; i < 4; ++i) {
            auto peer = vtn::testing::TcpPeer::connect(port);
            ASSERT_TRUE(peer);
            sockaddr_in at{};
            socklen_t len = sizeof at;
            ::getsockname(peer->fd(), reinterpret_cast<sockaddr*>(&at), &len);
            peer_ports.insert(ntohs(at.sin_port));
            client_fds.insert(peer->fd());
            peers.push_back(std::move(*peer));
        }
        for (auto& peer : peers) {
            ASSERT_TRUE(peer.write_all("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            EXPECT_TRUE(peer.read_some(65536, 5s).value_or("").starts_with("HTTP/1.1 200"));
        }
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(classified, peer_ports);
        }
        std::size_t server_fds = 0;
        for (const int fd : sockets_on(port)) {
            if (client_fds.contains(fd)) continue;
            ++server_fds;
            const int descriptor = ::fcntl(fd, F_GETFD), status = ::fcntl(fd, F_GETFL);
            ASSERT_TRUE(descriptor >= 0 && status >= 0) << "descriptor " << fd << " closed";
            EXPECT_TRUE(descriptor & FD_CLOEXEC) << "descriptor " << fd;
            EXPECT_TRUE(status & O_NONBLOCK) << "descriptor " << fd;
        }
        EXPECT_EQ(server_fds, 1u + peers.size()) << "the listener and each connection, kept alive";
        server.srv->stop();
        if (workers) {
            workers->stop();
            workers->shutdown();
        }
    }
}

// Each connection's peer as text, as inet_ntop writes it: one digit to three
// in each part, zeros kept.
TEST(HttpServerTest, PeerAddressesAreWrittenAsInetNtopWritesThem) {
    const std::array<std::array<unsigned char, 4>, 6> cases{{
        {0, 0, 0, 0}, {127, 0, 0, 1}, {255, 255, 255, 255}, {10, 0, 200, 7}, {1, 22, 133, 4}, {192, 168, 100, 10}}};
    for (const auto& bytes : cases) {
        std::array<char, INET_ADDRSTRLEN> expected{};
        ASSERT_NE(::inet_ntop(AF_INET, bytes.data(), expected.data(), expected.size()), nullptr);
        EXPECT_EQ(detail::ipv4_text(bytes), std::string(expected.data()));
    }
}

// A file answer goes out as the connection takes it: the server holds a few
// pieces of a large file, never the file, and the client gets every byte under
// the file's own length. What is no regular file is no answer.
TEST(HttpServerTest, AFileIsServedInPiecesUnderItsLength) {
    auto dir = fennimar_utils::fs::ScratchDir::create("vtn-file-body");
    ASSERT_TRUE(dir);
    const auto big = dir->path() / "big.bin";
    constexpr std::size_t kSize = std::size_t{64} << 20;
    { std::ofstream create(big); }
    std::filesystem::resize_file(big, kSize);
    EXPECT_FALSE(Response::file(200, dir->path() / "missing", "x/y"));
    EXPECT_FALSE(Response::file(200, dir->path(), "x/y"));

    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request&) -> asio::awaitable<Response> { co_return std::move(*Response::file(200, big, "video/mp4")); });
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    auto peer = vtn::testing::TcpPeer::connect(srv->port());
    ASSERT_TRUE(peer);
    std::string head;
    std::size_t body = 0;
    const std::size_t growth = vtn::testing::heap_growth_during([&] {
        ASSERT_TRUE(peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        bool in_body = false;
        while (auto piece = peer->read_some(1 << 20)) {
            if (piece->empty()) break;
            if (in_body) {
                body += piece->size();
                continue;
            }
            head += *piece;
            if (const auto at = head.find("\r\n\r\n"); at != std::string::npos) {
                in_body = true;
                body += head.size() - at - 4;
                head.resize(at + 4);
            }
        }
    });
    srv->stop();
    ioc.stop();
    thread.join();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", kSize)), std::string::npos) << head;
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    EXPECT_EQ(body, kSize);
    EXPECT_LT(growth, std::size_t{16} << 20);
}

// The piece a file answer holds for its reader is in the budget while the
// answer lasts: readers that take nothing show in it, and it comes back.
TEST(HttpServerTest, AFileAnswersPieceIsInTheBudget) {
    auto dir = fennimar_utils::fs::ScratchDir::create("vtn-file-piece");
    ASSERT_TRUE(dir);
    const auto big = dir->path() / "big.bin";
    { std::ofstream create(big); }
    std::filesystem::resize_file(big, std::size_t{16} << 20);
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request&) -> asio::awaitable<Response> { co_return std::move(*Response::file(200, big, "video/mp4")); });
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    const auto& budget = *Budget::process();
    const std::size_t before = budget.used(Share::Local);
    std::vector<vtn::testing::TcpPeer> readers;
    for (int i = 0; i < 4; ++i) {
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        ASSERT_TRUE(peer && peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        readers.push_back(std::move(*peer));
    }
    EXPECT_TRUE(vtn::testing::eventually([&] { return budget.used(Share::Local) >= before + 4 * (256u << 10); }));
    readers.clear();
    EXPECT_TRUE(vtn::testing::eventually([&] { return budget.used(Share::Local) <= before; })) << "given back";
    srv->stop();
    ioc.stop();
    thread.join();
}

// A HEAD answer is the head alone, with the body's length when it is known,
// whatever the handler's body: on a kept-alive connection the next answer
// follows it at once, never the bytes of a file the server did not send.
TEST(HttpServerTest, HeadAnswersCarryNoBodyAndThePipelinedAnswerFollows) {
    auto dir = fennimar_utils::fs::ScratchDir::create("vtn-head-body");
    ASSERT_TRUE(dir);
    const auto file = dir->path() / "clip.bin";
    const std::string content(300'000, 'f');
    ASSERT_TRUE(fennimar_utils::fs::write_new_file(file, content));
    asio::io_context ioc;
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [&](Request& r) -> asio::awaitable<Response> {
        if (r.path == "/next") co_return Response::text(200, "next");
        if (r.path == "/file") co_return std::move(*Response::file(200, file, "video/mp4"));
        if (r.path == "/text") co_return Response::text(200, "hello");
        Response res;
        res.stream = vtn::testing::pieces_source({"proxied"}, 0ms);
        if (r.path == "/sized") res.headers.emplace_back("Content-Length", "7");
        co_return res;
    });
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    struct Case {
        const char* path;
        std::optional<std::size_t> length;  // the Content-Length either method declares
        std::string body;                   // what GET gets, as framed on the wire
    } cases[] = {
        {"/file", content.size(), content},
        {"/text", 5, "hello"},
        {"/sized", 7, "proxied"},
        {"/chunked", std::nullopt, "7\r\nproxied\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (const std::string method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method + " " + c.path);
            auto peer = vtn::testing::TcpPeer::connect(srv->port());
            ASSERT_TRUE(peer);
            ASSERT_TRUE(peer->write_all(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                                    "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                                    method, c.path)));
            const std::string all = peer->read_to_eof(5s).value_or("");
            const auto end = all.find("\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << all.substr(0, 200);
            const std::string head = all.substr(0, end + 4);
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
            if (c.length) {
                EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", *c.length)), std::string::npos) << head;
            }
            std::string rest = all.substr(end + 4);
            if (method == "GET") {
                ASSERT_TRUE(rest.starts_with(c.body)) << rest.substr(0, 200);
                rest.erase(0, c.body.size());
            } else {
                EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
            }
            EXPECT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest.substr(0, 200);
            EXPECT_TRUE(rest.ends_with("\r\n\r\nnext")) << rest.substr(0, 200);
        }
    }
    srv->stop();
    ioc.stop();
    thread.join();
}

// A file that cannot be opened for want of a descriptor is a moment's state,
// told apart from a file that is not there: the route answers 503, not 404.
TEST(HttpServerTest, AFileWithoutADescriptorLeftIsUnavailableNotMissing) {
    auto dir = fennimar_utils::fs::ScratchDir::create("vtn-no-fd");
    ASSERT_TRUE(dir);
    const auto present = dir->path() / "present.bin";
    ASSERT_TRUE(fennimar_utils::fs::write_new_file(present, "x"));
    const auto missing = Response::file(200, dir->path() / "missing", "x/y");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(out_of_descriptors(missing.error()));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A new descriptor takes the lowest free number: a limit there leaves none.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto full = Response::file(200, present, "x/y");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(full);
    EXPECT_TRUE(out_of_descriptors(full.error()));
    const Response answer = Response::unavailable("too many open files");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(get_header(answer.headers, "Retry-After"), "2");
}

// Beast keeps what it cannot parse yet in the read buffer. A sender that never
// ends a chunk line, a chunk extension, a trailer or the head's first line is
// cut at the buffer's bound: the server holds a few buffers' worth, not what
// was sent. A well-formed request with an extension and a trailer is served.
TEST(HttpServerTest, UnfinishedLinesAreCutAtTheBufferBound) {
    EchoingServer server;
    server.srv->set_body_limit([](const Request&) { return std::size_t{512} << 20; });
    server.start();
    const std::string post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        char filler;
    } cases[] = {
        {"chunk size without a line end", post + "1", '0'},
        {"chunk extension", post + "1;x=", 'y'},
        {"trailer", post + "1\r\nz\r\n0\r\nX-Trailer: ", 't'},
        {"head line", "GET /", 'a'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = vtn::testing::TcpPeer::connect(server.srv->port());
        ASSERT_TRUE(peer);
        std::size_t sent = 0;
        const std::size_t growth = vtn::testing::heap_growth_during([&] {
            if (peer->write_all(c.head)) sent = vtn::testing::send_until_cut(*peer, std::size_t{256} << 20, c.filler);
        });
        EXPECT_LT(growth, std::size_t{64} << 20) << "bytes held after " << sent << " sent";
        EXPECT_LT(sent, std::size_t{256} << 20) << "the server kept taking it";
        // An answer, if it still arrives, refuses.
        const std::string answer = peer->read_some(65536, 2s).value_or("");
        if (!answer.empty()) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 200);
        }
    }
    auto peer = vtn::testing::TcpPeer::connect(server.srv->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_all(post + "5;name=value\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"));
    const std::string answer = peer->read_some(65536, 2s).value_or("");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("got hello")) << answer;
}

// A refusal from the head goes out while the body is still coming: what
// follows is read away, so the client's sending ends well and it reads the
// answer instead of a reset. A body declared over the drain's bound is
// answered and closed at once.
TEST(HttpServerTest, ARefusalFromTheHeadReachesAClientStillSending) {
    EchoingServer server;
    server.srv->set_body_limit([](const Request&) { return std::size_t{1} << 20; });
    server.srv->set_head_check([](const Request& r) -> std::optional<Response> {
        if (r.path == "/guarded") return Response::error(403, "forbidden");
        return std::nullopt;
    });
    server.start();
    struct Case {
        const char* path;
        const char* status;
        std::size_t body;
    };
    // A body far past the route's limit is read away too.
    for (const auto& [path, status, body] :
         {Case{"/guarded", "HTTP/1.1 403", 16u << 20}, Case{"/small", "HTTP/1.1 413", 16u << 20},
          Case{"/small", "HTTP/1.1 413", 96u << 20}}) {
        SCOPED_TRACE(fmt::format("{} {}", path, body));
        auto peer = vtn::testing::TcpPeer::connect(server.srv->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                                                path, body)));
        EXPECT_EQ(vtn::testing::send_until_cut(*peer, body, 'b'), body) << "the body went out whole";
        const std::string answer = peer->read_some(65536, 5s).value_or("");
        EXPECT_TRUE(answer.starts_with(status)) << answer;
        EXPECT_TRUE(peer->sees_eof(5s));
    }
    auto peer = vtn::testing::TcpPeer::connect(server.srv->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_all(
        fmt::format("POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", 3ULL << 30)));
    EXPECT_TRUE(peer->read_some(65536, 2s).value_or("").starts_with("HTTP/1.1 413"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(peer->sees_eof(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "closed at once, not drained";
}

// A handler that refuses a streamed body before its end (at once, or past a
// limit of its own) is answered like a refusal from the head: what still
// comes is read away, so a client that sends its whole body before it reads
// (python's http.client) gets the status, not a broken pipe.
TEST(HttpServerTest, ARefusalMidBodyReachesAClientStillSending) {
    asio::io_context ioc;
    auto bound = HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), [](Request& r) -> asio::awaitable<Response> {
        if (r.path == "/refuse") co_return Response::error(400, "invalid upload");
        std::size_t got = 0;
        while (auto piece = co_await r.body_stream->next()) {
            if (!*piece) break;
            got += (*piece)->size();
            if (got > (std::size_t{8} << 20)) co_return Response::error(413, "file too large");
        }
        co_return Response::text(200, std::to_string(got));
    });
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto srv = *bound;
    srv->set_body_limit([](const Request&) { return std::size_t{1} << 30; });
    srv->set_stream_body([](const Request&) { return true; });
    srv->start();
    std::thread thread([&] { ioc.run(); });
    EXPECT_EQ(vtn::testing::python_post(srv->port(), false, "/refuse", 16u << 20), "400");
    EXPECT_EQ(vtn::testing::python_post(srv->port(), false, "/cap", 24u << 20), "413");
    EXPECT_EQ(vtn::testing::python_post(srv->port(), false, "/cap", 4u << 20), "200");
    srv->stop();
    ioc.stop();
    thread.join();
}

// Bodies read whole share one budget across connections: a body that would
// pass it is refused (503 with Retry-After) from its head, or, chunked, as
// it grows past it; once the held one is done, its room serves the next.
TEST(HttpServerTest, BodiesReadWholeShareOneBudget) {
    constexpr std::size_t kMiB = 1u << 20;
    auto budget = std::make_shared<Budget>(BudgetLimits::uniform(4 * kMiB));
    EchoingServer server(HttpServerOptions{.budget = budget});
    server.srv->set_body_limit([](const Request&) { return std::size_t{3} << 20; });
    server.start();
    const std::uint16_t port = server.srv->port();
    const auto post_head = [](std::size_t length) {
        return fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", length);
    };
    auto held = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->write_all(post_head(3 * kMiB) + std::string(3 * kMiB - 1024, 'h')));
    // Charged as it arrives: wait until the server has read it.
    for (int i = 0; i < 500 && budget->used(Share::Local) < 3 * kMiB; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(budget->used(Share::Local), 3 * kMiB);

    auto refused = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->write_all(post_head(2 * kMiB)));
    const std::string answer = refused->read_some(65536, 5s).value_or("");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("Retry-After: 2\r\n"), std::string::npos) << answer;

    auto chunked = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(chunked);
    ASSERT_TRUE(chunked->write_all("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string grown;
    for (int i = 0; i < 8 && grown.empty(); ++i) {
        if (!chunked->write_all(fmt::format("40000\r\n{}\r\n", std::string(0x40000, 'c')))) break;
        grown = chunked->read_some(65536, 200ms).value_or("");
    }
    if (grown.empty()) grown = chunked->read_some(65536, 5s).value_or("");
    EXPECT_TRUE(grown.starts_with("HTTP/1.1 503")) << grown;

    ASSERT_TRUE(held->write_all(std::string(1024, 'h')));
    EXPECT_TRUE(held->read_some(65536, 5s).value_or("").starts_with("HTTP/1.1 200"));
    auto next = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->write_all(post_head(3 * kMiB) + std::string(3 * kMiB, 'n')));
    EXPECT_TRUE(next->read_some(65536, 5s).value_or("").starts_with("HTTP/1.1 200")) << "the room came back";
}

// A body is charged as it arrives, not by the length its head declares:
// heads that declare the whole share and send a byte hold next to nothing;
// bodies whose bytes fill the share leave a small request the reserve; a
// large one waits its turn and gets the whole share alone.
TEST(HttpServerTest, DeclaredLengthsHoldNothingUntilTheirBytesCome) {
    constexpr std::size_t kMiB = 1u << 20;
    auto budget = std::make_shared<Budget>(BudgetLimits::uniform(4 * kMiB));
    EchoingServer server(HttpServerOptions{.request_timeout = 30s, .budget = budget});
    server.srv->set_body_limit([](const Request&) { return 4 * kMiB; });
    server.start();
    const std::uint16_t port = server.srv->port();
    const auto post = [&](std::size_t length) {
        return fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\n\r\n",
                           length);
    };
    const auto answered = [&](std::size_t declared, std::size_t sent, std::string_view status) {
        auto peer = vtn::testing::TcpPeer::connect(port);
        return peer && peer->write_all(post(declared) + std::string(sent, 'j')) &&
               peer->read_some(65536, 5s).value_or("").starts_with(fmt::format("HTTP/1.1 {}", status));
    };
    const auto settle = [&](auto done) {
        for (int i = 0; i < 500 && !done(budget->used(Share::Local)); ++i) std::this_thread::sleep_for(10ms);
    };
    std::vector<vtn::testing::TcpPeer> slow;
    const auto open_slow = [&](std::size_t declared, std::size_t sent) {
        auto peer = vtn::testing::TcpPeer::connect(port);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(post(declared) + std::string(sent, 's')));
        slow.push_back(std::move(*peer));
    };

    for (int i = 0; i < 4; ++i) open_slow(4 * kMiB, 1);
    EXPECT_TRUE(answered(1024, 1024, "200")) << "four declared shares hold nothing";
    EXPECT_LT(budget->used(Share::Local), 64 * 1024u);
    slow.clear();
    settle([](std::size_t used) { return used == 0; });

    // All but a byte of each of four 1 MiB bodies: the share, all of it.
    for (std::size_t i = 1; i <= 4; ++i) {
        open_slow(kMiB, kMiB - 1);
        settle([&](std::size_t used) { return used >= i * (kMiB - 1); });
    }
    EXPECT_GE(budget->used(Share::Local), 4 * (kMiB - 1));
    EXPECT_TRUE(answered(1024, 1024, "200")) << "the reserve serves a small request";
    EXPECT_TRUE(answered(2 * kMiB, 0, "503")) << "a large one waits";

    slow.clear();
    settle([](std::size_t used) { return used == 0; });
    EXPECT_TRUE(answered(4 * kMiB, 4 * kMiB, "200")) << "the share, whole";
}

// A local VM guest reaches us over loopback but spends the outsiders' share,
// never the one of this computer's own programs.
TEST(HttpServerTest, AVmGuestSpendsTheOutsidersShare) {
    constexpr std::size_t kMiB = 1u << 20;
    auto budget = std::make_shared<Budget>(BudgetLimits{.shares = {4 * kMiB, 0, 64 * 1024}});
    std::atomic<bool> guest{false};
    EchoingServer server(HttpServerOptions{.budget = budget}, [&](const ConnectionEnds&) {
        return guest ? ConnectionOrigin::VmGuest : ConnectionOrigin::Local;
    });
    server.start();
    const auto post = [&](std::size_t length) {
        auto peer = vtn::testing::TcpPeer::connect(server.srv->port());
        EXPECT_TRUE(peer && peer->write_all(fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                                                        length, std::string(length, 'g'))));
        return peer ? peer->read_some(65536, 5s).value_or("").substr(0, 12) : std::string();
    };
    EXPECT_EQ(post(kMiB), "HTTP/1.1 200") << "the computer's own program";
    guest = true;
    EXPECT_EQ(post(32 * 1024), "HTTP/1.1 200") << "within the outsiders' share";
    EXPECT_EQ(post(kMiB), "HTTP/1.1 503") << "past it, whatever the local share has free";
}

// A WebSocket message is charged to the budget as its frames arrive: sockets
// that each hold all but a byte of a large message fill their share and the
// next to grow is ended; alone, a message of the whole share is echoed whole.
TEST(HttpServerTest, WebSocketMessagesBeingJoinedAreInTheBudget) {
    constexpr std::size_t kMiB = 1u << 20;
    auto budget = std::make_shared<Budget>(BudgetLimits{.shares = {4 * kMiB, 0, 0}});
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [](Request&) -> asio::awaitable<Response> {
            Response r = Response::empty(101);
            r.upgrade = [](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
                for (;;) {
                    auto msg = co_await ws->read();
                    if (!msg || msg->kind == WsMessage::Kind::Close) co_return;
                    msg->data = std::to_string(msg->data.size());
                    if (!co_await ws->write(std::move(*msg))) co_return;
                }
            };
            co_return r;
        },
        HttpServerOptions{.budget = budget});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    const auto upgraded = [&] {
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        EXPECT_TRUE(peer && peer->write_all("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
        EXPECT_TRUE(peer->read_some(65536, 5s).value_or("").starts_with("HTTP/1.1 101"));
        return std::move(*peer);
    };
    // A masked binary frame's head for `length` bytes (the key of zeros leaves the bytes as they are).
    const auto frame_head = [](std::size_t length) {
        std::string head("\x82\xff", 2);
        for (int i = 7; i >= 0; --i) head += static_cast<char>((static_cast<std::uint64_t>(length) >> (8 * i)) & 0xff);
        return head + std::string(4, '\0');
    };
    std::vector<vtn::testing::TcpPeer> held;
    int ended = 0;
    for (int i = 0; i < 6; ++i) {
        held.push_back(upgraded());
        // A socket ended mid-message may refuse the rest.
        ended += !held.back().write_all(frame_head(kMiB) + std::string(kMiB - 1, 'w'));
    }
    for (auto& peer : held) ended += peer.sees_eof(500ms);
    EXPECT_GE(ended, 1) << "past the share a socket that grows is ended";
    EXPECT_LE(budget->used(Share::Local), 4 * kMiB);
    held.clear();
    EXPECT_TRUE(vtn::testing::eventually([&] { return budget->used(Share::Local) == 0; }));

    auto alone = upgraded();
    EXPECT_TRUE(alone.write_all(frame_head(3 * kMiB) + std::string(3 * kMiB, 'a')));
    const std::string echo = alone.read_some(65536, 5s).value_or("");
    EXPECT_NE(echo.find(std::to_string(3 * kMiB)), std::string::npos) << "joined whole";
    srv->stop();
    ioc.stop();
    thread.join();
}

// An answer's reader keeps a pace like a body's sender: one that takes less
// than the floor over the answer, by more than the stall limit's worth of
// it, is cut; one above the floor is not, whatever the length; a Range
// answer's reader may pause (a <video> whose buffer is full) and then go on.
TEST(HttpServerTest, AnAnswersReaderKeepsAPace) {
    asio::io_context ioc;
    const std::string big(32u << 20, 'b');
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request&) -> asio::awaitable<Response> { co_return Response::text(200, big); },
        HttpServerOptions{.answer_stall = 4s, .answer_window = 1s, .answer_floor = 32 * 1024});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    const auto get = [&](std::string_view extra) {
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        // What the kernel takes ahead of the reader stays small: the reader meets the cut soon after it.
        const int small = 16 * 1024;
        if (peer) ::setsockopt(peer->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(peer && peer->write_all(fmt::format("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", extra)));
        return std::move(*peer);
    };
    // Reads `rate` bytes a second in tenths for up to `seconds`: whether the answer went on throughout.
    const auto read_at = [](vtn::testing::TcpPeer& peer, std::size_t rate, int seconds) {
        for (int tenth = 0; tenth < seconds * 10; ++tenth) {
            std::this_thread::sleep_for(100ms);
            for (std::size_t got = 0; got < rate / 10;) {
                auto piece = peer.read_some(rate / 10 - got, 5s);
                if (!piece || piece->empty()) return false;
                got += piece->size();
            }
        }
        return true;
    };
    auto fast = get("");
    auto slow = get("");
    auto video = get("Range: bytes=0-\r\n");
    std::thread fast_reader([&] { EXPECT_TRUE(read_at(fast, 400 * 1024, 6)) << "above the floor: never cut"; });
    std::thread video_reader([&] {
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(read_at(video, 400 * 1024, 1)) << "a Range answer paused, then taken";
    });
    EXPECT_FALSE(read_at(slow, 5 * 1024, 30)) << "under the floor: cut";
    fast_reader.join();
    video_reader.join();
    srv->stop();
    ioc.stop();
    thread.join();
}

// Answers pipelined and never read fill the kernel's queue while the server
// waits for the next request: the wait never cuts a reader it leaves bytes
// to, but a reader that takes nothing for the stall limit is cut, and the
// answers go with the socket (a reset), where a graceful close would leave
// them to the kernel.
TEST(HttpServerTest, AnswersLeftUnreadGoWithTheSocketOfAStalledReader) {
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, std::string(1024, 'a')); },
        HttpServerOptions{.keep_alive = 1s, .answer_stall = 2s, .send_buffer = 1u << 20});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    auto peer = vtn::testing::TcpPeer::connect_from("127.0.0.1", srv->port(), 16 * 1024);
    ASSERT_TRUE(peer);
    std::string asks;
    for (int i = 0; i < 200; ++i) asks += "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(peer->write_all(asks));
    // Answered, idle past the keep-alive, taking nothing past the stall limit: cut.
    pollfd cut{.fd = peer->fd(), .events = 0, .revents = 0};
    for (int tenth = 0; tenth < 300 && !(cut.revents & (POLLERR | POLLHUP)); ++tenth) ::poll(&cut, 1, 100);
    std::size_t got = 0;
    int end = 0;
    for (char buf[65536];;) {
        const ssize_t n = ::recv(peer->fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            end = n == 0 ? 0 : errno;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(end, ECONNRESET) << "read " << got << " bytes";
    EXPECT_LT(got, 200u * 1024);
    srv->stop();
    ioc.stop();
    thread.join();
}

// An answer the kernel took whole ahead of a reader that pauses past the
// keep-alive, then reads slowly, arrives whole: the idle clock starts once it
// is taken. The connection then serves the next request, and its idle end
// afterwards is graceful.
TEST(HttpServerTest, AKeptAliveAnswerWaitsForItsSlowReader) {
    asio::io_context ioc;
    const std::string big(1u << 20, 'b');
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(),
        [&](Request&) -> asio::awaitable<Response> { co_return Response::text(200, big); },
        HttpServerOptions{.keep_alive = 1s, .send_buffer = 4u << 20});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    auto peer = vtn::testing::TcpPeer::connect_from("127.0.0.1", srv->port(), 16 * 1024);
    ASSERT_TRUE(peer);
    const auto read_answer = [&] {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            auto piece = peer->read_some(1, 5s);
            if (!piece || piece->empty()) return std::string();
            head += *piece;
        }
        // At most 640 KB a second, in pieces of 32 KB.
        std::string body;
        while (body.size() < big.size()) {
            auto piece = peer->read_some(std::min<std::size_t>(32 * 1024, big.size() - body.size()), 5s);
            if (!piece || piece->empty()) break;
            body += *piece;
            std::this_thread::sleep_for(50ms);
        }
        return body;
    };
    ASSERT_TRUE(peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(read_answer().size(), big.size()) << "the paused, slow reader's answer came whole";
    ASSERT_TRUE(peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(read_answer().size(), big.size()) << "the connection served its next request";
    char byte = 0;
    pollfd end{.fd = peer->fd(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&end, 1, 10'000), 1);
    EXPECT_EQ(::recv(peer->fd(), &byte, 1, 0), 0) << "idle afterwards: a graceful end, not a reset";
    srv->stop();
    ioc.stop();
    thread.join();
}

// Readers of an answer far larger than the kernel takes ahead of them (small
// buffers on both sides): at 20 and 8 KB/s, above the 6.4 KB/s floor, and
// after a pause of several windows then at full speed, a file's answer and
// a streamed one come whole; a reader that stops for good is cut at the
// stall limit. Scaled: the defaults' floor rate, a one-second window and a
// ten-second stall limit; a pause of four windows while the answer is
// written, and of eight once its last write is done (what the kernel holds
// would be due in four); the keep-alive shorter than the slow readers'
// tail, which they take after the last write.
TEST(HttpServerTest, PausedAndSlowReadersTakeTheirAnswerWhole) {
    constexpr std::size_t kSize = 160'000;
    constexpr char kFiller = '~';
    const std::string body(kSize, kFiller);
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(),
        [&](Request& r) -> asio::awaitable<Response> {
            if (r.path == "/file") co_return Response::text(200, body);
            Response res;
            res.status = 200;
            res.stream = vtn::testing::filler_source(kSize, kFiller);
            co_return res;
        },
        HttpServerOptions{.keep_alive = 1s,
                          .answer_stall = 10s,
                          .answer_window = 1s,
                          .answer_floor = 64 * 1024 / 10,
                          .send_buffer = 16 * 1024});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    struct Case {
        const char* name;
        const char* path;
        vtn::testing::Pace pace;
        bool whole;
    } cases[] = {
        {"a file at 20 KB/s", "/file", {.rate = 20'000}, true},
        {"a file at 8 KB/s", "/file", {.rate = 8'000}, true},
        {"a file after a pause", "/file", {.pause = 4s}, true},
        {"a file paused near its end", "/file", {.pause = 8s, .pause_at = kSize - 20'000}, true},
        {"a stream at 20 KB/s", "/stream", {.rate = 20'000}, true},
        {"a stream at 8 KB/s", "/stream", {.rate = 8'000}, true},
        {"a stream after a pause", "/stream", {.pause = 4s}, true},
        {"a stream paused near its end", "/stream", {.pause = 8s, .pause_at = kSize - 20'000}, true},
        // Back long after the stall limit: only what the kernel held is left.
        {"a file's reader that stops", "/file", {.pause = 14s}, false},
        {"a stream's reader that stops", "/stream", {.pause = 14s}, false},
    };
    std::vector<std::size_t> got(std::size(cases));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        readers.emplace_back([&, i] {
            auto peer = vtn::testing::TcpPeer::connect_from(fmt::format("127.0.2.{}", 1 + i), srv->port(), 4096);
            if (!peer || !peer->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", cases[i].path)))
                return;
            got[i] = vtn::testing::read_paced([&](std::size_t max) { return peer->read_some(max, 5s); }, kFiller,
                                              kSize, cases[i].pace);
        });
    for (auto& r : readers) r.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].whole) EXPECT_EQ(got[i], kSize) << cases[i].name;
        else EXPECT_LT(got[i], kSize / 2) << cases[i].name;
    }
    srv->stop();
    ioc.stop();
    thread.join();
}

// At the cap, answers whose readers keep a slow but steady pace are the last
// that make room: a fresh request always finds a place.
TEST(HttpServerTest, AtTheCapSteadySlowReadersMakeRoom) {
    asio::io_context ioc;
    const std::string big(16u << 20, 'b');
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request& r) -> asio::awaitable<Response> { co_return Response::text(200, r.path == "/big" ? big : "ok"); },
        HttpServerOptions{.max_connections = 3, .answer_floor = 1024});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    std::vector<vtn::testing::TcpPeer> readers;
    for (int i = 0; i < 3; ++i) {
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        ASSERT_TRUE(peer && peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        readers.push_back(std::move(*peer));
    }
    std::atomic<bool> done{false};
    std::thread pace([&] {
        while (!done) {
            for (auto& r : readers) (void)r.read_some(4096, 10ms);
            std::this_thread::sleep_for(500ms);
        }
    });
    std::this_thread::sleep_for(2500ms);  // the sweeper has seen their bytes wait
    auto fresh = vtn::testing::TcpPeer::connect(srv->port());
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->write_all("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string answer = fresh->read_some(65536, 2s).value_or("");
    done = true;
    pace.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    srv->stop();
    ioc.stop();
    thread.join();
}

// Slow but steady readers of a large file, from neighbours' addresses, hold
// every byte of their share of the server's budget: the app's own page (its
// index, its assets, its health) still loads at once, every answer whole.
TEST(HttpServerTest, TheAppsOwnPageLoadsWhileSlowReadersHoldTheShare) {
    auto dir = fennimar_utils::fs::ScratchDir::create("vtn-own-page");
    ASSERT_TRUE(dir);
    const std::map<std::string, std::size_t> page = {
        {"/web/", 2 * 1024}, {"/web/assets/app.js", 300 * 1024}, {"/web/assets/app.css", 40 * 1024}};
    const auto file_of = [&](const std::string& path) { return dir->path() / std::to_string(std::hash<std::string>{}(path)); };
    for (const auto& [path, size] : page) std::ofstream(file_of(path)) << std::string(size, 'p');
    { std::ofstream create(file_of("/big")); }
    std::filesystem::resize_file(file_of("/big"), std::size_t{64} << 20);
    constexpr std::size_t kShare = 8u << 20;
    constexpr int kReaders = 200;
    auto budget = std::make_shared<Budget>(BudgetLimits::uniform(kShare));
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request& r) -> asio::awaitable<Response> {
            if (r.path == "/api/health") co_return Response::text(200, "ok");
            co_return std::move(*Response::file(200, file_of(r.path), "application/octet-stream"));
        },
        // Small send buffers: what the kernel takes ahead of two hundred readers stays small.
        HttpServerOptions{.budget = budget, .max_connections = 256, .send_buffer = 16 * 1024});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    std::vector<vtn::testing::TcpPeer> readers;
    for (int i = 0; i < kReaders; ++i) {
        auto peer = vtn::testing::TcpPeer::connect_from(fmt::format("127.0.1.{}", 2 + i), srv->port(), 4096);
        ASSERT_TRUE(peer && peer->write_all("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        readers.push_back(std::move(*peer));
    }
    std::atomic<bool> done{false};
    std::thread pace([&] {
        while (!done) {
            for (auto& r : readers) (void)r.read_some(4096, 1ms);
            std::this_thread::sleep_for(500ms);
        }
    });
    EXPECT_TRUE(vtn::testing::eventually([&] { return budget->used(Share::Local) >= kShare; }, 10s))
        << "the readers hold " << budget->used(Share::Local) << " bytes";
    for (const auto& [path, size] : page) {
        SCOPED_TRACE(path);
        auto own = vtn::testing::TcpPeer::connect(srv->port());
        ASSERT_TRUE(own);
        ASSERT_TRUE(own->write_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const std::string answer = own->read_to_eof(2s).value_or("");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(size, 'p'))) << answer.size() << " bytes";
    }
    auto health = vtn::testing::TcpPeer::connect(srv->port());
    ASSERT_TRUE(health && health->write_all("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(health->read_to_eof(2s).value_or("").starts_with("HTTP/1.1 200"));
    done = true;
    pace.join();
    readers.clear();
    EXPECT_TRUE(vtn::testing::eventually([&] { return budget->used(Share::Local) == 0; })) << "given back";
    srv->stop();
    ioc.stop();
    thread.join();
}

// At its cap a new connection closes an idle kept-alive one first, then one
// still reading a head, then the body that has gone longest without a byte
// (not the one that began first: that one still moves); the new one is served.
TEST(HttpServerTest, AtTheCapTheIdleThenHeadsThenTheLongestSilentBodyMakeRoom) {
    EchoingServer server(HttpServerOptions{.keep_alive = 60s, .request_timeout = 60s, .max_connections = 3});
    server.start();
    const std::uint16_t port = server.srv->port();
    auto get = [&](vtn::testing::TcpPeer& peer, bool close) {
        return peer.write_all(std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              (close ? "Connection: close\r\n" : "") + "\r\n") &&
               peer.read_some(65536, 2s).value_or("").starts_with("HTTP/1.1 200");
    };
    // A body that has begun and stalls; the 100 Continue shows the server reads it.
    auto slow = [&] {
        auto peer = vtn::testing::TcpPeer::connect(port);
        EXPECT_TRUE(peer);
        EXPECT_TRUE(peer->write_all("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                    "Content-Length: 1000\r\n\r\n"));
        EXPECT_TRUE(peer->read_some(65536, 2s).value_or("").starts_with("HTTP/1.1 100"));
        EXPECT_TRUE(peer->write_all("0123456789"));
        return std::move(*peer);
    };
    auto idle = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(idle);
    ASSERT_TRUE(get(*idle, false));
    auto first = slow();
    auto second = slow();

    auto one = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(one);
    EXPECT_TRUE(get(*one, true)) << "served at the cap";
    EXPECT_TRUE(idle->sees_eof(2s)) << "the idle connection made room";
    EXPECT_TRUE(one->sees_eof(2s));

    // The server's clock for these choices moves in steps of a quarter second.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(first.write_all("a"));
    std::this_thread::sleep_for(400ms);
    auto head = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(head);
    ASSERT_TRUE(head->write_all("POST /x HTTP/1.1\r\n"));
    auto two = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(two);
    EXPECT_TRUE(get(*two, true)) << "served at the cap";
    EXPECT_TRUE(head->sees_eof(2s)) << "an unfinished head made room";
    EXPECT_TRUE(two->sees_eof(2s));
    auto third = slow();  // the newest byte of the three bodies

    auto three = vtn::testing::TcpPeer::connect(port);
    ASSERT_TRUE(three);
    EXPECT_TRUE(get(*three, true)) << "served at the cap";
    EXPECT_TRUE(second.sees_eof(2s)) << "the body silent longest made room";
    EXPECT_FALSE(first.sees_eof(200ms)) << "the body that began first still moves";
    EXPECT_FALSE(third.sees_eof(200ms));
}

// A WebSocket handshake on a new connection: the peer and what it was answered.
std::pair<vtn::testing::TcpPeer, std::string> ws_upgrade(std::uint16_t port, const char* path) {
    auto peer = vtn::testing::TcpPeer::connect(port);
    EXPECT_TRUE(peer);
    EXPECT_TRUE(peer->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\n\r\n",
                                            path)));
    return std::pair(std::move(*peer), peer->read_some(4096, 2s).value_or(""));
}

// Sockets at work hold their own share: upgrades past half the cap are
// answered 503; an upgraded socket whose reader takes nothing is closed after
// its stall time, and so is an answer; at the cap an answer whose reader has
// stopped makes room (a plain request is served), while a reader that pauses
// and reads on gets its whole file.
TEST(HttpServerTest, SocketsAtWorkKeepToTheirShareAndStallsEnd) {
    auto dir = fennimar_utils::fs::ScratchDir::create("vtn-at-work");
    ASSERT_TRUE(dir);
    const auto big = dir->path() / "big.bin";
    constexpr std::size_t kSize = std::size_t{48} << 20;  // well past what the socket buffers take
    { std::ofstream create(big); }
    std::filesystem::resize_file(big, kSize);
    std::promise<void> flood_cut;
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [&](Request& r) -> asio::awaitable<Response> {
            if (r.path == "/file") co_return std::move(*Response::file(200, big, "video/mp4"));
            Response res = Response::text(200, "ok");
            if (!r.websocket_upgrade) co_return res;
            res.upgrade = [&, flood = r.path == "/flood"](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
                if (!flood) {
                    (void)co_await ws->read();
                    co_return;
                }
                // Named: g++ 12 may destroy a temporary inside a co_await twice.
                for (;;) {
                    WsMessage piece{.kind = WsMessage::Kind::Binary, .data = std::string(1 << 20, 'w')};
                    if (!co_await ws->write(std::move(piece))) break;
                }
                flood_cut.set_value();
            };
            co_return res;
        },
        HttpServerOptions{.keep_alive = 60s,
                          .request_timeout = 60s,
                          .max_connections = 8,
                          .answer_stall = 10s,
                          .upgraded_stall = 2s});
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    const std::uint16_t port = srv->port();
    const auto upgrade = [&](const char* path) { return ws_upgrade(port, path); };
    const auto get = [&](const char* path) {
        auto peer = vtn::testing::TcpPeer::connect(port);
        EXPECT_TRUE(peer);
        EXPECT_TRUE(peer->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)));
        return std::move(*peer);
    };

    std::vector<vtn::testing::TcpPeer> sockets;
    for (const char* path : {"/flood", "/ws", "/ws", "/ws"}) {
        auto [peer, answer] = upgrade(path);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
        sockets.push_back(std::move(peer));
    }
    auto [past, refused] = upgrade("/ws");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    EXPECT_EQ(flood_cut.get_future().wait_for(10s), std::future_status::ready) << "the flood's reader took nothing";

    // The flood's place is free again: four downloads that are never read fill the cap.
    std::vector<vtn::testing::TcpPeer> stopped;
    for (int i = 0; i < 4; ++i) stopped.push_back(get("/file"));
    std::this_thread::sleep_for(3s);  // long enough for the sweeper to see them stopped
    const auto asked = std::chrono::steady_clock::now();
    auto health = get("/health");
    const std::string answer = health.read_some(4096, 2s).value_or("");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    health.close();

    // Below the cap, a reader that pauses and reads on gets its whole file;
    // one that never reads again is closed after the stall time.
    stopped.clear();
    std::this_thread::sleep_for(500ms);
    auto paused = get("/file");
    auto gone = get("/file");
    std::this_thread::sleep_for(3s);
    std::size_t got = 0;
    while (auto piece = paused.read_some(1 << 20, 5s)) {
        if (piece->empty()) break;
        got += piece->size();
        if (got >= kSize) break;
    }
    EXPECT_GT(got, kSize) << "head and the whole file";
    // Well past the stall limit since it took its last byte.
    std::this_thread::sleep_for(12s);
    std::size_t taken = 0;
    while (auto piece = gone.read_some(1 << 20, 2s)) {
        if (piece->empty()) break;
        taken += piece->size();
    }
    EXPECT_LT(taken, kSize) << "cut before the end";
    srv->stop();
    ioc.stop();
    thread.join();
}

// A relayed socket holds two descriptors, its own and its other side's, so
// two places of the upgraded sockets' share: with one place left a relay is
// refused while a plain socket still fits, and a relay's places come back
// when it closes.
TEST(HttpServerTest, ARelayedSocketTakesAPlaceForEachDescriptor) {
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0,
        vtn::testing::every_peer_local(),
        [](Request& r) -> asio::awaitable<Response> {
            Response res = Response::empty(101);
            if (r.path == "/relay") res.upgrade_descriptors = 2;
            res.upgrade = [](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> { (void)co_await ws->read(); };
            co_return res;
        },
        HttpServerOptions{.max_connections = 8});  // four places for upgraded sockets
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });
    const std::uint16_t port = srv->port();

    auto [relay, relayed] = ws_upgrade(port, "/relay");
    EXPECT_TRUE(relayed.starts_with("HTTP/1.1 101")) << relayed;
    auto [plain, opened] = ws_upgrade(port, "/ws");
    EXPECT_TRUE(opened.starts_with("HTTP/1.1 101")) << opened;
    auto [late, refused] = ws_upgrade(port, "/relay");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    auto [last, fits] = ws_upgrade(port, "/ws");
    EXPECT_TRUE(fits.starts_with("HTTP/1.1 101")) << fits;

    relay.close();
    std::string again;
    for (int i = 0; i < 50 && !again.starts_with("HTTP/1.1 101"); ++i) {
        std::this_thread::sleep_for(100ms);
        again = ws_upgrade(port, "/relay").second;
    }
    EXPECT_TRUE(again.starts_with("HTTP/1.1 101")) << again;
    srv->stop();
    ioc.stop();
    thread.join();
}

// Only the time spent waiting for the sender counts: 30 s without a byte, or
// under 64 KiB in a 10 s window once the first 10 s are over, ends the body.
TEST(HttpServerTest, ABodyMustKeepComing) {
    using Clock = std::chrono::steady_clock;
    struct Read {
        Clock::duration waited;
        std::size_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        bool kept;
        Clock::duration next_deadline;  // of the read after them, from its start
    } cases[] = {
        // Its first window ends 18 s of waiting later: it must bring 64 KiB by then.
        {"a fast body", {{1s, 1 << 20}, {1s, 1 << 20}}, true, 18s},
        {"slow in its first 10 s", {{9s, 10}}, true, 11s},
        {"a trickle after them", {{9s, 10}, {6s, 10}, {6s, 10}}, false, 0s},
        {"the floor in each window", {{12s, 70'000}, {9s, 70'000}, {9s, 70'000}}, true, 20s},
        {"quota met early", {{11s, 70'000}}, true, 19s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        detail::BodyPace pace;
        Clock::time_point now{};
        bool kept = true;
        for (const auto& r : c.reads) {
            (void)pace.read_deadline(now);
            now += r.waited;
            kept = pace.arrived(now, r.bytes);
            if (!kept) break;
        }
        EXPECT_EQ(kept, c.kept);
        if (kept) {
            EXPECT_EQ(pace.read_deadline(now) - now, c.next_deadline);
        }
    }
}

TEST(WsClientTest, TalksToOurServerAndSendsHandshakeHeaders) {
    FakeHttpServer server;
    server.on_ws("/ws", [](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
        for (;;) {
            auto msg = co_await ws->read();
            if (!msg || msg->kind == WsMessage::Kind::Close) co_return;
            if (!co_await ws->write(std::move(*msg))) co_return;
        }
    });
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        WsConnectOptions opts;
        opts.url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?x=1";
        opts.headers = {{"Cookie", "vtn_web=abc"}};
        auto ws = co_await ws_connect(opts);
        if (!ws) co_return std::vector<std::string>{ws.error().to_string()};
        std::vector<std::string> out;
        for (auto kind : {WsMessage::Kind::Text, WsMessage::Kind::Binary}) {
            WsMessage m;
            m.kind = kind;
            m.data = std::string(70000, kind == WsMessage::Kind::Text ? 't' : 'b');
            (void)co_await (*ws)->write(std::move(m));
            auto back = co_await (*ws)->read();
            out.push_back(back ? std::to_string(back->data.size()) + (back->kind == WsMessage::Kind::Text ? "t" : "b")
                               : back.error().to_string());
        }
        (void)co_await (*ws)->close(1000, "bye");
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"70000t", "70000b"}));
    auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].header("Cookie").value_or(""), "vtn_web=abc");
}

TEST(WsClientTest, ReportsRefusedAndBadAddresses) {
    for (std::string url : {"ftp://127.0.0.1/x", "ws://", "ws://127.0.0.1:1/none"}) {
        auto res = run_async([&]() -> asio::awaitable<fennimar_utils::Result<std::unique_ptr<WebSocket>>> {
            WsConnectOptions opts;
            opts.url = url;
            opts.timeout = std::chrono::seconds(5);
            co_return co_await ws_connect(opts);
        }());
        EXPECT_FALSE(res) << url;
    }
}

}  // namespace
}  // namespace velantrine::net
