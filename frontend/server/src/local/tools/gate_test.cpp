/*
 * Tests the gate in layers: first the two pure functions on paths and summaries, then the
 * permission check with a stored session and live approvals, and last the wrapped tools. The check
 * runs as a coroutine on the fixture's io context while the test thread plays the user, finding
 * the pending approval in the runtime and deciding it. A result is the pair of refusal and whether
 * the user was asked, which tells a call that was let through at once from one that was approved.
 */
#include "local/tools/gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>

#include <future>

#include "fennimar_utils/utf8.hpp"

#include "local/runtime/turn_fixture_test.hpp"

namespace velantrine::server::local::testing {
namespace {

using vtn::testing::run_async;

TEST(GuardPaths, RefusesReservedPlacesOfWriteTools) {
    struct Case {
        const char* tool;
        const char* args;
        std::optional<std::string> refusal;
    };
    const std::string agent = "the .agent/ directory is read-only";
    const std::string memory = "memory.md is managed by the memory tool; use the memory tool to change it";
    const std::string invalid = "path contains an invalid character";
    const std::vector<Case> cases = {
        {"file_write", R"({"path": "./.agent/skills/x.md"})", agent},
        {"file_write", R"({"path": " ././.agent "})", agent},
        {"file_write", R"({"path": ".agentx/a"})", std::nullopt},
        {"file_edit", R"({"path": "  MEMORY.MD "})", memory},
        {"file_edit", R"({"path": "notes/memory.md"})", std::nullopt},
        {"file_mv", R"({"source": "a.txt", "destination": ".agent/b"})", agent},
        {"zip_extract", R"({"archive_path": "a.zip", "dest_dir": ".agent/"})", agent},
        {"file_write", R"({"path": 7})", std::nullopt},
        {"file_read", R"({"path": ".agent/x"})", std::nullopt},
        // The name the guard sees is the one the system call would get.
        {"file_write", R"({"path": "memory.md\u0000x"})", invalid},
        {"file_cp", R"({"source": "a.txt", "destination": ".agent\u0000/x"})", invalid},
        {"file_read", R"({"path": "memory.md\u0000x"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tools::guard_paths(c.tool, json::parse(c.args)), c.refusal) << c.tool << c.args;
}

TEST(ApprovalSummary, TakesTheFirstTextKeyCutTo120Characters) {
    EXPECT_EQ(tools::approval_summary("web_search", json::parse(R"({"url": "u", "query": "q"})")), "q");
    EXPECT_EQ(tools::approval_summary("web_fetch", json::parse(R"({"query": "", "url": "u"})")), "u");
    EXPECT_EQ(tools::approval_summary("x", json::parse(R"({"other": "o"})")), "");
    const std::string long_text(200, 'e');
    // The accented letter takes two bytes in UTF-8, so the text has 201 characters in 202 bytes.
    // The summary keeps 120 characters, which are 121 bytes.
    const std::string accents = "é" + long_text;
    EXPECT_EQ(fennimar_utils::utf8::count_chars(tools::approval_summary("x", json{{"text", accents}})), 120u);
}

class GateTest : public TurnFixture {
protected:
    // Runs the check on the turn thread; decides `decision` for the first
    // approval it registers, if any. Returns (refusal, asked).
    std::pair<std::optional<std::string>, bool> check(const std::string& tool, json args,
                                                      ApprovalDecision decision = ApprovalDecision::Deny) {
        // The future lets the test thread wait in short steps while the coroutine is suspended for
        // its decision.
        auto future = asio::co_spawn(ioc, tools::check_tool_permission(runtime, "p1", "s1", tool, std::move(args)),
                                     asio::use_future);
        bool asked = false;
        while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (auto pending = runtime->pending_for_session("p1", "s1")) {
                asked = true;
                // The approval can be gone by now, since the turn thread may remove it between the
                // two lookups.
                if (auto record = runtime->pending_approval(pending->id)) {
                    // Decide first, then notify: a waiter woken earlier would find no decision and
                    // sleep for another poll.
                    record->decide(decision);
                    record->notify.notify_waiters();
                }
            }
        }
        return {future.get(), asked};
    }
    // ASSERT_ returns from this helper only; the calling test goes on after a failure.
    void set_session(const char* doc) { ASSERT_TRUE(run_async(store->upsert_session("p1", json::parse(doc)))); }
};

TEST_F(GateTest, ModesDecideWhichToolsAsk) {
    struct Case {
        const char* session;  // null: no session stored
        const char* tool;
        bool asks;
    };
    // The pairs show which part decides: file_write passes by default and asks under strict and
    // yolo, file_read does not ask even there, and a grant lifts the question again. The number 3
    // in the last list must be skipped without harm.
    const std::vector<Case> cases = {
        {nullptr, "file_write", false},
        {nullptr, "file_delete", true},
        {R"({"id": "s1"})", "file_write", false},
        {R"({"id": "s1", "permission_mode": "neutral"})", "file_delete", true},
        {R"({"id": "s1", "permission_mode": "strict"})", "file_write", true},
        {R"({"id": "s1", "permission_mode": "yolo"})", "file_write", true},
        {R"({"id": "s1", "permission_mode": "yolo"})", "file_read", false},
        {R"({"id": "s1", "permission_mode": "strict", "granted_tool_permissions": [3, "file_write"]})", "file_write", false},
    };
    for (const auto& c : cases) {
        (void)run_async(store->delete_session("p1", "s1"));
        // The session was deleted just before, so a null case runs with none stored and no mode or
        // grant is left from the previous case.
        if (c.session) set_session(c.session);
        const auto [refusal, asked] = check(c.tool, json::object());
        EXPECT_EQ(asked, c.asks) << c.tool << " in " << (c.session ? c.session : "none");
        // The default answer is Deny, so being asked and being refused must coincide.
        EXPECT_EQ(refusal.has_value(), c.asks) << c.tool;
        if (refusal) {
            EXPECT_EQ(*refusal, tools::kDenialText);
        }
    }
}

// The session is strict so that a call which does not ask owes this to the exemption and not to a
// lenient mode. A box_mcp call without a tool name is not taken for an observation and asks.
TEST_F(GateTest, ObservingBoxCallsAndRouterReadsNeverAsk) {
    set_session(R"({"id": "s1", "permission_mode": "strict"})");
    EXPECT_FALSE(check("box_mcp", json{{"tool", "screenshot"}}).second);
    EXPECT_TRUE(check("box_mcp", json::object()).second);
    EXPECT_TRUE(check("box_mcp", json{{"tool", "click"}}).second);
    EXPECT_FALSE(check("mining_router", json{{"action", "status"}}).second);
    EXPECT_FALSE(check("mining_router", json{{"action", "list_presets"}}).second);
    EXPECT_TRUE(check("mining_router", json{{"action", "apply_preset"}}).second);
}

TEST_F(GateTest, AlwaysIsStoredOnceAndLaterCallsRunAtOnce) {
    set_session(R"({"id": "s1", "tasks": ["keep"]})");
    // No refusal, but the user was asked; the next call gives the same refusal value with false,
    // because the check reads the session afresh and finds the grant.
    EXPECT_EQ(check("web_fetch", json{{"url", "u"}}, ApprovalDecision::Always), std::make_pair(std::optional<std::string>(), true));
    EXPECT_EQ(check("web_fetch", json::object()), std::make_pair(std::optional<std::string>(), false));
    const auto stored = *run_async(store->get_session("p1", "s1"));
    EXPECT_EQ((*stored)["granted_tool_permissions"], json::array({"web_fetch"}));
    // Storing the grant must leave the other session fields alone.
    EXPECT_EQ((*stored)["tasks"], json::array({"keep"}));
    EXPECT_FALSE(runtime->pending_for_session("p1", "s1"));
    // Once allows this call only.
    EXPECT_EQ(check("web_search", json::object(), ApprovalDecision::Once).first, std::nullopt);
    // Asks again, since Once leaves nothing in the session.
    EXPECT_TRUE(check("web_search", json::object()).second);
}

TEST_F(GateTest, AnInterruptEndsTheWaitWithADenialWithinThePoll) {
    set_session(R"({"id": "s1"})");
    runtime->session("p1", "s1");
    auto future = asio::co_spawn(ioc, tools::check_tool_permission(runtime, "p1", "s1", "file_delete", json::object()),
                                 asio::use_future);
    // Waits for the approval to be registered, so that the interrupt arrives during the wait and
    // not before it.
    ASSERT_TRUE(vtn::testing::eventually([&] { return runtime->pending_for_session("p1", "s1").has_value(); }));
    const auto start = std::chrono::steady_clock::now();
    runtime->interrupt("p1", "s1");
    // The long limit only keeps a stuck coroutine from hanging the test; the time that counts is
    // measured on the next line.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250 + 100));
    EXPECT_EQ(future.get(), std::string(tools::kDenialText));
    // An interrupted wait has to remove its approval too, or it would still be offered for a
    // decision.
    EXPECT_FALSE(runtime->pending_for_session("p1", "s1"));
}

// Both checks ask and are denied; the focus is the only difference between them, and just the
// second may leave a record.
TEST_F(GateTest, NotifiesOnlyWhileTheWindowIsNotFocused) {
    set_session(R"({"id": "s1"})");
    check("file_delete", json::object());
    EXPECT_TRUE(records().empty());
    focused = false;
    check("file_delete", json::object());
    ASSERT_EQ(records().size(), 1u);
    // A record is the prefix "notify:" followed by the message as JSON, so the prefix is cut off
    // before parsing.
    const json note = json::parse(records()[0].substr(std::string("notify:").size()));
    EXPECT_EQ(note["title"], "Approval needed");
    // Empty arguments give an empty summary, which leaves the colon and the blank after the tool
    // name.
    EXPECT_EQ(note["body"], "file_delete: ");
    EXPECT_EQ(note["route"], "personas/p1/chat/s1");
    // The rest of the tag is the approval's id, so only the beginning is compared.
    EXPECT_THAT(note["tag"].get<std::string>(), ::testing::StartsWith("approval:"));
}

TEST(GateTools, WrapsOnlyPermissionableToolsAndFailsClosedWithoutARuntime) {
    // The stub answers "ran", so a reply shows whether the call got as far as the handler.
    const auto ran = [](std::string name) {
        return agent::Tool{name, "d", json{{"type", "object"}}, [](json) -> asio::awaitable<agent::ToolOutcome> {
                               co_return agent::ToolResult::text("ran");
                           }};
    };
    // With no runtime nobody could be asked. The unwrapped file_read still runs, while file_write
    // gets through the guard without a path and is then denied.
    auto gated = tools::gate_tools({ran("file_read"), ran("file_write"), ran("file_edit")}, nullptr, "p1", "s1");
    ASSERT_EQ(gated.size(), 3u);
    const auto call = [&](std::size_t i, json args) {
        return run_async(gated[i].handler(std::move(args)))->joined_text();
    };
    EXPECT_EQ(call(0, json::object()), "ran");
    EXPECT_EQ(call(1, json::object()), tools::kDenialText);
    // The guard answers before the permission check.
    EXPECT_EQ(call(2, json{{"path", "memory.md"}}),
              "memory.md is managed by the memory tool; use the memory tool to change it");
    // Wrapping replaces the handler and must keep the description and parameters.
    EXPECT_EQ(gated[1].description, "d");
    EXPECT_EQ(gated[1].parameters, (json{{"type", "object"}}));
}

}  // namespace
}  // namespace velantrine::server::local::testing
