/*
 * Runs whole persona turns against a scripted model server and compares three results: the events
 * on the session's channel, the row left in the store and the requests the model received. Most
 * tests queue the model's replies first, subscribe, and only then send, because the turn runs
 * detached and may ask the model or announce its first event at once. The idle state marks a
 * turn's end, so stored rows are read after it. The large-answer tests wrap the same path in a
 * heap measurement. The last tests call the pacer, the tool display and the user message builder
 * directly, with no turn.
 */
#include "local/runtime/turn.hpp"

#include <gmock/gmock.h>

#include <openssl/evp.h>

#include <cstdio>

#include "backend/credential_store.hpp"
#include "fennimar_utils/crypto.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/mod.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "local/runtime/stream_pacer.hpp"
#include "local/runtime/turn_queue.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::testing {
namespace {

using vtn::testing::FakeModelServer;
using vtn::testing::run_async;

// Wraps a plain function in the coroutine an agent tool has to be. The coroutine reaches `body`
// through the lambda's closure, so the Tool must outlive a call that is still running.
agent::Tool tool(std::string name, std::function<agent::ToolOutcome(json)> body) {
    return agent::Tool{std::move(name), "test tool", tools::schema(json::object(), {}),
                       [body = std::move(body)](json args) -> asio::awaitable<agent::ToolOutcome> {
                           co_return body(std::move(args));
                       }};
}

// The tools here act on persona "p1" and session "s1" by fixed id, so a test that relies on their
// side effects must run its turn on that same pair.
class TurnTest : public TurnFixture {
protected:
    TurnTest() {
        // The answer is JSON with a file_attachment and no description, so the stored tool message
        // reads "Spoke aloud." and the attachment moves to its tool_metadata. Event lists below
        // rely on that fixed phrase.
        catalogue->makers["speak"] = [](const tools::ToolContext&) {
            return tool("speak", [](json) { return agent::ToolResult::text(R"({"file_attachment":{"path":"a.mp3"}})"); });
        };
        catalogue->makers["web_fetch"] = [](const tools::ToolContext&) {
            return tool("web_fetch", [](json) { return agent::ToolResult::text("page"); });
        };
        // Writes the task list through the store mid-turn, as the task tool does.
        catalogue->makers["tasks_write"] = [this](const tools::ToolContext&) {
            return agent::Tool{"tasks_write", "tasks", tools::schema(json::object(), {}),
                               [this](json) -> asio::awaitable<agent::ToolOutcome> {
                                   // The merge touches only "tasks", while the turn in progress
                                   // has its own changes to the same row still to save. The turn's
                                   // later saves must keep this member.
                                   LocalStore::Merge merge = [](json& s) { s["tasks"] = json::array({"t"}); };
                                   (void)co_await store->update_session("p1", "s1", std::move(merge));
                                   co_return agent::ToolResult::text("1 task");
                               }};
        };
        // Deletes the session mid-turn, as the persona routes may.
        catalogue->makers["file_list"] = [this](const tools::ToolContext&) {
            // The turn goes on after this tool returns and asks the model again, so it finishes
            // with its row already gone.
            return agent::Tool{"file_list", "list", tools::schema(json::object(), {}),
                               [this](json) -> asio::awaitable<agent::ToolOutcome> {
                                   (void)co_await store->delete_session("p1", "s1");
                                   co_return agent::ToolResult::text("gone");
                               }};
        };
    }
    // Queues a recorded user turn on "p1" and "s1". No turn id is given, so the id in the result
    // is one that enqueue made; the turn kind and slot keep their defaults, which means a user
    // turn that waits for its own slot.
    fennimar_utils::Result<std::string> send(std::string text, std::optional<std::string> tag = std::nullopt) {
        return enqueue(runtime, persona, "s1", std::move(text), std::nullopt, {}, std::move(tag), true);
    }
    // One model reply that asks for a single tool; call("speak") has the call id "call-speak". The
    // turn answers a tool call with a further model request, so a test that pushes this has to
    // push another reply after it.
    static std::vector<json> call(const std::string& name, const std::string& args = "{}") {
        return {FakeModelServer::tool_call(0, "call-" + name, name, args), FakeModelServer::finish("tool_calls")};
    }
    // The id must stay "p1" to match the subscriptions and store lookups. The model and name
    // reappear in the request and the system prompt. Each test has its own fixture object, so one
    // may add members without affecting the next.
    json persona = json::parse(R"({"id": "p1", "model": "m-1", "name": "Ada"})");
};

// "delta:<role>:<content>" or "state:<state>" or "error:<code>"
std::vector<std::string> shape(const std::vector<json>& events) {
    // Event types other than these three leave no trace in the result, so a comparison with the
    // list says nothing about them.
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e["type"] == "state") out.push_back("state:" + e["state"].get<std::string>());
        if (e["type"] == "error") out.push_back("error:" + e["code"].get<std::string>());
        if (e["type"] == "delta") {
            const json& m = e["messages"][0];
            // Only the first message of a delta is read, and its content must be a string:
            // get<std::string>() throws on another type. An assistant message that holds just a
            // tool call has empty text and shows as "delta:assistant:".
            out.push_back(m.is_null() ? "delta:null" : "delta:" + m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
        }
    }
    return out;
}

