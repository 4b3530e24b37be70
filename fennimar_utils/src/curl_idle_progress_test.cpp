// An upload's idle rule counts what the peer takes from the socket, for a
// body file and a body in memory alike: a slow but steady reader gets the
// whole upload, one that stops reading is cut.
#include "fennimar_utils/curl.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fennimar_utils/fs.hpp"
#include "support/run_async.hpp"

namespace {
namespace idle_progress {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;

// One connection on 127.0.0.1: reads the head, then the body at `rate` bytes
// a second (none: it stops reading), and answers 200 once it has it all.
class SlowReader {
public:
    explicit SlowReader(std::size_t rate) : rate_(rate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A receive buffer of two seconds of its reading, as a store's own
        // socket would have; what it has not taken waits on our side.
        const int buffer = 128 << 10;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowReader() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        if (peer_ >= 0) ::close(peer_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t body_read() const { return body_read_; }

private:
    void serve() {
        peer_ = ::accept(listener_, nullptr, nullptr);
        if (peer_ < 0) return;
        std::string head;
        char c;
        while (!stop_ && !head.ends_with("\r\n\r\n") && ::read(peer_, &c, 1) == 1) head.push_back(c);
        const auto at = head.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        char buffer[4096];
        const auto started = std::chrono::steady_clock::now();
        while (!stop_ && body_read_ < length) {
            if (rate_ == 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            // Paced: never ahead of `rate` bytes a second.
            const auto due = started + std::chrono::microseconds(body_read_ * 1'000'000 / rate_);
            std::this_thread::sleep_until(due);
            const auto n = ::read(peer_, buffer, std::min(sizeof buffer, length - body_read_));
            if (n <= 0) return;
            body_read_ += static_cast<std::size_t>(n);
        }
        if (stop_) return;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(peer_, reply.data(), reply.size());
    }

    std::size_t rate_;
    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> body_read_{0};
};

TEST(CurlUpload, TheIdleRuleCountsWhatThePeerTakes) {
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-idle-progress");
    ASSERT_TRUE(scratch);
    const auto file = scratch->path() / "upload.bin";
    constexpr std::size_t kSize = 8u << 20;
    std::ofstream(file, std::ios::binary) << std::string(kSize, 'u');
    struct Case {
        const char* what;
        std::size_t rate;
        bool from_file;
        bool whole;
    };
    // 8 MiB is two minutes at 64 KiB/s, half a minute at 256 KiB/s; the
    // rule is 6 s, and far more than 6 s of it waits in the sender's socket
    // buffer once the last piece is queued. A body in memory goes out
    // without a read callback, its socket buffer refilled as it drains.
    const Case cases[] = {{"a file to a steady slow reader", 64u << 10, true, true},
                          {"a file to a reader that stops", 0, true, false},
                          {"memory to a steady slow reader", 256u << 10, false, true},
                          {"memory to a reader that stops", 0, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SlowReader peer(c.rate);
        HttpRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/upload";
        if (c.from_file) request.body_file = file;
        else request.body = std::string(kSize, 'm');
        request.idle_timeout = 6s;
        request.total_timeout = std::chrono::milliseconds(0);  // only the idle rule
        const auto started = std::chrono::steady_clock::now();
        auto reply = vtn::testing::run_async([&]() -> asio::awaitable<fennimar_utils::Result<HttpResponse>> {
            CurlClient client(co_await asio::this_coro::executor);
            co_return co_await client.send(std::move(request), 1 << 20);
        }(), 1, 200s);
        if (c.whole) {
            ASSERT_TRUE(reply) << reply.error().to_string() << " after " << peer.body_read() << " bytes";
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(peer.body_read(), kSize);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_NE(reply.error().to_string().find("no data received"), std::string::npos) << reply.error().to_string();
            EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        }
    }
}

}  // namespace idle_progress
}  // namespace
