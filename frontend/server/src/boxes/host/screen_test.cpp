// What the web interface sees of a hosted box: the VNC bridge to a unix
// socket, the one-second preview with its ETag, and the capture store.
#include <boost/asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>

#include "boxes/host/box_fixture_test.hpp"
#include "boxes/host/captures.hpp"
#include "boxes/host/local_ops.hpp"
#include "boxes/host/preview.hpp"
#include "boxes/host/views.hpp"
#include "boxes/process.hpp"
#include "boxes/vm/vm.hpp"
#include "domains/domains_fixture_test.hpp"
#include "support/heap_peak.hpp"
#include "support/ws_client.hpp"

namespace velantrine::server::boxes::testing {
namespace {

// A VNC server on a unix socket that sends `greeting`, then records what the
// client sends until end of file, then (with close_after_greeting) closes.
class FakeVnc {
public:
    FakeVnc(std::filesystem::path path, std::string greeting, bool close_after_greeting)
        : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        thread_ = std::thread([this, greeting, close_after_greeting] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            (void)::write(c, greeting.data(), greeting.size());
            if (close_after_greeting) {
                ::close(c);
                return;
            }
            char buf[4096];
            for (;;) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                received_.append(buf, static_cast<std::size_t>(n));
            }
            eof_ = true;
            ::close(c);
        });
    }
    ~FakeVnc() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    bool eof() const { return eof_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string received_;
    std::atomic<bool> eof_{false};
};

struct ScreenFixture : BoxFixture {
    domains::testing::LogLines log;
    std::uint16_t port = 0;
    std::filesystem::path sock = vm::vnc_socket("vm1");

    ScreenFixture() {
        sessions->set_token("web-1");  // the native access rule: signed in, no wallet
        store_box("vm1", "vm");
        std::filesystem::create_directories(sock.parent_path());
        run_machine("vm1");
        port = serve();
    }
    ~ScreenFixture() override { on_ioc(vm::destroy("vm1")); }
    // A process standing in for the box's QEMU.
    void run_machine(const std::string& id) {
        auto child = box_agent::Child::spawn({.argv = {"sleep", "60"}});
        ASSERT_TRUE(child);
        vm::register_process(id, std::move(*child));
    }
    std::unique_ptr<vtn::testing::WsClient> open_vnc() {
        auto c = vtn::testing::WsClient::connect(port, "/api/native/boxes/vm1/vnc");
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        return c ? std::move(*c) : nullptr;
    }
};

TEST_F(ScreenFixture, VncBridgeCopiesBothWaysAndHalfCloses) {
    FakeVnc vnc(sock, std::string("RFB 003.008\n") + std::string(20, 'i'), false);
    auto ws = open_vnc();
    ASSERT_TRUE(ws);
    auto first = ws->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(0, 12), "RFB 003.008\n");
    ASSERT_TRUE(ws->send_binary("RFB 003.008\n"));
    ASSERT_TRUE(ws->send_text("not for the machine"));
    EXPECT_TRUE(eventually([&] { return vnc.received() == "RFB 003.008\n"; }));
    // The browser leaving shuts the socket's write side: the machine sees EOF.
    ws.reset();
    EXPECT_TRUE(eventually([&] { return vnc.eof(); }));
    EXPECT_TRUE(log.wait_for("box-vnc: bridged vm1 to " + sock.string()));
}

TEST_F(ScreenFixture, MachineClosingEndsTheBrowserAndSaysWhen) {
    {
        FakeVnc vnc(sock, "RFB 003.008\n", true);
        auto ws = open_vnc();
        ASSERT_TRUE(ws);
        EXPECT_TRUE(ws->closed_by_peer());
        EXPECT_TRUE(log.wait_for("box-vnc: vm1 unix EOF after 12 bytes (before ServerInit)"));
    }
    std::filesystem::remove(sock);
    FakeVnc vnc(sock, std::string(24, 'x'), true);
    auto ws = open_vnc();
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->closed_by_peer());
    EXPECT_TRUE(log.wait_for("box-vnc: vm1 unix EOF after 24 bytes"));
    EXPECT_EQ(log.count("after 24 bytes (before ServerInit)"), 0u);
}

