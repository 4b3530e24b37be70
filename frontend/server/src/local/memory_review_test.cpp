/*
 * Runs the memory review coroutines against a real store and runtime with a scripted model server,
 * then checks what was asked, stored, notified and pushed. A test seeds personas and sessions,
 * queues a reply with `model.push_status` or installs a route handler, and only then starts the
 * review, since the answer has to be in place when the request arrives. `run_async` turns a
 * coroutine into a blocking call, so overlap is made on purpose with `std::async` or from inside a
 * handler. The notifier and the web session file are shared with the code under test: the fixture
 * sets both up, and tests change accounts by rewriting the file.
 */
#include "local/memory_review.hpp"

#include <gtest/gtest.h>

#include <future>

#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/tools/memory_tools.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "log_capture_test.hpp"
#include "native/notifier.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::memory_review {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

// Shows nothing; keeps what it was asked to show.
struct RecordingNotifier : native::Notifier {
    // Guards `shown`, so a delivery on another thread cannot race with the test's reads.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
    // Grants at once, so a caller that waits for permission goes on to `deliver`.
    void request_permission(std::function<void(bool)> answer) override { answer(true); }
    void deliver(const std::string& title, const std::string& body, const std::string&, Clicked) override {
        std::lock_guard lock(mutex);
        shown.emplace_back(title, body);
    }
    // Returns a copy made under the lock, so callers can compare and index it without holding the
    // mutex.
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

// Arguments of a single edit; the same object also serves as an element of an `operations` list.
json op(const char* action, const char* section, const char* content) {
    return json{{"action", action}, {"section", section}, {"content", content}};
}

// A completion whose message makes these tool calls, as (name, arguments).
std::string reply_with_calls(std::vector<std::pair<std::string, json>> calls) {
    json list = json::array();
    // Arguments are dumped to a string because the chat-completions format carries them as text,
    // not as a nested object.
    for (auto& [name, args] : calls)
        list.push_back({{"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}});
    json message{{"role", "assistant"}, {"content", nullptr}};
    // With no calls the key is left out altogether, so `reply_with_calls({})` is the editor's way
    // of proposing nothing.
    if (!list.empty()) message["tool_calls"] = list;
    return json{{"choices", json::array({json{{"index", 0}, {"message", message}}})}}.dump();
}

// Roles alternate from "user", so `messages(1)` is a lone user message and `messages(2)` is a full
// exchange.
json messages(int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i)
        out.push_back({{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"}, {"content", "hello"}});
    return out;
}

class MemoryReview : public testing::TurnFixture {
protected:
    // Well apart from `kNow`, so a stored marker tells whether the time came from the argument of
    // `sweep_once` or from the runtime's clock.
    static constexpr std::uint64_t kSweep = kNow + 100'000;

    // `notifier` and `home` are initialised before this body runs, so the recorder exists and the
    // temporary home is in place when `sign_in` writes the session file.
    MemoryReview() {
        native::set_notifier(notifier);
        sign_in();
    }
    // The address equals the `user_address` that `add_persona` stores, which makes those personas
    // belong to the signed-in account.
    static void sign_in() {
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xabc"));
    }
    static void sign_out() { backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt); }

    // Stores a persona that is due for review; `members` replace the defaults, so `{"model", ""}`
    // gives one without a model. A failed ASSERT leaves only this helper, so callers that must
    // stop wrap the call in ASSERT_NO_FATAL_FAILURE.
    void add_persona(const std::string& id, json members = json::object()) {
        json doc{{"id", id}, {"model", "m-1"}, {"name", "Ada"}, {"user_address", "0xabc"}, {"last_memory_review_at", 0}};
        doc.update(members);
        ASSERT_TRUE(run_async(store->insert_persona(doc)));
        std::filesystem::create_directories(workspaces() / id);
    }
    // The defaults just meet the sweep's conditions: ten turns, no review marker, two messages. A
    // case can thus override one member to test one condition.
    void add_session(const std::string& persona, json members) {
        json doc{{"id", "s1"}, {"name", "chat"}, {"turn_count", 10}, {"created_at", 5}, {"messages", messages(2)}};
        doc.update(members);
        ASSERT_TRUE(run_async(store->upsert_session(persona, doc)));
    }
    // A persona the store does not hold reads as null JSON.
    json persona(const std::string& id) { return run_async(store->get_persona(id))->value_or(json()); }
    json stored_session(const std::string& persona, const std::string& id) {
        return run_async(store->get_session(persona, id))->value_or(json());
    }
    // Leaves `notify` empty, so notifications take the native path and end in the recorder.
    Options quiet() const { return Options{}; }

    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    vtn::testing::TempHome home;
};

// Each case gets a persona of its own and one sweep. The model always fails, which separates the
// markers set before asking from anything a successful reply would do.
TEST_F(MemoryReview, TheSweepPicksOneSessionAndMarksItBeforeAsking) {
    struct Case {
        const char* what;
        json persona;
        // Each entry is laid over the defaults of `add_session`, so an empty object means one
        // eligible session "s1".
        std::vector<json> sessions;
        const char* reviewed;  // the session asked about, or none
        bool working = false;
    };
    // Limits are tried from both sides: an age of 3,600 s is due and 3,599 s is not; 13 - 3 = 10
    // new turns are enough and 12 - 3 = 9 are not. A review time in the future must count as not
    // due, though an unsigned subtraction would wrap to a huge age. In the newest-session case
    // "few" has the latest `created_at` but only two turns, so eligibility has to be settled
    // before age.
    const Case cases[] = {
        {"reviewed 3,599 s ago", {{"last_memory_review_at", kSweep - 3599}}, {json::object()}, nullptr},
        {"reviewed 3,600 s ago", {{"last_memory_review_at", kSweep - 3600}}, {json::object()}, "s1"},
        {"review time in the future", {{"last_memory_review_at", kSweep + 5}}, {json::object()}, nullptr},
        {"9 new turns", json::object(), {{{"turn_count", 12}, {"memory_review_turn", 3}}}, nullptr},
        {"10 new turns", json::object(), {{{"turn_count", 13}, {"memory_review_turn", 3}}}, "s1"},
        {"one message", json::object(), {{{"messages", messages(1)}}}, nullptr},
        {"simple chat", {{"is_simple_chat", true}}, {json::object()}, nullptr},
        {"sub-agent session", json::object(), {{{"name", "chat::helper"}}}, nullptr},
        {"newest eligible session",
         json::object(),
         {{{"id", "old"}, {"created_at", 1}}, {{"id", "new"}, {"created_at", 9}}, {{"id", "few"}, {"created_at", 20}, {"turn_count", 2}}},
         "new"},
        {"equal ages: the later one", json::object(), {{{"id", "a"}, {"created_at", 4}}, {{"id", "b"}, {"created_at", 4}}}, "b"},
        {"another session working", json::object(), {{{"id", "s1"}}, {{"id", "busy"}, {"turn_count", 0}}}, nullptr, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Session ids are the store's keys: the last case's sessions go first.
        if (n > 0) {
            // `n` still holds the previous case's number here. Deleting that persona also leaves
            // the sweep a single candidate, so the request count can grow by one at most.
            ASSERT_TRUE(run_async(store->delete_persona("p" + std::to_string(n) + "x")));
        }
        const std::string id = "p" + std::to_string(++n) + "x";
        add_persona(id, c.persona);
        for (const auto& s : c.sessions) add_session(id, s);
        // "busy" has no turns to review itself; its running turn alone must hold back "s1", which
        // is otherwise due.
        if (c.working) runtime->session(id, "busy")->working->store(true);
        const auto asked_before = model.requests().size();
        // Every case queues the same reply, so one left over from a case that asks nothing cannot
        // alter a later one.
        model.push_status(500, "down");

        // The editor's 500 must not surface here: a failed review does not fail the sweep.
        ASSERT_TRUE(run_async(sweep_once(runtime, kSweep, quiet()))) << c.what;

        EXPECT_EQ(model.requests().size(), asked_before + (c.reviewed ? 1 : 0)) << c.what;
        const json after = persona(id);
        if (!c.reviewed) {
            EXPECT_EQ(after["last_memory_review_at"], c.persona.value("last_memory_review_at", json(0))) << c.what;
            // A marker that was absent must stay absent; both sides then fall back to null.
            for (const auto& s : c.sessions)
                EXPECT_EQ(stored_session(id, s.value("id", "s1")).value("memory_review_turn", json()),
                          s.value("memory_review_turn", json()))
                    << c.what;
            continue;
        }
        // A failed review keeps its markers.
        EXPECT_EQ(after["last_memory_review_at"], kSweep) << c.what;
        // Only the chosen session's marker moves, and it moves to the session's own turn count: 13
        // turns with a marker of 3 become a marker of 13.
        for (const auto& s : c.sessions) {
            const json stored = stored_session(id, s.value("id", "s1"));
            if (stored["id"] == c.reviewed) {
                EXPECT_EQ(stored["memory_review_turn"], stored["turn_count"]) << c.what;
                continue;
            }
            EXPECT_EQ(stored.value("memory_review_turn", json()), s.value("memory_review_turn", json())) << c.what;
        }
    }
}

// All cases share one persona and one memory.md. That works because a proposal only waits for
// approval and leaves the file alone, so each case starts from the same text.
TEST_F(MemoryReview, TheEditorsReplyBecomesOneProposal) {
    ASSERT_NO_FATAL_FAILURE(add_persona("p1"));
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // review reads it. Its "Name: Ada" entry is what the duplicate edit collides with.
    std::ofstream(workspaces() / "p1" / "memory.md") << "## User\nName: Ada\n\n## Relationship\n\n## Ongoing\n";
    struct Case {
        const char* what;
        unsigned status;
        std::string body;
        std::size_t ops;  // proposed; 0 for none
        std::string error;  // the start of the failure, or "" for success
        std::string log = "";
    };
    // Only calls named "memory" count, and all of them in a reply form one batch: one edit plus an
    // `operations` list of two gives 3. An edit that does not apply discards the batch with a log
    // line but is still a success, whereas a bad status or unreadable body is an error.
    const Case cases[] = {
        {"no tool calls", 200, reply_with_calls({}), 0, ""},
        {"another tool", 200, reply_with_calls({{"search", op("add", "user", "x")}}), 0, ""},
        {"one edit", 200, reply_with_calls({{"memory", op("add", "ongoing", "Trip to Oslo")}}), 1, ""},
        {"two calls merged", 200,
         reply_with_calls({{"memory", op("add", "ongoing", "Trip to Rome")},
                           {"memory", json{{"operations", {op("add", "user", "Likes tea"), op("add", "archive", "Old job")}}}}}),
         3, ""},
        {"a batch that does not apply", 200, reply_with_calls({{"memory", op("add", "user", "Name: Ada")}}), 0, "",
         "info local memory review p1: invalid batch discarded (operation 1: entry already present in memory.md: Name: Ada)"},
        {"failed status", 502, "upstream gone", 0, "review completion failed: 502 Bad Gateway upstream gone"},
        {"not JSON", 200, "{oops", 0, "review parse: "},
    };
    for (const auto& c : cases) {
        // A capture per case keeps a line logged by an earlier case from satisfying this one.
        server::testing::LogCapture log;
        model.push_status(c.status, c.body);
        // The recorder and `records()` accumulate over the cases, so the checks compare against
        // counts taken before the review.
        const auto shown_before = notifier->all().size();
        const auto pushes_before = records().size();
        auto done = run_async(review_digest(runtime, persona("p1"), "s1", "DIGEST", std::nullopt, quiet()));
        if (c.error.empty()) {
            ASSERT_TRUE(done) << c.what << " " << done.error().to_string();
        } else {
            ASSERT_FALSE(done) << c.what;
            EXPECT_TRUE(done.error().message.value_or("").starts_with(c.error)) << c.what << ": " << done.error().to_string();
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(c.log)) << c.what << ": " << log.text();
        }
        const auto pending = runtime->pending_for_session("p1", "s1");
        // Without a proposal nothing may reach the user: no approval, no notification and no push,
        // whether the review succeeded or failed.
        if (!c.ops) {
            EXPECT_FALSE(pending) << c.what;
            EXPECT_EQ(notifier->all().size(), shown_before) << c.what;
            EXPECT_EQ(records().size(), pushes_before) << c.what;
            continue;
        }
        ASSERT_TRUE(pending) << c.what;
        EXPECT_EQ(pending->tool, "memory");
        // The edits are read from the full approval, looked up by the id of the pending entry.
        EXPECT_EQ(runtime->pending_approval(pending->id)->memory_ops->size(), c.ops) << c.what;
        ASSERT_EQ(notifier->all().size(), shown_before + 1) << c.what;
        // The title is the persona's name, and the body switches between singular and plural: 1
        // gives "1 memory edit", 3 gives "3 memory edits".
        EXPECT_EQ(notifier->all().back(),
                  (std::pair<std::string, std::string>{
                      "Ada", c.ops == 1 ? "1 memory edit waiting for your approval."
                                        : std::to_string(c.ops) + " memory edits waiting for your approval."}))
            << c.what;
        EXPECT_EQ(records().back(), "push:p1") << c.what;
        // Clears the session for the next case; otherwise `pending_for_session` would still find
        // this approval when nothing new is proposed.
        runtime->remove_approval(pending->id);
    }

    // The request's fixed part does not depend on the reply, so the first case's request stands
    // for them all.
    const json sent = model.requests().front();
    EXPECT_EQ(sent["model"], "m-1");
    EXPECT_EQ(sent["tools"], json::array({review_memory_tool()}));
    EXPECT_EQ(sent["stream"], false);
    EXPECT_EQ(sent["reasoning"], (json{{"effort", "low"}}));
    EXPECT_EQ(sent["temperature"], 0.2);
    EXPECT_EQ(sent["max_tokens"], 2048);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    // The prompt has to allow an answer without tool calls, which the first case treats as a
    // normal outcome.
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().ends_with("respond without calling any tool."));
    const std::string prompt = sent["messages"][1]["content"];
    EXPECT_NE(prompt.find("DIGEST"), std::string::npos);
    EXPECT_NE(prompt.find("Name: Ada"), std::string::npos) << "the current memory is shown";
}

TEST_F(MemoryReview, ReviewsOfOnePersonaNeverOverlapAndNeedAModel) {
    ASSERT_NO_FATAL_FAILURE(add_persona("p1"));
    ASSERT_NO_FATAL_FAILURE(add_persona("p2", {{"model", ""}}));
    EXPECT_TRUE(run_async(review_digest(runtime, persona("p2"), "s1", "d", std::nullopt, quiet())));
    EXPECT_TRUE(model.requests().empty()) << "no model, no review";

    // The editor answers only when the test lets it.
    std::promise<void> release;
    // A shared future can be copied into the handler, which then holds its own handle to the
    // release signal.
    auto released = release.get_future().share();
    std::atomic<int> asked{0};
    model.server().on("POST", "/api/web/personas/p1/chat/completions", [&, released](const auto&) {
        ++asked;
        // The wait is bounded because `first` blocks in its destructor until the review ends; if
        // the test stops before `release` is set, it still finishes.
        released.wait_for(std::chrono::seconds(10));
        return velantrine::net::Response::json_text(200, reply_with_calls({}));
    });
    auto first = std::async(std::launch::async, [&] {
        return run_async(review_digest(runtime, persona("p1"), "s1", "d", std::nullopt, quiet()));
    });
    // Holding on until the request has arrived proves the first review is under way; otherwise the
    // second call could start first and be the one that asks.
    ASSERT_TRUE(vtn::testing::eventually([&] { return asked == 1; }));
    EXPECT_TRUE(in_review("p1"));
    // The second review returns success at once instead of queueing behind the first, so `asked`
    // stays at 1 after the release.
    EXPECT_TRUE(run_async(review_digest(runtime, persona("p1"), "s1", "d", std::nullopt, quiet())));
    release.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(in_review("p1"));
}

// The turn count passed is 7 while the stored session has 4, so the final marker shows that the
// argument is what gets recorded.
TEST_F(MemoryReview, ACompactionReviewsItsSpanOnce) {
    ASSERT_NO_FATAL_FAILURE(add_persona("p1"));
    ASSERT_NO_FATAL_FAILURE(add_persona("simple", {{"is_simple_chat", true}}));
    ASSERT_NO_FATAL_FAILURE(add_session("p1", {{"turn_count", 4}}));
    struct Case {
        const char* what;
        const char* persona;
        const char* session;
        const char* digest;
        std::string expect;  // the digest part of the prompt; "" when nothing is asked
    };
    // The second case reviews "p1" again right after the first, so the sweep's one-hour wait does
    // not apply to compactions. A missing session does not prevent the review, but a missing or
    // simple-chat persona does. The summary arrives with blanks around it and must be trimmed in
    // the prompt.
    const Case cases[] = {
        {"session and messages", "p1", "s1", "user: hi",
         "[Summary of the compacted span]\nthey met\n\n[Most recent messages from that span]\nuser: hi"},
        {"gone session, blank digest", "p1", "gone", " \n", "[Summary of the compacted span]\nthey met\n"},
        {"simple chat", "simple", "s1", "user: hi", ""},
        {"gone persona", "nobody", "s1", "user: hi", ""},
    };
    for (const auto& c : cases) {
        const auto asked = model.requests().size();
        // Queued even where no request is expected, so an unwanted one would get a normal answer
        // and show up in the count.
        model.push_status(200, reply_with_calls({}));
        run_async(compaction_review(runtime, c.persona, c.session, 7, "  they met \n", c.digest, quiet()));
        if (c.expect.empty()) {
            EXPECT_EQ(model.requests().size(), asked) << c.what;
            continue;
        }
        ASSERT_EQ(model.requests().size(), asked + 1) << c.what;
        const std::string prompt = model.requests().back()["messages"][1]["content"];
        EXPECT_NE(prompt.find(c.expect), std::string::npos) << c.what << ":\n" << prompt;
        // A digest of blanks alone must drop its heading too, rather than leave an empty section.
        EXPECT_EQ(prompt.find("[Most recent messages") != std::string::npos, std::string(c.digest) != " \n") << c.what;
        EXPECT_NE(prompt.find("last chance to retain durable user facts"), std::string::npos) << c.what;
        EXPECT_EQ(persona(c.persona)["last_memory_review_at"], kNow) << c.what;
    }
    EXPECT_EQ(stored_session("p1", "s1")["memory_review_turn"], 7);
    EXPECT_EQ(persona("simple")["last_memory_review_at"], 0);
}

// Approving a proposal and running the memory tool both change the same memory.md. If either wrote
// back text it had read before the other's change, an entry would be missing at the end.
TEST_F(MemoryReview, AnApprovalDuringMemoryToolEditsLosesNeither) {
    ASSERT_NO_FATAL_FAILURE(add_persona("p1"));
    // Puts the "memory" maker into the catalogue, where `edit` looks it up.
    tools::add_memory_tools(*catalogue);
    model.push_status(200, reply_with_calls({{"memory", op("add", "user", "Likes tea")}}));
    ASSERT_TRUE(run_async(review_digest(runtime, persona("p1"), "s1", "d", std::nullopt, quiet())));
    const auto pending = runtime->pending_for_session("p1", "s1");
    ASSERT_TRUE(pending);

    // Builds a new context and handler for each call, as separate tool calls would, and adds a
    // distinct entry so that any lost write can be named.
    const auto edit = [&](int i) {
        tools::ToolContext context{.workspace = Workspace(store, "p1", workspaces(), dir.path() / "blobs"),
                                   .session_id = "s1",
                                   .runtime = runtime};
        const json args = op("add", "ongoing", ("thread " + std::to_string(i)).c_str());
        return run_async(catalogue->makers.at("memory")(context).handler(args)).has_value();
    };
    auto editing = std::async(std::launch::async, [&] {
        bool all = true;
        // `edit(i)` stands before `&&` so that it runs even after an earlier edit has failed.
        for (int i = 0; i < 20; ++i) all = edit(i) && all;
        return all;
    });
    EXPECT_TRUE(run_async(runtime->resolve_approval_with_effects(pending->id, ApprovalDecision::Once)));
    // `get` also joins the editing task, so the file is read only after both writers are done.
    EXPECT_TRUE(editing.get());

    std::ifstream in(workspaces() / "p1" / "memory.md");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Likes tea"), std::string::npos) << text;
    for (int i = 0; i < 20; ++i) EXPECT_NE(text.find("thread " + std::to_string(i)), std::string::npos) << text;
}

TEST_F(MemoryReview, TheSweeperRunsEveryPeriod) {
    ASSERT_NO_FATAL_FAILURE(add_persona("p1"));
    ASSERT_NO_FATAL_FAILURE(add_session("p1", json::object()));
    model.push_status(200, reply_with_calls({}));
    // Returns at once while passes repeat every 5 ms. The first pass marks the persona as reviewed
    // at `kNow`, so the following ones find nothing due and the count rests at 1.
    spawn_review_sweeper(runtime, Options{.sweep_period = std::chrono::milliseconds(5)});
    EXPECT_TRUE(vtn::testing::eventually([&] { return model.requests().size() == 1; }));
    EXPECT_EQ(persona("p1")["last_memory_review_at"], kNow);
}

// Without a session the review cannot ask: the sweep leaves the markers as
// they were, and the review runs once signed in.
TEST_F(MemoryReview, ADueReviewWaitsForASession) {
    // 12 - 2 = 10 new turns, so the missing web session is the only thing that holds the review
    // back.
    ASSERT_NO_FATAL_FAILURE(add_persona("p1"));
    ASSERT_NO_FATAL_FAILURE(add_session("p1", {{"turn_count", 12}, {"memory_review_turn", 2}}));
    sign_out();
    // A second pass shows that the first did not use up the review by moving a marker.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(run_async(sweep_once(runtime, kSweep + pass, quiet())));
    EXPECT_EQ(model.requests().size(), 0u);
    EXPECT_EQ(persona("p1")["last_memory_review_at"], 0);
    EXPECT_EQ(stored_session("p1", "s1")["memory_review_turn"], 2);

    sign_in();
    model.push_status(200, reply_with_calls({}));
    ASSERT_TRUE(run_async(sweep_once(runtime, kSweep, quiet())));
    // A minute later the review is neither an hour old nor followed by new turns, so this pass
    // sends nothing and the total stays at one.
    ASSERT_TRUE(run_async(sweep_once(runtime, kSweep + 60, quiet())));
    EXPECT_EQ(model.requests().size(), 1u);
    EXPECT_EQ(persona("p1")["last_memory_review_at"], kSweep);
    EXPECT_EQ(stored_session("p1", "s1")["memory_review_turn"], 12);
}

// The sweep lists one account's personas and reviews them one after another:
// another account signing in meanwhile gets none of the first's reviews.
TEST_F(MemoryReview, AnAccountSigningInMidSweepGetsNoneOfTheFirstsReviews) {
    // Each persona needs its own session id, since the store keys sessions by id alone. With ten
    // turns and a marker of 0, both are due in the same sweep.
    for (const std::string id : {"p1", "p2"}) {
        ASSERT_NO_FATAL_FAILURE(add_persona(id));
        ASSERT_NO_FATAL_FAILURE(add_session(id, {{"id", "s-" + id}, {"memory_review_turn", 0}}));
    }
    // Each call as the backend would bill it; the first one's answer comes
    // after another account signed in.
    auto accounts = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    // Reads which account is signed in when the request arrives, then switches to the other before
    // answering, so the change falls between the first persona's review and the second's.
    model.server().on("POST", "*", [accounts, mutex](const net::Request&) {
        std::lock_guard lock(*mutex);
        backend::proxy::WebSessionStore session(default_session_file());
        accounts->push_back(session.address().value_or(""));
        session.set_session("tok-b", std::string("0xbbb"));
        return net::Response::text(500, "down");
    });
    ASSERT_TRUE(run_async(sweep_once(runtime, kSweep, quiet())));
    {
        // The lock ends with this block: the handler takes the same mutex, so holding it into the
        // next sweep would block that request.
        std::lock_guard lock(*mutex);
        EXPECT_EQ(*accounts, std::vector<std::string>{"0xabc"});
    }
    // The review not sent counts for nothing: its markers are as they were.
    const bool first_is_p1 = persona("p1")["last_memory_review_at"] == kSweep;
    // The order in which the sweep visits personas is not assumed; the one marked `kSweep` went
    // first and the other is still waiting.
    const std::string waiting = first_is_p1 ? "p2" : "p1";
    EXPECT_EQ(persona(first_is_p1 ? "p1" : "p2")["last_memory_review_at"], kSweep);
    EXPECT_EQ(persona(waiting)["last_memory_review_at"], 0);
    EXPECT_EQ(stored_session(waiting, "s-" + waiting)["memory_review_turn"], 0);

    // Its owner back, it goes out under the owner's session.
    sign_in();
    // At the same `kSweep` the first persona has only just been reviewed, so this pass sends the
    // waiting review alone, giving two calls in all, both under "0xabc".
    ASSERT_TRUE(run_async(sweep_once(runtime, kSweep, quiet())));
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*accounts, (std::vector<std::string>{"0xabc", "0xabc"}));
    EXPECT_EQ(persona(waiting)["last_memory_review_at"], kSweep);
}

}  // namespace
}  // namespace velantrine::server::local::memory_review