TEST_F(TurnTest, StreamsTextToolCallAndFinalMessageAndStoresThem) {
    // The two replies serve the turn's two model requests in order: the first streams "Hello" in
    // two pieces and asks for a tool, the second gives the answer along with its token usage.
    model.push_stream({FakeModelServer::text("Hel"), FakeModelServer::text("lo"),
                       FakeModelServer::tool_call(0, "call-1", "speak", "{}"), FakeModelServer::finish("tool_calls")});
    model.push_stream({FakeModelServer::text("Fine"), FakeModelServer::usage(10, 3)});
    focused = false;
    auto receiver = runtime->subscribe("p1", "s1");
    auto turn_id = send("hi", "call");
    ASSERT_TRUE(turn_id);
    const auto all = events_until_idle(receiver);
    // A snapshot the receiver had not taken gave way to the next of its
    // message: those it got are prefixes of their message's text.
    std::vector<json> events;
    std::vector<json> snapshots;
    for (const auto& e : all) {
        // For events other than deltas `m` is null, and is_object() then stops the condition below
        // before it indexes `m` by a key.
        const json m = e["type"] == "delta" ? e["messages"][0] : json();
        // Three kinds of assistant message arrive: the one with a tool call has tool_calls, the
        // final one has total_tokens, and a streaming snapshot has neither. Snapshots are set
        // aside because how many arrive depends on timing.
        const bool snapshot = m.is_object() && m["role"] == "assistant" && !m.contains("tool_calls") &&
                              !m.contains("total_tokens");
        (snapshot ? snapshots : events).push_back(e);
    }
    EXPECT_EQ(shape(events), (std::vector<std::string>{"delta:user:hi", "state:working", "delta:assistant:Hello",
                                                       "delta:tool:Spoke aloud.", "delta:assistant:Fine",
                                                       "state:idle"}));
    // With the snapshots taken out, index 2 is the assistant's tool call and index 4 the final
    // answer.
    const std::string first_id = events[4]["messages"][0]["id"];
    EXPECT_THAT(first_id, ::testing::StartsWith("lm-"));
    EXPECT_NE(events[2]["messages"][0]["id"], first_id);
    for (const auto& e : snapshots) {
        const json& m = e["messages"][0];
        // Snapshots of both replies, "Hello" as well as "Fine", carry the id that the final
        // message ends up with, while the tool call message has an id of its own. A page can
        // therefore replace the streaming text in place by id.
        EXPECT_EQ(m["id"], first_id);
        const std::string text = m["content"];
        EXPECT_TRUE(!text.empty() && (std::string("Hello").starts_with(text) || std::string("Fine").starts_with(text)))
            << text;
    }

    const auto stored = session();
    ASSERT_TRUE(stored);
    const json& messages = (*stored)["messages"];
    ASSERT_EQ(messages.size(), 4u);
    // The announced user message and the stored one are the same object, and its id is the turn id
    // that enqueue returned, so a caller can match its request to the message.
    EXPECT_EQ(messages[0], events[0]["messages"][0]);
    EXPECT_EQ(messages[0]["id"], *turn_id);
    EXPECT_EQ(messages[0]["input_mode"], "call");
    // The arguments stay the string the model sent, "{}", and are not parsed into an object.
    EXPECT_EQ(messages[1]["tool_calls"][0]["function"], (json{{"arguments", "{}"}, {"name", "speak"}}));
    EXPECT_EQ(messages[2]["tool_call_id"], "call-1");
    EXPECT_EQ(messages[2]["tool_metadata"], json::parse(R"({"file_attachment": {"path": "a.mp3"}})"));
    // Prompt and completion tokens added: 10 + 3.
    EXPECT_EQ(messages[3]["total_tokens"], 13);
    EXPECT_EQ((*stored)["turn_count"], 1);
    EXPECT_EQ((*stored)["message_count"], 4);
    EXPECT_TRUE((*stored)["last_turn_error"].is_null());
    EXPECT_EQ((*stored)["permission_mode"], "neutral");
    EXPECT_EQ((*stored)["name"], "Main");
    // Every message's time comes from the turn's clock.
    for (const auto& m : messages) EXPECT_EQ(m["created_at"], kNow) << m.dump();

    // The first request: preamble, the user message twice, the tools, the key.
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json& sent = requests[0]["messages"];
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["role"], "system");
    EXPECT_THAT(sent[0]["content"].get<std::string>(), ::testing::HasSubstr("Ada"));
    EXPECT_EQ(sent[1], (json{{"role", "user"}, {"content", "hi"}}));
    // The user's message is recorded before the agent runs, so it comes once from the session's
    // history and once more as the turn's input. A continue turn records nothing and sends its
    // text once.
    EXPECT_EQ(sent[2], sent[1]);
    EXPECT_EQ(requests[0]["model"], "m-1");
    std::vector<std::string> offered;
    for (const auto& t : requests[0]["tools"]) offered.push_back(t["function"]["name"]);
    // The expected order is neither alphabetical nor the order in which the fixture registers its
    // makers, so the list is compared as it stands instead of as a set.
    EXPECT_EQ(offered, (std::vector<std::string>{"file_list", "web_fetch", "speak", "tasks_write"}));
    EXPECT_EQ(model.authorizations()[0], "Bearer quiet-harbour");
    EXPECT_EQ(model.server().requests()[0].path, "/api/web/personas/p1/chat/completions");
    // Polled, because the turn's idle event may be seen before both records are there.
    EXPECT_TRUE(vtn::testing::eventually([&] { return records().size() == 2u; }));
    EXPECT_EQ(records()[1], "push:p1");
    EXPECT_THAT(records()[0], ::testing::HasSubstr(R"("body":"Fine")"));
}

// Each streaming event carries the text so far: a long answer of many deltas
// reaches the page in a few times its length, and its end whole.
TEST_F(TurnTest, ALongAnswerStreamsInAFewTimesItsLength) {
    // 300 deltas of 16 KiB make 4,800 KiB. Sending the text so far on every delta would come to
    // 300 * 301 / 2 = 45,150 pieces, about 150 times the answer, which is what the limit of ten
    // times below rules out.
    constexpr std::size_t kDeltas = 300, kDelta = 16 * 1024;  // scaled from 3,000
    std::vector<json> chunks;
    for (std::size_t i = 0; i < kDeltas; ++i) chunks.push_back(FakeModelServer::text(std::string(kDelta, 'a' + i % 26)));
    model.push_stream(std::move(chunks));
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("hi"));
    // Counted as they come, as a page would: none of them is kept here.
    std::size_t streamed = 0;
    // Overwritten by each assistant delta, so at the end it holds the final message; only the
    // newest text is kept, which leaves the heap measurement to the turn.
    std::string last;
    bool idle = false;
    const auto growth = vtn::testing::heap_growth_during([&] {
        vtn::testing::eventually(
            [&] {
                while (auto got = receiver.try_receive()) {
                    // A receive can also yield something that is not an event; that is passed
                    // over.
                    const auto* e = std::get_if<json>(&*got);
                    if (!e) continue;
                    if ((*e)["type"] == "state" && (*e)["state"] == "idle") idle = true;
                    if ((*e)["type"] != "delta") continue;
                    const json& m = (*e)["messages"][0];
                    if (m.is_null() || m["role"] != "assistant") continue;
                    last = m["content"].get<std::string>();
                    streamed += last.size();
                }
                return idle;
            },
            std::chrono::seconds(20));
    });
    ASSERT_TRUE(idle);
    const std::size_t answer = kDeltas * kDelta;
    ASSERT_EQ(last.size(), answer);
    // The letter changes with each delta, so a lost or misplaced end would show: 299 % 26 is 13,
    // and the last 16 KiB must be all 'n'.
    EXPECT_EQ(last.substr(answer - kDelta), std::string(kDelta, 'a' + (kDeltas - 1) % 26));
    EXPECT_LE(streamed, 10 * answer) << "the final message besides";
    EXPECT_LT(growth, std::size_t{64} << 20);
}

