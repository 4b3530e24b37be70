/*
 * Exercises AgentHost from both ends in one process: a test starts an RPC on the host, while a
 * coroutine in the agent's place reads the encoded frames from the attached receiver and hands its
 * answer back through route. Attaching a box yields a receiver and a serial, rpc_timeout queues
 * the request up to its End, and the routed frames settle the call. The two sides are awaited
 * together, because a call that expects an answer cannot finish until the agent side has run.
 * Prepared replies carry no id of their own, so the helpers stamp in the one read from the
 * request. Other tests vary size limits, time-outs, detaching, reattaching and concurrency around
 * that exchange.
 */
#include "fennimar_utils/boxes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace fennimar_utils::boxes {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;
using vtn::testing::run_async;
using Outcome = std::expected<Rpc, std::string>;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Works on its own copy, so a prepared reply can be stamped again for another call. The id test is
// made at compile time for each frame kind, and a kind without an id passes through unchanged.
Frame with_id(Frame frame, const StreamId& id) {
    std::visit(
        [&](auto& f) {
            if constexpr (requires { f.id; }) f.id = id;
        },
        frame);
    return frame;
}

// A frame kind without an id yields a value-initialised StreamId, because std::visit needs the
// same return type from each alternative.
StreamId id_of(const Frame& frame) {
    return std::visit(
        [](const auto& f) {
            if constexpr (requires { f.id; }) return f.id;
            else return StreamId{};
        },
        frame);
}

// An agent that reads one call (up to its End), then answers with `reply`,
// each frame given the call's id. Returns what it received.
asio::awaitable<std::vector<Frame>> answer_one_call(AgentHost& host, std::string box, AgentReceiver& rx,
                                                    std::vector<Frame> reply,
                                                    std::chrono::milliseconds delay_per_frame = 0ms) {
    std::vector<Frame> seen;
    // The limit keeps a request that never reaches End from looping forever. The longest request
    // read here is six frames, far below it.
    for (int i = 0; i < 100; ++i) {
        // The wait comes before the receive, so a small queue stays full meanwhile and the sender
        // has to wait for room.
        if (delay_per_frame > 0ms) co_await async::sleep_for(delay_per_frame);
        auto wire = co_await rx.receive();
        if (!wire) break;
        auto frame = decode_frame(std::span<const std::uint8_t>(*wire));
        EXPECT_TRUE(frame.has_value());
        if (!frame) break;
        // Stored before the End test below, so the returned list includes the End frame and can be
        // compared with a whole request.
        seen.push_back(*frame);
        if (std::holds_alternative<End>(*frame)) {
            // The id is taken from the End just read. An empty `reply` routes nothing, which
            // leaves the call waiting; the time-out test relies on that.
            for (auto& f : reply) host.route(box, with_id(f, id_of(*frame)));
            break;
        }
    }
    co_return seen;
}

// Answers every call with its own request document and End.
asio::awaitable<void> echo_agent(AgentHost& host, std::string box, AgentReceiver rx) {
    // Keyed by stream, because frames of several calls to one box may be interleaved in its queue.
    // The coroutine owns its receiver and box name, since it runs detached, but `host` is a
    // reference and has to outlive it.
    std::unordered_map<std::string, Bytes> request;
    for (int i = 0; i < 10'000; ++i) {
        auto wire = co_await rx.receive();
        if (!wire) co_return;
        auto frame = decode_frame(std::span<const std::uint8_t>(*wire));
        if (!frame) co_return;
        const std::string key = stream_key(id_of(*frame));
        if (auto* data = std::get_if<Data>(&*frame)) {
            // Only the first Data of a stream is kept, which is the request document. The binary
            // pieces that follow it are passed over, so the echo is the JSON alone.
            if (!request.contains(key)) request[key] = data->payload;
        } else if (std::holds_alternative<End>(*frame)) {
            host.route(box, Data{id_of(*frame), request[key]});
            host.route(box, End{id_of(*frame)});
        }
    }
}