TEST_F(ScreenFixture, VncRefusals) {
    net::Headers h{{"Host", "127.0.0.1:5000"}};
    {
        std::ofstream not_a_socket(sock);
    }
    auto no_socket = ask("GET", "/api/native/boxes/vm1/vnc", h);
    EXPECT_EQ(no_socket.status, 503u);
    EXPECT_EQ(json::parse(no_socket.body)["reason"], "offline");
    EXPECT_NE(no_socket.body.find("vnc socket unavailable: "), std::string::npos);
    store_box("vm2", "vm");
    auto stopped = ask("GET", "/api/native/boxes/vm2/vnc", h);
    EXPECT_EQ(stopped.status, 409u);
    EXPECT_EQ(json::parse(stopped.body)["reason"], "not_running");
    EXPECT_EQ(ask("GET", "/api/native/boxes/nope/vnc", h).status, 404u);
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm1/vnc", {{"Host", "127.0.0.1:5000"}, {"Origin", "http://evil.example"}}).status,
              403u);
}

TEST(PreviewTag, Vectors) {
    EXPECT_EQ(preview::etag_for(""), "bd60acb658c79e45-0");
    EXPECT_EQ(preview::etag_for("abc"), "4aa3e4b34416e6c9-3");
}

TEST_F(ScreenFixture, PreviewIsKeptOneSecondAndMatchesItsTag) {
    std::atomic<int> shots{0};
    StandInAgent agent(ioc.get_executor(), "vm1", [&](const json& req, const std::string&) {
        if (req.value("op", "") == "screenshot") return std::pair{json{{"ok", true}}, "png-" + std::to_string(++shots)};
        return std::pair{json{{"ok", true}}, std::string()};
    });
    net::Headers h{{"Host", "127.0.0.1:5000"}};
    auto first = ask("GET", "/api/native/boxes/vm1/preview", h);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.body, "png-1");
    const std::string tag(*net::get_header(first.headers, "ETag"));
    EXPECT_EQ(tag, preview::etag_for("png-1"));
    EXPECT_EQ(net::get_header(first.headers, "Cache-Control"), "no-cache");
    std::this_thread::sleep_for(500ms);
    auto again = ask("GET", "/api/native/boxes/vm1/preview", h);
    EXPECT_EQ(again.body, "png-1");
    EXPECT_EQ(net::get_header(again.headers, "X-Frame-Created"), net::get_header(first.headers, "X-Frame-Created"));
    EXPECT_EQ(shots, 1);
    for (const std::string& v : std::vector<std::string>{tag, "\"" + tag + "\"", "  " + tag + " "}) {
        auto h2 = h;
        h2.emplace_back("If-None-Match", v);
        auto r = ask("GET", "/api/native/boxes/vm1/preview", h2);
        EXPECT_EQ(r.status, 304u) << v;
        EXPECT_TRUE(r.body.empty());
    }
    auto weak = h;
    weak.emplace_back("If-None-Match", "W/\"" + tag + "\"");
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm1/preview", weak).status, 200u);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm1/preview", h).body, "png-2");
}

// The bytes of an honest screenshot: byte i is i % 251.
std::string shot_bytes(std::uint64_t from, std::size_t n) {
    static const std::string cycle = [] {
        std::string c(251 + (64 * 1024), '\0');
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<char>(k % 251);
        return c;
    }();
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        const auto at = static_cast<std::size_t>((from + out.size()) % 251);
        out.append(cycle, at, std::min(n - out.size(), cycle.size() - at));
    }
    return out;
}

// An agent's replies: it reports `width` x `height` and answers a screenshot
// with `shot` bytes, sent in 64 KiB frames and never held, then End unless `flood`.
StandInAgent::Replier screen_replies(std::string box_id, std::uint32_t width, std::uint32_t height, std::uint64_t shot,
                                     bool flood) {
    return [=](const json& meta, const fb::StreamId& id) {
        const std::string op = meta.is_object() ? meta.value("op", "") : "";
        if (op == "screen_size") {
            host::HOST().route(box_id, fb::Data{id, bytes_of(json{{"ok", true}, {"width", width}, {"height", height}}.dump())});
            host::HOST().route(box_id, fb::End{id});
            return;
        }
        host::HOST().route(box_id, fb::Data{id, bytes_of(R"({"ok":true})")});
        if (op == "screenshot") {
            constexpr std::size_t kFrame = 64 * 1024;
            const auto same = bytes_of(shot_bytes(0, kFrame));  // a flood's frames, all alike
            for (std::uint64_t sent = 0; sent < shot; sent += kFrame) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kFrame, shot - sent));
                host::HOST().route(box_id, fb::Data{id, flood ? same : bytes_of(shot_bytes(sent, n))});
            }
            if (flood) return;
        }
        host::HOST().route(box_id, fb::End{id});
    };
}

