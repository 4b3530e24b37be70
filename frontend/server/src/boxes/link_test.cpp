#include "boxes/link.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "boxes/rig_test.hpp"
#include "fennimar_utils/process.hpp"
#include "support/deep_json.hpp"
#include "support/heap_peak.hpp"
#include "support/proc_status.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::box_agent {
namespace {

namespace boxes = fennimar_utils::boxes;
using nlohmann::json;
using testing::LinkRig;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(DeriveWsBase, SchemesAndTrailingSlash) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://api.example:8443/prefix", "wss://api.example:8443/prefix"},
        {"http://127.0.0.1:9", "ws://127.0.0.1:9"},
        {"https://h/", "wss://h"},
        {"http://h//", "ws://h"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(derive_ws_base(in), want) << in;
}

// Feeds frames to one connection's dispatcher and reads what it sends back.
class DispatchTest : public ::testing::Test {
protected:
    std::vector<Frame> exchange(std::vector<Frame> in, std::size_t expect) {
        return vtn::testing::run_async([&]() -> boost::asio::awaitable<std::vector<Frame>> {
            auto ex = co_await boost::asio::this_coro::executor;
            OutReceiver rx;
            std::vector<Frame> out;
            {
                Dispatcher d(ex, rx.sender(), nullptr);
                for (auto& f : in) d.dispatch_frame(std::move(f));
                while (out.size() < expect) {
                    auto wire = co_await fennimar_utils::async::with_timeout(rx.receive(), std::chrono::seconds(10));
                    if (!wire || !*wire) break;
                    out.push_back(*boxes::decode_frame(std::span<const std::uint8_t>(**wire)));
                }
            }
            // Nothing more arrives.
            auto extra = co_await fennimar_utils::async::with_timeout(rx.receive(), std::chrono::milliseconds(200));
            if (extra && *extra) out.push_back(*boxes::decode_frame(std::span<const std::uint8_t>(**extra)));
            co_return out;
        }());
    }
    static Frame data(std::uint64_t id, std::string_view s) { return boxes::Data{wire_id(id), bytes_of(s)}; }
    static Frame end(std::uint64_t id) { return boxes::End{wire_id(id)}; }
};

TEST_F(DispatchTest, AnswersPerFrameKind) {
    struct Case {
        const char* name;
        std::vector<Frame> in;
        std::vector<Frame> want;
    };
    const Bytes bad_meta = bytes_of(R"({"error":"bad meta"})");
    const Bytes refused_none;
    const std::string deepest = vtn::testing::object_of_depth(R"("op":"ping")", 128);
    const std::string too_deep = vtn::testing::object_of_depth(R"("op":"ping")", 129);
    const Case cases[] = {
        {"not json", {data(7, "{nope")}, {boxes::Data{wire_id(7), bad_meta}, end(7)}},
        {"nested to the limit", {data(9, deepest)}, {boxes::Data{wire_id(9), bytes_of(R"({"ok":true})")}, end(9)}},
        {"nested past the limit", {data(7, too_deep)}, {boxes::Data{wire_id(7), bad_meta}, end(7)}},
        {"ping", {boxes::Ping{}}, {boxes::Ping{}}},
        {"open and refuse", {boxes::Open{wire_id(3)}, boxes::Refuse{wire_id(3)}}, {}},
        {"no op", {data(2, R"({"x":1})")}, {boxes::Refuse{wire_id(2)}, end(2)}},
        {"op not a string", {data(2, R"({"op":5})")}, {boxes::Refuse{wire_id(2)}, end(2)}},
        {"op in capitals", {data(2, R"({"op":"Ping"})")}, {boxes::Refuse{wire_id(2)}, end(2)}},
        {"op with a blank", {data(2, R"({"op":"ping "})")}, {boxes::Refuse{wire_id(2)}, end(2)}},
        {"empty op", {data(2, R"({"op":""})")}, {boxes::Refuse{wire_id(2)}, end(2)}},
        {"ping op", {data(9, R"({"op":"ping"})")}, {boxes::Data{wire_id(9), bytes_of(R"({"ok":true})")}, end(9)}},
    };
    for (const auto& c : cases) {
        auto got = exchange(c.in, c.want.size());
        EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(boxes::encode_frame(boxes::Ping{}).size(), 9u);
}

TEST_F(DispatchTest, LaterFramesReachTheRunningRequestAndAfterEndStartANewOne) {
    vtn::testing::TempHome home;
    const std::string target = (home.path() / "up.bin").string();
    const std::string meta = json{{"op", "write_file"}, {"path", target}}.dump();
    auto got = exchange({data(5, meta), data(5, "abc"), data(5, "defg"), end(5), data(5, "not a meta")}, 4);
    ASSERT_EQ(got.size(), 4u);
    // The upload's reply and the new request's bad meta, in either order.
    std::vector<std::string> payloads;
    for (const auto& f : got)
        if (auto* d = std::get_if<boxes::Data>(&f)) payloads.push_back(text_of(d->payload));
    EXPECT_THAT(payloads, ::testing::UnorderedElementsAre(R"({"ok":true,"size":7})", R"({"error":"bad meta"})"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdefg");
}

TEST(SendBody, CutsIntoFramesOfAtMost61440) {
    const std::pair<std::size_t, std::vector<std::size_t>> cases[] = {
        {0, {}}, {61'440, {61'440}}, {61'441, {61'440, 1}}, {150'000, {61'440, 61'440, 27'120}}};
    for (const auto& [size, want] : cases) {
        auto sizes = vtn::testing::run_async([size]() -> boost::asio::awaitable<std::vector<std::size_t>> {
            OutReceiver rx;
            {
                Out out = rx.sender();
                co_await send_body(out, 1, std::string(size, 'x'));
            }
            std::vector<std::size_t> got;
            while (auto wire = co_await rx.receive()) got.push_back(wire->size() - 9);
            co_return got;
        }());
        EXPECT_EQ(sizes, want) << size;
    }
}

TEST(GuardOperation, AThrowingOperationStillEndsItsStream) {
    auto frames = vtn::testing::run_async([]() -> boost::asio::awaitable<std::vector<Frame>> {
        OutReceiver rx;
        {
            Out out = rx.sender();
            co_await guard_operation(out, 4, []() -> boost::asio::awaitable<void> {
                throw std::runtime_error("boom");
                co_return;
            }());
            co_await guard_operation(out, 5, []() -> boost::asio::awaitable<void> { co_return; }());
        }
        std::vector<Frame> got;
        while (auto wire = co_await rx.receive()) got.push_back(*boxes::decode_frame(std::span<const std::uint8_t>(*wire)));
        co_return got;
    }());
    EXPECT_EQ(frames, (std::vector<Frame>{boxes::Refuse{wire_id(4)}, boxes::End{wire_id(4)}}));
}

// A body sender waits once the queue holds its budget; control frames pass.
TEST(OutgoingQueue, BodyFramesWaitForRoomControlFramesDoNot) {
    auto held = vtn::testing::run_async([]() -> boost::asio::awaitable<std::pair<std::size_t, bool>> {
        auto ex = co_await boost::asio::this_coro::executor;
        OutReceiver rx(4 * kMaxPayload);
        Out out = rx.sender();
        auto sent = std::make_shared<std::size_t>(0);
        fennimar_utils::async::spawn(
            ex,
            [](Out out, std::shared_ptr<std::size_t> sent) -> boost::asio::awaitable<void> {
                for (int i = 0; i < 100; ++i) {
                    co_await send_body(out, 1, std::string(kMaxPayload, 'x'));
                    ++*sent;
                }
            }(out, sent),
            "producer");
        co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(200));
        const std::size_t before = *sent;
        send_end(out, 1);  // never waits, even on a full queue
        std::size_t frames = 0;
        bool end_seen = false;
        while (frames < 101) {
            auto wire = co_await rx.receive();
            if (!wire) break;
            ++frames;
            end_seen = end_seen || (*wire)[0] == 3;
        }
        co_return std::pair{before, end_seen};
    }());
    EXPECT_LE(held.first, 4u);
    EXPECT_TRUE(held.second);
}