// One call to a freshly attached box whose agent answers with `reply`.
struct CallResult {
    Outcome outcome;
    std::vector<Frame> sent;
};
// The lambda captures by reference; that holds because run_async returns only with the result,
// while the lambda and the arguments are still alive.
CallResult call_with_reply(AgentHost& host, json request, Bytes payload, std::vector<Frame> reply) {
    return run_async([&]() -> asio::awaitable<CallResult> {
        // Must stay in this coroutine until both sides are done, since answer_one_call keeps a
        // reference to the receiver. Attaching "box" again on a shared host replaces the
        // connection of the previous call.
        auto attached = host.attach("box", 128);
        auto call = host.rpc_timeout("box", request, payload, 5s);
        auto agent = answer_one_call(host, "box", attached.receiver, reply);
        // The && operator runs both coroutines and waits for both, then gives their results as a
        // tuple in operand order.
        auto [outcome, sent] = co_await (std::move(call) && std::move(agent));
        co_return CallResult{std::move(outcome), std::move(sent)};
    }());
}

TEST(AgentHostTest, RequestIsOpenDocumentPiecesEnd) {
    struct Case {
        std::size_t payload_len;
        std::vector<std::size_t> data_lens;  // after the request document
    };
    // A payload is cut into pieces of at most 262'144 bytes. That exact length still fits one
    // piece, one byte more adds a second piece of length 1, and an empty payload adds no Data
    // frame after the document.
    const Case cases[] = {{0, {}}, {5, {5}}, {262'144, {262'144}}, {262'145, {262'144, 1}}};
    AgentHost host;
    std::uint64_t call = 0;
    for (const auto& c : cases) {
        ++call;
        Bytes payload(c.payload_len);
        // Neighbouring bytes differ, so a piece that starts at the wrong offset does not compare
        // equal.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        auto result = call_with_reply(host, json{{"op", "exec"}, {"args", {1, 2}}}, payload,
                                      {Data{{}, text_bytes("{}")}, End{}});
        ASSERT_TRUE(result.outcome.has_value()) << result.outcome.error();

        // Ids count up from 1 for the whole host, not for each connection: the box is attached
        // afresh in every case, yet the fourth call still has 4 in the last byte. One byte is
        // enough for the four calls made here.
        const StreamId id{0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(call)};
        // The keys come out in sorted order, "args" before "op", although the request names them
        // the other way round: a nlohmann::json object keeps its keys sorted.
        std::vector<Frame> want = {Open{id}, Data{id, text_bytes(R"({"args":[1,2],"op":"exec"})")}};
        std::size_t at = 0;
        for (auto len : c.data_lens) {
            want.push_back(Data{id, Bytes(payload.begin() + at, payload.begin() + at + len)});
            at += len;
        }
        want.push_back(End{id});
        EXPECT_EQ(result.sent, want) << "payload of " << c.payload_len;
    }
}

TEST(AgentHostTest, ReplyAssembly) {
    struct Case {
        const char* name;
        std::vector<Frame> reply;
        Outcome want;
    };
    // Nothing is settled before End or Refuse, so a Refuse fails the call even when a full
    // document came first. An "error" member fails the call only if it is a string; the number 5
    // is delivered as an ordinary value. Note that json{1} is the array [1], not the number.
    const std::vector<Case> cases = {
        {"text before the document is skipped, later data is the binary part",
         {Data{{}, text_bytes("not json")}, Data{{}, text_bytes(R"({"a":1})")}, Data{{}, {1, 2}},
          Data{{}, {3}}, End{}},
         Rpc{{1, 2, 3}, json{{"a", 1}}}},
        {"open and ping are ignored", {Open{}, Ping{}, Data{{}, text_bytes("[1]")}, End{}}, Rpc{{}, json{1}}},
        {"end alone", {End{}}, std::unexpected<std::string>("agent returned no response")},
        {"only non-JSON data", {Data{{}, {1, 2}}, End{}}, std::unexpected<std::string>("agent returned no response")},
        {"error text", {Data{{}, text_bytes(R"({"error":"disk full"})")}, End{}},
         std::unexpected<std::string>("agent error: disk full")},
        {"error that is not a text", {Data{{}, text_bytes(R"({"error":5})")}, End{}}, Rpc{{}, json{{"error", 5}}}},
        {"refuse after a complete document", {Data{{}, text_bytes(R"({"ok":true})")}, Refuse{}},
         std::unexpected<std::string>("agent refused the operation")},
        {"refuse alone", {Refuse{}}, std::unexpected<std::string>("agent refused the operation")},
    };
    for (const auto& c : cases) {
        AgentHost host;
        auto result = call_with_reply(host, json::object(), {}, c.reply);
        // An ASSERT, because the branches below read the value or the error of the outcome and
        // need both sides to agree on which one exists.
        ASSERT_EQ(result.outcome.has_value(), c.want.has_value()) << c.name;
        if (c.want) {
            EXPECT_EQ(result.outcome->value, c.want->value) << c.name;
            EXPECT_EQ(result.outcome->bytes, c.want->bytes) << c.name;
        } else {
            EXPECT_EQ(result.outcome.error(), c.want.error()) << c.name;
        }
    }
}