// The last request of `op` the agent was sent.
std::optional<json> asked(const StandInAgent& agent, const std::string& op) {
    std::optional<json> out;
    for (const auto& meta : agent.requests())
        if (meta.is_object() && meta.value("op", "") == op) out = meta;
    return out;
}

// The screen size is the agent's word: it names nothing we hold. A screen
// claimed at 60000 x 60000 that pours 1 GiB into a screenshot is cut at an
// 8K screen's bound in its capture file; an honest 8K screenshot arrives.
TEST_F(ScreenFixture, AScreenshotIsBoundByOurLargestScreenNotTheAgentsWord) {
    net::Headers h{{"Host", "127.0.0.1:5000"}};
    // Boxes of their own: the preview keeps another test's frame of vm1 for a second.
    store_box("vm5", "vm");
    {
        StandInAgent agent(ioc.get_executor(), "vm5", screen_replies("vm5", 60000, 60000, std::uint64_t{1} << 30, true));
        net::Response r;
        const auto growth =
            vtn::testing::heap_growth_during([&] { r = ask("GET", "/api/native/boxes/vm5/preview", h); });
        EXPECT_EQ(r.status, 503u) << r.body;
        EXPECT_LT(growth, std::size_t{16} << 20);
        // The recording's bound takes the clamped size too.
        const json started = command_json({{"box_id", "vm5"}, {"action", "record_start"}, {"args", json::object()}});
        EXPECT_EQ(started["ok"], true) << started.dump();
        const auto recording = asked(agent, "record_start");
        ASSERT_TRUE(recording) << started.dump();
        EXPECT_EQ((*recording)["width"], local_ops::kMaxScreenSide);
        EXPECT_EQ((*recording)["height"], local_ops::kMaxScreenSide);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(local_state::box_dir("vm5") / "captures", ec))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".incoming")) << entry.path();
    // An honest 8K screen whose PNG is as large as its pixels allow fits.
    constexpr std::uint64_t kHonest = std::uint64_t{7680} * 4320 * 4;
    {
        StandInAgent agent(ioc.get_executor(), "vm6", screen_replies("vm6", 7680, 4320, kHonest, false));
        store_box("vm6", "vm");
        net::Response r;
        r = ask("GET", "/api/native/boxes/vm6/preview", h);
        ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
        EXPECT_EQ(r.body.size(), kHonest);
        EXPECT_EQ(r.body.substr(kHonest - 1000), shot_bytes(kHonest - 1000, 1000));
    }
}

// A preview answer read as the connection would, each piece checked against
// an honest shot and dropped, never gathered.
struct ReadFrame {
    std::uint64_t size = 0;
    bool equal = true;
};
ReadFrame read_checked(std::shared_ptr<net::BodySource> source) {
    return vtn::testing::run_async([](std::shared_ptr<net::BodySource> s) -> boost::asio::awaitable<ReadFrame> {
        ReadFrame out;
        for (;;) {
            auto piece = co_await s->next();
            if (!piece || !*piece) co_return out;
            out.equal = out.equal && **piece == shot_bytes(out.size, (**piece).size());
            out.size += (**piece).size();
        }
    }(std::move(source)));
}

