/*
 * Runs the routine and sub-agent tools against the fixture's store and runtime, with a scripted
 * model server and a hand-set clock, and compares the text or failure a model would see. Each call
 * goes through a freshly built tool list, so state passes between calls through the store, the
 * runtime and the fixture's members. The clock's sleep records its durations and by default
 * returns at once, which lets a reply wait be counted in polls instead of timed. Turns go on after
 * a tool has answered, so the tests wait for idle sessions before judging what a turn wrote.
 */
#include "local/tools/routine_tools.hpp"

#include <gmock/gmock.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local/runtime/turn_fixture_test.hpp"
#include "local/routines.hpp"
#include "support/scoped_zone.hpp"

namespace velantrine::server::local::testing {
namespace {

using agent::FailureKind;
using vtn::testing::FakeModelServer;
using vtn::testing::run_async;

// Seeds persona p1 with session s1, from which calls are made unless a test names another. The
// clock functions capture a plain `this`, so no tool or turn that uses them may outlive the
// fixture.
class RoutineTools : public TurnFixture {
protected:
    RoutineTools() {
        EXPECT_TRUE(run_async(store->insert_persona(json{{"id", "p1"}, {"model", "m-1"}, {"name", "Ada"}})));
        EXPECT_TRUE(run_async(store->upsert_session(
            "p1", json{{"id", "s1"}, {"name", "Main"}, {"coding_posture", "build"}, {"messages", json::array()}})));
        // Turns stamp their messages with the test's clock too.
        TurnServices services = *runtime->services();
        // The reply wait tells a new answer from an old one by its time, so the child's messages
        // and the tools must read the same `now`.
        services.now_seconds = [this] { return now.load(); };
        runtime->set_services(std::move(services));
    }

