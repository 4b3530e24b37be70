/*
 * Checks the agent layer from the bottom up: decoding the event stream, assembling chunks into a
 * completion, dispatching tools, streaming one model call, and running several calls with tool
 * rounds between them. The lower tests feed values in directly, while the client and run tests
 * talk HTTP to a scripted fake server owned by the fixture. Those tests queue the server's answers
 * first, then run the coroutine to its end, then compare the items and the requests the server
 * recorded. Items are flattened into short strings so that one comparison covers both content and
 * order.
 */
#include "local/agent.hpp"

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_model_server.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"

namespace {

namespace asio = boost::asio;
namespace agent = velantrine::server::local::agent;
using nlohmann::json;
using vtn::testing::FakeModelServer;
using vtn::testing::run_async;

// ---- event stream decoding ----

TEST(SseDecoder, SplitsEventsWhereverThePiecesAreCut) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> events;
    };
    // The pieces are cut inside a field name, inside the data, and between the two bytes of a CR
    // LF pair, so the decoder has to carry its state from one feed to the next.
    const std::vector<Case> cases = {
        {"whole events", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
        {"cut inside the field name and the data", {"da", "ta: {\"x\"", ":1}\n", "\n"}, {"{\"x\":1}"}},
        {"carriage returns", {"data: a\r\n\r\ndata: b\r", "\n\r\n"}, {"a", "b"}},
        {"comments and other fields skipped", {": keep-alive\n\nevent: message\nid: 3\ndata: a\n\n"}, {"a"}},
        {"data lines of one event joined", {"data: a\ndata: b\n\n"}, {"a\nb"}},
        {"no space after the colon", {"data:a\n\n"}, {"a"}},
        {"an event without data is none", {"event: ping\n\n"}, {}},
    };
    for (const auto& c : cases) {
        agent::SseDecoder decoder;
        std::vector<std::string> events;
        for (const auto& piece : c.pieces)
            for (auto& event : decoder.feed(piece)) events.push_back(std::move(event));
        EXPECT_EQ(events, c.events) << c.name;
        // These inputs end with a blank line, which closes the last event, so nothing may be left
        // over for finish to give.
        EXPECT_EQ(decoder.finish(), std::nullopt) << c.name;
    }
}

// The input has neither a line end nor a blank line, so feed cannot know that the event is
// complete. Only finish, called once the stream is over, may turn the held text into an event.
TEST(SseDecoder, FinishGivesAnEventTheStreamLeftOpen) {
    agent::SseDecoder decoder;
    EXPECT_TRUE(decoder.feed("data: [DONE]").empty());
    EXPECT_EQ(decoder.finish(), "[DONE]");
}

TEST(SseDecoder, ALineAndAnEventAreBounded) {
    constexpr auto kLine = agent::SseDecoder::kMaxLine;
    constexpr auto kEvent = agent::SseDecoder::kMaxEvent;
    // Half the line limit keeps the many-line inputs below that limit, so only the event limit can
    // stop them.
    const std::string half(kLine / 2, 'a');
    struct Case {
        const char* name;
        std::string input;
        std::size_t events;
        std::string error;
    };
    // The line limit counts the field name but not the line end: "data: " is 6 bytes, so kLine - 6
    // letters make a line of exactly kLine bytes, and kLine - 5 make one byte too many. The line
    // that never ends has to fail without its newline ever arriving.
    const std::vector<Case> cases = {
        {"the longest line", "data: " + std::string(kLine - 6, 'a') + "\n\n", 1, ""},
        {"a line past it", "data: " + std::string(kLine - 5, 'a') + "\n\n", 0,
         fmt::format("model stream sent a line over {} bytes", kLine)},
        {"a line that never ends", "data: " + std::string(kLine, 'a'), 0,
         fmt::format("model stream sent a line over {} bytes", kLine)},
        {"an event of many lines", [&] {
             std::string in;
             // A line adds its data plus one byte for the newline that joins it to the next, and
             // the loop stops before the sum would pass kEvent.
             for (std::size_t size = 0; size + half.size() + 1 <= kEvent; size += half.size() + 1)
                 in += "data: " + half + "\n";
             return in + "\n";
         }(), 1, ""},
        {"an event past it", [&] {
             std::string in;
             // Here the loop goes on until the sum has passed kEvent, so the event must be refused
             // although its single lines are short enough.
             for (std::size_t size = 0; size <= kEvent; size += half.size() + 1) in += "data: " + half + "\n";
             return in + "\n";
         }(), 0, fmt::format("model stream sent an event over {} bytes", kEvent)},
    };
    for (const auto& c : cases) {
        agent::SseDecoder decoder;
        std::size_t events = 0;
        // In pieces of 64 KiB, as a stream brings it.
        for (std::size_t at = 0; at < c.input.size(); at += 65536)
            events += decoder.feed(std::string_view(c.input).substr(at, 65536)).size();
        EXPECT_EQ(events, c.events) << c.name;
        // An unset error reads as an empty string, which is how the table marks the inputs that
        // must pass.
        EXPECT_EQ(decoder.error().value_or(""), c.error) << c.name;
    }
}

