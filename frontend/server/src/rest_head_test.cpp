// What the REST server decides from a request's head, over real sockets: the
// loopback guard, the VM-guest refusal and the body limit answer before any
// body byte is read, and the answer reaches a client that is still sending.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/heap_peak.hpp"
#include "support/python_client.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Connections from this address stand for a local VM guest.
constexpr const char* kGuestAddress = "127.0.0.9";

struct RestHead : ::testing::Test {
    vtn::testing::TempHome home;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<net::HttpServer> rest;

    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        auto loaded = state::AppState::load_or_default();
        ASSERT_TRUE(loaded);
        auto shared = std::make_shared<state::StateLock>(std::move(*loaded));
        auto app = build_rest_app({.state = shared, .shutdown = std::make_shared<ShutdownHandles>()});
        const auto by_address = [](const net::ConnectionEnds& ends) {
            return ends.peer_address == kGuestAddress ? net::ConnectionOrigin::VmGuest : net::ConnectionOrigin::Local;
        };
        auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app, {},
                                   {.classify = by_address, .policy = net::PeerPolicy::OwnAccountAndGuests});
        ASSERT_TRUE(bound);
        rest = *bound;
        rest->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    void TearDown() override {
        if (rest) rest->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }
    std::string host() const { return fmt::format("127.0.0.1:{}", rest->port()); }
};

// Eight uploads of 48 MB at once for each refusal: each is answered from its
// head before a byte of its body is sent, and the server holds none of them.
TEST_F(RestHead, RefusalsFromTheHeadCostNoBody) {
    constexpr int kUploads = 8;
    constexpr std::size_t kBody = 48'000'000;
    struct Case {
        const char* name;
        const char* from;
        std::string request_line;
        std::string extra;  // header lines beside Host
        bool own_host;
        const char* type;
        const char* status_line;
        const char* says;
    } cases[] = {
        {"a foreign page", "127.0.0.1", "POST /api/settings HTTP/1.1", "Origin: http://pages.example\r\n", true,
         "application/json", "HTTP/1.1 403", "this computer's own pages"},
        {"a foreign Host", "127.0.0.1", "POST /api/settings HTTP/1.1", "", false, "application/json", "HTTP/1.1 403",
         "this computer's own pages"},
        {"a VM guest", kGuestAddress, "POST /api/settings HTTP/1.1", "", true, "application/json", "HTTP/1.1 403",
         "virtual machine"},
        {"no key on a route without a JSON body", "127.0.0.1", "POST /api/wallet/lock HTTP/1.1", "", true,
         "application/json", "HTTP/1.1 401", "Authorization"},
        {"no route", "127.0.0.1", "POST /nothing/here HTTP/1.1", "", true, "application/json", "HTTP/1.1 404", ""},
        {"a JSON route without a JSON body", "127.0.0.1", "POST /api/settings HTTP/1.1", "", true, "text/plain",
         "HTTP/1.1 400", "expected application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host_line = "Host: " + (c.own_host ? host() : std::string("pages.example")) + "\r\n";
        const std::string head = fmt::format("{}\r\n{}{}Content-Type: {}\r\nContent-Length: {}\r\n\r\n",
                                             c.request_line, host_line, c.extra, c.type, kBody);
        std::vector<std::string> answers(kUploads);
        auto upload = [&](int i) {
            auto peer = vtn::testing::TcpPeer::connect_from(c.from, rest->port());
            if (!peer || !peer->write_all(head)) return;
            answers[i] = peer->read_some(65536, 2s).value_or("");
            vtn::testing::send_until_cut(*peer, kBody, 'x');
        };
        const std::size_t growth = vtn::testing::heap_growth_during([&] {
            std::vector<std::thread> uploads;
            for (int i = 0; i < kUploads; ++i) uploads.emplace_back(upload, i);
            for (auto& t : uploads) t.join();
        });
        for (const auto& answer : answers) {
            EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
            EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        }
        EXPECT_LT(growth, std::size_t{64} << 20) << "bytes above the start";
    }
}

// A client that sends its whole body before it reads gets the answer and its
// reason, not a reset: python's http.client, 16 MiB each, and 256 MiB, far
// past the limit.
TEST_F(RestHead, AClientStillSendingReadsTheRefusal) {
    constexpr std::size_t kBody = 16u << 20;
    const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
    struct Case {
        const char* name;
        std::size_t bytes;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* status;
        const char* says;
    } cases[] = {
        {"past the limit", kBody, {json}, "413", "request body too large"},
        {"far past the limit", 256u << 20, {json}, "413", "request body too large"},
        {"from a foreign page", kBody, {json, {"Origin", "http://pages.example"}}, "403", "this computer's own pages"},
    };
    for (const auto& c : cases) {
        const auto answer = vtn::testing::python_answer(rest->port(), false, "/api/settings", c.bytes, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_NE(answer.text.find(c.says), std::string::npos) << c.name << ": " << answer.text;
    }
}

}  // namespace
}  // namespace velantrine::server