    routine_tools::ToolClock clock() {
        return {.now = [this] { return now.load(); },
                .sleep = [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
                    {
                        // The lock ends with this block: sleep_count() below takes the same mutex,
                        // and the coroutine must not be suspended while holding it.
                        std::lock_guard lock(sleeps_mutex);
                        sleeps.push_back(duration);
                    }
                    // The hook gets the count with the present sleep included, so 3 means the
                    // third sleep of the wait, provided `sleeps` was cleared before it.
                    if (on_sleep) on_sleep(sleep_count());
                    // With `slow` unset the sleep returns without suspending, so a wait of 3600
                    // polls costs almost no real time.
                    if (slow) {
                        // A hundredth of the real time: the child's turn gets
                        // its chance, the test stays fast.
                        asio::steady_timer timer(co_await asio::this_coro::executor, duration / 100);
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                }};
    }
    std::size_t sleep_count() {
        std::lock_guard lock(sleeps_mutex);
        return sleeps.size();
    }

    // Passing false for `with_runtime` leaves the context's runtime null, the state in which tools
    // that need to queue a turn answer "local runtime unavailable".
    std::vector<agent::Tool> tools(bool with_runtime = true, std::string session = "s1") {
        tools::ToolContext context{.workspace = Workspace(store, "p1", workspaces(), dir.path() / "blobs"),
                                   .session_id = std::move(session),
                                   .runtime = with_runtime ? runtime : nullptr};
        // A failed build is reported here and gives an empty list, so call() then adds its own "no
        // tool" failure instead of crashing.
        auto built = routine_tools::build(context, clock());
        EXPECT_TRUE(built);
        return built ? std::move(*built) : std::vector<agent::Tool>{};
    }
    agent::ToolOutcome call(const std::string& name, json args, bool with_runtime = true, std::string session = "s1") {
        // The loop keeps the temporary list alive until run_async has returned, which matters
        // because a coroutine handler reads its captures from the tool's closure while it runs.
        for (auto& tool : tools(with_runtime, std::move(session)))
            if (tool.name == name) return run_async(tool.handler(std::move(args)));
        ADD_FAILURE() << "no tool " << name;
        return std::unexpected(agent::ToolFailure{});
    }
    // The answer's text, or "<kind>: message" of a failure.
    std::string answer(const agent::ToolOutcome& out) {
        // The names below are picked by the numeric value of FailureKind, so their order has to
        // follow the enum's; value 3, for instance, prints as "not found".
        if (out) return out->joined_text();
        static const char* kinds[] = {"invalid", "timeout", "cancelled", "not found", "denied", "limited",
                                      "provider", "network", "other"};
        return std::string(kinds[static_cast<int>(out.error().kind)]) + ": " + out.error().message;
    }
    std::vector<json> routines(const std::string& persona = "p1") {
        auto list = run_async(store->list_routines(persona));
        return list ? *list : std::vector<json>{};
    }
    json routine(const std::string& id) {
        for (auto& r : routines())
            if (r["id"] == id) return r;
        // A null document stands for "no such routine", which the delete checks test with
        // is_null().
        return json();
    }
    // Idle after the child's queued turns.
    void wait_idle(const std::string& child) {
        EXPECT_TRUE(vtn::testing::eventually([&] { return !runtime->is_working("p1", child); }, std::chrono::seconds(20)));
    }

    // Atomic because a test moves the time on while turns in the background may be reading it.
    std::atomic<std::uint64_t> now{kNow};
    std::atomic<bool> slow{false};
    std::function<void(std::size_t)> on_sleep;
    std::mutex sleeps_mutex;
    std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(RoutineTools, ElevenToolsInTheirOrderWithTheirSchemas) {
    const auto set = tools();
    std::vector<std::string> names;
    for (const auto& tool : set) names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"routine_create", "routine_list", "routine_update", "routine_delete",
                                               "routine_run", "spawn_subagent", "message_subagent",
                                               "message_subagent_and_await_reply", "get_subagent_conversation",
                                               "list_subagents", "delete_subagent"}));
    // The text is compared whole, so a tool without parameters must still carry an empty
    // `properties` object and an empty `required` list.
    EXPECT_EQ(set[1].parameters.dump(), R"({"properties":{},"required":[],"type":"object"})");
    EXPECT_EQ(set[0].parameters["required"], json({"name", "instruction", "schedule"}));
    // The lengths pin down the two schedule descriptions without repeating them. Create and update
    // have different texts, 146 and 98 characters, so a change to either wording has to be matched
    // here.
    EXPECT_EQ(set[0].parameters["properties"]["schedule"]["description"].get<std::string>().size(), 146u);
    EXPECT_EQ(set[2].parameters["properties"]["schedule"]["description"].get<std::string>().size(), 98u);
    EXPECT_FALSE(set[2].parameters["properties"]["schedule"]["properties"]["time"].contains("description"));
    EXPECT_EQ(set[7].parameters["properties"]["timeout_secs"]["description"],
              "How long to wait for a reply (default 3600, minimum 10).");

    // First in a turn's list, before any registry row.
    tools::Catalogue catalogue;
    // The maker added next stands for an ordinary catalogue row; eleven tools plus this one give
    // the 12 expected below, with "respond" last.
    routine_tools::add_routine_tools(catalogue, clock());
    catalogue.makers["respond"] = [](const tools::ToolContext&) {
        return agent::Tool{"respond", "", tools::schema(json::object(), {}), nullptr};
    };
    auto list = tools::build_tools(catalogue, tools::ToolContext{.workspace = Workspace(store, "p1", workspaces(), dir.path()),
                                                                 .session_id = "s1"});
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 12u);
    EXPECT_EQ(list->front().name, "routine_create");
    EXPECT_EQ(list->back().name, "respond");
}