TEST(LocalRpc, ErrorsOfTheCollector) {
    EXPECT_EQ(testing::via_local(json{{"op", "nope"}}).error, "operation refused");
    EXPECT_EQ(testing::via_local(json{{"op", "run_command"}, {"command", "sleep 1"}}, {}, std::chrono::milliseconds(200))
                  .error,
              "box operation timed out");
    auto ok = testing::via_local(json{{"op", "ping"}});
    ASSERT_TRUE(ok.meta);
    EXPECT_EQ(*ok.meta, (json{{"ok", true}}));
}

// A reply is taken up to the call's bound, held or written to its file.
TEST(LocalRpc, ReplyUpToItsBound) {
    vtn::testing::TempDir dir;
    const auto source = dir.path() / "source.bin";
    const std::string content(3 << 20, 'r');
    std::ofstream(source, std::ios::binary) << content;
    const json meta{{"op", "read_file"}, {"path", source.string()}};
    const auto call = [&](fennimar_utils::boxes::ReplyBound bound) {
        return vtn::testing::run_async(local_rpc(meta, {}, std::chrono::seconds(60), std::move(bound)));
    };
    auto held = call(fennimar_utils::boxes::ReplyBound(4 << 20));
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->body, content);

    auto over = call(fennimar_utils::boxes::ReplyBound(1 << 20));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "box agent reply exceeds 1048576 bytes");

    const auto file = dir.path() / "reply.bin";
    auto filed = call(fennimar_utils::boxes::ReplyBound(4 << 20, file));
    ASSERT_TRUE(filed) << filed.error();
    EXPECT_TRUE(filed->body.empty());
    EXPECT_EQ(filed->file_bytes, content.size());
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

    const auto cut = dir.path() / "cut.bin";
    EXPECT_FALSE(call(fennimar_utils::boxes::ReplyBound(1 << 20, cut)));
    EXPECT_FALSE(std::filesystem::exists(cut)) << "a failed call leaves no partial file";

    // A long recording's worth (400 MiB) goes from the file to the file in pieces.
    constexpr std::uint64_t kLong = std::uint64_t{400} << 20;
    std::filesystem::resize_file(source, kLong);
    const auto copy = dir.path() / "long.bin";
    std::expected<LocalReply, std::string> moved = std::unexpected("not run");
    const auto growth = vtn::testing::heap_growth_during(
        [&] { moved = call(fennimar_utils::boxes::ReplyBound(kLong + (1 << 20), copy)); });
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->file_bytes, kLong);
    EXPECT_EQ(std::filesystem::file_size(copy), kLong);
    EXPECT_LT(growth, std::size_t{16} << 20);
}