// ---- chunk assembly ----

TEST(CompletionAssembler, JoinsToolCallPiecesByIndex) {
    // Pieces belong together by index, not by arrival; the id and name come only with a call's
    // first piece. Index 1 collects {"pa and th":"x"} into {"path":"x"}, while index 0 is filled
    // in between.
    agent::CompletionAssembler assembler;
    // Two calls, the second announced first, arguments split mid-token.
    for (const auto& chunk : {FakeModelServer::tool_call(1, "call-b", "file_read", "{\"pa"),
                              FakeModelServer::tool_call(0, "call-a", "wait", "{\"seconds\""),
                              FakeModelServer::tool_call(1, std::nullopt, std::nullopt, "th\":\"x\"}"),
                              FakeModelServer::tool_call(0, std::nullopt, std::nullopt, ":2}"),
                              FakeModelServer::finish("tool_calls")})
        EXPECT_TRUE(assembler.add(chunk).empty());
    const auto done = assembler.finish();
    // The calls come out in index order, so call-a is first although call-b was announced before
    // it.
    EXPECT_EQ(done.tool_calls, (std::vector<agent::ToolCall>{{"call-a", "wait", "{\"seconds\":2}"},
                                                             {"call-b", "file_read", "{\"path\":\"x\"}"}}));
    EXPECT_EQ(done.finish_reason, "tool_calls");
    // No usage chunk was sent, and that must stay distinguishable from a usage of zero.
    EXPECT_FALSE(done.usage);
}

