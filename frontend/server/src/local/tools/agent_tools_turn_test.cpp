// The real task and memory tools inside one turn.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "local/tools/memory_tools.hpp"
#include "local/tools/task_tools.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "local/runtime/turn_queue.hpp"

namespace velantrine::server::local::testing {
namespace {

using vtn::testing::FakeModelServer;

class AgentToolsTurn : public TurnFixture {};

// Both tools write beside the turn, which saves its own copy of the session
// at the end: neither write may be lost.
TEST_F(AgentToolsTurn, TaskListAndMemorySurviveTheTurnsSave) {
    tools::add_task_tools(*catalogue);
    tools::add_memory_tools(*catalogue);
    const json tasks{{"tasks", {{{"description", "Draft the plan"}, {"status", "in_progress"}, {"priority", "high"}}}}};
    const json memory{{"action", "add"}, {"section", "user"}, {"content", "Prefers short answers."}};
    model.push_stream({FakeModelServer::tool_call(0, "call-1", "tasks_write", tasks.dump()),
                       FakeModelServer::finish("tool_calls")});
    model.push_stream({FakeModelServer::tool_call(0, "call-2", "memory", memory.dump()),
                       FakeModelServer::finish("tool_calls")});
    model.push_stream({FakeModelServer::text("Noted."), FakeModelServer::usage(10, 3)});

    auto receiver = runtime->subscribe("p1", "s1");
    // The memory tools come with the persona's memory skill.
    const json persona{{"id", "p1"}, {"model", "m-1"}, {"name", "Ada"}, {"installed_platform_skills", {"memory"}}};
    ASSERT_TRUE(enqueue(runtime, persona, "s1", "plan it", std::nullopt, {}, std::nullopt, true));
    events_until_idle(receiver);

    const auto stored = session();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->contains("tasks") && stored->contains("messages")) << stored->dump(1);
    ASSERT_EQ((*stored)["tasks"].size(), 1u);
    EXPECT_EQ((*stored)["tasks"][0]["description"], "Draft the plan");
    EXPECT_EQ((*stored)["tasks"][0]["status"], "in_progress");
    const json& messages = (*stored)["messages"];
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["content"], "Noted.");
    std::ostringstream text;
    text << std::ifstream(workspaces() / "p1" / "memory.md").rdbuf();
    EXPECT_NE(text.str().find("Prefers short answers."), std::string::npos) << text.str();
}

}  // namespace
}  // namespace velantrine::server::local::testing