// A file read at its limit goes from the file to the host's file in pieces;
// one byte more is refused before any of it is read.
TEST(LocalRpc, AFileReadAtItsLimitGoesOutInPieces) {
    vtn::testing::TempDir dir;
    const auto source = dir.path() / "source.bin";
    std::ofstream(source, std::ios::binary) << "head";
    const auto copy = dir.path() / "copy.bin";
    const json meta{{"op", "fs_read"}, {"path", source.string()}};
    struct Case {
        std::uint64_t size;
        bool taken;
    };
    for (const Case c : {Case{kFsReadLimit, true}, Case{kFsReadLimit + 1, false}}) {
        SCOPED_TRACE(c.size);
        std::filesystem::resize_file(source, c.size);
        std::filesystem::remove(copy);
        std::expected<LocalReply, std::string> read = std::unexpected("not run");
        const auto growth = vtn::testing::heap_growth_during([&] {
            read = vtn::testing::run_async(local_rpc(meta, {}, std::chrono::seconds(60),
                                                     fennimar_utils::boxes::ReplyBound(kFsReadLimit + (1 << 20), copy)));
        });
        EXPECT_LT(growth, std::size_t{16} << 20);
        ASSERT_TRUE(read) << read.error();
        if (!c.taken) {
            EXPECT_EQ(read->meta, (json{{"ok", false}, {"error", fmt::format("file too large ({} bytes)", c.size)}}));
            continue;
        }
        EXPECT_EQ(read->meta, (json{{"ok", true}, {"size", c.size}}));
        EXPECT_EQ(read->file_bytes, c.size);
        EXPECT_EQ(std::filesystem::file_size(copy), c.size);
        std::ifstream in(copy, std::ios::binary);
        std::string head(4, '\0');
        in.read(head.data(), 4);
        EXPECT_EQ(head, "head");
    }
}

// The link's reconnect timing, address and header against the fake backend.
TEST(Link, AddressHeaderBackoffAndAbort) {
    vtn::testing::FakeBackend backend;
    std::atomic<int> opened{0};
    backend.on_box_agent_ws([&](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
        if (++opened == 1) co_await ws->close(1000, "bye");
    });
    boost::asio::io_context ioc;
    std::mutex mutex;
    std::vector<std::uint64_t> delays;
    std::atomic<int> attempts{0};
    LinkConfig config = default_link_config([url = backend.base_url()] { return url + "/"; });
    auto real_connect = config.connect;
    config.connect = [&, real_connect](net::WsConnectOptions o)
        -> boost::asio::awaitable<fennimar_utils::Result<std::unique_ptr<net::WebSocket>>> {
        const int n = ++attempts;
        // The 1st attempt opens; the next six fail; then it opens again.
        if (n >= 2 && n <= 7) co_return fennimar_utils::err("refused");
        co_return co_await real_connect(std::move(o));
    };
    config.start_driver = [] { return std::shared_ptr<Driver>(); };
    config.sleep = [&](std::chrono::seconds d) -> boost::asio::awaitable<void> {
        std::lock_guard lock(mutex);
        delays.push_back(static_cast<std::uint64_t>(d.count()));
        co_return;
    };
    auto handle = spawn(ioc.get_executor(), "box 1/x", "tok", config);
    for (int i = 0; i < 500 && opened.load() < 2; ++i) ioc.run_for(std::chrono::milliseconds(10));
    handle.abort();
    ioc.run_for(std::chrono::milliseconds(300));
    const int after_abort = attempts.load();
    ioc.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(attempts.load(), after_abort);
    EXPECT_TRUE(handle.finished());
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(delays.size(), 7u);
        EXPECT_EQ(std::vector<std::uint64_t>(delays.begin(), delays.begin() + 7),
                  (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 32}));
    }
    const auto requests = backend.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().path, "/api/boxes/box%201%2Fx/agent");
    EXPECT_EQ(requests.front().header("authorization").value_or(""), "Bearer rpt-hek-tok");
}