TEST(CompletionAssembler, GivesDeltasAndKeepsTextReasoningAndUsage) {
    agent::CompletionAssembler assembler;
    auto items = assembler.add(FakeModelServer::reasoning("think"));
    ASSERT_EQ(items.size(), 1u);
    // std::get throws when the item holds another type, so this line checks the kind of the delta
    // as well as its text.
    EXPECT_EQ(std::get<agent::ReasoningDelta>(items[0]).text, "think");
    items = assembler.add(FakeModelServer::text("Hel"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<agent::TextDelta>(items[0]).text, "Hel");
    assembler.add(FakeModelServer::text("lo"));
    // Empty and non-text deltas give nothing.
    EXPECT_TRUE(assembler.add(json{{"choices", json::array({json{{"delta", json{{"content", ""}}}}})}}).empty());
    // A null content must be skipped rather than read as a string, since reading it as one would
    // throw in the JSON library.
    EXPECT_TRUE(assembler.add(json{{"choices", json::array({json{{"delta", json{{"content", nullptr}}}}})}}).empty());
    assembler.add(FakeModelServer::usage(7, 3));
    const auto done = assembler.finish();
    EXPECT_EQ(done.text, "Hello");
    EXPECT_EQ(done.reasoning, "think");
    // The last number is the total: 7 and 3 make 10.
    EXPECT_EQ(done.usage, (agent::Usage{7, 3, 10}));
}

// ---- tools and dispatch ----

agent::Tool echo_tool() {
    // Answers with the compact dump of the parsed arguments, so a test sees what reached the
    // handler after parsing rather than the raw string of the call.
    return agent::Tool{"echo", "Repeats its arguments.", json{{"type", "object"}}, [](json arguments) -> asio::awaitable<agent::ToolOutcome> {
                           co_return agent::ToolResult::text(arguments.dump());
                       }};
}

// Keeps the calls in the order dispatch announces them and lets them pass without waiting.
struct RecordingHook : agent::DispatchHook {
    std::vector<agent::ToolCall> seen;
    asio::awaitable<void> before_dispatch(const agent::ToolCall& call) override {
        seen.push_back(call);
        co_return;
    }
};

// Empty arguments count as an empty object, so "" reaches the tool as {}. A valid array and a
// cut-off object both fail with the same message, because the arguments must parse and also be an
// object. In the table either the text or the failure is set, and the check below relies on that
// when it dereferences the failure.
TEST(Dispatch, RunsTheNamedToolAfterTheHooksAndReportsWhatItCannotRun) {
    struct Case {
        agent::ToolCall call;
        std::optional<std::string> text;
        std::optional<agent::ToolFailure> failure;
    };
    const std::vector<Case> cases = {
        {{"c1", "echo", "{\"a\":1}"}, "{\"a\":1}", std::nullopt},
        {{"c2", "echo", ""}, "{}", std::nullopt},
        {{"c3", "echo", "[1]"}, std::nullopt,
         agent::ToolFailure{agent::FailureKind::InvalidArguments, "arguments of `echo` are not a JSON object"}},
        {{"c4", "echo", "{\"a\""}, std::nullopt,
         agent::ToolFailure{agent::FailureKind::InvalidArguments, "arguments of `echo` are not a JSON object"}},
        {{"c5", "nope", "{}"}, std::nullopt, agent::ToolFailure{agent::FailureKind::NotFound, "unknown tool `nope`"}},
    };
    const std::vector<agent::Tool> tools{echo_tool()};
    for (const auto& c : cases) {
        // A new hook for each case keeps the calls of earlier cases out of the comparison.
        auto hook = std::make_shared<RecordingHook>();
        const auto outcome = run_async(agent::dispatch(tools, c.call, {hook}));
        // The hook hears of every call, even one that then fails.
        EXPECT_EQ(hook->seen, std::vector<agent::ToolCall>{c.call}) << c.call.id;
        if (c.text) {
            // Asserting first ends the test before a failed outcome is dereferenced.
            ASSERT_TRUE(outcome) << c.call.id;
            EXPECT_EQ(outcome->joined_text(), *c.text) << c.call.id;
        } else {
            ASSERT_FALSE(outcome) << c.call.id;
            EXPECT_EQ(outcome.error(), *c.failure) << c.call.id;
        }
    }
}

// A wrapper replaces only the handler and gets the inner tool along with the arguments, so it can
// refuse by itself or pass the call on. The model must see no difference, which is why the two
// descriptions sent to it are compared.
TEST(Tool, AWrapperKeepsNameDescriptionAndSchemaAndCanRefuse) {
    const auto inner = echo_tool();
    const auto outer = inner.wrapped([](const agent::Tool& wrapped, json arguments) -> asio::awaitable<agent::ToolOutcome> {
        if (arguments.contains("deny"))
            co_return std::unexpected(agent::ToolFailure{agent::FailureKind::PermissionDenied, "denied"});
        co_return co_await wrapped.handler(std::move(arguments));
    });
    EXPECT_EQ(outer.to_openai(), inner.to_openai());
    // Comparing parsed JSON makes the order of members irrelevant, while a missing or additional
    // member still fails.
    EXPECT_EQ(outer.to_openai(),
              json::parse(R"({"type":"function","function":{"name":"echo","description":"Repeats its arguments.",)"
                          R"("parameters":{"type":"object"}}})"));
    EXPECT_EQ(run_async(outer.handler(json{{"x", 1}}))->joined_text(), "{\"x\":1}");
    EXPECT_EQ(run_async(outer.handler(json{{"deny", true}})).error().kind, agent::FailureKind::PermissionDenied);
}

// An empty list and an image ahead of the text are refused, so callers have to test the result
// before using it. In the accepted list the JSON part and the second text may follow the image.
TEST(ToolResult, RefusesPartsWithoutATextBeforeTheImage) {
    using agent::ContentPart;
    EXPECT_FALSE(agent::ToolResult::from_parts({}));
    EXPECT_FALSE(agent::ToolResult::from_parts({ContentPart{agent::ImagePart{"x", agent::MediaType::Png}},
                                                ContentPart{agent::TextPart{"a"}}}));
    const auto result = agent::ToolResult::from_parts({ContentPart{agent::TextPart{"seen"}},
                                                       ContentPart{agent::ImagePart{"png", agent::MediaType::Png}},
                                                       ContentPart{agent::JsonPart{json{{"k", 1}}}},
                                                       ContentPart{agent::TextPart{"more"}}});
    ASSERT_TRUE(result);
    // Only the text parts are joined, with a newline between them; the image and the JSON part
    // leave no trace here.
    EXPECT_EQ(result->joined_text(), "seen\nmore");
    ASSERT_TRUE(result->first_image());
    EXPECT_EQ(result->first_image()->bytes, "png");
    ASSERT_TRUE(result->structured());
    EXPECT_EQ(*result->structured(), (json{{"k", 1}}));
}

TEST(FailureKind, AllNineHaveNames) {
    using K = agent::FailureKind;
    // A set drops duplicates, so two kinds sharing one name would bring the count below nine. The
    // kinds are listed by hand below, and a new one has to be added there and in the count.
    std::set<std::string_view> names;
    for (const auto kind : {K::InvalidArguments, K::Timeout, K::Cancelled, K::NotFound, K::PermissionDenied,
                            K::RateLimited, K::Provider, K::Network, K::Other})
        names.insert(agent::to_string(kind));
    EXPECT_EQ(names.size(), 9u);
}

// ---- the streaming client against a scripted server ----

asio::awaitable<std::vector<agent::ModelItem>> collect(std::unique_ptr<agent::ModelStream> stream) {
    std::vector<agent::ModelItem> items;
    // The bound lets a stream that never reports its end fail a comparison instead of hanging the
    // test. Normally the loop ends at the first empty item.
    for (int i = 0; i < 1000; ++i) {
        auto item = co_await stream->next();
        if (!item) break;
        items.push_back(std::move(*item));
    }
    co_return items;
}

// "T:Hel", "R:x", "C:<text>|<calls>", "E:<message>"
std::vector<std::string> summary(const std::vector<agent::ModelItem>& items) {
    // An item that matches none of the types below leaves no line, so a test that cares about such
    // items has to look at them directly.
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (const auto* t = std::get_if<agent::TextDelta>(&item)) out.push_back("T:" + t->text);
        if (const auto* r = std::get_if<agent::ReasoningDelta>(&item)) out.push_back("R:" + r->text);
        if (const auto* e = std::get_if<agent::StreamError>(&item)) out.push_back("E:" + e->message);
        if (const auto* c = std::get_if<agent::Completion>(&item)) {
            // Usage, reasoning and call ids are left out of the line and need their own checks.
            // Text "Hello" with one call gives C:Hello|echo{"a":1}; and the bar stays even without
            // calls.
            std::string line = "C:" + c->text + "|";
            for (const auto& call : c->tool_calls) line += call.name + call.arguments + ";";
            out.push_back(line);
        }
    }
    return out;
}