// A listener that takes nothing until the turn is over (a page that stopped
// reading) holds the newest large snapshot, not every one: the turn costs a
// few times its answer, and the listener still gets every other event in
// order and the final text whole.
TEST_F(TurnTest, ASlowListenerCostsAFewTimesTheAnswer) {
    constexpr std::size_t kDeltas = 96, kDelta = 512 * 1024;  // 48 MiB
    // A tool call before the long answer puts events that must not be dropped ahead of the
    // snapshots that may be.
    model.push_stream(call("speak"));
    std::vector<json> chunks;
    for (std::size_t i = 0; i < kDeltas; ++i) chunks.push_back(FakeModelServer::text(std::string(kDelta, 'a' + i % 26)));
    model.push_stream(std::move(chunks));
    // `slow` is not read until the measurement is over, so whatever its queue holds counts in the
    // growth. `fast` is there to tell when the turn has ended.
    auto slow = runtime->subscribe("p1", "s1");
    auto fast = runtime->subscribe("p1", "s1");
    std::vector<json> events;
    const auto growth = vtn::testing::heap_growth_during([&] {
        // ASSERT_TRUE returns from the function it stands in, which is the lambda here, so the
        // lambda has to return void and a failure leaves just the lambda.
        ASSERT_TRUE(send("hi"));
        // Taken only to see the end: counted, not kept.
        bool idle = false;
        vtn::testing::eventually(
            [&] {
                while (auto got = fast.try_receive())
                    if (const auto* e = std::get_if<json>(&*got); e && (*e)["type"] == "state" && (*e)["state"] == "idle")
                        idle = true;
                return idle;
            },
            std::chrono::seconds(120));
        ASSERT_TRUE(idle);
    });
    constexpr std::size_t kAnswer = kDeltas * kDelta;
    // The model's stand-in and the session's saves count here too.
    EXPECT_LT(growth, 4 * kAnswer);
    // Drained after the measurement, so that the copies made here are not counted as the turn's.
    while (auto got = slow.try_receive())
        if (const auto* e = std::get_if<json>(&*got)) events.push_back(std::move(*e));
    std::vector<std::string> kinds;
    std::string last;
    for (const auto& e : events) {
        // An event that is neither a delta nor a state becomes "other", so an unexpected error
        // makes the comparison below fail instead of passing unseen.
        if (e["type"] != "delta") {
            kinds.push_back(e["type"] == "state" ? "state:" + e["state"].get<std::string>() : "other");
            continue;
        }
        const json& m = e["messages"][0];
        // Asked before the role, since a tool call message is an assistant message too. Plain
        // assistant texts just overwrite `last`, so the number of snapshots that got through does
        // not matter and the final text wins.
        if (m.contains("tool_calls")) kinds.push_back("tool_call");
        else if (m["role"] == "tool") kinds.push_back("tool");
        else if (m["role"] == "user") kinds.push_back("user");
        else last = m["content"].get<std::string>();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"user", "state:working", "tool_call", "tool", "state:idle"}));
    ASSERT_EQ(last.size(), kAnswer);
    EXPECT_EQ(last.substr(kAnswer - kDelta), std::string(kDelta, 'a' + (kDeltas - 1) % 26));
}

// One turn's answer has a ceiling: past it the turn ends with an error that
// says so, and the text so far is kept.
TEST_F(TurnTest, AnAnswerPastItsCeilingEndsTheTurnAndKeepsItsText) {
    constexpr std::size_t kDeltas = 34, kDelta = 2u << 20;  // 68 MiB, past 64
    std::vector<json> chunks;
    for (std::size_t i = 0; i < kDeltas; ++i) chunks.push_back(FakeModelServer::text(std::string(kDelta, 'z')));
    model.push_stream(std::move(chunks));
    auto receiver = runtime->subscribe("p1", "s1");
    std::string error;
    std::size_t kept = 0;
    const auto growth = vtn::testing::heap_growth_during([&] {
        ASSERT_TRUE(send("hi"));
        bool idle = false;
        vtn::testing::eventually(
            [&] {
                while (auto got = receiver.try_receive()) {
                    const auto* e = std::get_if<json>(&*got);
                    if (!e) continue;
                    // The error is announced on the channel before idle, so it is already set when
                    // the wait ends.
                    if ((*e)["type"] == "error") error = (*e)["message"].get<std::string>();
                    if ((*e)["type"] == "state" && (*e)["state"] == "idle") idle = true;
                }
                return idle;
            },
            std::chrono::seconds(120));
        ASSERT_TRUE(idle);
    });
    // Read once the turn is measured: the check's own copies are not the turn's.
    const auto stored = session();
    ASSERT_TRUE(stored);
    const json& last = (*stored)["messages"].back();
    EXPECT_EQ(last["role"], "assistant");
    // get_ref looks at the stored string in place; get would copy more than 64 MiB to learn its
    // size.
    kept = last["content"].get_ref<const std::string&>().size();
    EXPECT_NE(error.find("the answer passed 67108864 bytes and was stopped there; the text so far is kept"),
              std::string::npos)
        << error;
    // The piece that crosses the ceiling is kept as well. 32 deltas of 2 MiB make exactly 64 MiB,
    // which is not yet past it; stopping at the 33rd leaves 66 MiB, between the 64 and 68 MiB
    // checked here.
    EXPECT_GT(kept, std::size_t{64} << 20);
    EXPECT_LT(kept, kDeltas * kDelta);
    // A few times the ceiling, whatever the model would go on sending.
    EXPECT_LT(growth, std::size_t{4} * (64u << 20));
}

// What a page made of one turn's events, taking each as the chat socket does
// (made into its frame only then).
struct PageView {
    std::vector<std::string> kinds;  // every event but the streaming snapshots, in order
    std::size_t snapshots = 0;
    bool prefixes = true;            // each snapshot's text a prefix of the answer
    std::string error;
    // Set when a page took the final message; without a page no frame is made and it stays empty.
    std::optional<fennimar_utils::crypto::Hash32> final_hash;
    std::size_t final_length = 0;
};

// Whether `text` is the start of FakeModelServer::push_generated's text of `chunk`-byte chunks.
bool generated_prefix(std::string_view text, std::size_t chunk) {
    // Compares chunk by chunk, and substr shortens the last piece, so a text that ends inside a
    // chunk still counts: 40 KiB of 16 KiB chunks is checked as 16, 16 and 8 KiB with letters 0, 1
    // and 2. An empty text passes. `chunk` must not be zero, or the loop would not advance.
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const auto piece = text.substr(at, chunk);
        const char letter = FakeModelServer::generated_letter(at / chunk);
        if (piece.find_first_not_of(letter) != std::string_view::npos) return false;
    }
    return true;
}