// One table of argument shapes over every record the set reads.
TEST_F(RoutineTools, ReadsArgumentsStrictly) {
    // `want` is the output of answer(): the failure's kind, a colon and the exact message the
    // model reads.
    struct Case {
        const char* tool;
        json args;
        std::string want;
    };
    // The rows cover three rules. Unknown keys are ignored, but a field given under two of its
    // names is a duplicate, reported under the main name whichever came first. An array fills the
    // fields by position, so too few or too many elements are errors. A null counts as absent: a
    // null `name` gives "name is required" and not a type error. Where the shape is good, "not
    // found" shows that the arguments were accepted and the lookup was reached; a `tail` of -1
    // fails before the lookup of "ghost".
    const Case cases[] = {
        {"routine_run", json::object(), "invalid: missing field `routine_id`"},
        {"routine_run", {{"routine_id", "r-1"}, {"extra", 1}}, "not found: routine not found"},
        {"routine_run", {{"id", "r-1"}}, "not found: routine not found"},
        {"routine_delete", {{"routine_id", "r-1"}, {"id", "r-1"}}, "invalid: duplicate field `routine_id`"},
        {"routine_update", {{"id", "r-1"}, {"routine_id", "r-1"}}, "invalid: duplicate field `routine_id`"},
        {"routine_run", json::array({"r-1"}), "not found: routine not found"},
        {"routine_run", json::array(), "invalid: invalid length 0, expected struct RoutineIdArgs with 1 element"},
        {"routine_run", json::array({"a", "b"}), "invalid: invalid length 2, expected fewer elements in array"},
        {"routine_create", json::array(), "invalid: invalid length 0, expected struct RoutineCreateArgs with 7 elements"},
        {"routine_create", "daily", "invalid: invalid type: string \"daily\", expected struct RoutineCreateArgs"},
        {"routine_update", 5, "invalid: invalid type: integer `5`, expected struct RoutineUpdateArgs"},
        {"routine_delete", true, "invalid: invalid type: boolean `true`, expected struct RoutineIdArgs"},
        {"routine_create", {{"instruction", "x"}}, "invalid: missing field `name`"},
        {"routine_create", {{"name", "n"}, {"prompt", "p"}, {"every_minutes", -1}},
         "invalid: invalid value: integer `-1`, expected u64"},
        {"routine_create", {{"name", "n"}, {"prompt", "p"}, {"hour", "9"}},
         "invalid: invalid type: string \"9\", expected u64"},
        {"routine_update", {{"id", "r-1"}, {"enabled", "no"}}, "invalid: invalid type: string \"no\", expected a boolean"},
        {"routine_update", {{"id", "r-1"}, {"name", nullptr}, {"enabled", nullptr}, {"schedule", nullptr}},
         "not found: routine not found"},
        {"spawn_subagent", {{"name", nullptr}}, "invalid: name is required"},
        {"spawn_subagent", {{"name", "a"}, {"id", "x"}, {"subagent_id", "y"}}, "invalid: duplicate field `subagent_id`"},
        {"message_subagent", {{"session_id", "x"}, {"id", "y"}}, "invalid: duplicate field `subagent_id`"},
        {"message_subagent", {{"prompt", "a"}, {"message", "b"}}, "invalid: duplicate field `message`"},
        {"message_subagent_and_await_reply", {{"timeout_secs", 5}, {"timeout_seconds", 5}},
         "invalid: duplicate field `timeout_secs`"},
        {"get_subagent_conversation", {{"subagent_id", "ghost"}, {"tail", -1}},
         "invalid: invalid value: integer `-1`, expected u64"},
        {"get_subagent_conversation", 7, "invalid: invalid type: integer `7`, expected struct SubagentArgs"},
        {"get_subagent_conversation", json::array({nullptr, "ghost"}), "not found: subagent not found"},
        {"delete_subagent", json::array({"", "", "", 1, 2, 3}),
         "invalid: invalid length 6, expected fewer elements in array"},
        {"message_subagent", json::object(), "not found: subagent not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(call(c.tool, c.args)), c.want) << c.tool << " " << c.args.dump();
    // The table has several create calls, and none of them may leave a routine behind after its
    // arguments were refused.
    EXPECT_TRUE(routines().empty());
}

TEST_F(RoutineTools, CreateUpdateDeleteAndRun) {
    // A daily time is read in the local zone, so without a set zone the expected next run would
    // depend on the machine.
    vtn::testing::ScopedZone zone("Europe/Berlin");
    // A routine of another persona: the list below must stay empty although the store is not, and
    // later calls try to update and delete it from p1.
    ASSERT_TRUE(run_async(store->upsert_routine("p2", json{{"id", "foreign"}, {"persona_id", "p2"}})));
    EXPECT_EQ(answer(call("routine_list", json::object())), "[]");

    // Thursday 9 July 2026, 06:00 in Berlin.
    now = 1'783'569'600;
    auto created = call("routine_create", {{"name", " Briefing"},
                                           {"instruction", "  Summarise the news  "},
                                           {"schedule", {{"kind", "daily"}, {"time", "07:30"}}}});
    ASSERT_TRUE(created) << answer(created);
    const json doc = json::parse(created->joined_text());
    const std::string id = doc["id"];
    EXPECT_EQ(id.size(), 36u);
    // The instruction is trimmed and stored as `prompt`, while the name keeps its leading space.
    // From 06:00 to 07:30 is 90 minutes, hence the 5400 seconds up to the first run.
    EXPECT_EQ(doc, (json{{"id", id},
                         {"persona_id", "p1"},
                         {"session_id", "s1"},
                         {"name", " Briefing"},
                         {"prompt", "Summarise the news"},
                         {"schedule", {{"kind", "daily"}, {"time", "07:30"}}},
                         {"enabled", true},
                         {"last_run_at", 0},
                         {"created_at", 1'783'569'600},
                         {"next_run_at", 1'783'569'600 + 5400}}));
    // What the model is told is the stored document itself, field for field.
    EXPECT_EQ(routine(id), doc);

    struct Case {
        const char* what;
        json args;
        json schedule;  // null: the call fails with `failure`
        std::string failure = {};
    };
    // With no schedule given, the routine runs daily at 9:00; an interval of 0 minutes is raised
    // to 1. `instruction` wins over `prompt` as soon as it is present, so a blank one fails even
    // when the prompt has text.
    const Case creates[] = {
        {"defaults", {{"name", "n"}, {"prompt", "p"}}, {{"hour", 9}, {"kind", "daily"}, {"minute", 0}}},
        {"every 0 minutes", {{"name", "n"}, {"prompt", "p"}, {"every_minutes", 0}}, {{"kind", "every"}, {"minutes", 1}}},
        {"hour and minute", {{"name", "n"}, {"prompt", "p"}, {"hour", 18}, {"minute", 45}},
         {{"hour", 18}, {"kind", "daily"}, {"minute", 45}}},
        {"blank instruction", {{"name", "n"}, {"instruction", "   "}}, nullptr, "invalid: instruction is required"},
        {"blank instruction beats the prompt", {{"name", "n"}, {"instruction", "   "}, {"prompt", "x"}}, nullptr,
         "invalid: instruction is required"},
    };
    for (const auto& c : creates) {
        // The count is taken before each call so that a refused create can be shown to have
        // written nothing.
        const auto before = routines().size();
        auto out = call("routine_create", c.args);
        if (c.schedule.is_null()) {
            EXPECT_EQ(answer(out), c.failure) << c.what;
            EXPECT_EQ(routines().size(), before) << c.what;
            continue;
        }
        ASSERT_TRUE(out) << c.what << ": " << answer(out);
        EXPECT_EQ(json::parse(out->joined_text())["schedule"], c.schedule) << c.what;
    }

    // Paused with a new schedule: the time stays until it is resumed.
    now = now + 600;
    // The schedule is stored just as given, without a `kind`, and the blank name is ignored, so "
    // Briefing" stays.
    auto paused = call("routine_update", {{"id", id}, {"enabled", false}, {"schedule", {{"minutes", 30}}}, {"name", "  "}});
    ASSERT_TRUE(paused) << answer(paused);
    EXPECT_EQ(routine(id)["enabled"], false);
    EXPECT_EQ(routine(id)["schedule"], json({{"minutes", 30}}));
    EXPECT_EQ(routine(id)["next_run_at"], doc["next_run_at"]);
    EXPECT_EQ(routine(id)["name"], " Briefing");
    ASSERT_TRUE(call("routine_update", {{"routine_id", id}, {"enabled", true}, {"instruction", " new "}}));
    // Resuming works out the next run from the present time and the schedule set during the pause:
    // 30 minutes, so now + 1800, and no longer 07:30.
    EXPECT_EQ(routine(id)["next_run_at"], now + 1800);
    EXPECT_EQ(routine(id)["prompt"], "new");
    // The id exists under p2, yet p1 gets the same answer as for an unknown id.
    EXPECT_EQ(answer(call("routine_update", {{"routine_id", "foreign"}})), "not found: routine not found");
    // Paused again, so that the run further down starts from a disabled routine.
    ASSERT_TRUE(call("routine_update", {{"routine_id", id}, {"enabled", false}}));

    // No runtime yet: nothing is queued and nothing written.
    const json before_run = routine(id);
    // The comparison that follows would catch a `last_run_at` or `next_run_at` written before the
    // runtime was checked.
    EXPECT_EQ(answer(call("routine_run", {{"routine_id", id}}, false)), "other: local runtime unavailable");
    EXPECT_EQ(routine(id), before_run);

    // A paused routine runs when asked, and stays paused.
    now = now + 60;
    EXPECT_EQ(answer(call("routine_run", {{"routine_id", id}})), "Routine started.");
    EXPECT_EQ(routine(id)["last_run_at"], now.load());
    // A run by hand moves the next time on by the interval even though the routine is paused.
    EXPECT_EQ(routine(id)["next_run_at"], now + 1800);
    EXPECT_EQ(routine(id)["enabled"], false);
    // The prompt lands in s1, the session the routine was created from, and carries the updated
    // text. It is polled for because the tool answers without waiting for the turn.
    EXPECT_TRUE(vtn::testing::eventually([&] {
        auto s = session("s1");
        return s && !(*s)["messages"].empty() && (*s)["messages"][0]["content"] == "new";
    }));
    wait_idle("s1");

    // Another persona's routine is not this persona's to delete.
    EXPECT_EQ(answer(call("routine_delete", {{"routine_id", "foreign"}})), "Routine deleted.");
    // The answer is the same whether or not anything was deleted, so only the count shows that the
    // foreign routine survived.
    EXPECT_EQ(routines("p2").size(), 1u);
    EXPECT_EQ(answer(call("routine_delete", {{"routine_id", id}})), "Routine deleted.");
    EXPECT_TRUE(routine(id).is_null());
    // Deleting twice is no error: the second call finds nothing and answers as the first did.
    EXPECT_EQ(answer(call("routine_delete", {{"routine_id", id}})), "Routine deleted.");
}

TEST_F(RoutineTools, Slugs) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Research Agent!", "research-agent"}, {"Data  Set_2", "data--set_2"}, {"Ünïcode", "n-code"},
        {"***", "subagent"}, {"", "subagent"}, {"ÀB", "b"}, {"ΣΑΣ x", "x"}, {"A\tb", "a-b"},
    };
    // Dashes are made per character, not per byte, and are not merged: "Ünïcode" becomes
    // "-n-code", then "n-code" once the end is trimmed, and two spaces stay two dashes. Letters
    // outside ASCII are not lower-cased into the slug, so "ΣΑΣ x" keeps just its "x".
    for (const auto& [name, want] : cases) EXPECT_EQ(routine_tools::slug(name), want) << name;
}

TEST_F(RoutineTools, SpawnedChildRepliesThroughTheWait) {
    // Each sleep now takes a hundredth of its length, 10 ms for a poll of one second, so the
    // child's turn can finish while the parent waits.
    slow = true;
    // The reply has to be scripted before the spawn, because a spawn with a prompt starts the
    // child's turn.
    model.push_stream({FakeModelServer::text("Facts found"), FakeModelServer::usage(5, 2)});
    auto spawned = call("spawn_subagent", {{"name", "  Research Agent!"}, {"prompt", "Find facts"}});
    ASSERT_TRUE(spawned) << answer(spawned);
    const json made = json::parse(spawned->joined_text());
    const std::string child = made["session_id"];
    EXPECT_EQ(made["name"], "s1::research-agent");
    const auto stored = session(child);
    ASSERT_TRUE(stored);
    // The same posture the fixture gave the parent s1.
    EXPECT_EQ((*stored)["coding_posture"], "build");
    EXPECT_EQ((*stored)["permission_mode"], "neutral");
    // Both the prompt and the reply must be stored and the turn over before the clock is moved; a
    // reply written later would bear the new time and could pass for the answer to the second
    // message.
    EXPECT_TRUE(vtn::testing::eventually(
        [&] { return session(child).value_or(json())["messages"].size() == 2 && !runtime->is_working("p1", child); },
        std::chrono::seconds(20)));
    // A child can be found by any name that gives its slug: "Research Agent!" here and "research
    // agent" below both become "research-agent".
    auto conversation = call("get_subagent_conversation", {{"name", "Research Agent!"}});
    ASSERT_TRUE(conversation);
    const json messages = json::parse(conversation->joined_text());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "Facts found");

    // The earlier reply is older than the wait; the new one, stamped in the
    // very second the wait began, is the answer.
    now = kNow + 5;
    model.push_stream({FakeModelServer::text("More facts"), FakeModelServer::usage(5, 2)});
    EXPECT_EQ(answer(call("message_subagent_and_await_reply", {{"name", "research agent"}, {"message", "More?"}})),
              "More facts");
    wait_idle(child);
}

TEST_F(RoutineTools, WaitEnds) {
    // Spawned without a prompt, and no reply is scripted for it, so the waits below end for
    // reasons other than an answer.
    auto spawned = call("spawn_subagent", {{"name", "quiet"}});
    ASSERT_TRUE(spawned);
    const std::string child = json::parse(spawned->joined_text())["session_id"];
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        json args;
        std::size_t polls;
    };
    // Subscribed before the first message, so that the end of each turn the cases start is seen.
    auto receiver = runtime->subscribe("p1", child);
    // A timeout of 1 second is raised to 10 and one of 99999 lowered to 3600; `timeout_seconds` is
    // accepted as another name for `timeout_secs`.
    const Case cases[] = {
        {"default", json::object(), 300},
        {"below the floor", {{"timeout_secs", 1}}, 10},
        {"above the ceiling", {{"timeout_secs", 99999}}, 3600},
        {"under its other name", {{"timeout_seconds", 42}}, 42},
    };
    for (const auto& c : cases) {
        {
            // Released before the call, since the tool's sleeps take the same mutex and the wait
            // would otherwise hang.
            std::lock_guard lock(sleeps_mutex);
            sleeps.clear();
        }
        json args = c.args;
        args["subagent_id"] = child;
        EXPECT_EQ(answer(call("message_subagent_and_await_reply", args)), "timeout: subagent did not reply in time")
            << c.what;
        std::lock_guard lock(sleeps_mutex);
        // A wait opens with one short sleep of 300 ms and then polls once a second, so a timeout
        // of 42 makes 43 sleeps.
        ASSERT_EQ(sleeps.size(), c.polls + 1) << c.what;
        EXPECT_EQ(sleeps.front(), milliseconds(300));
        EXPECT_EQ(sleeps.back(), milliseconds(1000));
    }
    // One turn for each of the four cases. They are used up here so that the hook below waits for
    // the end of the next turn and not of one of these.
    events_until_idle(receiver, 4);

    // A child deleted while the parent waits ends the wait at the next poll
    // (deleted once its turn is over, which would otherwise make it anew).
    on_sleep = [&](std::size_t n) {
        if (n == 3) {
            events_until_idle(receiver);
            ASSERT_TRUE(run_async(store->delete_session("p1", child)));
        }
    };
    {
        std::lock_guard lock(sleeps_mutex);
        sleeps.clear();
    }
    EXPECT_EQ(answer(call("message_subagent_and_await_reply", {{"subagent_id", child}})),
              "timeout: subagent did not reply in time");
    // The child goes during the third sleep, and the look right after it finds no session, so
    // there is no fourth.
    EXPECT_EQ(sleep_count(), 3u);
    // The hook refers to this test's locals and counts sleeps, so it must not stay set for the
    // waits that follow.
    on_sleep = nullptr;

    // A stop of the parent ends it too, at the first poll.
    auto again = call("spawn_subagent", {{"name", "quiet"}});
    ASSERT_TRUE(again);
    const std::string second = json::parse(again->joined_text())["session_id"];
    auto second_events = runtime->subscribe("p1", second);
    {
        std::lock_guard lock(sleeps_mutex);
        sleeps.clear();
    }
    runtime->session("p1", "s1");
    runtime->interrupt("p1", "s1");
    EXPECT_EQ(answer(call("message_subagent_and_await_reply", {{"name", "quiet"}, {"message", "hi"}})),
              "timeout: subagent did not reply in time");
    // The stop came before the call, so the wait has to notice a state already set: the opening
    // sleep, one poll, and it ends.
    EXPECT_EQ(sleep_count(), 2u);
    events_until_idle(second_events);

    // The old id stays unknown even though a child of the same name exists again.
    EXPECT_EQ(answer(call("message_subagent", {{"subagent_id", child}})), "not found: subagent not found");
    EXPECT_EQ(answer(call("message_subagent", {{"name", "quiet"}}, false)), "other: local runtime unavailable");
}

TEST_F(RoutineTools, ConversationTailsAndChildren) {
    // 55 messages named m0 to m54, more than the largest tail, so that both the default and the
    // limit show.
    json big{{"id", "big"}, {"name", "s1::big"}, {"created_at", 7}, {"message_count", 55}, {"messages", json::array()}};
    for (int i = 0; i < 55; ++i) big["messages"].push_back(json{{"content", "m" + std::to_string(i)}, {"role", "user"}});
    ASSERT_TRUE(run_async(store->upsert_session("p1", big)));
    ASSERT_TRUE(run_async(store->upsert_session("p1", json{{"id", "bare"}, {"name", "s1::bare"}})));
    // Children are named after the parent's id, so this is a child of "big" and a grandchild of
    // s1.
    ASSERT_TRUE(run_async(store->upsert_session("p1", json{{"id", "grand"}, {"name", "big::deeper"}})));
    ASSERT_TRUE(run_async(store->upsert_session("p1", json{{"id", "s2"}, {"name", "Other chat"}})));
    ASSERT_TRUE(run_async(store->upsert_session("p1", json{{"id", "s2-kid"}, {"name", "s2::kid"}})));

    struct Case {
        json args;
        int first;  // of the messages returned, -1 for none
        std::size_t count;
    };
    // The default tail is 20, so 55 messages start at m35; 60 is cut to 50 and starts at m5. A
    // tail of 0 and a session with no `messages` field both give an empty list, not an error.
    const Case tails[] = {
        {{{"subagent_id", "big"}}, 35, 20},
        {{{"subagent_id", "big"}, {"tail", 60}}, 5, 50},
        {{{"subagent_id", "big"}, {"tail", 3}}, 52, 3},
        {{{"subagent_id", "big"}, {"tail", 0}}, -1, 0},
        {{{"subagent_id", "bare"}}, -1, 0},
    };
    for (const auto& c : tails) {
        auto out = call("get_subagent_conversation", c.args);
        ASSERT_TRUE(out) << answer(out);
        const json got = json::parse(out->joined_text());
        ASSERT_EQ(got.size(), c.count) << c.args.dump();
        if (c.count) {
            EXPECT_EQ(got[0]["content"], "m" + std::to_string(c.first));
            EXPECT_EQ(got.back()["content"], "m54");
        }
    }
    EXPECT_EQ(answer(call("get_subagent_conversation", {{"subagent_id", "big"}, {"tail", 0}})), "[]");

    // Children of this session only: no grandchild, no other chat's child.
    auto listed = call("list_subagents", json::array({"ignored"}));
    ASSERT_TRUE(listed);
    const json children = json::parse(listed->joined_text());
    std::vector<std::string> names;
    for (const auto& c : children) names.push_back(c["name"]);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("s1::big", "s1::bare"));
    for (const auto& c : children) {
        if (c["name"] == "s1::bare") {
            // Fields the stored session lacks are listed as 0 instead of being left out.
            EXPECT_EQ(c, (json{{"created_at", 0}, {"message_count", 0}, {"name", "s1::bare"}, {"session_id", "bare"}}));
        }
    }
    // The prefix is built from the caller's id: s2-kid would need children named "s2-kid::…", and
    // there are none.
    EXPECT_EQ(answer(call("list_subagents", json::object(), true, "s2-kid")), "[]");

    // Only a child of the calling session can be deleted.
    const std::pair<json, std::string> deletes[] = {
        {{{"subagent_id", "s1"}}, "not found: subagent not found"},
        {{{"subagent_id", "s2"}}, "not found: subagent not found"},
        {{{"subagent_id", "s2-kid"}}, "not found: subagent not found"},
        {{{"subagent_id", "grand"}}, "not found: subagent not found"},
        {{{"name", "bare"}}, "Subagent deleted."},
        {{{"id", "big"}}, "Subagent deleted."},
        {{{"id", "big"}}, "not found: subagent not found"},
    };
    // The rows run in order, and the last one depends on the one before it: unlike a routine, a
    // sub-agent deleted a second time is "not found".
    for (const auto& [args, want] : deletes) EXPECT_EQ(answer(call("delete_subagent", args)), want) << args.dump();
    // "grand" is still there although its parent "big" was deleted, so a deletion does not reach
    // down to grandchildren.
    for (const char* kept : {"s1", "s2", "s2-kid", "grand"}) EXPECT_TRUE(session(kept)) << kept;
    for (const char* gone : {"bare", "big"}) EXPECT_FALSE(session(gone)) << gone;
}

TEST_F(RoutineTools, DeletedRunningChildStaysDeleted) {
    // The delay keeps the child's turn going long enough to be deleted in the middle of it.
    model.set_delay(std::chrono::milliseconds(100));
    model.push_stream({FakeModelServer::text("still "), FakeModelServer::text("working"), FakeModelServer::usage(5, 2)});
    auto spawned = call("spawn_subagent", {{"name", "runner"}, {"message", "go"}});
    ASSERT_TRUE(spawned);
    const std::string child = json::parse(spawned->joined_text())["session_id"];
    // Without this the deletion might come before the turn had started, and the test would prove
    // nothing about a running child.
    ASSERT_TRUE(vtn::testing::eventually([&] { return runtime->is_working("p1", child); }));
    EXPECT_EQ(answer(call("delete_subagent", {{"name", "runner"}})), "Subagent deleted.");
    // The session is looked for after the turn has ended, because a turn that saves its result
    // could bring the deleted child back.
    wait_idle(child);
    EXPECT_FALSE(session(child));
}

}  // namespace
}  // namespace velantrine::server::local::testing