// Gives 1 to 251 and then starts over, so piece 0 is 1 and piece 250 is 251. The value is never 0,
// so a zero-filled gap cannot pass for a piece, and the 128 pieces of the longest reply all
// differ.
std::uint8_t piece_byte(std::size_t n) { return static_cast<std::uint8_t>(n % 251 + 1); }

// An agent that reads one call, then answers with a document and `pieces`
// Data frames of `piece` bytes each (piece n all piece_byte(n)), with or
// without its End.
asio::awaitable<void> stream_reply(AgentHost& host, std::string box, AgentReceiver& rx, std::string document,
                                   std::size_t piece, std::size_t pieces, bool end) {
    StreamId id{};
    // Reads the request through to its End, keeping only the id, before any reply frame goes out.
    for (int i = 0; i < 100; ++i) {
        auto wire = co_await rx.receive();
        if (!wire) co_return;
        auto frame = decode_frame(std::span<const std::uint8_t>(*wire));
        if (!frame) co_return;
        id = id_of(*frame);
        if (std::holds_alternative<End>(*frame)) break;
    }
    host.route(box, Data{id, text_bytes(document)});
    for (std::size_t n = 0; n < pieces; ++n) {
        // The result of route is not looked at: in the flood cases the call is over long before
        // the last piece, and the agent goes on sending as a runaway one would.
        host.route(box, Data{id, Bytes(piece, piece_byte(n))});
        // The caller runs between pieces, as with a socket.
        if (n % 16 == 0) co_await async::sleep_for(0ms);
    }
    // Left out, the call can end only through its size limit or its time-out.
    if (end) host.route(box, End{id});
}

std::string error_of(const Outcome& o) { return o ? std::string("delivered") : o.error(); }

// Whether the file holds exactly `pieces` pieces as stream_reply sent them.
bool holds_pieces(const std::filesystem::path& file, std::size_t piece, std::size_t pieces) {
    std::ifstream in(file, std::ios::binary);
    std::string got(piece, '\0');
    for (std::size_t n = 0; n < pieces; ++n) {
        // A file that is too short fails here, on the first piece that cannot be read in full.
        if (!in.read(got.data(), static_cast<std::streamsize>(piece))) return false;
        if (got != std::string(piece, static_cast<char>(piece_byte(n)))) return false;
    }
    // Reading exactly `piece` bytes does not reach end of file, so peek is what rules out extra
    // bytes after the last piece.
    return in.peek() == std::char_traits<char>::eof();
}