// Gives a test its own fake model server and a client pointed at it. A test queues the answers on
// the server before it calls run, because run returns only once the stream has been read to its
// end.
class ChatClientTest : public ::testing::Test {
protected:
    agent::ChatClient client(asio::any_io_executor executor) const {
        return agent::ChatClient(fennimar_utils::http::HttpClient(executor, model.base_url() + "/api/web/personas/p1"),
                                 "sk-local", "m-1");
    }
    std::vector<agent::ModelItem> run(json messages = json::array(), json tools = json::array()) {
        // The lambda is called on the spot, and its coroutine reaches the captured references
        // through the lambda object. That object lives until run_async has returned; keeping the
        // awaitable for later would leave the references dangling.
        return run_async([&]() -> asio::awaitable<std::vector<agent::ModelItem>> {
            auto c = client(co_await asio::this_coro::executor);
            co_return co_await collect(co_await c.stream(messages, tools));
        }());
    }
    FakeModelServer model;
};

TEST_F(ChatClientTest, StreamsDeltasThenOneCompletionAndSendsTheRequestWithTheKey) {
    model.push_stream({FakeModelServer::reasoning("hm"), FakeModelServer::text("Hel"), FakeModelServer::text("lo"),
                       FakeModelServer::tool_call(0, "call-1", "echo", "{\"a\":"),
                       FakeModelServer::tool_call(0, std::nullopt, std::nullopt, "1}"),
                       FakeModelServer::finish("tool_calls"), FakeModelServer::usage(5, 2)});
    const json messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
    const json tools = json::array({echo_tool().to_openai()});
    const auto items = run(messages, tools);
    // The pieces of the tool call give no items of their own; the call shows up only in the
    // completion, which comes last and repeats the whole text.
    EXPECT_EQ(summary(items), (std::vector<std::string>{"R:hm", "T:Hel", "T:lo", "C:Hello|echo{\"a\":1};"}));
    const auto& done = std::get<agent::Completion>(items.back());
    EXPECT_EQ(done.usage, (agent::Usage{5, 2, 7}));
    EXPECT_EQ(done.tool_calls.at(0).id, "call-1");

    ASSERT_EQ(model.requests().size(), 1u);
    // The whole body is compared, so an additional member in the request fails the test just as a
    // missing one does.
    EXPECT_EQ(model.requests()[0], (json{{"model", "m-1"},
                                         {"messages", messages},
                                         {"stream", true},
                                         {"stream_options", json{{"include_usage", true}}},
                                         {"tools", tools}}));
    EXPECT_EQ(model.authorizations(), std::vector<std::string>{"Bearer sk-local"});
    // The client adds /chat/completions to the base address from the fixture, which already
    // carries a path of its own.
    EXPECT_EQ(model.server().requests().at(0).path, "/api/web/personas/p1/chat/completions");
}

