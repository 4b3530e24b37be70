/*
 * Drives real node loops end to end against two fakes: a backend that speaks the packet protocol
 * over the node's WebSocket and an engine that answers the relayed jobs over HTTP. A test puts its
 * jobs in `side->greeting` or `side->respond`, resumes the node, waits until the backend has
 * recorded the packets it needs, and then judges that record and the engine's requests. The
 * greeting, the known nodes and the web session have to be in place before the resume, since the
 * loop runs on the runtime while the test goes on. Inside a `wait_for` condition the `_locked`
 * readers are used, outside it the plain ones.
 */
#include "mining/node_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <type_traits>

#include "fennimar_utils/log.hpp"
#include "log_capture_test.hpp"
#include "mining/mining_fixture_test.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_http_server.hpp"
#include "fennimar_utils/base64.hpp"

namespace velantrine::server::mining {
namespace {

using testing::BackendSide;
using testing::Runtime;
using vtn::testing::FakeBackend;
using vtn::testing::FakeHttpServer;
using vtn::testing::Request;
using vtn::testing::Response;
using fennimar_utils::base64_encode;

// The body comes in already encoded, so that a case can hand over broken base64 such as "aGk".
// `dump()` throws on text that is not UTF-8, so a request id has to be whole here and can be cut
// only afterwards, in `job`.
std::string descriptor(const std::string& request_id, const std::string& path, const std::string& body_b64) {
    return nlohmann::json{{"request_id", request_id}, {"method", "POST"}, {"path", path}, {"body_base64", body_b64}}
        .dump();
}

// The same with a content type of its own.
std::string typed(const std::string& text, const std::string& content_type) {
    // The JSON writer escapes the CR and LF of `kSplitType`, so the descriptor itself stays valid.
    // The line break comes back when the relay has parsed it, which puts the header check to the
    // test and not the parser.
    auto d = nlohmann::json::parse(text);
    d["content_type"] = content_type;
    return d.dump();
}

// A type that would end its header line.
constexpr const char* kSplitType = "text/plain\r\nX-Injected: 1";

// Open, the descriptor in two Data packets, End.
std::vector<std::string> job(std::uint64_t stream, const std::string& text, std::size_t split = 0) {
    // The split counts bytes, not characters. 0 stands for the middle, so 10 bytes go out as 5 and
    // 5; a split beyond the end of the text makes `substr` throw. An empty text still gives two
    // Data packets, both empty.
    if (split == 0) split = text.size() / 2;
    return {encode(packet::Open{stream}), encode(packet::Data{stream, text.substr(0, split)}),
            encode(packet::Data{stream, text.substr(split)}), encode(packet::End{stream})};
}

// Copies out the packets of one kind in the order they came; their order against other kinds is
// lost, so tests about that walk the full list. The result may be empty, so `back()` on it needs a
// packet of that kind to have arrived first.
template <class T>
std::vector<T> of(const std::vector<ControlPacket>& packets) {
    std::vector<T> out;
    for (const auto& p : packets)
        if (auto* v = std::get_if<T>(&p)) out.push_back(*v);
    return out;
}

// A job is over with an End or a Refuse, so callers still have to check which it was. A cancelled
// job gives neither. Stream ids are not told apart by connection: when several nodes use stream 1,
// the first of them to finish makes this true.
bool finished_stream(const std::vector<ControlPacket>& packets, std::uint64_t stream) {
    for (const auto& p : packets) {
        if (auto* e = std::get_if<packet::End>(&p); e && e->stream == stream) return true;
        if (auto* r = std::get_if<packet::Refuse>(&p); r && r->stream == stream) return true;
    }
    return false;
}

// One client with one node, "n1", wired to both fakes. Members are destroyed in reverse order, so
// the client goes before the runtime whose executor it was made with, and both go before the
// servers they talk to.
class NodeLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The decoded job body picks the engine's answer, so a test steers it from the descriptor
        // alone. A body with no branch of its own, such as "hello", gets the 100,000 bytes.
        engine.on("POST", "/v1/chat/completions", [](const Request& r) {
            if (r.body == "fail") return Response::error(500, "engine failed");
            if (r.body == "empty") return Response::text(200, "");
            if (r.body == "slow") {
                Response slow = Response::empty(200);
                // 40 pieces at 25 ms each keep the job running for about a second, long enough to
                // refuse other jobs beside it or to cancel it midway.
                slow.stream = vtn::testing::pieces_source(std::vector<std::string>(40, std::string(1000, 's')),
                                                          std::chrono::milliseconds(25));
                return slow;
            }
            return Response::text(200, std::string(100000, 'x'));
        });
        backend.on_node_ws(side->handler());
        const std::string url = backend.base_url();
        client = MiningClient::create(runtime.executor(),
                                      MiningEnv{.backend_url = [url] { return url; }, .timings = testing::fast_timings()});
        // Without a session source `resume_node` starts no loop, so each client made in these
        // tests gets one before its first resume.
        client->web_session.write([](auto& s) { s = TokenSource([] { return std::optional<std::string>("tok"); }); });
        // The endpoint ends in "//" on purpose: the engine must still see the path
        // "/v1/chat/completions", with no extra slashes in front.
        record = NodeRecord{.node_id = "n1", .model_id = "m", .endpoint = engine.base_url() + "//", .device_id = "dev 1"};
        client->known_nodes.write([&](auto& nodes) { nodes.emplace("n1", record); });
    }
    // Ends the loops while the runtime and both servers still live. It acts on whatever `client`
    // holds by then, so a test that swaps the client has the new one stopped here.
    void TearDown() override { runtime.run(abort_all_nodes(client)); }

