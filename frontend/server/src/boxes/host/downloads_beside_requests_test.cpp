// Many slow Range readers holding file answers open on the REST server (a
// paused <video>, a download manager's parts) fill the budget's share, and
// requests still find room: a small POST, the wallet's unlock and a message
// on a relayed WebSocket are each answered, and every download completes.
#include "boxes/host/box_fixture_test.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "boxes/host/captures.hpp"
#include "support/fake_http_server.hpp"
#include "support/tcp_peers.hpp"
#include "velantrine/net/budget.hpp"

namespace velantrine::server::boxes::testing {
namespace {
namespace downloads {

constexpr std::size_t kMiB = 1u << 20;
constexpr int kReaders = 720;
constexpr std::uint64_t kFile = 4 * kMiB;

struct DownloadsBesideRequests : BoxFixture {
    std::uint16_t port = 0;  // the REST app's, bound on 127.0.0.1 port 0 by `serve()`
    DownloadsBesideRequests() {
        // Every reader costs a socket each side and an open file.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        sessions->set_session("tok-1", std::string("0xA"));
        // The relayed socket's far end echoes what it is sent.
        backend.server().on_ws("/api/web/ws", [](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
            while (auto m = co_await ws->read()) {
                if (m->kind == net::WsMessage::Kind::Close) break;
                if (m->kind != net::WsMessage::Kind::Text) continue;
                if (!co_await ws->write(std::move(*m))) break;
            }
        });
        port = serve();
    }
    std::string post(const std::string& path, const std::string& body) {
        auto peer = vtn::testing::TcpPeer::connect(port);
        if (!peer) return "no connection";
        if (!peer->write_all(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                         "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                         path, port, body.size(), body)))
            return "not sent";
        return peer->read_to_eof(20s).value_or("reset");
    }
    // A message on a relayed WebSocket: its echo, or what came instead.
    std::string relayed_echo(const std::string& text) {
        auto peer = vtn::testing::TcpPeer::connect(port);
        if (!peer) return "no connection";
        if (!peer->write_all(fmt::format("GET /api/web/ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                         "Sec-WebSocket-Version: 13\r\n\r\n",
                                         port)))
            return "not sent";
        std::string head = peer->read_some(4096, 10s).value_or("");
        if (!head.starts_with("HTTP/1.1 101")) return head.substr(0, 200);
        // One masked text frame, a zero mask.
        std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
        frame += text;
        if (!peer->write_all(frame)) return "reset";
        std::string got = head.substr(head.find("\r\n\r\n") + 4);
        for (int i = 0; i < 100 && got.find(text) == std::string::npos; ++i) {
            auto piece = peer->read_some(4096, 10s);
            if (!piece || piece->empty()) return got.empty() ? "reset" : got;
            got += *piece;
        }
        return got;
    }
};

TEST_F(DownloadsBesideRequests, SevenHundredTwentyOpenDownloadsLeaveRoomForRequests) {
    std::string bytes(kFile, '\0');
    for (std::uint64_t i = 0; i < kFile; ++i) bytes[i] = vtn::testing::pattern_byte(i);
    auto id = captures::persist("vm1", bytes, "mp4");
    ASSERT_TRUE(id) << id.error().to_string();
    std::string().swap(bytes);
    // The wallet exists, so that its unlock has work to do.
    ASSERT_TRUE(post("/api/wallet/init-seed", R"({"passphrase":"right horse"})").starts_with("HTTP/1.1 200"));

    const auto& budget = net::Budget::process();
    std::vector<vtn::testing::TcpPeer> readers;
    std::vector<std::string> started;  // what each reader took before it paused
    for (int i = 0; i < kReaders; ++i) {
        // A small window: the answer waits on its reader, not in the kernel.
        auto peer = vtn::testing::TcpPeer::connect_from("127.0.0.1", port, 16 * 1024);
        ASSERT_TRUE(peer) << "reader " << i;
        ASSERT_TRUE(peer->write_all(fmt::format("GET /api/native/boxes/vm1/captures/{} HTTP/1.1\r\n"
                                                "Host: 127.0.0.1:{}\r\nRange: bytes=0-\r\n\r\n",
                                                *id, port)));
        auto first = peer->read_some(1024, 10s);
        ASSERT_TRUE(first) << "reader " << i;
        ASSERT_TRUE(first->starts_with("HTTP/1.1 20")) << first->substr(0, 200);
        started.push_back(std::move(*first));
        readers.push_back(std::move(*peer));
    }
    // The readers hold the share whole, and go on in small pieces.
    const auto share = budget->limit(net::Share::Local);
    for (int i = 0; i < 500 && budget->used(net::Share::Local) < share; ++i) std::this_thread::sleep_for(10ms);
    std::cout << "open downloads hold " << budget->used(net::Share::Local) / kMiB << " MiB of the " << share / kMiB
              << " MiB share\n";
    EXPECT_GE(budget->used(net::Share::Local), share * 9 / 10);

    // A body the route reads whole: 2 KiB of JSON.
    const std::string padded = R"({"passphrase":"right horse","pad":")" + std::string(2000, 'p') + R"("})";
    const auto small = post("/api/wallet/unlock", padded);
    std::cout << "a 2 KiB POST beside them: " << small.substr(0, small.find("\r\n")) << "\n";
    EXPECT_TRUE(small.starts_with("HTTP/1.1 ")) << small.substr(0, 300);
    EXPECT_FALSE(small.starts_with("HTTP/1.1 503")) << small.substr(0, 300);
    // A new wallet signs in afresh, which the stand-in backend does not
    // answer: the relayed socket goes on the account's session, set again.
    sessions->set_session("tok-1", std::string("0xA"));
    const auto echo = relayed_echo("hello over the relay");
    EXPECT_NE(echo.find("hello over the relay"), std::string::npos) << echo.substr(0, 300);
    const auto unlock = post("/api/wallet/unlock", R"({"passphrase":"right horse"})");
    EXPECT_TRUE(unlock.starts_with("HTTP/1.1 200")) << unlock.substr(0, 300);

    // Every download then completes, byte for byte.
    std::vector<std::thread> drains;
    std::vector<int> whole(kReaders, 0);
    constexpr int kDrains = 16;
    for (int t = 0; t < kDrains; ++t)
        drains.emplace_back([&, t] {
            for (int i = t; i < kReaders; i += kDrains) {
                std::string got = std::move(started[i]);
                auto body = got.find("\r\n\r\n");
                while (body == std::string::npos || got.size() - body - 4 < kFile) {
                    auto piece = readers[i].read_some(256 * 1024, 30s);
                    if (!piece || piece->empty()) break;
                    got += *piece;
                    body = got.find("\r\n\r\n");
                }
                if (body == std::string::npos || got.size() - body - 4 != kFile) continue;
                bool same = true;
                for (std::uint64_t k = 0; k < kFile && same; ++k) same = got[body + 4 + k] == vtn::testing::pattern_byte(k);
                whole[i] = same ? 1 : 0;
            }
        });
    for (auto& d : drains) d.join();
    int complete = 0;
    for (int i = 0; i < kReaders; ++i) complete += whole[i];
    EXPECT_EQ(complete, kReaders);
    readers.clear();
    EXPECT_TRUE(eventually([&] { return budget->used(net::Share::Local) == 0; }, 10s)) << "the share given back";
}

}  // namespace downloads
}  // namespace
}  // namespace velantrine::server::boxes::testing
