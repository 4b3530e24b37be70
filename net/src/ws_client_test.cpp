#include "velantrine/net/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/ssl.hpp>


#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/process.hpp"
#include "support/fake_http_server.hpp"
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

// A certificate for 127.0.0.1 and localhost, made for the test and trusted
// through WsConnectOptions::extra_ca_file.
struct TestCertificate {
    fennimar_utils::fs::ScratchDir dir;
    std::string cert_file() const { return (dir.path() / "cert.pem").string(); }
    std::string key_file() const { return (dir.path() / "key.pem").string(); }

    static TestCertificate make() {
        auto dir = fennimar_utils::fs::ScratchDir::create("vtn-wss-cert");
        if (!dir) throw std::runtime_error(dir.error().to_string());
        TestCertificate c{std::move(*dir)};
        auto made = fennimar_utils::process::run_and_wait(
            "openssl",
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
             "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
             c.key_file(), "-out", c.cert_file()},
            std::chrono::seconds(30));
        if (!made || *made != 0) throw std::runtime_error("openssl could not make a certificate");
        return c;
    }
};

// A server on a thread of its own that takes the handshake with Beast (over
// TLS when given a certificate) and then reads the raw bytes of up to `count`
// frames, or until the client ends the connection. A close frame from the
// client is answered (unless the server closed first) and reading goes on,
// so whatever follows it is seen. `before_reading` runs on the accepted
// stream first.
class RawFrameServer {
    using PlainWs = websocket::stream<tcp::socket>;
    using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

    template <class F>
    decltype(auto) on_ws(F&& f) {
        if (tls_ws_) return f(*tls_ws_);
        return f(plain_ws_.value());
    }

public:
    explicit RawFrameServer(std::size_t count, std::function<void(RawFrameServer&)> before_reading = {},
                            const TestCertificate* tls = nullptr)
        : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (tls) {
            secure_ = true;
            tls_.use_certificate_chain_file(tls->cert_file());
            tls_.use_private_key_file(tls->key_file(), asio::ssl::context::pem);
        }
        thread_ = std::thread([this, count, before = std::move(before_reading)] {
            std::vector<WireFrame> frames;
            try {
                tcp::socket socket = acceptor_.accept();
                accepted_.store(socket.native_handle());
                timeval limit{.tv_sec = 20, .tv_usec = 0};
                ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                if (secure_) {
                    auto& ws = tls_ws_.emplace(std::move(socket), tls_);
                    ws.next_layer().handshake(asio::ssl::stream_base::server);
                    ws.accept();
                } else {
                    plain_ws_.emplace(std::move(socket)).accept();
                }
                if (before) before(*this);
                std::string bytes;
                std::vector<char> chunk(1 << 16);
                bool client_closed = false;
                while (frames.size() < count) {
                    while (auto frame = take_frame(bytes)) {
                        if (static_cast<unsigned char>(frame->head[0]) == 0x88 && !client_closed) {
                            client_closed = true;
                            const std::string code = frame->payload.substr(0, 2);
                            if (!server_closed_) write_raw(std::string{'\x88', static_cast<char>(code.size())} + code);
                            // Over TCP the server ends first; reading goes on until the client's end.
                            if (plain_ws_) plain_ws_->next_layer().shutdown(tcp::socket::shutdown_send);
                        }
                        frames.push_back(std::move(*frame));
                    }
                    if (frames.size() >= count) break;
                    boost::system::error_code ec;
                    const std::size_t n =
                        on_ws([&](auto& ws) { return ws.next_layer().read_some(asio::buffer(chunk), ec); });
                    if (ec) {
                        // The client's end (over TLS its close_notify, which ours answers) or a time-out.
                        ended_by_client_ = ec == asio::error::eof;
                        if (tls_ws_ && ended_by_client_) tls_ws_->next_layer().shutdown(ec);
                        break;
                    }
                    bytes.append(chunk.data(), n);
                }
            } catch (const std::exception&) {
                // Short of frames: the test sees it.
            }
            // Our end goes with the thread: a client's teardown reads until it sees it.
            accepted_.exchange(-1);
            plain_ws_.reset();
            tls_ws_.reset();
            frames_.set_value(std::move(frames));
        });
    }
    // A client that never came leaves the thread in accept(), one that went
    // quiet in a read (the receive time-out does not hold for Asio's wait):
    // the shutdowns end either.
    ~RawFrameServer() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // Taken by one side only: the thread closes the socket after it takes it back.
        if (const int fd = accepted_.exchange(-1); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
    }
    std::string url() const {
        return std::string(secure_ ? "wss" : "ws") + "://127.0.0.1:" +
               std::to_string(acceptor_.local_endpoint().port()) + "/";
    }
    std::vector<WireFrame> frames() { return frames_.get_future().get(); }
    // After frames(): whether the client ended the connection cleanly.
    bool ended_by_client() const { return ended_by_client_; }

    // For `before_reading`: Beast's own writes, and bytes as they are.
    void ping(const std::string& payload) {
        on_ws([&](auto& ws) { ws.ping(websocket::ping_data(payload)); });
    }
    void send(const std::string& data, bool text) {
        on_ws([&](auto& ws) {
            ws.text(text);
            ws.write(asio::buffer(data));
        });
    }
    void write_raw(const std::string& bytes) {
        on_ws([&](auto& ws) { asio::write(ws.next_layer(), asio::buffer(bytes)); });
    }
    // A close frame (code 1000) written raw: the client's answer is read as a frame.
    void close_raw() {
        server_closed_ = true;
        write_raw(std::string("\x88\x02\x03\xe8", 4));
    }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    bool secure_ = false;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    std::optional<PlainWs> plain_ws_;
    std::optional<TlsWs> tls_ws_;
    bool server_closed_ = false;
    bool ended_by_client_ = false;
    std::promise<std::vector<WireFrame>> frames_;
    std::atomic<int> accepted_{-1};
    std::thread thread_;
};