    // Comes back when the loop has been started, not when it is connected, so a test that needs
    // the connection or its packets waits for them.
    void resume() { runtime.run(resume_node(client, "n1")); }
    bool running(const std::string& id) {
        return client->running.read([&](const auto& r) { return r.contains(id); });
    }

    FakeHttpServer engine;
    FakeBackend backend;
    std::shared_ptr<BackendSide> side = std::make_shared<BackendSide>();
    Runtime runtime;
    std::shared_ptr<MiningClient> client;
    NodeRecord record;
};

TEST_F(NodeLoopTest, RelaysAJobAndStreamsTheAnswerBackInBoundedFrames) {
    // Split inside the two bytes of "é" in the request id.
    const std::string text = descriptor("r\xc3\xa9", "/api/chat/completions", base64_encode("hello"));
    // The first packet ends with 0xC3 and the second starts with 0xA9. Neither half is valid UTF-8
    // by itself, so the relay has to join the bytes before it reads them as text.
    side->greeting = job(1, text, text.find('\xc3') + 1);
    // A proxy named in the environment cannot reach the engine route on loopback.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    // A failed ASSERT returns from the test at once. The destructor removes the variable on that
    // way out too, so it cannot leak into later tests of this process.
    struct Unset {
        ~Unset() { ::unsetenv("http_proxy"); }
    } unset;
    resume();
    ASSERT_TRUE(side->wait_for([&] { return finished_stream(side->packets_locked(), 1); }));

    const auto packets = side->packets();
    // The connection opens with an empty Inflight, then a Ping.
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0], ControlPacket(packet::Inflight{}));
    EXPECT_EQ(packets[1], ControlPacket(packet::Ping{}));
    // The engine's pieces arrive as they come; each becomes frames of at most 32,768 bytes.
    std::size_t total = 0, frames = 0;
    for (const auto& d : of<packet::Data>(packets)) {
        EXPECT_LE(d.payload.size(), 32768u);
        EXPECT_FALSE(d.payload.empty());
        total += d.payload.size();
        ++frames;
    }
    EXPECT_EQ(total, 100000u);
    // Three full frames hold 98,304 bytes, so 100,000 need a fourth. There may be more, because a
    // frame can also end where a piece from the engine ends.
    EXPECT_GE(frames, 4u);
    EXPECT_EQ(of<packet::End>(packets), (std::vector<packet::End>{{1}}));
    EXPECT_TRUE(of<packet::Refuse>(packets).empty());
    const auto inflight = of<packet::Inflight>(packets);
    EXPECT_NE(std::find(inflight.begin(), inflight.end(), packet::Inflight{{"r\xc3\xa9"}}), inflight.end());
    // The list must become empty again after the job. `back()` has an element to return, since the
    // first packet was checked above to be an Inflight.
    ASSERT_TRUE(side->wait_for([&] { return of<packet::Inflight>(side->packets_locked()).back().request_ids.empty(); }));

    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].body, "hello");
    // The descriptor named no content type, so the relay falls back to JSON. The node record has
    // no endpoint key either, so no Authorization goes out; the session token "tok" belongs to the
    // backend and must not turn up at the engine.
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Authorization"));
}