TEST_F(ChatClientTest, NoToolsMeansNoToolsMember) {
    model.push_summary("short");
    EXPECT_EQ(summary(run()), (std::vector<std::string>{"T:short", "C:short|"}));
    // An empty tool list must leave the member out rather than send an empty array.
    EXPECT_FALSE(model.requests().at(0).contains("tools"));
}

TEST_F(ChatClientTest, EventsCutAcrossPiecesStillParse) {
    // The cuts fall inside the word "content", between the two newlines that close the event, and
    // inside the end marker.
    model.push_raw({"data: {\"choices\":[{\"delta\":{\"con", "tent\":\"ab\"}}]}\n", "\ndata: [DO", "NE]\n\n"});
    EXPECT_EQ(summary(run()), (std::vector<std::string>{"T:ab", "C:ab|"}));
}

// A failure has to come as one error item after the deltas already given, with no completion
// beside it, so a half-finished answer cannot pass for a whole one. This holds even where the end
// marker still follows, as with the broken chunk and the error chunk.
TEST_F(ChatClientTest, BrokenOrFailedStreamsEndInOneErrorItem) {
    struct Case {
        const char* name;
        std::function<void(FakeModelServer&)> script;
        std::vector<std::string> prefix;  // items before the error
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"status outside 2xx", [](FakeModelServer& m) { m.push_status(402, "{\"error\":\"no credits\"}"); }, {},
         "402 Payment Required: {\"error\":\"no credits\"}"},
        {"connection dropped mid-stream",
         [](FakeModelServer& m) { m.push_stream({FakeModelServer::text("Hel")}, true); }, {"T:Hel"},
         "model stream failed"},
        {"clean end without the end marker",
         [](FakeModelServer& m) { m.push_raw({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}); }, {"T:a"},
         "model stream ended before its end marker"},
        {"chunk that is not JSON", [](FakeModelServer& m) { m.push_raw({"data: {oops\n\ndata: [DONE]\n\n"}); }, {},
         "not JSON: {oops"},
        {"error chunk", [](FakeModelServer& m) {
             m.push_raw({"data: {\"error\":{\"message\":\"overloaded\"}}\n\ndata: [DONE]\n\n"});
         }, {}, "overloaded"},
    };
    for (const auto& c : cases) {
        c.script(model);
        const auto items = summary(run());
        // Stopping here on a wrong count also protects the lines below, which need at least one
        // item to take the last one off.
        ASSERT_EQ(items.size(), c.prefix.size() + 1) << c.name;
        EXPECT_EQ(std::vector<std::string>(items.begin(), items.end() - 1), c.prefix) << c.name;
        EXPECT_THAT(items.back(), ::testing::StartsWith("E:")) << c.name;
        EXPECT_THAT(items.back(), ::testing::HasSubstr(c.error_part)) << c.name;
    }
}