// 1 GiB read by a backend that takes its frames slowly: the agent waits on its
// queue budget instead of reading the file ahead into memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

TEST(Link, BigReadToASlowReaderKeepsPeakMemoryNearTheQueueBudget) {
    // AddressSanitizer keeps freed blocks in a quarantine of 256 MiB, which is
    // all this would measure: a child run measures with it off, and on a
    // quarter of the size, since sanitized code moves bytes slowly.
    if (kAsan && !std::getenv("VTN_RSS_CHILD")) {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=0");
        vtn::testing::ScopedEnv child("VTN_RSS_CHILD", "1"), options("ASAN_OPTIONS", asan.c_str());
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=Link.BigReadToASlowReaderKeepsPeakMemoryNearTheQueueBudget";
        auto rc = fennimar_utils::process::run_and_wait(self, {self, filter}, std::chrono::seconds(120));
        ASSERT_TRUE(rc.has_value());
        EXPECT_EQ(*rc, 0) << "see: VTN_RSS_CHILD=1 ASAN_OPTIONS=" << asan << " " << self << " " << filter;
        return;
    }
    const std::uint64_t kSize = std::uint64_t{1} << (kAsan ? 28 : 30);
    vtn::testing::TempHome home;
    const std::string path = (home.path() / "big.bin").string();
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);  // sparse: no disk, no page cache in our RSS
        ::close(fd);
    }
    std::promise<std::pair<std::uint64_t, bool>> done;
    vtn::testing::FakeBackend backend;
    backend.on_box_agent_ws([&](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
        vtn::testing::BoxAgentPeer peer(*ws);
        const json meta_out{{"op", "read_file"}, {"path", path}};  // named: g++ 12 cannot keep a braced list across co_await
        co_await peer.request(1, meta_out);
        std::uint64_t body = 0, frames = 0;
        bool meta = false, ended = false;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        while (auto frame = co_await peer.next_frame()) {
            if (std::holds_alternative<boxes::End>(*frame)) {
                ended = true;
                break;
            }
            const auto* d = std::get_if<boxes::Data>(&*frame);
            if (!d) continue;
            if (!meta) meta = true;
            else body += d->payload.size();
            if (++frames % 16 == 0) {  // about 1 ms per MiB
                pause.expires_after(std::chrono::milliseconds(1));
                co_await pause.async_wait(boost::asio::use_awaitable);
            }
        }
        done.set_value({body, ended});
    });
    const long before = vtn::testing::reset_peak_kib();
    if (before < 0) GTEST_SKIP() << "cannot reset the peak RSS counter here";
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    LinkConfig config = default_link_config([url = backend.base_url()] { return url; });
    config.start_driver = [] { return std::shared_ptr<Driver>(); };
    auto handle = spawn(ioc.get_executor(), "box 1", "tok", config);
    std::thread runner([&] { ioc.run(); });
    auto result = done.get_future();
    const bool finished = result.wait_for(std::chrono::seconds(180)) == std::future_status::ready;
    handle.abort();
    work.reset();
    ioc.stop();
    runner.join();
    ASSERT_TRUE(finished);
    const auto [body, ended] = result.get();
    EXPECT_EQ(body, kSize);
    EXPECT_TRUE(ended);
    const long grown = vtn::testing::status_kib("VmHWM") - before;
    // The queue budget is 8 MiB; the rest is socket and frame buffers.
    EXPECT_LT(grown, 48 * 1024) << "peak RSS grew by " << grown << " KiB";
}

}  // namespace
}  // namespace velantrine::server::box_agent
