// The budget's reserve is for requests: file answers held open by many Range
// readers (a <video> paused, a download manager's parts) fill their share and
// go on in small pieces, but leave the reserve to bodies, so a small POST is
// still answered and every download still completes byte for byte.
#include "velantrine/net/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "fennimar_utils/fs.hpp"
#include "support/peer_rules.hpp"
#include "support/fake_http_server.hpp"
#include "support/tcp_peers.hpp"
#include "velantrine/net/budget.hpp"

namespace velantrine::net {
namespace {
// Named: a unity batch shares one anonymous namespace.
namespace file_reserve {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;

TEST(FileAnswerReserve, OpenDownloadsLeaveTheReserveToRequests) {
    // A small budget, so that a few dozen readers stand for the 720 of the
    // process's: each open answer holds a 256 KiB piece while it lasts.
    auto budget = std::make_shared<Budget>(BudgetLimits::uniform(4 * kMiB));
    constexpr int kReaders = 40;
    constexpr std::uint64_t kFile = 8 * kMiB;
    auto folder = fennimar_utils::fs::ScratchDir::create("vtn-reserve-test");
    ASSERT_TRUE(folder);
    const auto path = folder->path() / "video";
    {
        std::string bytes(kFile, '\0');
        for (std::uint64_t i = 0; i < kFile; ++i) bytes[i] = vtn::testing::pattern_byte(i);
        ASSERT_TRUE(fennimar_utils::fs::write_new_file(path, bytes));
    }
    asio::io_context ioc;
    auto bound = HttpServer::bind(
        ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(),
        [&](Request& r) -> asio::awaitable<Response> {
            if (r.method == "GET") {
                auto answer = Response::file(200, path, "video/mp4");
                co_return answer ? std::move(*answer) : Response::error(500, "file");
            }
            co_return Response::text(200, fmt::format("got {}", r.body.size()));
        },
        HttpServerOptions{.budget = budget});
    ASSERT_TRUE(bound);
    auto srv = *bound;
    srv->start();
    std::thread thread([&] { ioc.run(); });

    std::vector<vtn::testing::TcpPeer> readers;
    std::vector<std::string> started;  // what each reader took before it paused
    for (int i = 0; i < kReaders; ++i) {
        // A small window: the answer waits on its reader, not in the kernel.
        auto peer = vtn::testing::TcpPeer::connect_from("127.0.0.1", srv->port(), 16 * 1024);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all("GET /video HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n"));
        auto first = peer->read_some(1024, 10s);
        ASSERT_TRUE(first);
        started.push_back(std::move(*first));
        readers.push_back(std::move(*peer));
    }
    // The readers hold the share whole, and more in small pieces.
    for (int i = 0; i < 500 && budget->used(Share::Local) < 4 * kMiB; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(budget->used(Share::Local), 4 * kMiB);

    for (const std::size_t size : {std::size_t{2048}, std::size_t{64 * 1024}}) {
        auto peer = vtn::testing::TcpPeer::connect(srv->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write_all(fmt::format("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n"
                                                "Connection: close\r\n\r\n{}",
                                                size, std::string(size, 'p'))));
        const auto answer = peer->read_to_eof(10s).value_or("");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
        EXPECT_TRUE(answer.ends_with(fmt::format("got {}", size))) << answer.substr(0, 200);
    }

    // Every download then completes, byte for byte.
    std::vector<std::thread> drains;
    std::vector<int> whole(kReaders, 0);
    for (int i = 0; i < kReaders; ++i)
        drains.emplace_back([&, i] {
            std::string got = started[i];
            while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") - 4 < kFile) {
                auto piece = readers[i].read_some(256 * 1024, 30s);
                if (!piece || piece->empty()) break;
                got += *piece;
            }
            const auto body = got.find("\r\n\r\n");
            if (body == std::string::npos || got.size() - body - 4 != kFile) return;
            for (std::uint64_t k = 0; k < kFile; ++k)
                if (got[body + 4 + k] != vtn::testing::pattern_byte(k)) return;
            whole[i] = 1;
        });
    for (auto& d : drains) d.join();
    for (int i = 0; i < kReaders; ++i) EXPECT_EQ(whole[i], 1) << "reader " << i;
    srv->stop();
    ioc.stop();
    thread.join();
}

}  // namespace file_reserve
}  // namespace
}  // namespace velantrine::net