std::string noise(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

const TestCertificate& certificate() {
    static const TestCertificate made = TestCertificate::make();
    return made;
}

// Every case runs over ws:// and over wss://, the stream production uses.
class WsClientSchemeTest : public ::testing::TestWithParam<bool> {
protected:
    const TestCertificate* tls() const { return GetParam() ? &certificate() : nullptr; }
    WsConnectOptions options(const RawFrameServer& server) const {
        return {.url = server.url(), .extra_ca_file = GetParam() ? certificate().cert_file() : ""};
    }
};

INSTANTIATE_TEST_SUITE_P(Schemes, WsClientSchemeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Wss" : "Ws"; });

TEST_P(WsClientSchemeTest, EachGatheredMessageIsTheFrameBeastWritesMaskedAndWhole) {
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

    RawFrameServer server(2 * sent.size(), {}, tls());
    auto written = run_async([&]() -> asio::awaitable<std::string> {
        auto connecting = ws_connect(options(server));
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

// Reads until the stream ends; then cancels `done` when given (it must
// outlive the stream).
asio::awaitable<void> read_until_closed(std::shared_ptr<WebSocket> ws,
                                        std::shared_ptr<asio::steady_timer> done = nullptr) {
    for (;;) {
        auto reading = ws->read();
        if (!co_await std::move(reading)) break;
    }
    if (done) done->cancel();
}

TEST_P(WsClientSchemeTest, BeastsControlAnswerWaitsForTheBatchOnTheWire) {
    // Far more than the socket buffers hold, one message of several MiB among
    // them: the batch is still being written when the ping or close comes and
    // the client's read answers it.
    constexpr std::size_t kMessages = 512;
    constexpr std::size_t kSlice = 32768;
    constexpr std::size_t kLarge = 5u << 20;
    const std::string slices = noise(kMessages * kSlice);
    const std::string large = noise(kLarge + 1);
    const struct {
        const char* name;
        bool close;
    } cases[] = {{"ping", false}, {"close", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsBatch batch;
        batch.bodies = {slices, large};
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < kMessages; ++i) {
            if (i == kMessages / 4) {
                batch.messages.push_back({.head = "large", .body = 1, .offset = 1, .size = kLarge});
                sent.push_back("large" + large.substr(1, kLarge));
            }
            batch.messages.push_back({.head = "h" + std::to_string(i), .body = 0, .offset = i * kSlice, .size = kSlice});
            sent.push_back("h" + std::to_string(i) + slices.substr(i * kSlice, kSlice));
        }

        // After a close the server reads on to the end: room for one frame
        // more, which must not come.
        RawFrameServer server(
            sent.size() + (c.close ? 2 : 1),
            [&](RawFrameServer& s) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (c.close)
                    s.close_raw();
                else
                    s.ping("p");
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            },
            tls());
        auto written = run_async([&]() -> asio::awaitable<std::string> {
            auto connecting = ws_connect(options(server));
            auto connected = co_await std::move(connecting);
            if (!connected) co_return connected.error().to_string();
            std::shared_ptr<WebSocket> ws = std::move(*connected);
            auto ex = co_await asio::this_coro::executor;
            // Shared with the reader, which may outlive this frame on a failure.
            // Bounded: a server short of frames fails the rows below, not the run.
            auto reader_done = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(30));
            asio::co_spawn(ex, read_until_closed(ws, reader_done), asio::detached);
            auto writing = dynamic_cast<WsGatherWriter&>(*ws).write_binary(std::move(batch));
            auto done = co_await std::move(writing);
            if (!done) co_return done.error().to_string();
            // The batch is written, not yet the answer queued behind it: the
            // server ends the stream once it has every frame, and only then
            // may the client drop it.
            co_await reader_done->async_wait(asio::as_tuple(asio::use_awaitable));
            if (c.close) {
                // The close answered and the stream ended: a batch no longer goes out.
                WsBatch more;
                more.messages.push_back({.head = "after"});
                auto late = dynamic_cast<WsGatherWriter&>(*ws).write_binary(std::move(more));
                if (co_await std::move(late)) co_return "a batch went out after the close";
            }
            ws->abort();
            co_return "";
        }());
        ASSERT_EQ(written, "");
        const std::vector<WireFrame> frames = server.frames();
        ASSERT_EQ(frames.size(), sent.size() + 1);
        std::size_t data = 0;
        std::size_t answers = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const WireFrame& f = frames[i];
            EXPECT_TRUE(f.masked);
            const auto opcode = static_cast<unsigned char>(f.head[0]);
            if (opcode == (c.close ? 0x88 : 0x8a)) {
                ++answers;
                EXPECT_EQ(f.payload, c.close ? std::string("\x03\xe8", 2) : "p");
                if (c.close) {
                    EXPECT_EQ(i, frames.size() - 1) << "frames after the close";
                }
                continue;
            }
            ASSERT_EQ(opcode, 0x82);
            ASSERT_LT(data, sent.size());
            EXPECT_TRUE(f.payload == sent[data]) << "message " << data << " differs";
            ++data;
        }
        EXPECT_EQ(answers, 1u);
        EXPECT_EQ(data, sent.size());
        EXPECT_TRUE(!c.close || server.ended_by_client()) << "the client did not end the connection";
    }
}

TEST_P(WsClientSchemeTest, MessagesBothWaysThenACloseFromEitherSideEndsTheStream) {
    const std::string body = noise(80000);
    const std::vector<std::string> batch_sent = {"a" + body.substr(0, 1000), "b" + body.substr(1000, 70000), "c"};
    const struct {
        const char* name;
        bool server_closes;
    } cases[] = {{"client closes", false}, {"server closes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Our text, binary, the batch and the client's close frame; room for
        // one more, which must not come.
        constexpr std::size_t kExpected = 2 + 3 + 1;
        RawFrameServer server(
            kExpected + 1,
            [&](RawFrameServer& s) {
                s.send("hello", true);
                s.send(std::string("\0\1bin", 5), false);
                if (c.server_closes) s.close_raw();
            },
            tls());
        auto outcome = run_async([&]() -> asio::awaitable<std::string> {
            auto connecting = ws_connect(options(server));
            auto connected = co_await std::move(connecting);
            if (!connected) co_return "connect: " + connected.error().to_string();
            std::unique_ptr<WebSocket> ws = std::move(*connected);
            const WsMessage::Kind kinds[] = {WsMessage::Kind::Text, WsMessage::Kind::Binary};
            const std::string datas[] = {"hello", std::string("\0\1bin", 5)};
            for (std::size_t i = 0; i < 2; ++i) {
                auto reading = ws->read();
                auto got = co_await std::move(reading);
                if (!got) co_return "read: " + got.error().to_string();
                if (got->kind != kinds[i] || got->data != datas[i]) co_return "read the wrong message";
            }
            auto texting = ws->write(WsMessage{.kind = WsMessage::Kind::Text, .data = "hi back"});
            if (auto done = co_await std::move(texting); !done) co_return "text: " + done.error().to_string();
            auto binarying = ws->write(WsMessage{.kind = WsMessage::Kind::Binary, .data = std::string("\xff\0", 2)});
            if (auto done = co_await std::move(binarying); !done) co_return "binary: " + done.error().to_string();
            WsBatch batch;
            batch.bodies.push_back(body);
            batch.messages = {{.head = "a", .body = 0, .offset = 0, .size = 1000},
                              {.head = "b", .body = 0, .offset = 1000, .size = 70000},
                              {.head = "c"}};
            auto gathering = dynamic_cast<WsGatherWriter&>(*ws).write_binary(batch);
            if (auto done = co_await std::move(gathering); !done) co_return "batch: " + done.error().to_string();
            if (c.server_closes) {
                auto reading = ws->read();
                auto got = co_await std::move(reading);
                if (!got) co_return "read close: " + got.error().to_string();
                if (got->kind != WsMessage::Kind::Close || got->close_code != 1000) co_return "no close from the server";
            } else {
                auto closing = ws->close(1000, "bye");
                if (auto done = co_await std::move(closing); !done) co_return "close: " + done.error().to_string();
            }
            auto after = dynamic_cast<WsGatherWriter&>(*ws).write_binary(batch);
            if (co_await std::move(after)) co_return "a batch went out after the close";
            co_return "";
        }());
        EXPECT_EQ(outcome, "");
        const std::vector<WireFrame> frames = server.frames();
        ASSERT_EQ(frames.size(), kExpected);
        EXPECT_TRUE(server.ended_by_client());
        const auto opcode = [&](std::size_t i) { return static_cast<unsigned char>(frames[i].head[0]); };
        EXPECT_EQ(opcode(0), 0x81);
        EXPECT_EQ(frames[0].payload, "hi back");
        EXPECT_EQ(opcode(1), 0x82);
        EXPECT_EQ(frames[1].payload, std::string("\xff\0", 2));
        for (std::size_t i = 0; i < batch_sent.size(); ++i) {
            EXPECT_EQ(opcode(2 + i), 0x82) << i;
            EXPECT_TRUE(frames[2 + i].payload == batch_sent[i]) << "batch message " << i << " differs";
        }
        EXPECT_EQ(opcode(5), 0x88);
        EXPECT_EQ(frames[5].payload.substr(0, 2), "\x03\xe8");
        for (const WireFrame& f : frames) EXPECT_TRUE(f.masked);
    }
}

// A message's pieces as listed.
class ListedPieces final : public WsPieces {
public:
    explicit ListedPieces(std::vector<std::string> parts) : parts_(std::move(parts)) {}
    bool next(std::string& piece) override {
        piece = parts_.at(at_++);
        return at_ < parts_.size();
    }

private:
    std::vector<std::string> parts_;
    std::size_t at_ = 0;
};

struct PiecesCase {
    const char* name;
    WsMessage::Kind kind;
    std::vector<std::string> pieces;
    std::string whole() const {
        std::string out;
        for (const auto& p : pieces) out += p;
        return out;
    }
};

// A character cut between pieces, an empty message, one piece larger than
// Beast's frames, a run of one-byte pieces.
std::vector<PiecesCase> pieces_cases() {
    return {
        {"a character cut", WsMessage::Kind::Text, {"{\"a\":\"\xc3", "\xa9\xe2\x80", "\xa6\"}"}},
        {"empty", WsMessage::Kind::Text, {""}},
        {"binary, one large piece", WsMessage::Kind::Binary, {noise(200000)}},
        {"binary, three pieces", WsMessage::Kind::Binary, {noise(70000), "x", noise(5000)}},
        {"one byte a piece", WsMessage::Kind::Text, {"h", "e", "l", "l", "o"}},
    };
}

// On the wire a message in pieces is one message: its first frame has the
// message's kind, the rest are continuations, only the last one ends it, and
// their payloads join to the pieces. Only data messages come in pieces; a
// refused one leaves the socket writing.
TEST_P(WsClientSchemeTest, AMessageInPiecesGoesOutAsFragmentsOfOneMessage) {
    const auto cases = pieces_cases();
    RawFrameServer server(1000, {}, tls());
    auto outcome = run_async([&]() -> asio::awaitable<std::string> {
        auto connecting = ws_connect(options(server));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return "connect: " + connected.error().to_string();
        std::unique_ptr<WebSocket> ws = std::move(*connected);
        ListedPieces closing({"bye"});
        auto refused = ws->write_pieces(WsMessage::Kind::Close, closing);
        if (co_await std::move(refused)) co_return "a close frame went out in pieces";
        for (const auto& c : cases) {
            ListedPieces pieces(c.pieces);
            auto writing = ws->write_pieces(c.kind, pieces);
            if (auto done = co_await std::move(writing); !done) co_return std::string(c.name) + ": " + done.error().to_string();
        }
        auto ending = ws->close(1000, "");
        if (auto done = co_await std::move(ending); !done) co_return "close: " + done.error().to_string();
        co_return "";
    }());
    EXPECT_EQ(outcome, "");
    const std::vector<WireFrame> frames = server.frames();
    std::size_t at = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        const std::size_t first = at;
        for (; at < frames.size(); ++at) {
            const auto byte = static_cast<unsigned char>(frames[at].head[0]);
            const unsigned char kind = c.kind == WsMessage::Kind::Text ? 0x1 : 0x2;
            EXPECT_EQ(byte & 0x0f, at == first ? kind : 0x0) << "frame " << at - first;
            EXPECT_TRUE(frames[at].masked);
            joined += frames[at].payload;
            if (byte & 0x80) break;
        }
        ASSERT_LT(at, frames.size()) << "the message never ended";
        EXPECT_GE(at + 1 - first, c.pieces.size()) << "a frame at least for each piece";
        EXPECT_TRUE(joined == c.whole());
        ++at;
    }
    ASSERT_LT(at, frames.size());
    EXPECT_EQ(static_cast<unsigned char>(frames[at].head[0]), 0x88) << "the close comes next";
}

// From the server's side, read back through a client: each message in pieces
// is read as one whole message of its kind.
TEST(WsServerPieces, AMessageWrittenInPiecesIsReadAsOneMessage) {
    const auto cases = pieces_cases();
    vtn::testing::FakeHttpServer server;
    server.on_ws("/pieces", [&](std::unique_ptr<WebSocket> ws) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            ListedPieces pieces(c.pieces);
            if (!co_await ws->write_pieces(c.kind, pieces)) co_return;
        }
        (void)co_await ws->read();
    });
    auto outcome = run_async([&]() -> asio::awaitable<std::string> {
        auto connecting = ws_connect({.url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/pieces"});
        auto connected = co_await std::move(connecting);
        if (!connected) co_return "connect: " + connected.error().to_string();
        std::unique_ptr<WebSocket> ws = std::move(*connected);
        for (const auto& c : cases) {
            auto reading = ws->read();
            auto got = co_await std::move(reading);
            if (!got) co_return std::string(c.name) + ": " + got.error().to_string();
            if (got->kind != c.kind || got->data != c.whole()) co_return std::string(c.name) + ": another message";
        }
        co_return "";
    }());
    EXPECT_EQ(outcome, "");
}


// A server that reads nothing until `release()` (or its end): what is written
// to it stays on the wire.
class ServerNotReading {
public:
    explicit ServerNotReading(const TestCertificate* tls)
        : seen_(released_.get_future().share()), server(1000, [seen = seen_](RawFrameServer&) { seen.wait(); }, tls) {}
    ~ServerNotReading() { release(); }
    void release() {
        std::call_once(once_, [this] { released_.set_value(); });
    }

private:
    std::promise<void> released_;
    std::once_flag once_;
    std::shared_future<void> seen_;

public:
    RawFrameServer server;
};

// The socket connected from `strand`, which is then the socket's own.
asio::awaitable<fennimar_utils::Result<std::shared_ptr<WebSocket>>> connect_from(asio::any_io_executor strand,
                                                                                  WsConnectOptions options) {
    auto connecting = asio::co_spawn(strand, ws_connect(std::move(options)), asio::use_awaitable);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::shared_ptr<WebSocket>(std::move(*connected));
}

// Writers of one socket, each with its messages, started together; `wait()`
// returns once every one of them has ended.
struct Writers {
    explicit Writers(asio::any_io_executor strand) : strand(strand), all_done(strand, std::chrono::seconds(50)) {}
    asio::any_io_executor strand;
    asio::steady_timer all_done;  // cancelled on the strand by the last to end
    std::mutex mutex;
    int running = 0;
    std::vector<std::string> failures;  // what an uncancelled writer could not write

    void ended(std::string failure) {
        std::lock_guard lock(mutex);
        if (!failure.empty()) failures.push_back(std::move(failure));
        if (--running == 0) asio::post(strand, [this] { all_done.cancel(); });
    }
    asio::awaitable<void> wait() {
        {
            std::lock_guard lock(mutex);
            if (running == 0) co_return;
        }
        co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

// Writes `messages` in order, each batch of three gathered, every fourth
// alone.
asio::awaitable<void> write_in_order(std::shared_ptr<WebSocket> ws, std::vector<std::string> messages,
                                     Writers* writers, bool cancelled) {
    std::string failure;
    for (std::size_t i = 0; i < messages.size() && failure.empty();) {
        if (i % 4 == 3) {
            auto writing = ws->write(WsMessage{.kind = WsMessage::Kind::Binary, .data = messages[i]});
            if (auto done = co_await std::move(writing); !done) failure = done.error().to_string();
            ++i;
            continue;
        }
        WsBatch batch;
        for (; i < messages.size() && i % 4 != 3; ++i) batch.messages.push_back({.head = messages[i]});
        auto writing = dynamic_cast<WsGatherWriter&>(*ws).write_binary(std::move(batch));
        if (auto done = co_await std::move(writing); !done) failure = done.error().to_string();
    }
    writers->ended(cancelled ? "" : failure);
}

TEST_P(WsClientSchemeTest, WritersOnAndOffTheSocketsStrandNeverInterleaveNorCutAFrameWhenCancelled) {
    // Writers in the socket's strand (in place) and on other strands, all at
    // once; two more write a message far larger than the socket buffers hold
    // while the server is not yet reading, and are cancelled meanwhile: the one
    // on the wire ends its frame, the other goes out whole or not at all.
    constexpr int kWriters = 3;
    constexpr std::size_t kMessages = 12;
    const std::string body = noise(100000);
    std::map<std::string, std::pair<int, std::size_t>> sent;  // message -> writer, place
    std::vector<std::vector<std::string>> plans(2 * kWriters);
    for (int w = 0; w < 2 * kWriters; ++w)
        for (std::size_t i = 0; i < kMessages; ++i) {
            const std::size_t size = (i * 7919 + static_cast<std::size_t>(w) * 104729) % 90000;
            std::string m = "w" + std::to_string(w) + "." + std::to_string(i) + ":" + body.substr(0, size);
            sent.emplace(m, std::pair{w, i});
            plans[static_cast<std::size_t>(w)].push_back(std::move(m));
        }
    const std::string big = noise(24u << 20);
    const std::vector<std::string> cancelled_plans[] = {{"on:" + big}, {"off:" + big}};

    // It reads to the client's end.
    RawFrameServer server(std::size_t{1} << 20,
                          [](RawFrameServer&) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }, tls());
    auto outcome = run_async(
        [&]() -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto strand = asio::make_strand(ex);
            // Connected from the strand: the socket's strand is it.
            auto connecting = connect_from(strand, options(server));
            auto connected = co_await std::move(connecting);
            if (!connected) co_return connected.error().to_string();
            std::shared_ptr<WebSocket> ws = std::move(*connected);
            Writers writers(strand);
            writers.running = 2 * kWriters + 2;
            // Each signal is touched on its writer's executor only.
            asio::cancellation_signal cancels[2];
            const asio::any_io_executor cancelled_where[] = {strand, asio::make_strand(ex)};
            for (int c = 0; c < 2; ++c)
                asio::post(cancelled_where[c], [&, c] {
                    asio::co_spawn(cancelled_where[c], write_in_order(ws, cancelled_plans[c], &writers, true),
                                   asio::bind_cancellation_slot(cancels[c].slot(), asio::detached));
                });
            for (int w = 0; w < 2 * kWriters; ++w) {
                asio::any_io_executor where = w < kWriters ? asio::any_io_executor(strand) : asio::make_strand(ex);
                asio::co_spawn(where, write_in_order(ws, plans[static_cast<std::size_t>(w)], &writers, false),
                               asio::detached);
            }
            // While the server is not reading yet.
            asio::steady_timer pause(strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            for (int c = 0; c < 2; ++c)
                asio::post(cancelled_where[c], [&cancels, c] { cancels[c].emit(asio::cancellation_type::terminal); });
            auto waiting = asio::co_spawn(strand, writers.wait(), asio::use_awaitable);
            co_await std::move(waiting);
            ws->abort();
            std::lock_guard lock(writers.mutex);
            if (!writers.failures.empty()) co_return writers.failures.front();
            co_return "";
        }(),
        3);
    ASSERT_EQ(outcome, "");
    // Beast cuts a large message into fragments; nothing may come between them.
    std::vector<std::string> received;
    bool joining = false;
    for (const WireFrame& f : server.frames()) {
        const auto first = static_cast<unsigned char>(f.head[0]);
        const bool fin = (first & 0x80) != 0;
        const unsigned opcode = first & 0x0f;
        ASSERT_EQ(opcode, joining ? 0u : 2u) << "after " << received.size() << " messages";
        if (joining) received.back() += f.payload;
        else received.push_back(f.payload);
        joining = !fin;
    }
    std::vector<std::size_t> next(2 * kWriters, 0);
    std::size_t bigs = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& payload = received[i];
        if (payload == cancelled_plans[0][0] || payload == cancelled_plans[1][0]) {
            ++bigs;
            continue;
        }
        auto it = sent.find(payload);
        ASSERT_NE(it, sent.end()) << "a frame that is no message whole (" << payload.size() << " bytes)";
        auto& [writer, place] = it->second;
        EXPECT_EQ(place, next[static_cast<std::size_t>(writer)]++) << "writer " << writer << " out of order";
    }
    for (std::size_t w = 0; w < next.size(); ++w) EXPECT_EQ(next[w], kMessages) << "writer " << w;
    EXPECT_GE(bigs, 1u) << "the write on the wire was cut";
    EXPECT_LE(bigs, 2u);
}

TEST_P(WsClientSchemeTest, WritesPendingWhenTheSocketEndsFailAndLaterOnesToo) {
    // The server reads nothing until the socket has ended: one write stays on
    // the wire, the others wait for their turn, in place and from elsewhere.
    ServerNotReading held(tls());
    const std::string big = noise(32u << 20);
    auto outcome = run_async(
        [&]() -> asio::awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto strand = asio::make_strand(ex);
            auto connecting = connect_from(strand, options(held.server));
            auto connected = co_await std::move(connecting);
            if (!connected) co_return connected.error().to_string();
            std::shared_ptr<WebSocket> ws = std::move(*connected);
            Writers writers(strand);
            const struct {
                bool in_place;
                std::vector<std::string> messages;
            } cases[] = {{true, {big}}, {true, {"a", "b", "c", "d"}}, {false, {"e"}}, {false, {"f", "g", "h", "i"}}};
            writers.running = static_cast<int>(std::size(cases));
            for (const auto& c : cases) {
                asio::any_io_executor where = c.in_place ? asio::any_io_executor(strand) : asio::make_strand(ex);
                // Each records its failure: every one must fail.
                asio::co_spawn(
                    where,
                    [](std::shared_ptr<WebSocket> ws, std::vector<std::string> messages,
                       Writers* writers) -> asio::awaitable<void> {
                        auto writing = write_in_order(ws, std::move(messages), writers, false);
                        co_await std::move(writing);
                    }(ws, c.messages, &writers),
                    asio::detached);
            }
            asio::steady_timer pause(strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            ws->abort();
            auto waiting = asio::co_spawn(strand, writers.wait(), asio::use_awaitable);
            co_await std::move(waiting);
            held.release();
            // After the end a write fails at once.
            auto late = ws->write(WsMessage{.kind = WsMessage::Kind::Binary, .data = "late"});
            if (co_await std::move(late)) co_return "a write went out after the end";
            std::lock_guard lock(writers.mutex);
            if (writers.failures.size() != std::size(cases))
                co_return std::to_string(writers.failures.size()) + " of the writes failed";
            co_return "";
        }(),
        3);
    EXPECT_EQ(outcome, "");
}

TEST_P(WsClientSchemeTest, AWriteWhoseCallerGivesUpEndsTheSocket) {
    // The server reads nothing: a write far larger than the socket buffers
    // stays on the wire until its caller gives up (in place on the socket's
    // strand and from elsewhere). It must end then, not when the peer reads,
    // and the socket with it.
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "from elsewhere");
        ServerNotReading held(tls());
        const std::string big = noise(32u << 20);
        auto outcome = run_async(
            [&]() -> asio::awaitable<std::string> {
                auto ex = co_await asio::this_coro::executor;
                auto strand = asio::make_strand(ex);
                auto connecting = connect_from(strand, options(held.server));
                auto connected = co_await std::move(connecting);
                if (!connected) co_return connected.error().to_string();
                std::shared_ptr<WebSocket> ws = std::move(*connected);
                const asio::any_io_executor where = in_place ? asio::any_io_executor(strand) : asio::make_strand(ex);
                asio::cancellation_signal cancel;  // touched on `where` only
                std::promise<bool> ended;
                auto ended_seen = ended.get_future();
                asio::post(where, [&] {
                    asio::co_spawn(
                        where,
                        [](std::shared_ptr<WebSocket> ws, std::string data) -> asio::awaitable<void> {
                            auto writing = ws->write(WsMessage{.kind = WsMessage::Kind::Binary, .data = std::move(data)});
                            (void)co_await std::move(writing);
                        }(ws, big),
                        asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended.set_value(true); }));
                });
                asio::steady_timer pause(strand, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                asio::post(where, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
                // Bounded by run_async's limit: the peer never reads.
                while (ended_seen.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    pause.expires_after(std::chrono::milliseconds(5));
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                auto late = ws->write(WsMessage{.kind = WsMessage::Kind::Binary, .data = "late"});
                if (co_await std::move(late)) co_return "the socket outlived a write given up on";
                co_return "";
            }(),
            3, std::chrono::seconds(20));
        EXPECT_EQ(outcome, "");
    }
}

}  // namespace
}  // namespace velantrine::net