// "data: " and then a line of 1 GiB that never ends, made as it is sent.
class EndlessLine final : public velantrine::net::BodySource {
public:
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (sent_ == 0) {
            ++sent_;
            co_return std::optional<std::string>("data: ");
        }
        // The counter is 1 after the prefix, so the values 1 to 1024 give 1024 pieces and the next
        // call ends the body.
        if (sent_++ > 1024) co_return std::optional<std::string>();
        // A piece is 1 MiB and is built only when asked for, so the source itself never holds the
        // full 1 GiB.
        co_return std::optional<std::string>(std::string(std::size_t{1} << 20, 'x'));
    }

private:
    std::size_t sent_ = 0;
};

// The client has to give up at the line limit while the server is still sending. Checking the
// error alone would not show that the line had not been stored first, so the heap is measured too.
TEST_F(ChatClientTest, AnEndlessLineEndsTheTurnWithoutGrowingTheServer) {
    model.server().on("POST", "/api/web/personas/p1/chat/completions", [](const vtn::testing::Request&) {
        auto r = vtn::testing::Response::empty(200);
        r.headers.emplace_back("Content-Type", "text/event-stream");
        // The body source counts its pieces and cannot start over, so a request needs a new one.
        r.stream = std::make_shared<EndlessLine>();
        return r;
    });
    std::vector<std::string> items;
    const auto growth = vtn::testing::heap_growth_during([&] { items = summary(run()); });
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], fmt::format("E:model stream sent a line over {} bytes", agent::SseDecoder::kMaxLine));
    // 64 MiB is a sixteenth of what the server offers, so holding the whole line would go far past
    // it.
    EXPECT_LT(growth, std::size_t{64} << 20);
}

// Nothing normally listens on port 1 of the loopback interface, so connecting fails. The failure
// must arrive as an item of the stream, and its text is not compared.
TEST(ChatClient, UnreachableServerIsAnErrorItem) {
    const auto items = run_async([]() -> asio::awaitable<std::vector<agent::ModelItem>> {
        agent::ChatClient client(fennimar_utils::http::HttpClient(co_await asio::this_coro::executor, "http://127.0.0.1:1"),
                                 "", "m");
        co_return co_await collect(co_await client.stream(json::array(), json::array()));
    }());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<agent::StreamError>(items[0]));
}

// ---- the agent run: several model calls with tool rounds ----