// The "content" of a frame read piece by piece, for texts that need no
// escapes: its length, its hash and whether it starts the generated answer.
class ContentReader {
public:
    // The digest starts here and grows with each piece of text, so the whole content never has to
    // be held to be hashed.
    explicit ContentReader(std::size_t chunk) : chunk_(chunk) { EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr); }

    // Works in three stages that only move forward: look for the key, take text up to the closing
    // quote, ignore the rest. The first quote ends the text, which is why an escaped quote in the
    // content would cut it short. Pieces may be split anywhere, even inside the key.
    void feed(std::string_view piece) {
        static constexpr std::string_view kKey = R"("content":")";
        if (before_) {
            // The key may straddle two pieces.
            const std::string joint = tail_ + std::string(piece.substr(0, kKey.size() - 1));
            std::size_t from = std::string_view::npos;
            // Turns a position in the joined text into one in `piece`. With a tail of 10 bytes
            // ending in "cont after five others, the key starts at 5, and 5 + 11 - 10 = 6 skips
            // the remaining ent":" of this piece.
            if (const auto at = joint.find(kKey); at != std::string::npos) from = at + kKey.size() - tail_.size();
            else if (const auto in = piece.find(kKey); in != std::string_view::npos) from = in + kKey.size();
            if (from == std::string_view::npos) {
                tail_ = (tail_ + std::string(piece.substr(piece.size() - std::min(piece.size(), kKey.size()))));
                // Keeps the last 10 bytes seen, one fewer than the key. A whole key can thus never
                // sit in the tail, and the offset above is always at least 1. Very short pieces
                // add up here, since the old tail is kept in front.
                tail_.erase(0, tail_.size() - std::min(tail_.size(), kKey.size() - 1));
                return;
            }
            before_ = false;
            // What follows the key in this piece is already content; it may be empty when the key
            // ends the piece.
            piece.remove_prefix(from);
        }
        if (done_) return;
        // With no quote in the piece, `end` is npos and substr takes all of it; the text then goes
        // on in the next piece.
        const auto end = piece.find('"');
        take(piece.substr(0, end));
        done_ = end != std::string_view::npos;
    }
    // Also asks that the closing quote was seen, so a frame that was cut short or had no content
    // key does not pass as a prefix.
    bool prefix() const { return prefix_ && done_; }
    std::size_t length() const { return length_; }
    // Finishes the digest, so it may be called once, after the last feed().
    fennimar_utils::crypto::Hash32 hash() {
        fennimar_utils::crypto::Hash32 out{};
        unsigned int size = 0;
        EVP_DigestFinal_ex(hash_.get(), out.data(), &size);
        return out;
    }

private:
    // Frame pieces do not line up with the generated chunks, so the text is cut at chunk borders
    // by its position in the whole content. With chunks of 16,384 bytes, 16,380 already read and
    // 10 new ones, 4 bytes are held against letter 0 and the other 6 against letter 1.
    void take(std::string_view text) {
        EVP_DigestUpdate(hash_.get(), text.data(), text.size());
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t at = length_ + i;
            const std::size_t n = std::min(text.size() - i, chunk_ - at % chunk_);
            const char letter = FakeModelServer::generated_letter(at / chunk_);
            if (text.substr(i, n).find_first_not_of(letter) != std::string_view::npos) prefix_ = false;
            i += n;
        }
        // Added after the loop, since `at` counts from the length before this piece.
        length_ += text.size();
    }

    // Must not be zero: take() divides by it.
    std::size_t chunk_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    // The last bytes seen before the key, kept so that a key split between pieces is found.
    std::string tail_;
    bool before_ = true, done_ = false, prefix_ = true;
    std::size_t length_ = 0;
};

// Hashes the stored text in one go, to compare with the hash ContentReader built up from the
// frame's pieces.
fennimar_utils::crypto::Hash32 hash_of(std::string_view text) {
    return fennimar_utils::crypto::sha256(
        fennimar_utils::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Takes the turn's events until idle. A page writes each frame at 50 MiB/s,
// far behind the model; without a page the events are only looked at.
PageView follow(EventChannel::Receiver& receiver, bool page, std::size_t chunk) {
    PageView view;
    // When the time runs out the view is returned as far as it got, and its missing "state:idle"
    // makes the caller's comparison fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = receiver.try_receive_event();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (const auto* streamed = event->streamed()) {
            // Worked out before the event is let go below, because `streamed` points into it.
            const bool snapshot = !streamed->head.contains("tool_calls") && !streamed->head.contains("total_tokens");
            if (!snapshot) view.kinds.push_back(streamed->head.contains("tool_calls") ? "tool_call" : "final");
            else ++view.snapshots;
            // Without a page the event is dropped here and no frame is ever made from it, so that
            // case measures the turn alone.
            if (!page) continue;
            // As the chat socket writes it: a piece at a time, each made once
            // the one before is out.
            FramePieces frame(*event, false);
            // Lets go of the event while the slow writing goes on, so that the frame is the one
            // thing here that still holds the text. `streamed` must not be used from this point.
            event.reset();
            ContentReader content(chunk);
            std::string piece;
            // next() fills `piece` and tells whether more follow, so the last piece comes with
            // false and must still be fed. The string is reused for each piece.
            for (bool more = true; more;) {
                more = frame.next(piece);
                content.feed(piece);
                // The pause for a piece at about 50 MiB/s: 64 KiB gives 65,536 * 1,000 / 51,200 =
                // 1,280 microseconds.
                std::this_thread::sleep_for(std::chrono::microseconds(piece.size() * 1000 / (50u << 10)));
            }
            if (snapshot) view.prefixes = view.prefixes && content.prefix();
            // A tool call is not a snapshot either, but the final answer alone is hashed.
            if (!snapshot && view.kinds.back() == "final") {
                view.final_hash = content.hash();
                view.final_length = content.length();
            }
            // The event was reset above, so the code below, which reads its value, must not run
            // for it.
            continue;
        }
        const json& e = *event->value();
        if (e["type"] == "state") view.kinds.push_back("state:" + e["state"].get<std::string>());
        if (e["type"] == "error") {
            view.kinds.push_back("error");
            view.error = e["message"];
        }
        if (e["type"] == "delta") view.kinds.push_back(e["messages"][0].value("role", "?"));
        // Small events are made into a frame whole and thrown away, so that the page's work on
        // them is in the measurement too.
        if (page) (void)page_frame(*event, false);
        if (e["type"] == "state" && e["state"] == "idle") break;
    }
    return view;
}