// The agent runs where the model and what it installs run: a reply is taken
// up to what the call expects, held or written to the call's file.
TEST(AgentHostTest, ReplyIsTakenUpToItsBound) {
    constexpr std::uint64_t kMiB = 1 << 20;
    vtn::testing::TempDir scratch;
    const auto dir = scratch.path();
    struct Case {
        const char* name;
        // Counts the document as well as the pieces: "{}" and six pieces of 1 MiB make 6'291'458
        // bytes, which fits a bound of 6 * kMiB + 2 and breaks one of 6 * kMiB + 1.
        std::uint64_t bound;
        bool to_file;
        std::size_t pieces;  // of 1 MiB, after a 2-byte document
        bool end;
        const char* error;   // empty: the reply is delivered
        // For replies written to a file this is set below the size of the reply, 4 MiB against a
        // bound of 8 and 16 MiB against 80, so collecting the body in memory would fail the case.
        std::size_t max_growth;
    };
    const Case cases[] = {
        // Scaled from a gigabyte flood: the call ends at its bound, the rest is dropped unread.
        {"a flood without End", 8 * kMiB, false, 128, false, "box agent reply exceeds 8388608 bytes", 24 * kMiB},
        {"a flood into a file", 8 * kMiB, true, 128, false, "box agent reply exceeds 8388608 bytes", 4 * kMiB},
        {"a reply at its bound is held", 6 * kMiB + 2, false, 6, true, "", 24 * kMiB},
        {"one byte past it", 6 * kMiB + 1, false, 6, true, "box agent reply exceeds 6291457 bytes", 24 * kMiB},
        // A long recording goes to its file in pieces (a fifth of a 400 MiB one).
        {"80 MiB into a file", 80 * kMiB + 2, true, 80, true, "", 16 * kMiB},
    };
    int n = 0;
    for (const auto& c : cases) {
        AgentHost host;
        // Each case gets a name of its own, because the call creates the file itself and refuses
        // one that exists, as the end of this test shows.
        const auto file = dir / ("reply-" + std::to_string(++n));
        const ReplyBound bound(c.bound, c.to_file ? std::optional(file) : std::nullopt);
        // Outcome has to hold something before the lambda assigns it; this text in a failure would
        // mean the call never ran.
        Outcome outcome = std::unexpected<std::string>("not run");
        // Host and agent both run inside the measured lambda, so max_growth has to leave room for
        // the agent's own pieces too.
        const auto growth = vtn::testing::heap_growth_during([&] {
            outcome = run_async([&]() -> asio::awaitable<Outcome> {
                auto attached = host.attach("box", 128);
                auto call = host.rpc_timeout("box", json::object(), {}, 30s, bound);
                auto agent = stream_reply(host, "box", attached.receiver, "{}", kMiB, c.pieces, c.end);
                // stream_reply returns nothing, so && yields the call's outcome alone and not a
                // tuple.
                co_return co_await (std::move(call) && std::move(agent));
            }());
        });
        EXPECT_LT(growth, c.max_growth) << c.name;
        if (*c.error) {
            EXPECT_EQ(error_of(outcome), c.error) << c.name;
            // A call that breaks its bound leaves no partial file behind. For a held reply the
            // check is trivially true, as no file was named.
            EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
            continue;
        }
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
        EXPECT_EQ(outcome->value, json::object()) << c.name;
        // The two bytes of the document are not part of this: they end up parsed in `value`, while
        // file_bytes and bytes cover only what came after.
        const std::uint64_t body = c.pieces * kMiB;
        if (c.to_file) {
            // The body is in one place only: with a file, `bytes` stays empty and file_bytes gives
            // the length.
            EXPECT_TRUE(outcome->bytes.empty()) << c.name;
            EXPECT_EQ(outcome->file_bytes, body) << c.name;
            EXPECT_TRUE(holds_pieces(file, kMiB, c.pieces)) << c.name;
        } else {
            ASSERT_EQ(outcome->bytes.size(), body) << c.name;
            // With the size already checked, the last byte shows that the final piece ended up
            // last: six pieces end in the value 6.
            EXPECT_EQ(outcome->bytes[body - 1], piece_byte(c.pieces - 1)) << c.name;
        }
    }

    // The call's file is its own: one that already exists is never written through.
    AgentHost host;
    const auto taken = dir / "taken";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the call starts.
    std::ofstream(taken) << "mine";
    const ReplyBound bound(kMiB, taken);
    auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
        auto attached = host.attach("box", 128);
        co_return co_await host.rpc_timeout("box", json::object(), {}, 5s, bound);
    }());
    // No agent answers here, and yet the error is about creating the file and not about a
    // time-out, so the file is opened without waiting for a reply.
    EXPECT_TRUE(error_of(outcome).starts_with("create ")) << error_of(outcome);
    std::ifstream in(taken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

TEST(AgentHostTest, RpcOkAndError) {
    // ok() is false only for an object whose "ok" is the boolean false. A missing "ok", the string
    // "no", an array or a plain string all count as success.
    const std::pair<json, bool> ok_cases[] = {
        {json{{"ok", false}}, false}, {json{{"ok", true}}, true}, {json{{"ok", "no"}}, true},
        {json::object(), true},       {json{1, 2}, true},          {json("text"), true},
    };
    for (const auto& [value, ok] : ok_cases) EXPECT_EQ((Rpc{{}, value}.ok()), ok) << value.dump();

    EXPECT_EQ((Rpc{{}, json{{"error", "disk full"}}}.error()), "disk full");
    // error() reports strings only, and only from an object: the number 5 gives nothing, and
    // neither does a bare JSON string that happens to read "error".
    EXPECT_EQ((Rpc{{}, json{{"error", 5}}}.error()), std::nullopt);
    EXPECT_EQ((Rpc{{}, json("error")}.error()), std::nullopt);
}

TEST(AgentHostTest, NoAgentFailsAtOnce) {
    AgentHost host;
    EXPECT_FALSE(host.is_up("box"));
    EXPECT_EQ(host.agent_sender("box").error(), "box agent is not connected");
    run_async([&]() -> asio::awaitable<void> {
        auto call = host.rpc_timeout("box", json::object(), {}, 10s);
        auto rpc = co_await std::move(call);
        // The text tells this failure apart from a call that waited out its 10 s.
        EXPECT_EQ(rpc.error(), "box agent is not connected");
        auto send = host.send_frame("box", Ping{});
        auto sent = co_await std::move(send);
        EXPECT_EQ(sent.error(), "box agent is not connected");
    }());

    // The agent's writer went away without a detach: its queue is closed.
    auto attached = host.attach("gone", 1);
    { AgentReceiver dropped = std::move(attached.receiver); }
    // Dropping the receiver does not unregister the box, so it still counts as up until a detach
    // or a new attach. The call below therefore gets past any check for a known box and has to
    // notice the closed queue.
    EXPECT_TRUE(host.is_up("gone"));
    run_async([&]() -> asio::awaitable<void> {
        // 600'000 bytes make three pieces (262'144 twice, then 75'712), so with Open, document and
        // End there are six frames for a queue of one. A sender that only waited for room would
        // never return.
        auto call = host.rpc_timeout("gone", json::object(), Bytes(600'000), 10s);
        auto rpc = co_await std::move(call);
        EXPECT_EQ(rpc.error(), "box agent is not connected");
    }());
}

TEST(AgentHostTest, DeadlineStartsAfterTheRequestIsQueued) {
    AgentHost host;
    run_async([&]() -> asio::awaitable<void> {
        auto attached = host.attach("box", 1);
        // Six frames through a queue of one, taken every 40 ms: queuing alone outlasts the 150 ms time-out.
        auto call = host.rpc_timeout("box", json::object(), Bytes(3 * 262'144), 150ms);
        // The agent takes a frame at about 40, 80 and so on up to 240 ms, so the sixth finds room
        // at about 200 ms, after 150 ms have passed. Counted from there, the answer at 240 ms is
        // well in time.
        auto agent = answer_one_call(host, "box", attached.receiver, {Data{{}, text_bytes("{}")}, End{}}, 40ms);
        auto [outcome, sent] = co_await (std::move(call) && std::move(agent));
        EXPECT_EQ(sent.size(), 6u);
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
    }());
}

TEST(AgentHostTest, SilentAgentTimesOutAndLateFramesAreDropped) {
    AgentHost host;
    run_async([&]() -> asio::awaitable<void> {
        auto attached = host.attach("box", 128);
        auto call = host.rpc_timeout("box", json::object(), {}, 50ms);
        // With an empty reply the agent reads the request to its End and stays silent, so the call
        // was fully sent and only the answer is missing.
        auto agent = answer_one_call(host, "box", attached.receiver, {});
        auto [outcome, sent] = co_await (std::move(call) && std::move(agent));
        EXPECT_EQ(outcome.error(), "box agent timed out");
        const StreamId id = id_of(sent.front());
        // Once the call has timed out its id is no longer waited for, so route reports false for
        // both frames although the box is still attached.
        EXPECT_FALSE(host.route("box", Data{id, text_bytes("{}")}));
        EXPECT_FALSE(host.route("box", End{id}));
    }());
}

TEST(AgentHostTest, RoutePingAndUnknownIds) {
    AgentHost host;
    // No box is attached in this test: a Ping is accepted even so, while frames that carry an id
    // are refused because no call waits under it.
    EXPECT_TRUE(host.route("box", Ping{}));
    EXPECT_FALSE(host.route("box", Open{{0, 0, 0, 0, 0, 0, 0, 1}}));
    EXPECT_FALSE(host.route("box", Data{{0, 0, 0, 0, 0, 0, 0, 1}, {1}}));
    EXPECT_FALSE(host.route("box", Refuse{{0, 0, 0, 0, 0, 0, 0, 1}}));
}

TEST(AgentHostTest, DetachEndsWaitingCallsOfThatBoxOnly) {
    AgentHost host;
    run_async([&]() -> asio::awaitable<void> {
        auto a = host.attach("a", 128);
        auto b = host.attach("b", 128);
        auto started = std::chrono::steady_clock::now();
        auto call_a = host.rpc_timeout("a", json::object(), {}, 10s);
        auto call_b = host.rpc_timeout("b", json::object(), {}, 10s);
        // Three frames at 80 ms each put this answer at about 240 ms, so the call to b is still
        // waiting when a is detached at 50 ms.
        auto agent_b = answer_one_call(host, "b", b.receiver, {Data{{}, text_bytes(R"({"b":1})")}, End{}}, 80ms);
        // Host and serial are parameters and not captures: a coroutine keeps its parameters in its
        // own frame but reads captures through the lambda object.
        auto detach_a = [](AgentHost& h, std::uint64_t serial) -> asio::awaitable<bool> {
            co_await async::sleep_for(50ms);
            h.detach("a", serial);
            co_return true;
        };
        auto detacher = detach_a(host, a.serial);
        auto [out_a, out_b, seen_b, detached] =
            co_await (std::move(call_a) && std::move(call_b) && std::move(agent_b) && std::move(detacher));
        // A call cut off by a detach reports the same error as one the agent refused.
        EXPECT_EQ(out_a.error(), "agent refused the operation");
        // Half of the 10 s time-out, so passing shows that the detach ended the call and not its
        // deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_TRUE(out_b.has_value());
        if (out_b) {
            EXPECT_EQ(out_b->value, (json{{"b", 1}}));
        }
        EXPECT_FALSE(host.is_up("a"));
        EXPECT_TRUE(host.is_up("b"));
    }());
}

TEST(AgentHostTest, ReattachReplacesTheConnection) {
    AgentHost host;
    run_async([&]() -> asio::awaitable<void> {
        auto first = host.attach("box", 0);
        // A buffer of 0 still holds one frame: the second send waits for room.
        auto first_ping = host.send_frame("box", Ping{});
        EXPECT_TRUE(co_await async::with_timeout(std::move(first_ping), 1s));
        auto second_ping = host.send_frame("box", Ping{});
        EXPECT_FALSE(co_await async::with_timeout(std::move(second_ping), 50ms));

        // Attaching under a name in use closes the old queue and takes its place, and the serial
        // tells the two connections apart.
        auto second = host.attach("box", 128);
        EXPECT_NE(first.serial, second.serial);
        EXPECT_TRUE(host.is_up("box"));
        // The old queue hands out what it held, then ends.
        auto held = co_await first.receiver.receive();
        // The receiver hands out encoded bytes, not a Frame, so the comparison is with the encoded
        // Ping.
        EXPECT_EQ(held, encode_frame(Ping{}));
        auto last = first.receiver.receive();
        auto end = co_await async::with_timeout(std::move(last), 1s);
        // There are two layers here: the outer value says that the receive finished within 1 s,
        // the empty inner one that the queue had no more frames. So the second ping, given up
        // after 50 ms, was not left behind in it.
        EXPECT_TRUE(end.has_value() && !end->has_value()) << "the old queue must end";

        // The replaced connection's detach must not remove its successor.
        host.detach("box", first.serial);
        EXPECT_TRUE(host.is_up("box"));
        auto call = host.rpc_timeout("box", json::object(), {}, 5s);
        auto agent = answer_one_call(host, "box", second.receiver, {Data{{}, text_bytes("{}")}, End{}});
        auto [outcome, sent] = co_await (std::move(call) && std::move(agent));
        EXPECT_TRUE(outcome.has_value());
    }());
}

TEST(AgentHostTest, AnotherBoxsAgentCannotSettleACall) {
    // One intruder for each way of touching a call: adding data, completing it, and refusing it.
    const Frame intruders[] = {Data{{}, text_bytes(R"({"forged":true})")}, End{}, Refuse{}};
    for (const auto& intruder : intruders) {
        // A new host for each intruder, so that b's call gets id 1, the one that is forged.
        AgentHost host;
        run_async([&]() -> asio::awaitable<void> {
            auto a = host.attach("a", 128);
            auto b = host.attach("b", 128);
            auto call = host.rpc_timeout("b", json::object(), {}, 5s);
            auto forger = [](AgentHost& h, Frame f) -> asio::awaitable<bool> {
                // Ids are a counter: box a guesses the first one.
                co_await async::sleep_for(20ms);
                // The id is right and only the box is wrong, so the call is protected by route
                // comparing the sender's box with the one that was called.
                co_return h.route("a", with_id(std::move(f), StreamId{0, 0, 0, 0, 0, 0, 0, 1}));
            };
            auto forge = forger(host, intruder);
            // The real answer comes after three receives of 30 ms each, at about 90 ms, so the
            // forged frame at 20 ms meets a call that is still open.
            auto agent = answer_one_call(host, "b", b.receiver, {Data{{}, text_bytes(R"({"real":true})")}, End{}},
                                         30ms);
            auto [outcome, sent, done] = co_await (std::move(call) && std::move(agent) && std::move(forge));
            EXPECT_TRUE(outcome.has_value()) << intruder.index();
            if (outcome) {
                EXPECT_EQ(outcome->value, (json{{"real", true}})) << intruder.index();
            }
        }());
    }
}

TEST(AgentHostTest, ConcurrentCallsGetTheirOwnReplies) {
    AgentHost host;
    // Each box serves 16 calls through a queue of four, and one request alone is four frames:
    // Open, document, one 1000-byte piece and End. Senders therefore have to wait for one another.
    static constexpr int kBoxes = 4, kCalls = 64;
    run_async(
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int b = 0; b < kBoxes; ++b) {
                const std::string box = "box" + std::to_string(b);
                auto attached = host.attach(box, 4);
                asio::co_spawn(ex, echo_agent(host, box, std::move(attached.receiver)), asio::detached);
            }
            // The calls run on the pool; the group is awaited on a strand.
            auto calls = [&host, ex]() -> asio::awaitable<void> {
                using Op = decltype(asio::co_spawn(ex, host.rpc_timeout("", {}, {}, 1s), asio::deferred));
                // The operations are deferred, so nothing is sent while this list is filled; all
                // of them start when the group is awaited.
                std::vector<Op> ops;
                for (int i = 0; i < kCalls; ++i) {
                    const std::string box = "box" + std::to_string(i % kBoxes);
                    ops.push_back(asio::co_spawn(ex, host.rpc_timeout(box, json{{"n", i}}, Bytes(1000), 10s),
                                                 asio::deferred));
                }
                auto group = asio::experimental::make_parallel_group(std::move(ops));
                auto [order, errors, outcomes] =
                    co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
                // Errors and outcomes are indexed in the order the operations were added, not the
                // order they finished, so index i belongs to the call that sent {"n": i}.
                for (int i = 0; i < kCalls; ++i) {
                    EXPECT_FALSE(errors[i]);
                    EXPECT_TRUE(outcomes[i].has_value()) << i;
                    if (outcomes[i]) {
                        EXPECT_EQ(outcomes[i]->value, (json{{"n", i}}));
                    }
                }
            };
            // `calls` is a named object that outlives the coroutine made from it, which matters
            // because the coroutine reads its captures through it.
            auto checking = async::on_strand(calls());
            co_await std::move(checking);
            for (int b = 0; b < kBoxes; ++b) {
                const std::string box = "box" + std::to_string(b);
                // Serials count from 1 in order of attaching, so box0 has 1 and box3 has 4.
                // Detaching ends each queue, which lets the echo agents return while the host they
                // refer to still exists.
                host.detach(box, static_cast<std::uint64_t>(b + 1));
            }
        }(),
        4);
}

}  // namespace
}  // namespace fennimar_utils::boxes
