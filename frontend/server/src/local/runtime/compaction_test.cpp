/*
 * Checks the cut arithmetic on its own and then whole compactions against a scripted model and a
 * store. The fixture's backend reports a context length of 8192 for the model m-1, so the session
 * tests work with the same budget of 6963 as most of the table. Where a request is expected, the
 * test queues the model's answer before it calls compact; afterwards it reads what the model
 * received and what became of the session.
 */
#include "local/runtime/compaction.hpp"

#include <gmock/gmock.h>

#include "local/runtime/turn_fixture_test.hpp"

namespace velantrine::server::local::testing {
namespace {

using vtn::testing::run_async;

// Ids run from m1, odd ones are the user's, and each message repeats one letter, b for m1, c for
// m2 and so on, so a transcript shows which messages it holds.
json messages_of(std::size_t count, std::size_t bytes) {
    json out = json::array();
    for (std::size_t i = 1; i <= count; ++i)
        out.push_back(json{{"id", "m" + std::to_string(i)},
                           {"role", i % 2 ? "user" : "assistant"},
                           {"content", std::string(bytes, static_cast<char>('a' + i))}});
    return out;
}

TEST(CompactionCut, FollowsTheBudgetOfTheContextLength) {
    struct Case {
        const char* name;
        json messages;
        std::uint64_t context;
        bool force;
        std::size_t cut;
    };
    // At 8192 the budget is 6963 and the kept size 9284 bytes. Six messages of 4642 bytes make
    // 27852, a quarter of which is exactly 6963; 18568 bytes must then go, which is just four
    // messages. In the forced case 131072 gives a kept size of 148548, far above the 10000 bytes
    // there.
    const std::vector<Case> cases = {
        {"8192, eight of 4000 bytes", messages_of(8, 4000), 8192, false, 6},
        {"8192, ten of 4000 bytes", messages_of(10, 4000), 8192, false, 8},
        {"8192, just under the budget", messages_of(6, 4641), 8192, false, 0},
        {"8192, just at the budget", messages_of(6, 4642), 8192, false, 4},
        {"three messages, forced", messages_of(3, 100000), 8192, true, 0},
        {"forced but within the kept size", messages_of(4, 2500), 131072, true, 0},
        {"whole conversation would go", json::array({json{{"content", ""}}, json{{"content", ""}}, json{{"content", ""}},
                                                    json{{"content", std::string(40000, 'x')}}}),
         8192, false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(compaction_cut(c.messages, c.context, c.force), c.cut) << c.name;
}

class CompactionTest : public TurnFixture {
protected:
    CompactionTest() { backend.set_chat_models(json::parse(R"([{"id": "m-1", "context_length": 8192}])")); }
    // Saves the session first, so that the compaction has a stored document to merge its two
    // members into.
    fennimar_utils::Result<bool> compact(json& session, bool force = false) {
        auto saved = run_async(store->upsert_session("p1", session));
        EXPECT_TRUE(saved);
        return run_async(compact_session(*runtime, "p1", persona, session, force));
    }
    // Message 0 of a request is the system prompt and message 1 the transcript.
    std::string transcript(std::size_t request) {
        const auto requests = model.requests();
        return requests.at(request)["messages"][1]["content"];
    }
    json persona = json{{"id", "p1"}, {"model", "m-1"}};
};

TEST_F(CompactionTest, SummarisesOnlyWhatTheLastSummaryDoesNotHold) {
    json session{{"id", "s1"}, {"messages", messages_of(8, 4000)}};
    model.push_summary_reply("S1");
    // Comparing the result with true fails for an error as well as for false.
    ASSERT_EQ(compact(session), true);
    EXPECT_EQ(session["context_summary"], "S1");
    EXPECT_EQ(session["context_cut_id"], "m6");
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["stream"], false);
    EXPECT_EQ(requests[0]["messages"][0]["content"], std::string(kSummarizerPrompt));
    const std::string first = transcript(0);
    // Six messages joined by newlines, with none at the end.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 5);
    EXPECT_THAT(first, ::testing::StartsWith("user: bbbb"));
    EXPECT_EQ(model.authorizations()[0], "");

    // Two more messages: the old summary and messages 7 and 8 only.
    for (auto& m : messages_of(10, 4000).get<std::vector<json>>())
        if (m["id"] == "m9" || m["id"] == "m10") session["messages"].push_back(m);
    model.push_summary_reply("S2");
    ASSERT_EQ(compact(session), true);
    // Ten messages make 40000 bytes; less 9284 that leaves 30716 to remove, reached at the eighth
    // message.
    EXPECT_EQ(session["context_cut_id"], "m8");
    const auto& m = session["messages"];
    EXPECT_EQ(transcript(1), "Summary of the earlier conversation:\nS1\nuser: " + m[6]["content"].get<std::string>() +
                                 "\nassistant: " + m[7]["content"].get<std::string>());
    const auto stored = *run_async(store->get_session("p1", "s1"));
    EXPECT_EQ((*stored)["context_summary"], "S2");
    EXPECT_EQ((*stored)["context_cut_id"], "m8");
}

TEST_F(CompactionTest, NothingToDoSendsNoRequest) {
    json few{{"id", "s1"}, {"messages", messages_of(3, 100000)}};
    EXPECT_EQ(compact(few, true), false);
    // Long enough and forced, so the missing model is the one reason left for doing nothing.
    json no_model{{"id", "s1"}, {"messages", messages_of(8, 4000)}};
    persona.erase("model");
    EXPECT_EQ(compact(no_model, true), false);
    persona["model"] = "m-1";
    // A cut that is not after the last one.
    json same{{"id", "s1"}, {"messages", messages_of(8, 4000)}, {"context_cut_id", "m7"}, {"context_summary", "old"}};
    // The sizes alone would cut after m6, but the summary already reaches m7.
    EXPECT_EQ(compact(same), false);
    EXPECT_TRUE(model.requests().empty());
    EXPECT_EQ(same["context_summary"], "old");
}

TEST_F(CompactionTest, FailedSummariesLeaveTheSessionAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty content", [&] { model.push_summary_reply(""); }, "summarizer returned no text"},
        {"status 500", [&] { model.push_status(500, "{}"); }, "summarizer request failed"},
        {"body not JSON", [&] { model.push_status(200, "oops"); }, "summarize body: "},
    };
    for (const auto& c : cases) {
        // An old summary without a cut id: the run starts at the first message, and the value must
        // survive the failure.
        json session{{"id", "s1"}, {"messages", messages_of(8, 4000)}, {"context_summary", "kept"}};
        const json before = session;
        c.script();
        auto result = compact(session);
        ASSERT_FALSE(result) << c.name;
        // A prefix is enough, since the parser's own text follows "summarize body: ".
        EXPECT_THAT(result.error().message.value_or(""), ::testing::StartsWith(c.error)) << c.name;
        // Compares the whole document, so neither a replaced summary nor an added context_cut_id
        // goes unnoticed.
        EXPECT_EQ(session, before) << c.name;
    }
}

}  // namespace
}  // namespace velantrine::server::local::testing