// A node takes the jobs it announced at once; an Open past them is refused
// before anything is gathered for it.
TEST_F(NodeLoopTest, OpensPastTheAnnouncedConcurrencyAreRefused) {
    client->announced_jobs.write([](auto& jobs) { jobs["n1"] = 2; });
    // All 30 jobs are queued in the greeting, so Opens 3 to 30 come in while the first two still
    // stream their slow answers.
    constexpr std::uint64_t kOpens = 30;
    for (std::uint64_t stream = 1; stream <= kOpens; ++stream)
        for (auto& m : job(stream, descriptor("r" + std::to_string(stream), "/v1/chat/completions", base64_encode("slow"))))
            side->greeting.push_back(std::move(m));
    resume();
    ASSERT_TRUE(side->wait_for([&] {
        for (std::uint64_t stream = 1; stream <= kOpens; ++stream)
            if (!finished_stream(side->packets_locked(), stream)) return false;
        return true;
    }));
    const auto packets = side->packets();
    std::vector<std::uint64_t> ended;
    for (const auto& e : of<packet::End>(packets)) ended.push_back(e.stream);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::uint64_t>{1, 2})) << "the two jobs end in either order";
    // 28 refusals, one for each Open past the second. The Data and End that follow a refused Open
    // are dropped and draw no further Refuse.
    EXPECT_EQ(of<packet::Refuse>(packets).size(), kOpens - 2);
    EXPECT_EQ(engine.requests().size(), 2u);
    // The cap is the announced number; a node with no entry in `announced_jobs` gets
    // `kUnannouncedJobs`.
    EXPECT_EQ(client->job_cap("n1"), 2u);
    EXPECT_EQ(client->job_cap("other"), kUnannouncedJobs);
}

// Descriptors being gathered share one budget: the job whose piece does not
// fit is refused, the other waits for the rest of its own.
TEST(NodeLoopBudget, DescriptorsBeingGatheredShareOneBudget) {
    // These tests build their own client because they need a small descriptor budget. There is no
    // fixture to clean up after them, so each ends with its own `abort_all_nodes`.
    FakeBackend backend;
    auto side = std::make_shared<BackendSide>();
    backend.on_node_ws(side->handler());
    Runtime runtime;
    const std::string url = backend.base_url();
    auto client = MiningClient::create(
        runtime.executor(),
        MiningEnv{.backend_url = [url] { return url; }, .timings = testing::fast_timings(), .descriptor_budget = 1000});
    client->web_session.write([](auto& s) { s = TokenSource([] { return std::optional<std::string>("tok"); }); });
    client->known_nodes.write([](auto& nodes) {
        nodes.emplace("n1", NodeRecord{.node_id = "n1", .model_id = "m", .endpoint = "http://127.0.0.1:9", .device_id = "d"});
    });
    // Neither descriptor ends: each holds its 900 bytes while it waits.
    for (std::uint64_t stream : {1, 2}) {
        side->greeting.push_back(encode(packet::Open{stream}));
        // The budget is 1,000 bytes: the first 900 fit, while 900 more would make 1,800. That the
        // text is not JSON does not matter, since without an End it is never parsed.
        side->greeting.push_back(encode(packet::Data{stream, std::string(900, '{')}));
    }
    runtime.run(resume_node(client, "n1"));
    ASSERT_TRUE(side->wait_for([&] { return !of<packet::Refuse>(side->packets_locked()).empty(); }));
    EXPECT_EQ(of<packet::Refuse>(side->packets()).size(), 1u);
    runtime.run(abort_all_nodes(client));
}

// A job ends with its connection: what its descriptor held is free for the
// next connection's job at once, not at the descriptor's time limit.
TEST(NodeLoopBudget, AJobEndsWithItsConnection) {
    FakeBackend backend;
    auto side = std::make_shared<BackendSide>();
    side->drop_after_packets = 1;
    side->greeting = {encode(packet::Open{1}), encode(packet::Data{1, std::string(900, '{')})};
    backend.on_node_ws(side->handler());
    Runtime runtime;
    const std::string url = backend.base_url();
    auto timings = testing::fast_timings();
    // Far longer than the test runs, so the time limit cannot be what frees the budget; only the
    // end of the connection can.
    timings.descriptor = std::chrono::seconds(60);
    auto client = MiningClient::create(
        runtime.executor(), MiningEnv{.backend_url = [url] { return url; }, .timings = timings, .descriptor_budget = 1000});
    client->web_session.write([](auto& s) { s = TokenSource([] { return std::optional<std::string>("tok"); }); });
    client->known_nodes.write([](auto& nodes) {
        nodes.emplace("n1", NodeRecord{.node_id = "n1", .model_id = "m", .endpoint = "http://127.0.0.1:9", .device_id = "d"});
    });
    runtime.run(resume_node(client, "n1"));
    // By the fourth connect, three connections have come and gone. Had the first one's 900 bytes
    // stayed booked, 100 of the 1,000 would be left and the next job's 900 would be refused.
    ASSERT_TRUE(side->wait_for([&] { return side->connects_locked() >= 4; }));
    EXPECT_TRUE(of<packet::Refuse>(side->packets()).empty());
    runtime.run(abort_all_nodes(client));
}

