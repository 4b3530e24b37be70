/*
 * Runs the two task tools against a real store in a temporary home, reaching them through the
 * catalogue. The fixture seeds one session, and each call builds a fresh tool, so a list seen by a
 * later call must have come from the store. The first test walks a sequence of writes and reads;
 * the second looks at the stored members themselves and at entries the tool did not write.
 */
#include "local/tools/task_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

struct TaskTools : ::testing::Test {
    TaskTools() {
        std::filesystem::create_directories(home.path() / "local");
        auto opened = run_async(LocalStore::open(home.path() / "local" / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        add_task_tools(catalogue);
        // read_upto has nothing to do with tasks; it lets the first test show that a write leaves
        // other members alone.
        EXPECT_TRUE(run_async(store->upsert_session("p1", json{{"id", "s1"}, {"name", "Main"}, {"read_upto", 4}})));
    }
    agent::ToolOutcome call(const std::string& name, json args, std::string session = "s1") {
        ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = std::move(session)};
        // The temporary tool lives to the end of this expression, so the captures its coroutine
        // handler uses are still there while run_async waits.
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    // Gives null both when the store fails and when the session is absent.
    json stored(const std::string& session = "s1") {
        auto found = run_async(store->get_session("p1", session));
        return found && *found ? **found : json();
    }

    // Declared before the store, so it is destroyed after this fixture's handle to the database
    // inside it.
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    Catalogue catalogue;
};

TEST_F(TaskTools, WritesAndListsTheSessionsTasks) {
    using agent::FailureKind;
    struct Case {
        const char* name;
        json args;
        std::string text;  // the answer, or the failure's message
        std::optional<FailureKind> failure = std::nullopt;
        std::string session = "s1";
    };
    // Rows run in order on shared state, so moving one changes what later rows see. The two
    // rejected writes are followed by a read that still finds the earlier list, and the ghost
    // session fails on write but reads as empty.
    const Case cases[] = {
        {"task_list", json::object(), "(no tasks)"},
        {"tasks_write",
         {{"tasks",
           {{{"description", "Outline chapters"}, {"status", "completed"}, {"priority", "high"}},
            {{"description", "Write summary"}, {"status", ""}}}}},
         "Task list updated (2 tasks)."},
        {"task_list", nullptr, "[completed] Outline chapters (high)\n[pending] Write summary (medium)"},
        {"tasks_write", {{"tasks", {{{"status", "pending"}}}}}, "missing field `description`", FailureKind::InvalidArguments},
        {"tasks_write", json::object(), "missing field `tasks`", FailureKind::InvalidArguments},
        {"task_list", json::object(), "[completed] Outline chapters (high)\n[pending] Write summary (medium)"},
        {"tasks_write", {{"tasks", {{{"description", " ship "}, {"status", "done"}, {"priority", nullptr}}}}},
         "Task list updated (1 tasks)."},
        {"task_list", json::object(), "[done]  ship  (medium)"},
        {"tasks_write", {{"tasks", json::array()}}, "Task list updated (0 tasks)."},
        {"task_list", json::object(), "(no tasks)"},
        {"tasks_write", {{"tasks", json::array()}}, "session not found", FailureKind::Other, "ghost"},
        {"task_list", json::object(), "(no tasks)", std::nullopt, "ghost"},
    };
    for (const auto& c : cases) {
        const auto out = call(c.name, c.args, c.session);
        const std::string what = std::string(c.name) + " " + c.args.dump();
        if (c.failure) {
            // Stops here on success, as reading error() needs an outcome without a value.
            ASSERT_FALSE(out) << what;
            EXPECT_EQ(out.error().kind, *c.failure) << what;
            EXPECT_EQ(out.error().message, c.text) << what;
        } else {
            ASSERT_TRUE(out) << what << " " << out.error().message;
            EXPECT_EQ(out->joined_text(), c.text) << what;
        }
    }
    EXPECT_EQ(stored()["read_upto"], 4);
    // The failed write must not have created the session.
    EXPECT_TRUE(stored("ghost").is_null());
}

TEST_F(TaskTools, StoredTasksGetFreshIdsAndOneTime) {
    const json args{{"tasks", {{{"description", "a"}}, {{"description", "b"}, {"status", "in_progress"}, {"priority", "low"}}}}};
    ASSERT_TRUE(call("tasks_write", args));
    // Copied before the second write replaces the list, so the ids can be compared.
    const json first = stored()["tasks"];
    ASSERT_TRUE(call("tasks_write", args));
    const json second = stored()["tasks"];
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(first[0]["id"], second[0]["id"]);
    EXPECT_NE(second[0]["id"], second[1]["id"]);
    // Text form of a uuid: 32 hex digits and 4 hyphens.
    EXPECT_EQ(second[0]["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(second[0]["created_at"], second[1]["created_at"]);
    EXPECT_EQ(second[1]["status"], "in_progress");
    EXPECT_EQ(second[1]["priority"], "low");
    EXPECT_EQ(second[0]["status"], "pending");

    // Written by other means: defaults where a member is missing or not text.
    LocalStore::Merge merge = [](json& s) {
        s["tasks"] = json::array({json{{"description", "odd"}, {"priority", 3}}, json{{"status", "pending"}}});
    };
    ASSERT_TRUE(run_async(store->update_session("p1", "s1", std::move(merge))));
    // 3 is not text, so that priority falls back to medium; the second entry has no description,
    // which leaves two spaces in a row.
    EXPECT_EQ(call("task_list", json::object())->joined_text(), "[pending] odd (medium)\n[pending]  (medium)");
}

}  // namespace
}  // namespace velantrine::server::local::tools