// The one-second frame is kept in its capture file, not in memory: an
// honest 8K frame asked for twice within its second is taken once from the
// agent, both answers are byte-equal to it, and the server holds a few MiB,
// not the frame; its file goes once the second is over.
TEST_F(ScreenFixture, APreviewFrameIsKeptAndServedFromItsFile) {
    constexpr std::uint64_t kHonest = std::uint64_t{7680} * 4320 * 4;
    store_box("vm7", "vm");
    StandInAgent agent(ioc.get_executor(), "vm7", screen_replies("vm7", 7680, 4320, kHonest, false));
    net::Request r;
    r.method = "GET";
    r.target = r.path = "/api/native/boxes/vm7/preview";
    r.local_port = 5000;
    r.headers = {{"Host", "127.0.0.1:5000"}};
    net::Response first, again;
    ReadFrame first_read, again_read;
    const auto growth = vtn::testing::heap_growth_during([&] {
        // Both asked before either is read: the second comes well within the first one's second.
        first = vtn::testing::run_async(native_app->handle(r), 60);
        again = vtn::testing::run_async(native_app->handle(r), 60);
        ASSERT_TRUE(first.stream && again.stream) << first.status << " " << first.body.substr(0, 200);
        first_read = read_checked(std::move(first.stream));
        again_read = read_checked(std::move(again.stream));
    });
    EXPECT_EQ(first_read.size, kHonest);
    EXPECT_EQ(again_read.size, kHonest);
    EXPECT_TRUE(first_read.equal);
    EXPECT_TRUE(again_read.equal);
    EXPECT_EQ(net::get_header(again.headers, "ETag"), net::get_header(first.headers, "ETag"));
    EXPECT_EQ(net::get_header(again.headers, "X-Frame-Created"), net::get_header(first.headers, "X-Frame-Created"));
    std::size_t shots = 0;
    for (const auto& meta : agent.requests())
        if (meta.is_object() && meta.value("op", "") == "screenshot") ++shots;
    EXPECT_EQ(shots, 1u);
    EXPECT_LT(growth, std::size_t{16} << 20);
    RecordProperty("growth", std::to_string(growth));
    // The next ask past the second takes a new frame and lets the old file go.
    std::this_thread::sleep_for(1100ms);
    store_box("vm8", "vm");
    StandInAgent other(ioc.get_executor(), "vm8", [](const json&, const std::string&) {
        return std::pair{json{{"ok", true}}, std::string("png")};
    });
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm8/preview", {{"Host", "127.0.0.1:5000"}}).body, "png");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(local_state::box_dir("vm7") / "captures", ec))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".incoming")) << entry.path();
}

TEST_F(ScreenFixture, PreviewRefusals) {
    net::Headers h{{"Host", "127.0.0.1:5000"}};
    auto unhosted = ask("GET", "/api/native/boxes/zz/preview", h);
    EXPECT_EQ(unhosted.status, 409u);
    EXPECT_EQ(json::parse(unhosted.body)["reason"], "host_device_only");
    store_box("s1", "ssh", {{"ssh", {{"host", "h"}}}});
    auto ssh = ask("GET", "/api/native/boxes/s1/preview", h);
    EXPECT_EQ(ssh.status, 503u);
    EXPECT_EQ(json::parse(ssh.body), (json{{"error", "Box is not reachable right now."}, {"reason", "offline"}}));
    // An empty screenshot is a failed capture.
    store_box("vm3", "vm");
    StandInAgent agent(ioc.get_executor(), "vm3", [](const json&, const std::string&) {
        return std::pair{json{{"ok", true}}, std::string()};
    });
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm3/preview", h).status, 503u);
    sessions->set_token(std::nullopt);
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm3/preview", h).status, 401u);
}