// A streamed answer costs about twice its length without a page, and about
// three times with a page far behind: the turn holds its text once, each
// snapshot is made into a frame only when the page takes it, a piece at a
// time, and a newer one replaces one the page has not taken. The page still
// gets every other event in order and the final text whole; an endless answer
// stops at the ceiling.
TEST_F(TurnTest, AStreamedAnswerCostsAFewTimesItsLengthWithOrWithoutAPage) {
    constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB, kCeiling = 64 * kMiB;
    struct Case {
        const char* name;
        std::size_t chunks, chunk;
        bool page;
    };
    const std::vector<Case> cases{
        {"3,000 x 16 KiB", 3000, 16 * kKiB, false},
        {"3,000 x 16 KiB, slow page", 3000, 16 * kKiB, true},
        {"60 x 1 MiB", 60, kMiB, false},
        {"60 x 1 MiB, slow page", 60, kMiB, true},
        {"1 GiB, slow page", 1024, kMiB, true},
    };
    const std::vector<std::string> whole{"user", "state:working", "tool_call", "tool", "final", "state:idle"};
    // A stopped answer is still sent as a final message, before the error, so the page has the
    // kept text when it learns why the turn ended.
    const std::vector<std::string> stopped{"user", "state:working", "tool_call", "tool", "final", "error", "state:idle"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t answer = c.chunks * c.chunk;
        const bool endless = answer > kCeiling;
        // Each case has its own session, "s-0" to "s-4", so neither history nor events run over
        // from the one before. The subtraction gives the index because `c` is a reference into the
        // vector.
        const std::string session_id = std::string("s-") + std::to_string(&c - cases.data());
        model.push_stream(call("speak"));
        model.push_generated(c.chunks, c.chunk);
        auto receiver = runtime->subscribe("p1", session_id);
        PageView view;
        const auto growth = vtn::testing::heap_growth_during([&] {
            // Calls enqueue itself because send() is tied to "s1".
            ASSERT_TRUE(enqueue(runtime, persona, session_id, "hi", std::nullopt, {}, std::nullopt, true));
            view = follow(receiver, c.page, c.chunk);
        });
        // With a page far behind, three copies meet for a moment as the turn
        // ends: the text the page is still being written from, and the
        // stored row's text with the store's own copy of it; the frame
        // itself is never whole.
        const std::size_t held = std::min(answer, kCeiling);
        // 3.5 times the held text with a page, 3 times without. For 60 MiB that is 210 and 180
        // MiB; the 1 GiB case counts as its 64 MiB ceiling and gets 224 MiB.
        const std::size_t bound = held * (c.page ? 7 : 6) / 2;
        std::printf("%s: +%zu MiB, %.2f x the answer\n", c.name, growth >> 20,
                    static_cast<double>(growth) / static_cast<double>(held));
        EXPECT_LT(growth, bound) << (growth >> 20) << " MiB";
        EXPECT_EQ(view.kinds, endless ? stopped : whole);
        EXPECT_TRUE(view.prefixes);
        const auto stored = session(session_id);
        ASSERT_TRUE(stored);
        const std::string& kept = (*stored)["messages"].back()["content"].get_ref<const std::string&>();
        if (endless) {
            EXPECT_NE(view.error.find("the answer passed 67108864 bytes"), std::string::npos) << view.error;
            EXPECT_GT(kept.size(), kCeiling);
            // 64 chunks of 1 MiB reach the ceiling exactly and the 65th passes it, so about 65 MiB
            // is kept; the limit leaves one more chunk of room.
            EXPECT_LT(kept.size(), kCeiling + 2 * c.chunk);
            EXPECT_TRUE(generated_prefix(kept, c.chunk));
        } else {
            EXPECT_EQ(kept.size(), answer);
            EXPECT_TRUE(generated_prefix(kept, c.chunk));
        }
        if (c.page) {
            ASSERT_TRUE(view.final_hash);
            EXPECT_EQ(view.final_length, kept.size());
            EXPECT_EQ(*view.final_hash, hash_of(kept)) << "the page's final text is the stored one";
        }
    }
}

TEST_F(TurnTest, TwoQuickTurnsRunOneAfterTheOther) {
    // Each model reply takes a while, so the second turn is queued while the first still has the
    // session's lock.
    model.set_delay(std::chrono::milliseconds(30));
    model.push_stream({FakeModelServer::text("A")});
    model.push_stream({FakeModelServer::text("B")});
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("one"));
    ASSERT_TRUE(send("two"));
    // Waits for two idle states, one per turn. Each answer appears twice: as a streaming snapshot
    // and as the final message.
    EXPECT_EQ(shape(events_until_idle(receiver, 2)),
              (std::vector<std::string>{"delta:user:one", "state:working", "delta:assistant:A", "delta:assistant:A",
                                        "state:idle", "delta:user:two", "state:working", "delta:assistant:B",
                                        "delta:assistant:B", "state:idle"}));
    std::vector<std::string> contents;
    const auto stored = session();
    for (const auto& m : (*stored)["messages"]) contents.push_back(m["content"]);
    // "two" comes after "A" although it was sent before "A" was finished: a turn records its user
    // message once it has the session's lock, not when it is queued.
    EXPECT_EQ(contents, (std::vector<std::string>{"one", "A", "two", "B"}));
    EXPECT_EQ((*session())["turn_count"], 2);
}

// The turn's model calls go to our own loopback server: a proxy named in the
// environment never sees them.
TEST_F(TurnTest, ModelCallsNeverGoThroughAProxyFromTheEnvironment) {
    vtn::testing::FakeHttpServer proxy;
    // Answers everything with an error, so a model call that did go through it would fail the turn
    // as well as show up in its requests.
    proxy.on("*", "*", [](const net::Request&) { return net::Response::error(502, "Bad Gateway"); });
    vtn::testing::ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());
    // Cleared, because an inherited entry for loopback would keep calls off the proxy and hide
    // what is tested.
    vtn::testing::ScopedEnv no_proxy("no_proxy", nullptr);
    model.push_stream(call("speak"));
    model.push_stream({FakeModelServer::text("done")});
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("look"));
    const auto shaped = shape(events_until_idle(receiver, 1));
    ASSERT_FALSE(shaped.empty());
    EXPECT_EQ(shaped.back(), "state:idle");
    EXPECT_EQ((*session())["messages"].back()["content"], "done");
    EXPECT_EQ(model.requests().size(), 2u);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(TurnTest, ContinueStoresNoUserMessageAndStillCountsTheTurn) {
    model.push_stream({FakeModelServer::text("ok")});
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(continue_turn(runtime, persona, "s1"));
    // The streaming snapshot, unless the final message took its place.
    EXPECT_THAT(shape(events_until_idle(receiver)),
                ::testing::AnyOf(::testing::ElementsAre("state:working", "delta:assistant:ok", "delta:assistant:ok",
                                                        "state:idle"),
                                 ::testing::ElementsAre("state:working", "delta:assistant:ok", "state:idle")));
    // The assistant's answer is the one stored message, as the nudge is not recorded; the turn
    // counts all the same.
    EXPECT_EQ((*session())["messages"].size(), 1u);
    EXPECT_EQ((*session())["turn_count"], 1);
    EXPECT_EQ(model.requests()[0]["messages"].back()["content"], std::string(kContinueText));
    // The preamble and the nudge. The nudge is not in the stored history, so it does not come
    // twice as a recorded message does.
    EXPECT_EQ(model.requests()[0]["messages"].size(), 2u);

    // An empty id, an id that is not text and a missing one are all refused by enqueue itself,
    // before any turn is queued.
    for (const char* bad : {R"({"id": ""})", R"({"id": 5})", R"({})"}) {
        auto refused = enqueue(runtime, json::parse(bad), "s1", "x", std::nullopt, {}, std::nullopt, true);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, "persona id missing");
    }
}