// "T:..", "R:..", "call:name(args)", "result:name=text", "final:text", "E:.."
std::vector<std::string> run_summary(const std::vector<agent::AgentItem>& items) {
    // A tool round leaves two lines, one for the call and one for its result, so the list also
    // shows whether a call finished before the next began.
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (const auto* t = std::get_if<agent::TextDelta>(&item)) out.push_back("T:" + t->text);
        if (const auto* r = std::get_if<agent::ReasoningDelta>(&item)) out.push_back("R:" + r->text);
        if (const auto* c = std::get_if<agent::ToolCallItem>(&item))
            out.push_back("call:" + c->call.name + "(" + c->call.arguments + ")");
        if (const auto* r = std::get_if<agent::ToolResultItem>(&item))
            out.push_back("result:" + r->call.name + "=" + agent::model_text(r->outcome));
        if (const auto* f = std::get_if<agent::FinalResponse>(&item)) out.push_back("final:" + f->text);
        if (const auto* e = std::get_if<agent::StreamError>(&item)) out.push_back("E:" + e->message);
    }
    return out;
}

// Adds two tools and a run with a fixed history to the client fixture. The tools run inside the
// test, so it can check both what the run reported and which tools were really executed.
class AgentRunTest : public ChatClientTest {
protected:
    // `echo` answers its "v"; `picture` answers a text and a PNG.
    agent::AgentSpec spec() {
        agent::AgentSpec spec{"be brief", {}, {}, 16};
        // The handler writes to the fixture through this, so the spec must not be used after the
        // test object is gone.
        spec.tools.push_back({"echo", "echoes", json{{"type", "object"}}, [this](json args) -> asio::awaitable<agent::ToolOutcome> {
                                  // A missing "v" is recorded as an empty string, so the length of
                                  // the list still tells how often the tool ran.
                                  order.push_back(args.value("v", ""));
                                  co_return agent::ToolResult::text(args.value("v", ""));
                              }});
        spec.tools.push_back({"picture", "draws", json{{"type", "object"}}, [](json) -> asio::awaitable<agent::ToolOutcome> {
                                  // The parts can be dereferenced without a test because the text
                                  // stands before the image, which from_parts accepts. The hex
                                  // escape ends at the P, since that is not a hex digit, so the
                                  // image is four bytes long.
                                  co_return *agent::ToolResult::from_parts(
                                      {agent::TextPart{"drawn"}, agent::ImagePart{"\x89PNG", agent::MediaType::Png}});
                              }});
        return spec;
    }
    std::vector<agent::AgentItem> run_agent(agent::AgentSpec spec, std::size_t stop_after = 1000) {
        return run_async([&]() -> asio::awaitable<std::vector<agent::AgentItem>> {
            auto c = client(co_await asio::this_coro::executor);
            std::vector<agent::AgentItem> items;
            // Named first: g++ 12 cannot build these temporaries inside co_await.
            json history = json::parse(R"([{"role": "user", "content": "before"}])");
            json prompt = json::parse(R"({"role": "user", "content": "now"})");
            agent::AgentSink sink = [&](agent::AgentItem item) -> asio::awaitable<bool> {
                items.push_back(std::move(item));
                // False tells the run to stop. The item is stored before the comparison, so a
                // stop_after of 1 still keeps the first item.
                co_return items.size() < stop_after;
            };
            co_await agent::run_agent(c, spec, std::move(history), std::move(prompt), sink);
            co_return items;
        }());
    }
    // Builds the chunks of one model answer that asks for the given tools, with the ids c0, c1 and
    // so on in the order of the list.
    static std::vector<json> call_round(std::vector<std::pair<std::string, std::string>> calls) {
        std::vector<json> chunks;
        std::uint64_t index = 0;
        for (auto& [name, args] : calls) {
            // Arguments split over two pieces.
            const std::string id = "c" + std::to_string(index);
            chunks.push_back(FakeModelServer::tool_call(index, id, name, args.substr(0, 1)));
            // Arguments must have at least one character, because substr(1) throws on an empty
            // string. "{}" is sent as "{" and then "}".
            chunks.push_back(FakeModelServer::tool_call(index, std::nullopt, std::nullopt, args.substr(1)));
            ++index;
        }
        chunks.push_back(FakeModelServer::finish("tool_calls"));
        return chunks;
    }
    std::vector<std::string> order;
};