TEST_F(ScreenFixture, CaptureStore) {
    auto png = captures::persist("vm1", "P", ".png");
    ASSERT_TRUE(png);
    EXPECT_TRUE(std::filesystem::exists(local_state::box_dir("vm1") / "captures" / (*png + ".png")));
    auto bare = captures::persist("vm1", "B", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(captures::read("vm1", *bare)->mime, "application/octet-stream");
    std::ofstream(local_state::box_dir("vm1") / "captures" / "rec.MP4") << "M";
    EXPECT_EQ(captures::read("vm1", "rec")->mime, "video/mp4");
    // Traversal finds nothing, even where a file of that name exists.
    std::ofstream(local_state::box_dir("vm1") / "x") << "secret";
    std::ofstream(local_state::box_dir("vm1") / "captures" / "..x") << "secret";
    for (const auto& [box, id] : std::vector<std::pair<std::string, std::string>>{
             {"vm1", "../x"}, {"vm1", "a/b"}, {"vm1", "..x"}, {"..", "x"}, {"", "x"}, {"vm1/captures", "rec"}})
        EXPECT_FALSE(captures::read(box, id)) << box << " " << id;
    EXPECT_FALSE(captures::persist("..", "x", "png"));
    net::Headers h{{"Host", "127.0.0.1:5000"}};
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm1/captures/" + *png, h).body, "P");
    EXPECT_EQ(ask("GET", "/api/native/boxes/vm1/captures/..%2Fx", h).status, 404u);
    // A box hosted elsewhere: the backend answers, even when a local file has that name.
    backend.reply("GET", "/api/web/tools/boxes/captures/other/" + *png, 200, "from backend", "image/png");
    EXPECT_EQ(ask("GET", "/api/web/tools/boxes/captures/other/" + *png, h).body, "from backend");
}

// A long recording is served from its file: four viewers at once cost a few
// pieces each, and each gets every byte.
TEST_F(ScreenFixture, ViewersOfALongRecordingCostAFewPiecesEach) {
    constexpr std::uint64_t kRecording = std::uint64_t{400} << 20;
    auto id = captures::persist("vm1", "", ".mp4");
    ASSERT_TRUE(id);
    std::filesystem::resize_file(local_state::box_dir("vm1") / "captures" / (*id + ".mp4"), kRecording);
    const std::string url = "http://127.0.0.1:" + std::to_string(serve()) + "/api/native/boxes/vm1/captures/" + *id;
    std::vector<std::uint64_t> received(4, 0);
    const auto growth = vtn::testing::heap_growth_during([&] {
        std::vector<std::thread> viewers;
        for (auto& count : received)
            viewers.emplace_back([&url, &count] {
                vtn::testing::run_async([&]() -> boost::asio::awaitable<void> {
                    fennimar_utils::http::CurlClient client(co_await boost::asio::this_coro::executor);
                    fennimar_utils::http::HttpRequest request;
                    request.url = url;
                    request.total_timeout = std::chrono::seconds(120);
                    auto opened = co_await client.open(std::move(request), fennimar_utils::http::ReplyCap::passed_on());
                    if (!opened || (*opened)->status() != 200) co_return;
                    for (;;) {
                        auto piece = co_await (*opened)->next();
                        if (!piece || !*piece) co_return;
                        count += (*piece)->size();
                    }
                }());
            });
        for (auto& v : viewers) v.join();
    });
    for (const auto count : received) EXPECT_EQ(count, kRecording);
    EXPECT_LT(growth, std::size_t{64} << 20);
}

TEST(BoxState, TokensMetaAndTheBoxIdRule) {
    vtn::testing::TempHome home;
    const auto old = ::umask(0);
    ASSERT_TRUE(local_state::store_token("b1", "abc"));
    ::umask(old);
    EXPECT_EQ(std::filesystem::status(local_state::box_dir("b1") / "agent-token").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(local_state::box_dir("b1") / "agent-token") << "  abc\n";
    EXPECT_EQ(local_state::load_token("b1"), "abc");
    std::ofstream(local_state::box_dir("b1") / "agent-token") << " \n ";
    EXPECT_FALSE(local_state::load_token("b1"));
    std::ofstream(local_state::box_dir("b1") / "meta.json") << "{nope";
    EXPECT_FALSE(local_state::load_meta("b1"));
    for (const std::string& bad : std::vector<std::string>{"..", ".", "", "a/b", std::string("a\0b", 3)}) {
        EXPECT_FALSE(local_state::store_token(bad, "t")) << bad;
        EXPECT_FALSE(local_state::store_meta(bad, json::object()));
        EXPECT_FALSE(local_state::load_token(bad));
    }
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "a"));
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "t"));
    EXPECT_EQ(local_state::box_dir("b9"), home.data_dir() / "boxes" / "b9");
}