TEST_F(TurnTest, AStreamErrorAfterAToolResultKeepsTheToolMessagesAndFailsTheTurn) {
    model.push_stream(call("speak"));
    // Fails the second model request, when the user's message, the tool call and the tool's result
    // already exist.
    model.push_status(500, "down");
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("hi"));
    EXPECT_EQ(shape(events_until_idle(receiver)),
              (std::vector<std::string>{"delta:user:hi", "state:working", "delta:assistant:", "delta:tool:Spoke aloud.",
                                        "error:inference_failed", "state:idle"}));
    const auto stored = session();
    // The user's message, the tool call and its result stay, though the turn does not add to
    // turn_count.
    EXPECT_EQ((*stored)["messages"].size(), 3u);
    EXPECT_EQ((*stored)["turn_count"], 0);
    EXPECT_THAT((*stored)["last_turn_error"]["message"].get<std::string>(), ::testing::HasSubstr("500"));
    EXPECT_TRUE((*stored)["last_turn_error"]["at"].is_number_unsigned());
    // The next good turn clears it.
    model.push_stream({FakeModelServer::text("ok")});
    ASSERT_TRUE(send("again"));
    events_until_idle(receiver);
    EXPECT_TRUE((*session())["last_turn_error"].is_null());
    EXPECT_EQ((*session())["turn_count"], 1);
}

// The cause of a stream cut off mid-reply is wrapped once, when the turn stores it.
TEST_F(TurnTest, ACutModelStreamStoresItsCauseWrappedOnce) {
    // The stream breaks off after "Hel" instead of ending, which the turn must treat as a failure
    // and not as a short answer.
    model.push_stream({FakeModelServer::text("Hel")}, true);
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("hi"));
    const auto events = events_until_idle(receiver);
    const std::string stored = (*session())["last_turn_error"]["message"];
    EXPECT_THAT(stored, ::testing::StartsWith("|| CODE: General || Message: `model stream failed: "));
    // The second "||" must be the one before Message. A cause that had been wrapped already would
    // bring a further marker.
    EXPECT_EQ(stored.find("||", 2), stored.find("|| Message"));
    EXPECT_EQ(stored.rfind("||"), stored.size() - 2);
    // Three markers of two bars each: before CODE, before Message and at the end.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '|'), 6) << stored;
    const auto error = std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "error"; });
    ASSERT_NE(error, events.end());
    EXPECT_EQ((*error)["message"], stored);
}

// The process's backend link brings the contacts of a persona with a cloud
// identity into its system prompt.
TEST_F(TurnTest, ACloudIdentityPersonaMeetsItsContactsInThePrompt) {
    vtn::testing::TempHome home;
    // Puts the credential store back when the test leaves, also when an ASSERT returns early; it
    // is global to the process and would otherwise reach later tests.
    struct CredentialsGuard {
        CredentialsGuard() {
            backend::credentials::set_credential_store(std::make_shared<backend::credentials::MemoryCredentialStore>());
        }
        ~CredentialsGuard() { backend::credentials::set_credential_store(nullptr); }
    } credentials;
    backend.use_as_backend();
    // The session has to be stored before the turn runs, since its token is expected in the Cookie
    // of the contacts request.
    backend::proxy::WebSessionStore(default_session_file()).set_session(std::string("tok"), std::string("0xabc"));
    backend.reply_json("GET", "/api/web/contacts/p1", 200,
                       {{"contacts", json::array({{{"name", "Bo"}, {"role", "friend"}}, {{"name", "Cy"}}})}});
    // A copy with just cloud_get replaced by the process's own is set back, so the fixture's other
    // services stay in place. This must happen before the turn is sent.
    auto services = *runtime->services();
    services.cloud_get = process_turn_services(ioc.get_executor()).cloud_get;
    runtime->set_services(std::move(services));
    persona["cloud_identity"] = true;
    model.push_stream({FakeModelServer::text("hello")});
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("hi"));
    events_until_idle(receiver);

    std::vector<net::Request> asked;
    // Other requests may reach the same server, so they are filtered by path; the turn must ask
    // for the contacts exactly once.
    for (auto& r : backend.requests())
        if (r.path == "/api/web/contacts/p1") asked.push_back(std::move(r));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(std::string(asked[0].header("Cookie").value_or("")), ::testing::HasSubstr("tok"));
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string prompt = requests[0]["messages"][0]["content"];
    EXPECT_THAT(prompt, ::testing::HasSubstr("## Your Contacts"));
    // A contact without a role is listed by name alone, with no empty brackets.
    EXPECT_THAT(prompt, ::testing::HasSubstr("- **Bo** (friend)\n- **Cy**\n"));
}

TEST_F(TurnTest, HistoryStartsWithTheSummaryAndTheMessagesAfterTheCut) {
    // The cut is at m2, so m1 and m2 are left out and the summary stands in for them. Of the rest,
    // m4 is a tool message and m5 is blank, and neither is sent, which leaves m3 and m6.
    json stored = json::parse(R"({"id": "s1", "persona_id": "p1", "name": "Main", "turn_count": 3,
        "context_summary": "S", "context_cut_id": "m2", "messages": [
        {"id": "m1", "role": "user", "content": "old"}, {"id": "m2", "role": "assistant", "content": "older"},
        {"id": "m3", "role": "user", "content": "kept"}, {"id": "m4", "role": "tool", "content": "tool text"},
        {"id": "m5", "role": "assistant", "content": "  "}, {"id": "m6", "role": "assistant", "content": "reply"}]})");
    ASSERT_TRUE(run_async(store->upsert_session("p1", stored)));
    model.push_stream({FakeModelServer::text("ok")});
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("new"));
    events_until_idle(receiver);
    const auto requests = model.requests();
    const json& sent = requests.at(0)["messages"];
    std::vector<std::string> lines;
    for (const auto& m : sent) lines.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
    lines.erase(lines.begin());  // the preamble
    EXPECT_EQ(lines, (std::vector<std::string>{"user:Summary of the earlier conversation:\nS", "user:kept",
                                               "assistant:reply", "user:new", "user:new"}));
}