TEST_F(AgentRunTest, ToolRoundsRunInOrderAndTheirImagesFollowAsAUserMessage) {
    model.push_stream(call_round({{"echo", R"({"v":"one"})"}, {"picture", "{}"}, {"echo", R"({"v":"two"})"}}));
    model.push_stream({FakeModelServer::text("Fi"), FakeModelServer::text("ne"), FakeModelServer::usage(9, 2)});
    const auto items = run_summary(run_agent(spec()));
    // The picture's result shows only its text here; the image has to reach the model by another
    // way, checked below.
    EXPECT_EQ(items, (std::vector<std::string>{"call:echo({\"v\":\"one\"})", "result:echo=one", "call:picture({})",
                                               "result:picture=drawn", "call:echo({\"v\":\"two\"})", "result:echo=two",
                                               "T:Fi", "T:ne", "final:Fine"}));
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));

    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json& first = requests[0]["messages"];
    EXPECT_EQ(first, json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"before"},
                                     {"role":"user","content":"now"}])"));
    EXPECT_EQ(requests[0]["tools"].size(), 2u);
    const json& second = requests[1]["messages"];
    // Eight messages: the system text, the history, the prompt, the assistant's answer with its
    // three calls, three tool results and the user message with the image. The image comes after
    // the last result, so the results directly follow the answer they belong to.
    ASSERT_EQ(second.size(), 8u);
    EXPECT_EQ(second[3]["role"], "assistant");
    EXPECT_EQ(second[3]["tool_calls"].size(), 3u);
    EXPECT_EQ(second[3]["tool_calls"][2]["function"]["arguments"], R"({"v":"two"})");
    for (int i = 4; i < 7; ++i) EXPECT_EQ(second[i]["role"], "tool") << i;
    EXPECT_EQ(second[5], (json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "drawn"}}));
    EXPECT_EQ(second[7]["role"], "user");
    // The four image bytes become eight base64 characters, the last two of them padding.
    EXPECT_EQ(second[7]["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw==");
}

TEST_F(AgentRunTest, EndsAtTheModelCallLimitWithAnErrorAndAtTheSinksStop) {
    auto limited = spec();
    limited.max_model_calls = 3;
    for (int i = 0; i < 3; ++i) model.push_stream(call_round({{"echo", R"({"v":"x"})"}}));
    const auto items = run_summary(run_agent(limited));
    // The first two answers give a call and a result each, which makes four items, and the error
    // is the fifth. The third answer uses up the limit, so no request would be left to carry its
    // result back to the model.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[3], "result:echo=x");
    EXPECT_THAT(items.back(), ::testing::AllOf(::testing::StartsWith("E:"), ::testing::HasSubstr("3 model calls")));
    // The third answer's call is not run.
    EXPECT_EQ(order.size(), 2u);
    EXPECT_EQ(model.requests().size(), 3u);

    // A sink that says stop after the first call item: nothing runs.
    order.clear();
    model.push_stream(call_round({{"echo", R"({"v":"y"})"}}));
    // The call item reaches the sink before the tool runs, so a sink can still prevent it. The run
    // then ends without an error or a final item.
    EXPECT_EQ(run_summary(run_agent(spec(), 1)), std::vector<std::string>{"call:echo({\"v\":\"y\"})"});
    EXPECT_TRUE(order.empty());
}

// The second answer is a plain 500 status, so the run ends with the call, its result and the
// error. The finished tool round stays in the list, and no final response follows.
TEST_F(AgentRunTest, AStreamErrorAfterAToolRoundEndsTheRun) {
    model.push_stream(call_round({{"echo", R"({"v":"x"})"}}));
    model.push_status(500, "down");
    const auto items = run_summary(run_agent(spec()));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1], "result:echo=x");
    EXPECT_THAT(items[2], ::testing::AllOf(::testing::StartsWith("E:"), ::testing::HasSubstr("500")));
}

}  // namespace