TEST(BoxState, ListFilterAndLookups) {
    vtn::testing::TempHome home;
    json reply{{"boxes",
                {{{"id", "b1"}, {"kind", "vm"}, {"device_id", "d1"}, {"vm_cpu", 4294967297ull}},
                 {{"id", "b2"}, {"kind", "vm"}, {"device_id", "d2"}},
                 {{"id", "b3"}, {"kind", "ssh"}, {"device_id", "d2"}, {"vm_cpu", -1}},
                 {{"id", "b4"}, {"kind", "local"}},
                 {{"id", "b5"}, {"kind", "VM"}, {"device_id", "d1"}},
                 {{"id", 6}, {"kind", "vm"}, {"device_id", "d1"}}}}};
    auto boxes = parse_local_boxes(reply, "d1");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].id, "b1");
    EXPECT_EQ(boxes[0].name, "b1");
    EXPECT_EQ(boxes[0].status, "unknown");
    EXPECT_EQ(boxes[0].vm_cpu, 1u);
    EXPECT_TRUE(boxes[0].remote_control);
    EXPECT_EQ(boxes[1].id, "b3");
    EXPECT_FALSE(boxes[1].vm_cpu);
    ASSERT_TRUE(local_state::store_meta("s", {{"kind", "ssh"}, {"ssh", {{"host", "h"}, {"port", 65558}}}}));
    EXPECT_EQ(cached_ssh("s"), (SshTarget{"h", 22, "root"}));
    local_state::write_list_cache({{"boxes", {{{"id", "s"}, {"shell_enabled", "yes"}}, {{"id", "s"}, {"shell_enabled", false}}}}});
    EXPECT_FALSE(cached_shell_enabled("s"));
    EXPECT_EQ(local_ops::scroll_xy("Up", 5), (std::pair<std::int64_t, std::int64_t>{0, 5}));
    EXPECT_EQ(local_ops::i64_from({{"x", 12.9}}, "x").value(), 12);
    EXPECT_EQ(local_ops::i64_from({{"x", -12.9}}, "x").value(), -12);
    EXPECT_EQ(local_ops::i64_from({{"x", "12"}}, "x").error().message, "missing numeric 'x'");
    EXPECT_EQ(local_ops::mime_for_path("Shot.PNG"), "image/png");
    EXPECT_EQ(local_ops::mime_for_path("png"), "image/png");
    EXPECT_EQ(local_ops::mime_for_path("archive.tar.gz"), "application/octet-stream");
}

TEST_F(ScreenFixture, ViewsGiveHostedBoxesALiveStatus) {
    json list{{"boxes",
               {{{"id", "vm1"}, {"kind", "vm"}, {"status", "ready"}},
                {{"id", "far"}, {"kind", "vm"}, {"status", "ready"}},
                {{"id", "s1"}, {"kind", "ssh"}}}}};
    net::Headers h{{"Host", "127.0.0.1:5000"}, {"Content-Type", "application/json"}};
    EXPECT_EQ(json::parse(ask("POST", "/api/web/tools/boxes/list", h, "{}").body),
              (json{{"boxes", json::array()}, {"offline", true}}));
    local_state::write_list_cache(list);
    store_box("s1", "ssh");
    on_ioc(vm::destroy("vm1"));
    auto views = json::parse(ask("POST", "/api/web/tools/boxes/list", h, R"({"persona_id":"p"})").body)["boxes"];
    EXPECT_EQ(views[0]["status"], "offline");
    EXPECT_EQ(views[0]["local"], true);
    EXPECT_EQ(views[1], list["boxes"][1]);
    EXPECT_EQ(views[2]["status"], "unknown");
    run_machine("vm1");
    views = json::parse(ask("POST", "/api/web/tools/boxes/list", h, "{}").body)["boxes"];
    EXPECT_EQ(views[0]["status"], "starting");
    StandInAgent agent(ioc.get_executor(), "vm1", [](const json&, const std::string&) { return std::pair{json(), std::string()}; });
    views = json::parse(ask("POST", "/api/web/tools/boxes/list", h, "{}").body)["boxes"];
    EXPECT_EQ(views[0]["status"], "online");
    EXPECT_EQ(ask("POST", "/api/web/tools/boxes/list", h, R"({"persona_id":5})").status, 400u);
}

}  // namespace
}  // namespace velantrine::server::boxes::testing
