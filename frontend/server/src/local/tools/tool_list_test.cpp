#include "local/tools/tool_list.hpp"

#include <gmock/gmock.h>

#include "local/tools/gate.hpp"
#include "local/tools/tool_helpers.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::local::tools {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::array<std::string_view, 11> kRoutineNames = {
    "routine_create", "routine_list",    "routine_update", "routine_delete",
    "routine_run",    "spawn_subagent",  "message_subagent", "message_subagent_and_await_reply",
    "get_subagent_conversation", "list_subagents", "delete_subagent"};

agent::Tool answering(std::string name) {
    return agent::Tool{name, "d", schema(json::object(), {}), [](json) -> asio::awaitable<agent::ToolOutcome> {
                           co_return agent::ToolResult::text("ran");
                       }};
}

// Every row and the routine tools have a maker.
Catalogue full_catalogue() {
    Catalogue catalogue;
    catalogue.routine_tools = [](const ToolContext&) -> fennimar_utils::Result<std::vector<agent::Tool>> {
        std::vector<agent::Tool> out;
        for (auto name : kRoutineNames) out.push_back(answering(std::string(name)));
        return out;
    };
    for (const auto& row : registry_rows())
        catalogue.makers[std::string(row.name)] = [name = std::string(row.name)](const ToolContext&) { return answering(name); };
    return catalogue;
}

ToolContext context(json persona, bool plan = false, std::optional<std::string> conversation = std::nullopt) {
    return ToolContext{Workspace(nullptr, "p1", "/ws", "/blobs"), "af_heart", "s1", std::move(persona),
                       std::move(conversation), "", false, plan, nullptr, nullptr};
}

std::vector<std::string> names(const std::vector<agent::Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
}

// Without a runtime a gated tool refuses; an ungated one runs.
std::vector<std::string> gated(const std::vector<agent::Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools)
        if (vtn::testing::run_async(t.handler(json::object()))->joined_text() == kDenialText) out.push_back(t.name);
    return out;
}

TEST(ToolList, HasOneHundredAndThreeRowsWithUniqueNames) {
    std::set<std::string_view> unique;
    for (const auto& row : registry_rows()) unique.insert(row.name);
    EXPECT_EQ(unique.size(), 103u);
    EXPECT_EQ(registry_rows()[64].name, "send_file");
    EXPECT_EQ(registry_rows()[102].name, "done");
}

TEST(ToolList, ASimpleChatGetsItsTwentyEightToolsSevenOfThemGated) {
    const auto catalogue = full_catalogue();
    auto tools = build_tools(catalogue, context(json{{"is_simple_chat", true}}));
    ASSERT_TRUE(tools);
    const std::vector<std::string> expected = {
        "spawn_subagent", "message_subagent", "message_subagent_and_await_reply", "get_subagent_conversation",
        "list_subagents", "delete_subagent", "file_read", "file_list", "web_fetch", "web_search", "speak",
        "image_view", "audio_transcribe", "tasks_write", "task_list", "wait", "get_current_time", "send_file",
        "load_skill", "file_glob", "file_grep", "pdf_read", "web_download", "image_info", "video_info",
        "video_watch", "respond", "done"};
    EXPECT_EQ(names(*tools), expected);
    EXPECT_EQ(gated(*tools), (std::vector<std::string>{"spawn_subagent", "message_subagent",
                                                       "message_subagent_and_await_reply", "delete_subagent",
                                                       "web_fetch", "web_search", "web_download"}));

    auto feeds = build_tools(catalogue, context(json{{"is_simple_chat", true}, {"installed_platform_skills", {"feeds", 3}}}));
    auto list = names(*feeds);
    const auto at = std::find(list.begin(), list.end(), "web_search") - list.begin();
    EXPECT_EQ(std::vector<std::string>(list.begin() + at + 1, list.begin() + at + 5),
              (std::vector<std::string>{"news_list", "news_categories", "news_subscribe", "news_unsubscribe"}));
}

TEST(ToolList, FiltersBySkillModeAndPostureAndKeepsTheOrder) {
    const auto catalogue = full_catalogue();
    struct Case {
        const char* name;
        json persona;
        bool plan;
        std::optional<std::string> conversation;
        std::function<void(const std::vector<std::string>&)> check;
    };
    const auto has = [](const std::vector<std::string>& list, std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    const std::vector<Case> cases = {
        {"no skills: no box tool, routine tools first", json::object(), false, std::nullopt,
         [&](const auto& list) {
             EXPECT_EQ(list.front(), "routine_create");
             EXPECT_FALSE(std::any_of(list.begin(), list.end(), [](const std::string& n) { return n.starts_with("box_"); }));
             EXPECT_FALSE(has(list, "switch_workspace"));
             EXPECT_TRUE(has(list, "file_write"));
         }},
        {"boxes skill: all thirty-two box tools", json{{"installed_platform_skills", {"boxes"}}}, false, std::nullopt,
         [&](const auto& list) {
             EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const std::string& n) { return n.starts_with("box_"); }), 32);
         }},
        {"a room conversation: switch_workspace after the routine tools", json::object(), false, "room-1",
         [&](const auto& list) { EXPECT_EQ(list.at(11), "switch_workspace"); }},
        {"\"true\" as a string is not simple chat", json{{"is_simple_chat", "true"}}, false, std::nullopt,
         [&](const auto& list) { EXPECT_TRUE(has(list, "file_write")); }},
        {"plan and simple chat: both tests", json{{"is_simple_chat", true}}, true, std::nullopt,
         [&](const auto& list) {
             EXPECT_FALSE(has(list, "spawn_subagent"));
             EXPECT_FALSE(has(list, "web_download"));
             EXPECT_TRUE(has(list, "file_read"));
             EXPECT_TRUE(has(list, "list_subagents"));
         }},
    };
    for (const auto& c : cases) {
        auto tools = build_tools(catalogue, context(c.persona, c.plan, c.conversation));
        ASSERT_TRUE(tools) << c.name;
        SCOPED_TRACE(c.name);
        c.check(names(*tools));
    }
}

TEST(ToolList, ARowJoinsOnlyWithAMakerAndAnEmptyNameFails) {
    Catalogue catalogue;
    catalogue.makers["done"] = [](const ToolContext&) { return answering("done"); };
    catalogue.makers["file_read"] = [](const ToolContext&) { return answering("file_read"); };
    EXPECT_EQ(names(*build_tools(catalogue, context(json::object()))), (std::vector<std::string>{"file_read", "done"}));
    catalogue.makers["respond"] = [](const ToolContext&) { return answering(""); };
    auto failed = build_tools(catalogue, context(json::object()));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message.value_or(""), ::testing::StartsWith("tool name: "));
}

}  // namespace
}  // namespace velantrine::server::local::tools