TEST_F(NodeLoopTest, FailingAndForbiddenJobsAreRefused) {
    struct Case {
        std::uint64_t stream;
        std::string descriptor;
    };
    const Case cases[] = {
        {2, descriptor("a", "/api/shutdown", base64_encode("{}"))},                 // not a job route
        {3, descriptor("b", "/api/wallet/init-seed", base64_encode("{}"))},         // not a job route
        {4, descriptor("c", "/v1/chat/completions", base64_encode("fail"))},        // engine answers 500
        {5, descriptor("d", "/v1/chat/completions", base64_encode("empty"))},       // 2xx without a body
        {6, descriptor("e", "/v1/chat/completions", "aGk")},              // padding missing
        {7, "{\"request_id\":\"f\"}"},                                    // descriptor incomplete
        {8, ""},                                                          // End without Data
        {9, typed(descriptor("g", "/v1/chat/completions", base64_encode("hello")), kSplitType)},
    };
    for (const Case& c : cases) {
        // `job` would send two empty Data packets for an empty text. This case is about an End
        // with no Data at all, so its packets are written by hand.
        if (c.descriptor.empty()) {
            side->greeting.push_back(encode(packet::Open{c.stream}));
            side->greeting.push_back(encode(packet::End{c.stream}));
        } else {
            for (auto& m : job(c.stream, c.descriptor)) side->greeting.push_back(std::move(m));
        }
    }
    resume();
    ASSERT_TRUE(side->wait_for([&] {
        for (const Case& c : cases)
            if (!finished_stream(side->packets_locked(), c.stream)) return false;
        return true;
    }));
    const auto packets = side->packets();
    // As many refusals as cases, and each stream was seen to finish, so each job is refused
    // exactly once.
    EXPECT_EQ(of<packet::Refuse>(packets).size(), std::size(cases));
    EXPECT_TRUE(of<packet::Data>(packets).empty());
    EXPECT_TRUE(of<packet::End>(packets).empty());
    for (const Request& r : engine.requests()) EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(engine.requests().size(), 2u);  // only the 500 and the empty answer reached the engine
}