TEST_F(TurnTest, MembersOthersStoreMidTurnSurviveAndADeletedSessionStaysDeleted) {
    model.push_stream(call("tasks_write"));
    model.push_stream(call("web_fetch", R"({"url": "https://example.test"})"));
    model.push_stream({FakeModelServer::text("done")});
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("hi"));
    // The web fetch waits for the user; "always" is granted.
    std::optional<PendingSummary> pending;
    // The turn stands still inside web_fetch until the approval is resolved, so the test must wait
    // for the pending entry and answer it before waiting for idle.
    ASSERT_TRUE(vtn::testing::eventually([&] { return (pending = runtime->pending_for_session("p1", "s1")).has_value(); }));
    EXPECT_EQ(pending->tool, "web_fetch");
    EXPECT_EQ(pending->summary, "https://example.test");
    EXPECT_EQ(runtime->approval_persona(pending->id), "p1");
    EXPECT_TRUE(run_async(runtime->resolve_approval_with_effects(pending->id, ApprovalDecision::Always)));
    events_until_idle(receiver);
    auto stored = session();
    // The task list and the grant were both written while the turn was running. Finding them next
    // to the turn's count and answer shows that its saves merge into the row and do not replace
    // it.
    EXPECT_EQ((*stored)["tasks"], json::array({"t"}));
    EXPECT_EQ((*stored)["granted_tool_permissions"], json::array({"web_fetch"}));
    EXPECT_EQ((*stored)["turn_count"], 1);
    EXPECT_EQ((*stored)["messages"].back()["content"], "done");
    // An approval is forgotten once resolved, so its id no longer leads to a persona.
    EXPECT_FALSE(runtime->approval_persona(pending->id));

    model.push_stream(call("file_list"));
    model.push_stream({FakeModelServer::text("after")});
    ASSERT_TRUE(send("delete me"));
    events_until_idle(receiver);
    // The turn still had an answer to save after the tool removed the row; saving must not bring
    // the session back.
    EXPECT_FALSE(session());
}

// Every event sets off a write to the same row from outside the turn, close to the moments when
// the turn saves. A save based on an old copy of the row would lose an answer, a question or the
// marker, and forty turns give that many chances to show it.
TEST_F(TurnTest, AReadMarkerWrittenOnEveryEventLosesNoAnswer) {
    auto receiver = runtime->subscribe("p1", "s1");
    std::uint64_t marks = 0;
    constexpr int kTurns = 40;
    for (int i = 0; i < kTurns; ++i) {
        SCOPED_TRACE(i);
        model.push_stream({FakeModelServer::text("answer " + std::to_string(i))});
        ASSERT_TRUE(send("question " + std::to_string(i)));
        bool idle = false;
        ASSERT_TRUE(vtn::testing::eventually(
            [&] {
                while (auto got = receiver.try_receive())
                    if (const auto* event = std::get_if<json>(&*got)) {
                        // The page marks what it shows as read, as the chat socket's read frame does.
                        json marker{{"read_upto", ++marks}};
                        (void)run_async(store->set_session_members("p1", "s1", std::move(marker)));
                        // Kept once true, since the loop goes on until the receiver is empty. The
                        // marker for the idle event is thus written before the next turn is sent.
                        idle = idle || ((*event)["type"] == "state" && (*event)["state"] == "idle");
                    }
                return idle;
            },
            std::chrono::seconds(20)));
    }
    const auto stored = session();
    ASSERT_TRUE(stored);
    int answers = 0, questions = 0;
    for (const auto& m : (*stored)["messages"]) {
        answers += m["role"] == "assistant" && m["content"].get<std::string>().starts_with("answer ");
        questions += m["role"] == "user";
    }
    EXPECT_EQ(answers, kTurns);
    EXPECT_EQ(questions, kTurns);
    EXPECT_EQ((*stored)["turn_count"], kTurns);
    // Each write is waited for and the number only grows, so the last marker is also the highest.
    EXPECT_EQ((*stored)["read_upto"], marks);
}

TEST_F(TurnTest, ASessionIdOfAnotherPersonaIsRefusedAndItsHistoryKept) {
    const json theirs = json::parse(R"({"id": "s1", "persona_id": "p2", "messages": [{"id": "m", "content": "mine"}]})");
    ASSERT_TRUE(run_async(store->upsert_session("p2", theirs)));
    auto receiver = runtime->subscribe("p1", "s1");
    ASSERT_TRUE(send("hi"));
    std::vector<json> events;
    // Waits for the first event instead of idle, because the refusal itself has to be the first
    // thing announced.
    ASSERT_TRUE(vtn::testing::eventually([&] {
        while (auto got = receiver.try_receive())
            if (const auto* event = std::get_if<json>(&*got)) events.push_back(*event);
        return !events.empty();
    }));
    EXPECT_EQ(events[0]["code"], "storage");
    // The refusal comes before the model is asked, so no history of the other persona can reach a
    // prompt.
    EXPECT_EQ(model.requests().size(), 0u);
    EXPECT_FALSE(session());
    EXPECT_EQ(*run_async(store->get_session("p2", "s1")).value(), theirs);
}

// Streamed text goes out as the answer grows, not once per model delta.
TEST(StreamPacer, ALongAnswerCostsAFewTimesItsLengthAndAShortOneStaysSmooth) {
    using Clock = StreamPacer::Clock;
    struct Case {
        const char* name;
        std::size_t deltas;
        std::size_t delta_len;
        std::chrono::milliseconds step;  // between deltas
    };
    const Case cases[] = {
        {"3,000 deltas of 16 KiB", 3000, 16 * 1024, std::chrono::milliseconds(1)},
        {"10,000 small deltas", 10000, 5, std::chrono::milliseconds(10)},
        {"small deltas in a burst", 10000, 5, std::chrono::milliseconds(0)},
    };
    for (const auto& c : cases) {
        StreamPacer pacer;
        // Time is made up and moved on by each case's step, so the test does not sleep and its
        // results do not depend on the machine.
        auto now = Clock::time_point{} + std::chrono::hours(1);
        std::size_t length = 0, sent_bytes = 0, events = 0;
        Clock::duration longest_gap{};
        auto last = now;
        for (std::size_t i = 0; i < c.deltas; ++i) {
            now += c.step;
            length += c.delta_len;
            // due() takes the length of the whole text so far, not of the new piece. When it says
            // yes it also remembers this length and time, against which the next call is judged.
            if (!pacer.due(length, now)) continue;
            ++events;
            // An event carries the whole text so far, so it costs the full length and not just the
            // new delta.
            sent_bytes += length;
            longest_gap = std::max<Clock::duration>(longest_gap, now - last);
            last = now;
        }
        EXPECT_GE(events, 1u) << c.name;
        // If each event is an eighth longer than the one before, the lengths sum to at most L * (1
        // + 8/9 + 64/81 + ...) = 9 L, which is where a limit of ten times the answer comes from.
        if (length >= StreamPacer::kShortText) {
            // The final message carries the whole answer besides.
            EXPECT_LE(sent_bytes, 10 * length) << c.name;
        } else if (c.step.count() > 0) {
            // The pacer is asked only when a delta arrives, so an event may come up to one step
            // later than the interval.
            EXPECT_LE(longest_gap, StreamPacer::kInterval + c.step) << c.name;
        } else {
            // No time passes here, so growth must do the pacing: from 5 to 50,000 bytes by an
            // eighth each time takes about 78 events.
            EXPECT_LT(events, 100u) << c.name << ": growth alone paces a burst";
        }
    }
    // The first piece of each message goes out at once.
    StreamPacer pacer;
    const auto t = Clock::now();
    EXPECT_TRUE(pacer.due(3, t));
    EXPECT_TRUE(pacer.due(5, t)) << "grown by more than an eighth";
    EXPECT_FALSE(pacer.due(5, t + std::chrono::seconds(1))) << "nothing new";
    // Starts a new message. Without it a length of 1 would be measured against the 5 already sent
    // and count as nothing new.
    pacer.reset();
    EXPECT_TRUE(pacer.due(1, t));
}

TEST(ToolDisplay, ShapesTheStoredToolMessage) {
    struct Case {
        std::string tool;
        agent::ToolOutcome outcome;
        std::string content;
        json metadata;
    };
    const auto text = [](std::string t) { return agent::ToolOutcome(agent::ToolResult::text(std::move(t))); };
    // The cases pin an order of choice for the shown text: a description or text member where the
    // tool has one, else the tool's fixed phrase, else the raw answer. A null attachment gives no
    // metadata, and a failure shows its message. In the last case the empty text part is dropped
    // and the JSON is written with its keys sorted.
    const std::vector<Case> cases = {
        {"file_read", text("a"), "a", nullptr},
        {"speak", text(R"({"file_attachment": {"p": 1}})"), "Spoke aloud.", json::parse(R"({"file_attachment": {"p": 1}})")},
        {"speak", text(R"({"description": "Said it"})"), "Said it", nullptr},
        {"send_file", text(R"({"file_attachment": null})"), "Sent a file.", nullptr},
        {"box_screenshot", text("shot"), "Screenshot captured.", nullptr},
        {"send_inline_site", text(R"({"inline_site": {"s": 1}})"), "Site panel sent.",
         json::parse(R"({"inline_site": {"s": 1}})")},
        {"image_view", text(R"({"viewed_media": 7, "text": "seen"})"), "seen", json::parse(R"({"viewed_media": 7})")},
        // Any tool's JSON answer may carry a file; its text stays.
        {"box_scp", text(R"({"file_attachment": {"f": 2}, "text": "pulled"})"), R"({"file_attachment": {"f": 2}, "text": "pulled"})",
         json::parse(R"({"file_attachment": {"f": 2}})")},
        {"file_read", std::unexpected(agent::ToolFailure{agent::FailureKind::NotFound, "no file"}), "no file", nullptr},
        {"artifacts_create",
         agent::ToolOutcome(*agent::ToolResult::from_parts({agent::TextPart{""}, agent::JsonPart{json::parse(R"({"text": "made", "inline_site": 1})")}})),
         R"({"inline_site":1,"text":"made"})", json::parse(R"({"inline_site": 1})")},
    };
    for (const auto& c : cases) {
        const auto shown = display_tool_result(c.tool, c.outcome);
        EXPECT_EQ(shown.content, c.content) << c.tool;
        EXPECT_EQ(shown.metadata, c.metadata) << c.tool;
    }
}

TEST(UserMessage, SendsOnlyMarkedImagesInsideThePersonaFolder) {
    vtn::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "p1" / "user" / "images");
    std::ofstream(dir.path() / "p1" / "user" / "images" / "a.png") << "PNGDATA";
    std::ofstream(dir.path() / "secret.png") << "SECRET";
    // The link's own path lies inside the persona's folder and its target outside, so a check of
    // the path's text alone would let it through.
    std::filesystem::create_symlink(dir.path() / "secret.png", dir.path() / "p1" / "link.png");
    const auto record = [](std::string path, json pixels = true, std::string mime = "image/png") {
        return json{{"attach_pixels", pixels}, {"mime", mime}, {"path", path}};
    };
    struct Case {
        const char* name;
        json attachments;
        std::size_t images;
    };
    // A refused attachment is left out without an error and the text still goes. The last case
    // shows that workspace_path is looked at before path: when it is present but not text, path is
    // not used instead.
    const std::vector<Case> cases = {
        {"leading slash read inside", json::array({record("/user/images/a.png")}), 1},
        {"not marked", json::array({record("user/images/a.png", false)}), 0},
        {"mime too short", json::array({record("user/images/a.png", true, "image")}), 0},
        {"missing file", json::array({record("nope.png")}), 0},
        {"dot-dot", json::array({record("../secret.png")}), 0},
        {"link out of the folder", json::array({record("link.png")}), 0},
        {"workspace_path not text hides path",
         json::array({json{{"attach_pixels", true}, {"mime", "image/png"}, {"workspace_path", 3}, {"path", "user/images/a.png"}}}), 0},
    };
    for (const auto& c : cases) {
        const json message = user_message(dir.path(), "p1", "look", c.attachments);
        if (c.images == 0) {
            // With no image to send, the content is a plain string and not a list with a single
            // part.
            EXPECT_EQ(message, (json{{"role", "user"}, {"content", "look"}})) << c.name;
        } else {
            // The text is part 0 and the images follow, so one image makes two parts and its link
            // is at index 1.
            ASSERT_EQ(message["content"].size(), 1 + c.images) << c.name;
            EXPECT_EQ(message["content"][1]["image_url"]["url"], "data:image/png;base64,UE5HREFUQQ==") << c.name;
        }
    }
}

}  // namespace
}  // namespace velantrine::server::local::testing
