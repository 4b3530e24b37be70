#include "velantrine/net/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/run_async.hpp"

namespace velantrine::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using vtn::testing::run_async;

// One frame as it crossed the wire, its payload unmasked.
struct WireFrame {
    std::string head;  // first byte, length byte and extended length, without the key
    bool masked = false;
    std::string payload;
};

// The next whole frame at the front of `bytes`, taken off it.
std::optional<WireFrame> take_frame(std::string& bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t at = 2;
    std::uint64_t length = byte(1) & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extended) return std::nullopt;
    if (extended) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | byte(at + i);
        at += extended;
    }
    WireFrame frame{.head = bytes.substr(0, at), .masked = (byte(1) & 0x80) != 0};
    const std::size_t key_at = at;
    if (frame.masked) at += 4;
    if (bytes.size() < at + length) return std::nullopt;
    frame.payload = bytes.substr(at, length);
    if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= bytes[key_at + i % 4];
    bytes.erase(0, at + length);
    return frame;
}

// A server on a thread of its own that takes the handshake with Beast and
// then reads the raw bytes of `count` frames; `before_reading` runs on the
// accepted stream first.
class RawFrameServer {
public:
    explicit RawFrameServer(std::size_t count, std::function<void(websocket::stream<tcp::socket>&)> before_reading = {})
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, count, before = std::move(before_reading)] {
            std::vector<WireFrame> frames;
            try {
                websocket::stream<tcp::socket> ws(acceptor_.accept());
                timeval limit{.tv_sec = 20, .tv_usec = 0};
                ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ws.accept();
                if (before) before(ws);
                std::string bytes;
                std::vector<char> chunk(1 << 16);
                while (frames.size() < count) {
                    while (auto frame = take_frame(bytes)) frames.push_back(std::move(*frame));
                    if (frames.size() >= count) break;
                    const std::size_t n = ws.next_layer().read_some(asio::buffer(chunk));
                    bytes.append(chunk.data(), n);
                }
            } catch (const std::exception&) {
                // Short of frames: the test sees it.
            }
            frames_.set_value(std::move(frames));
        });
    }
    ~RawFrameServer() { thread_.join(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    std::vector<WireFrame> frames() { return frames_.get_future().get(); }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::promise<std::vector<WireFrame>> frames_;
    std::thread thread_;
};

std::string noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(WsGatherWriteTest, EachMessageIsTheFrameBeastWritesMaskedAndWhole) {
    // One body cut into slices that start at odd places (each is masked where
    // it lies, so they must not overlap); lengths at each edge of the length
    // forms.
    const std::string body = noise(200000);
    const struct {
        std::string head;
        std::size_t size;
    } cases[] = {
        {"abc", 0},              // no body
        {"123456789", 116},      // 125 bytes: the short form
        {"123456789", 117},      // 126: two length bytes
        {"", 7},                 // body only
        {"123456789", 65526},    // 65535
        {"123456789", 65527},    // 65536: eight length bytes
    };
    std::vector<std::string> sent;
    WsBatch batch;
    batch.bodies.push_back(body);
    std::size_t offset = 1;
    for (const auto& c : cases) {
        WsBatch::Message m{.head = c.head};
        if (c.size) m = {.head = c.head, .body = 0, .offset = offset, .size = c.size};
        batch.messages.push_back(m);
        sent.push_back(c.head + body.substr(offset, c.size));
        offset += c.size + 3;
    }

    RawFrameServer server(2 * sent.size());
    auto written = run_async([&]() -> asio::awaitable<std::string> {
        WsConnectOptions options{.url = server.url()};
        auto connecting = ws_connect(std::move(options));
        auto ws = co_await std::move(connecting);
        if (!ws) co_return ws.error().to_string();
        auto* gather = dynamic_cast<WsGatherWriter*>(ws->get());
        if (!gather) co_return "no gathered writes";
        auto writing = gather->write_binary(std::move(batch));
        if (auto done = co_await std::move(writing); !done) co_return done.error().to_string();
        // The same messages the usual way, for the frames to compare with.
        for (const std::string& m : sent) {
            auto one = (*ws)->write(WsMessage{.kind = WsMessage::Kind::Binary, .data = m});
            if (auto done = co_await std::move(one); !done) co_return done.error().to_string();
        }
        co_return "";
    }());
    ASSERT_EQ(written, "");
    const std::vector<WireFrame> frames = server.frames();
    ASSERT_EQ(frames.size(), 2 * sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const WireFrame& gathered = frames[i];
        const WireFrame& usual = frames[sent.size() + i];
        EXPECT_TRUE(gathered.masked);
        EXPECT_EQ(gathered.head, usual.head);
        EXPECT_EQ(gathered.payload, usual.payload);
        EXPECT_EQ(gathered.payload, sent[i]);
    }
}

asio::awaitable<void> read_until_closed(std::shared_ptr<WebSocket> ws) {
    for (;;) {
        auto reading = ws->read();
        if (!co_await std::move(reading)) co_return;
    }
}

TEST(WsGatherWriteTest, BeastsPongWaitsForTheBatchOnTheWire) {
    // Far more than the socket buffers hold: the batch is still being written
    // when the ping comes and the client's read answers it.
    constexpr std::size_t kMessages = 512;
    constexpr std::size_t kSlice = 32768;
    WsBatch batch;
    batch.bodies.push_back(noise(kMessages * kSlice));
    for (std::size_t i = 0; i < kMessages; ++i)
        batch.messages.push_back({.head = "h" + std::to_string(i), .body = 0, .offset = i * kSlice, .size = kSlice});
    const std::string body = batch.bodies.front();

    RawFrameServer server(kMessages + 1, [](websocket::stream<tcp::socket>& ws) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ws.ping("p");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    auto written = run_async([&]() -> asio::awaitable<std::string> {
        WsConnectOptions options{.url = server.url()};
        auto connecting = ws_connect(std::move(options));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return connected.error().to_string();
        std::shared_ptr<WebSocket> ws = std::move(*connected);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            read_until_closed(ws), asio::detached);
        auto writing = dynamic_cast<WsGatherWriter&>(*ws).write_binary(std::move(batch));
        auto done = co_await std::move(writing);
        ws->abort();
        co_return done ? "" : done.error().to_string();
    }());
    ASSERT_EQ(written, "");
    const std::vector<WireFrame> frames = server.frames();
    ASSERT_EQ(frames.size(), kMessages + 1);
    std::size_t data = 0;
    std::size_t pongs = 0;
    for (const WireFrame& f : frames) {
        EXPECT_TRUE(f.masked);
        if (static_cast<unsigned char>(f.head[0]) == 0x8a) {
            ++pongs;
            EXPECT_EQ(f.payload, "p");
            continue;
        }
        ASSERT_EQ(static_cast<unsigned char>(f.head[0]), 0x82);
        ASSERT_LT(data, kMessages);
        EXPECT_EQ(f.payload, "h" + std::to_string(data) + body.substr(data * kSlice, kSlice)) << data;
        ++data;
    }
    EXPECT_EQ(pongs, 1u);
    EXPECT_EQ(data, kMessages);
}

}  // namespace
}  // namespace velantrine::net