// A sender repeats refused jobs at will: 500 of them, of every kind the relay
// refuses and of the one it serves, write a handful of lines, not one a job.
TEST_F(NodeLoopTest, RepeatedJobsWriteABoundedNumberOfLines) {
    // The repeated warnings keep their state for the whole process. Without the reset, lines that
    // earlier tests caused could hold back the ones expected below.
    fennimar_utils::log::RepeatedWarning::reset_all_for_testing();
    const std::string kinds[] = {
        "{\"request_id\":\"f\"}",                                              // descriptor incomplete
        descriptor("e", "/v1/chat/completions/" + std::string(300, 'p'), "aGk"),  // padding missing
        descriptor("a", "/api/shutdown", base64_encode("{}")),                   // not a job route
        descriptor("c", "/v1/chat/completions", base64_encode("fail")),          // engine answers 500
    };
    constexpr std::uint64_t kJobs = 500;
    // The four kinds take turns, 125 jobs each. The total of 500 refusals holds whether a job is
    // turned away at its Open, because too many are running, or later for its content.
    for (std::uint64_t i = 0; i < kJobs; ++i)
        for (auto& m : job(i + 1, kinds[i % std::size(kinds)])) side->greeting.push_back(std::move(m));
    // Has to be in place before the resume, because the lines are written while the loop relays
    // the jobs.
    velantrine::server::testing::LogCapture log;
    resume();
    ASSERT_TRUE(side->wait_for([&] { return of<packet::Refuse>(side->packets_locked()).size() == kJobs; }));
    const std::string text = log.text();
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_LT(lines, 20u) << text.substr(0, 4000);
    for (const char* line : {"Failed to parse mining job descriptor", "mining job base64 decode failed",
                             "is not a job route", "Local mining endpoint returned HTTP 500", "mining job recv"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find(std::string(300, 'p')), std::string::npos) << "the sender's path is cut";
}

TEST_F(NodeLoopTest, EndpointsThatLeadAwayFromTheJobRouteAreRefused) {
    // Each endpoint points at the local server; with the chat path appended
    // they would reach another route.
    const std::string base = engine.base_url();
    // With the job path appended, "#" turns that path into a fragment and leaves /api/shutdown as
    // the target; "?y=" swallows it as a query value of /x; ".." climbs out of the path once it is
    // resolved; and the last one puts user info in front of the host.
    const std::string endpoints[] = {
        base + "/api/shutdown#",
        base + "/x?y=",
        base + "/../api/shutdown",
        "http://user@127.0.0.1:" + std::to_string(engine.port()),
    };
    client->known_nodes.write([&](auto& nodes) {
        // Drops "n1" from the fixture, so just the four bad endpoints are left.
        nodes.clear();
        for (std::size_t i = 0; i < std::size(endpoints); ++i) {
            const std::string id = "e" + std::to_string(i);
            nodes.emplace(id, NodeRecord{.node_id = id, .endpoint = endpoints[i], .endpoint_key = "node-key"});
        }
    });
    // Each connection gets this same greeting, so stream 1 appears four times. That is why the
    // wait below counts refusals and does not use `finished_stream`, which would be content with
    // the first.
    side->greeting = job(1, descriptor("r", "/v1/chat/completions", base64_encode("hello")));
    for (std::size_t i = 0; i < std::size(endpoints); ++i) runtime.run(resume_node(client, "e" + std::to_string(i)));

    // One job on each node's connection, each refused.
    ASSERT_TRUE(side->wait_for([&] { return of<packet::Refuse>(side->packets_locked()).size() == std::size(endpoints); }));
    const auto packets = side->packets();
    EXPECT_TRUE(of<packet::Data>(packets).empty());
    EXPECT_TRUE(of<packet::End>(packets).empty());
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(NodeLoopTest, OversizedDescriptorIsRefused) {
    // The cap is fixed when the client is made, so the fixture's client is replaced, and the
    // session and node are entered again. The old client has started no loop, so it leaves nothing
    // to abort.
    client = MiningClient::create(runtime.executor(), MiningEnv{.backend_url = client->env().backend_url,
                                                                .timings = testing::fast_timings(),
                                                                .descriptor_cap = 1000});
    client->web_session.write([](auto& s) { s = TokenSource([] { return std::optional<std::string>("tok"); }); });
    client->known_nodes.write([&](auto& nodes) { nodes.emplace("n1", record); });
    // 2,000 bytes become 2,668 characters of base64, so each half of the descriptor is over 1,300
    // bytes and the first Data alone passes the cap of 1,000. The second Data and the End must not
    // cause another Refuse.
    side->greeting = job(1, descriptor("big", "/v1/chat/completions", base64_encode(std::string(2000, 'b'))));
    resume();
    ASSERT_TRUE(side->wait_for([&] { return finished_stream(side->packets_locked(), 1); }));
    EXPECT_EQ(of<packet::Refuse>(side->packets()), (std::vector<packet::Refuse>{{1}}));
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(NodeLoopTest, CancelStopsTheStreamWithoutEndOrRefuse) {
    side->greeting = job(1, descriptor("r1", "/v1/chat/completions", base64_encode("slow")));
    bool sent = false;
    // Waits for the first Data, so the Cancel hits an answer already under way, and sends it just
    // once. The Cancel names the request id, not the stream.
    side->respond = [&sent](const ControlPacket& p) -> std::vector<std::string> {
        if (sent || !std::holds_alternative<packet::Data>(p)) return {};
        sent = true;
        return {encode(packet::Cancel{"r1"})};
    };
    resume();
    // After the Cancel an Inflight without "r1" follows.
    ASSERT_TRUE(side->wait_for([&] {
        // The Inflight that opens the connection is empty too. Only one that comes after the first
        // Data shows that the job has left the list.
        bool data = false;
        for (const auto& p : side->packets_locked()) {
            if (std::holds_alternative<packet::Data>(p)) data = true;
            if (auto* i = std::get_if<packet::Inflight>(&p); data && i && i->request_ids.empty()) return true;
        }
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // the rest of the answer would have arrived
    const auto packets = side->packets();
    EXPECT_FALSE(finished_stream(packets, 1));
    // Run to its end, the answer would have given at least one frame for each of its 40 pieces.
    EXPECT_LT(of<packet::Data>(packets).size(), 40u);
}

// The answer of a route that streams its body.
class Pieces final : public net::BodySource {
public:
    explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
    // Hands out the pieces in order and then `nullopt`, which alone marks the end; an empty string
    // is a piece like the others. The position never goes back, so each answer needs a new source.
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (at_ == pieces_.size()) co_return std::nullopt;
        co_return pieces_[at_++];
    }

private:
    std::vector<std::string> pieces_;
    std::size_t at_ = 0;
};

TEST_F(NodeLoopTest, JobsForThisServerRunThroughItsApplicationInProcess) {
    // The application answers on the engine's address: a job that went over
    // HTTP would show up among the engine's requests.
    std::mutex mutex;
    // The route fills this on the runtime while the test reads it, so both sides hold `mutex`.
    std::vector<net::Request> seen;
    auto app = std::make_shared<LocalApp>();
    // The node's endpoint is this address with "//" behind it, and it still has to be recognised
    // as this server's own.
    app->origin = "http://127.0.0.1:" + std::to_string(engine.port());
    app->port = engine.port();
    app->body_limit = [](const net::Request&) { return std::size_t{16}; };
    app->too_large = [](const net::Request&) { return net::Response::error(413, "too large"); };
    app->handle = [&](net::Request& r) -> boost::asio::awaitable<net::Response> {
        {
            std::lock_guard lock(mutex);
            seen.push_back(r);
        }
        net::Response res;
        if (r.body == "fail") co_return net::Response::error(503, "engine busy");
        if (r.body == "empty") co_return net::Response::text(200, "");
        if (r.body == "stream") {
            // The empty piece in the middle must neither end the stream nor go out as an empty
            // Data. What remains is 4 + 4 + 5 = 13 bytes.
            res.stream = std::make_shared<Pieces>(std::vector<std::string>{"one ", "", "two ", "three"});
            co_return res;
        }
        res.body = std::string(100000, 'x');
        co_return res;
    };
    client->local_app->write([&](auto& slot) { slot = app; });
    record.endpoint_key = "node-key";
    // Assigns instead of using `emplace`, which would leave the entry from SetUp, without the key,
    // as it is.
    client->known_nodes.write([&](auto& nodes) { nodes["n1"] = record; });

    struct Case {
        std::uint64_t stream;
        std::string path;
        std::string body;
        std::size_t data_bytes;  // 0: refused
        std::string content_type = {};
    };
    const Case cases[] = {
        {1, "/api/chat/completions", "hello", 100000},                 // whole body, in bounded frames
        {2, "/v1/chat/completions", "stream", 13},                     // streamed body, piece by piece
        {3, "/v1/chat/completions", "fail", 0},                        // route answers 503
        {4, "/v1/chat/completions", "empty", 0},                       // 2xx without a body
        {5, "/v1/chat/completions", std::string(17, 'b'), 0},          // above the route's body limit
        {6, "/api/shutdown", "{}", 0},                                 // not a job route
        {7, "/v1/chat/completions", "hello", 0, kSplitType},           // refused as over HTTP
    };
    for (const Case& c : cases) {
        std::string text = descriptor("r" + std::to_string(c.stream), c.path, base64_encode(c.body));
        // An empty type leaves the field out of the descriptor, and the route then has to see the
        // JSON default.
        if (!c.content_type.empty()) text = typed(text, c.content_type);
        for (auto& m : job(c.stream, text)) side->greeting.push_back(std::move(m));
    }
    resume();
    ASSERT_TRUE(side->wait_for([&] {
        for (const Case& c : cases)
            if (!finished_stream(side->packets_locked(), c.stream)) return false;
        return true;
    }));

    const auto packets = side->packets();
    for (const Case& c : cases) {
        std::string data;
        for (const auto& d : of<packet::Data>(packets)) {
            if (d.stream != c.stream) continue;
            EXPECT_LE(d.payload.size(), 32768u);
            EXPECT_FALSE(d.payload.empty());
            data += d.payload;
        }
        const bool refused = std::ranges::count(of<packet::Refuse>(packets), packet::Refuse{c.stream}) == 1;
        EXPECT_EQ(refused, c.data_bytes == 0) << c.stream;
        EXPECT_EQ(data.size(), c.data_bytes) << c.stream;
        if (c.body == "stream") {
            EXPECT_EQ(data, "one two three");
        }
        if (c.data_bytes == 100000) {
            // A whole body: full packets, then the rest, each from its own slice.
            std::vector<std::size_t> sizes;
            for (const auto& d : of<packet::Data>(packets))
                if (d.stream == c.stream) sizes.push_back(d.payload.size());
            // 3 × 32,768 = 98,304, which leaves 1,696. The sizes are exact here because the body
            // is whole from the start; over HTTP they depend on how the pieces arrive.
            EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
            EXPECT_EQ(data, std::string(100000, 'x'));
        }
    }
    EXPECT_TRUE(engine.requests().empty());

    // The requests the HTTP client would have sent, and none past the body limit or off the job routes.
    std::lock_guard lock(mutex);
    // Streams 1 to 4 reach the route. The 17-byte body stops at the limit of 16, the shutdown path
    // at the route check and the split content type at the header check. Stream 1 asked for
    // /api/chat/completions and arrives under the /v1 path like the rest.
    ASSERT_EQ(seen.size(), 4u);
    for (const net::Request& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/chat/completions");
        EXPECT_EQ(r.path, "/v1/chat/completions");
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(engine.port()));
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Authorization"), "Bearer node-key");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.origin, net::ConnectionOrigin::Local);
    }
}

// The first Inflight that lists a job goes out before any packet of its
// stream, and a later one no longer lists it: on every path past the
// descriptor, refused before the request, answered, or refused after it (over
// HTTP, or in process, where an answer may come back before the job waits).
void expect_listed_before_its_answer(const std::vector<ControlPacket>& packets, std::uint64_t stream,
                                     const std::string& request_id) {
    // Positions in the packet list. For an empty Inflight, Ping, Inflight with the job, Data, End,
    // empty Inflight they become listed 2, answered 3 and unlisted 5. The empty Inflight at 0 does
    // not count as unlisted, because nothing had been answered by then.
    std::optional<std::size_t> listed, answered, unlisted;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (auto* f = std::get_if<packet::Inflight>(&packets[i])) {
            const bool lists = std::ranges::count(f->request_ids, request_id) > 0;
            if (lists && !listed) listed = i;
            if (!lists && answered && !unlisted) unlisted = i;
        }
        // `if constexpr` keeps `p.stream` from being compiled for other packet kinds, which need
        // not have such a member.
        const auto of_stream = [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, packet::Data> || std::is_same_v<P, packet::End> ||
                          std::is_same_v<P, packet::Refuse>)
                return p.stream == stream;
            return false;
        };
        if (!answered && std::visit(of_stream, packets[i])) answered = i;
    }
    // An ASSERT leaves just this function, so the caller goes on to its next case. These two also
    // guard the dereferences below.
    ASSERT_TRUE(answered) << request_id;
    ASSERT_TRUE(listed) << request_id << " never listed";
    EXPECT_LT(*listed, *answered) << request_id;
    EXPECT_TRUE(unlisted) << request_id << " still listed at the end";
}

// Request ids must differ within a list of cases, since a job is looked up in the Inflight packets
// by its id. The body is given encoded, so a case can break it.
struct ListedCase {
    std::uint64_t stream;
    std::string request_id;
    std::string path;
    std::string body_base64;
    std::string content_type = {};
};

std::vector<std::string> job_of(const ListedCase& c) {
    std::string text = descriptor(c.request_id, c.path, c.body_base64);
    if (!c.content_type.empty()) text = typed(text, c.content_type);
    return job(c.stream, text);
}

// One job at a time, each once the last one is over: every Inflight is then
// the one job's own. Gives every packet the backend got, once each job is
// over and the last Inflight lists none, with each job listed before its
// answer.
std::vector<ControlPacket> one_after_another(BackendSide& side, const std::vector<ListedCase>& cases,
                                             const std::function<void()>& resume) {
    side.greeting = job_of(cases.front());
    // The end of one job sends the next: a Refuse for the second case's stream brings the third
    // case's job, and the last case brings nothing. 0 means that the packet ended no job, so no
    // case may use stream 0.
    side.respond = [&cases](const ControlPacket& p) -> std::vector<std::string> {
        std::uint64_t over = 0;
        if (auto* e = std::get_if<packet::End>(&p)) over = e->stream;
        if (auto* r = std::get_if<packet::Refuse>(&p)) over = r->stream;
        for (std::size_t i = 0; i + 1 < cases.size(); ++i)
            if (over != 0 && cases[i].stream == over) return job_of(cases[i + 1]);
        return {};
    };
    resume();
    EXPECT_TRUE(side.wait_for([&] {
        for (const ListedCase& c : cases)
            if (!finished_stream(side.packets_locked(), c.stream)) return false;
        // The empty Inflight may come after the last End or Refuse. Without this wait the copy
        // taken below could lack it, and the last job would seem to be listed still.
        return of<packet::Inflight>(side.packets_locked()).back().request_ids.empty();
    })) << "every job over, and an empty Inflight after them";
    auto packets = side.packets();
    for (const ListedCase& c : cases) expect_listed_before_its_answer(packets, c.stream, c.request_id);
    return packets;
}

TEST_F(NodeLoopTest, AJobIsListedInAnInflightBeforeItsAnswerOverHttp) {
    // One job is answered, one is refused after the engine's reply, and three are refused before a
    // request is made. All have a readable descriptor, so the relay knows an id to list.
    const std::vector<ListedCase> cases = {
        {1, "answered", "/v1/chat/completions", base64_encode("hello")},
        {2, "engine-fails", "/v1/chat/completions", base64_encode("fail")},
        {3, "not-a-route", "/api/shutdown", base64_encode("{}")},
        {4, "bad-base64", "/v1/chat/completions", "aGk"},
        {5, "bad-header", "/v1/chat/completions", base64_encode("hello"), kSplitType},
    };
    const auto packets = one_after_another(*side, cases, [this] { resume(); });
    EXPECT_EQ(of<packet::End>(packets), (std::vector<packet::End>{{1}}));
    EXPECT_EQ(of<packet::Refuse>(packets).size(), cases.size() - 1);
}

TEST_F(NodeLoopTest, AJobIsListedInAnInflightBeforeItsAnswerInProcess) {
    // Every answer but the streamed one is there before the route returns.
    auto app = std::make_shared<LocalApp>();
    app->origin = "http://127.0.0.1:" + std::to_string(engine.port());
    app->port = engine.port();
    app->body_limit = [](const net::Request&) { return std::size_t{16}; };
    app->too_large = [](const net::Request&) { return net::Response::error(413, "too large"); };
    app->handle = [](net::Request& r) -> boost::asio::awaitable<net::Response> {
        if (r.body == "fail") co_return net::Response::error(503, "engine busy");
        net::Response res;
        if (r.body == "stream") {
            res.stream = std::make_shared<Pieces>(std::vector<std::string>{"one ", "two"});
            co_return res;
        }
        res.body = "whole";
        co_return res;
    };
    client->local_app->write([&](auto& slot) { slot = app; });
    // Two jobs are answered, one whole and one streamed. The other three are refused: by the
    // route's own 503, by the 17-byte body over the limit of 16, and by the path.
    const std::vector<ListedCase> cases = {
        {1, "whole", "/v1/chat/completions", base64_encode("hello")},
        {2, "streamed", "/v1/chat/completions", base64_encode("stream")},
        {3, "route-fails", "/v1/chat/completions", base64_encode("fail")},
        {4, "too-large", "/v1/chat/completions", base64_encode(std::string(17, 'b'))},
        {5, "not-a-route", "/api/shutdown", base64_encode("{}")},
    };
    const auto packets = one_after_another(*side, cases, [this] { resume(); });
    auto ended = of<packet::End>(packets);
    std::ranges::sort(ended, {}, &packet::End::stream);
    EXPECT_EQ(ended, (std::vector<packet::End>{{1}, {2}}));
    EXPECT_EQ(of<packet::Refuse>(packets).size(), cases.size() - 2);
    EXPECT_TRUE(engine.requests().empty());
}

TEST_F(NodeLoopTest, ReconnectsWithGrowingBackoff) {
    side->close_at_once = true;
    resume();
    // Six connects give the five gaps that are checked.
    ASSERT_TRUE(side->wait_for([&] { return side->connects_locked() >= 6; }));
    const auto connects = side->connects();
    // 40 ms units: 40, 80, 160, 320 and then the 320 ms cap.
    const int expected[] = {40, 80, 160, 320, 320};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(connects[i + 1] - connects[i]).count();
        // A tenth less is allowed for timer rounding and 250 ms more for a busy machine. The cap
        // still shows: without it the fifth gap would be 640 ms, above the 570 allowed.
        EXPECT_GE(gap, expected[i] * 9 / 10) << i;
        EXPECT_LT(gap, expected[i] + 250) << i;
    }
}

TEST_F(NodeLoopTest, PauseResumeAndAbort) {
    resume();
    resume();  // a second resume keeps the one loop
    ASSERT_TRUE(side->wait_for([&] { return side->connects_locked() == 1; }));
    // Gives a second loop, had one been started, the time to connect and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(side->connects().size(), 1u);
    EXPECT_TRUE(node_online_for(*client, "m"));

    runtime.run(pause_node(client, "n1"));
    // The entry is gone as soon as `pause_node` is done, so this needs no wait. The backend sees
    // the socket close a little later, so that is waited for.
    EXPECT_FALSE(running("n1"));
    EXPECT_FALSE(node_online_for(*client, "m"));
    ASSERT_TRUE(side->wait_for([&] { return side->closed_locked() == 1; }));

    resume();  // a new loop, connecting at once
    ASSERT_TRUE(side->wait_for([&] { return side->connects_locked() == 2; }, std::chrono::milliseconds(1000)));
    runtime.run(abort_all_nodes(client));
    EXPECT_FALSE(running("n1"));
    ASSERT_TRUE(side->wait_for([&] { return side->closed_locked() == 2; }));
    // The resume cleared the mark that the pause had set, and the abort adds none, so the node is
    // stopped but not paused.
    EXPECT_TRUE(client->paused.read([](const auto& p) { return p.empty(); }));

    // Unknown nodes, nodes without an endpoint, or no web session start nothing.
    client->known_nodes.write([](auto& nodes) { nodes.emplace("n2", NodeRecord{.node_id = "n2"}); });
    runtime.run(resume_node(client, "n2"));
    runtime.run(resume_node(client, "unknown"));
    EXPECT_FALSE(running("n2"));
    EXPECT_FALSE(running("unknown"));
}

TEST_F(NodeLoopTest, EnforceResidencyPausesNodesOfModelsNotLoaded) {
    client->known_nodes.write([&](auto& nodes) {
        nodes.emplace("n2", NodeRecord{.node_id = "n2", .model_id = "loaded", .quantization = "q4"});
    });
    // True for "loaded" in "q4" alone; a missing quantization compares unequal. "n2" escapes the
    // pause only if its quantization is passed along with its model.
    ResidencyTest test = [](std::string_view model, std::optional<std::string_view> q) {
        return model == "loaded" && q == "q4";
    };
    runtime.run(enforce_residency(client, test));
    // "n1" is marked although no loop of its own was started here: the mark does not depend on a
    // running loop.
    EXPECT_EQ(client->paused.read([](const auto& p) { return p; }), (std::set<std::string>{"n1"}));
}

}  // namespace
}  // namespace velantrine::server::mining
