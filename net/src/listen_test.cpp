// The listeners' peer rule: a connection reaches its server only classified,
// and one the rule refuses is closed before a byte of it is read.
#include "velantrine/net/listen.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "support/tcp_peers.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An empty classifier could give a peer no origin for the policy to judge, so opening must fail
// even under the Lan rule.
TEST(Listen, ARuleWithoutAClassifierOpensNothing) {
    asio::io_context ioc;
    EXPECT_FALSE(open_listeners(ioc.get_executor(), "127.0.0.1", 0, {.classify = {}, .policy = PeerPolicy::Lan}));
}

// Each origin a classifier may name, under each rule: served with that
// origin, or closed unread.
TEST(Listen, EachPolicyAdmitsOnlyItsPeers) {
    struct Case {
        PeerPolicy policy;
        ConnectionOrigin origin;
        bool served;
    };
    // OwnAccount serves Local alone, while OwnAccountAndGuests turns none of the four origins away
    // at the listener.
    const Case cases[] = {
        {PeerPolicy::OwnAccount, ConnectionOrigin::Local, true},
        {PeerPolicy::OwnAccount, ConnectionOrigin::VmGuest, false},
        {PeerPolicy::OwnAccount, ConnectionOrigin::OtherAccount, false},
        {PeerPolicy::OwnAccount, ConnectionOrigin::Unverified, false},
        // The routes answer these: the origin travels with each request.
        {PeerPolicy::OwnAccountAndGuests, ConnectionOrigin::Local, true},
        {PeerPolicy::OwnAccountAndGuests, ConnectionOrigin::VmGuest, true},
        {PeerPolicy::OwnAccountAndGuests, ConnectionOrigin::OtherAccount, true},
        {PeerPolicy::OwnAccountAndGuests, ConnectionOrigin::Unverified, true},
        {PeerPolicy::Lan, ConnectionOrigin::Unverified, true},
    };
    for (const auto& c : cases) {
        // Names a failing case by both enum values in one number: policy 1 with origin 2 shows as
        // 12.
        SCOPED_TRACE(static_cast<int>(c.policy) * 10 + static_cast<int>(c.origin));
        asio::io_context ioc;
        // Written by the handler on the runner thread and read by the test thread, hence atomic;
        // -1 in `seen` means that no request was handled.
        std::atomic<int> handled{0};
        std::atomic<int> seen{-1};
        auto bound = HttpServer::bind(
            ioc.get_executor(), "127.0.0.1", 0,
            {.classify = [&](const ConnectionEnds& ends) {
                 EXPECT_EQ(ends.local_address, "127.0.0.1");
                 EXPECT_NE(ends.peer_port, 0);
                 return c.origin;
             },
             .policy = c.policy},
            [&](Request& r) -> asio::awaitable<Response> {
                ++handled;
                seen = static_cast<int>(r.origin);
                co_return Response::text(200, "served");
            });
        ASSERT_TRUE(bound);
        auto srv = *bound;
        srv->start();
        // Started after start(), since run() returns at once when the context has no work.
        std::thread runner([&] { ioc.run(); });
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        ASSERT_TRUE(peer);
        // Connection: close makes the server end the connection after its answer, so read_to_eof()
        // need not sit out its 10 seconds.
        peer->write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        // A read that fails counts as an empty answer: a peer closed with its request unread may
        // see a reset instead of a plain end.
        const auto answer = peer->read_to_eof(10s).value_or("");
        srv->stop();
        ioc.stop();
        // The handler and the classifier hold references to this iteration's locals, so the thread
        // has to be gone before they are; the counters are final from here on.
        runner.join();
        if (c.served) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
            EXPECT_EQ(seen.load(), static_cast<int>(c.origin));
        } else {
            EXPECT_EQ(answer, "");
            // An empty answer alone would not show that the request stayed away from the handler.
            EXPECT_EQ(handled.load(), 0);
        }
    }
}

}  // namespace
}  // namespace velantrine::net
