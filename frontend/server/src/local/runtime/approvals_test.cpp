/*
 * Exercises the approval operations of a real LocalRuntime against a temporary folder on disk,
 * from registration through decision to removal. The fixture gives each test a new runtime and an
 * empty p1 folder, so no records or files carry over. Coroutines are driven to their end with
 * run_async, and results are read back from the shared record, the registry and memory.md. Tool
 * calls are expected to stay registered after a decision, while proposals leave the registry and
 * touch the file only when approved, readable and inside the persona folder.
 */
#include "local/runtime/approvals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "local/runtime/runtime.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::local {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fennimar_utils::persona::memory::MemoryOp;
using vtn::testing::run_async;

class Approvals : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders. The name can recur, so leftovers are removed before the folder is created.
        root = fs::temp_directory_path() / fmt::format("vtn-approvals-{}", ::getpid());
        fs::remove_all(root);
        fs::create_directories(root / "p1");
        // The approval operations do not use the store, so null is enough. The third argument
        // matters: memory.md is looked up under root by persona id.
        runtime = std::make_unique<LocalRuntime>(nullptr, "http://127.0.0.1:1", root.string(), "/blobs");
    }
    void TearDown() override { fs::remove_all(root); }

    // Any failed read gives the marker text, so a missing file can be compared like ordinary
    // content.
    std::string memory_text() const {
        auto text = fennimar_utils::fs::read_file_to_string(root / "p1" / "memory.md");
        return text ? *text : "<absent>";
    }
    static std::vector<MemoryOp> add_fact() { return {MemoryOp{"add", "User", "likes tea", "", ""}}; }

    fs::path root;
    std::unique_ptr<LocalRuntime> runtime;
};

TEST_F(Approvals, DecisionsAreStoredForTheWaiterAndTheLastOneWins) {
    EXPECT_FALSE(run_async(runtime->resolve_approval("no-such-id", ApprovalDecision::Once)));
    const auto record = runtime->begin_approval("p1", "s1", "file_write", "write a.txt");
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(record->id.size(), 36u);
    EXPECT_FALSE(record->decided());
    EXPECT_TRUE(run_async(runtime->resolve_approval(record->id, ApprovalDecision::Once)));
    // A second answer still succeeds, because the first one left the record registered.
    EXPECT_TRUE(run_async(runtime->resolve_approval(record->id, ApprovalDecision::Deny)));
    EXPECT_EQ(record->decided(), ApprovalDecision::Deny);
    // A tool-call record stays until its waiter removes it.
    EXPECT_EQ(runtime->pending_approval(record->id), record);
    runtime->remove_approval(record->id);
    // The test still holds the record, but its id is no longer registered, and resolving goes by
    // the registry.
    EXPECT_FALSE(run_async(runtime->resolve_approval(record->id, ApprovalDecision::Once)));
}

TEST_F(Approvals, AResolveWakesAWaitingTask) {
    const auto record = runtime->begin_approval("p1", "s1", "file_write", "write");
    const auto waited = run_async([&]() -> asio::awaitable<std::chrono::milliseconds> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
            // The delay gives the outer coroutine time to reach its wait, so the test covers
            // waking a sleeper and not a decision that was already there.
            asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await delay.async_wait(asio::use_awaitable);
            co_await runtime->resolve_approval(record->id, ApprovalDecision::Always);
        }, asio::detached);
        const auto start = std::chrono::steady_clock::now();
        co_await record->notify.notified();
        co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }());
    EXPECT_EQ(record->decided(), ApprovalDecision::Always);
    // About 20 ms is expected; the wide limit leaves room for a slow machine.
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(Approvals, SessionLookupsMatchPersonaAndSession) {
    EXPECT_FALSE(runtime->pending_for_session("p1", "s1"));
    EXPECT_FALSE(runtime->pending_age("p1", "s1"));
    const auto record = runtime->begin_approval("p1", "s1", "box_exec", "run ls");
    // Backdated by 30 seconds instead of sleeping. The registry shares this record, so pending_age
    // sees the change.
    record->created_at = fennimar_utils::time::now_seconds() - 30;
    EXPECT_EQ(runtime->pending_for_session("p1", "s1"), (PendingSummary{record->id, "box_exec", "run ls"}));
    EXPECT_FALSE(runtime->pending_for_session("p1", "s2"));
    EXPECT_FALSE(runtime->pending_for_session("p2", "s1"));
    const auto age = runtime->pending_age("p1", "s1");
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 30u);
    // The clock may tick once between setting created_at and reading the age, so 31 is accepted as
    // well.
    EXPECT_LE(*age, 31u);
    record->created_at = fennimar_utils::time::now_seconds() + 100;  // the clock went back
    EXPECT_EQ(runtime->pending_age("p1", "s1"), 0u);
}

// Runs each decision through the full path. The registry must be empty of the proposal afterwards
// in every case, while the file changes only where applied is set.
TEST_F(Approvals, MemoryProposalsApplyOrDiscardAndAlwaysLeave) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // memory.md before; nullopt: no file
        ApprovalDecision decision;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"deny leaves the file alone", "# Memory\n\n## User\n", ApprovalDecision::Deny, false},
        {"always on a missing file writes one", std::nullopt, ApprovalDecision::Always, true},
        {"once on an existing file edits it", "# Memory\n\n## User\n\n## Ongoing\n", ApprovalDecision::Once, true},
    };
    for (const auto& c : cases) {
        // The previous case leaves its memory.md behind, and a case without a starting text needs
        // the file to be absent.
        fs::remove(root / "p1" / "memory.md");
        if (c.before) {
            ASSERT_TRUE(fennimar_utils::fs::write_string_to_file(root / "p1" / "memory.md", *c.before));
        }
        const auto record = runtime->begin_memory_proposal("p1", "s1", add_fact(), "remember tea");
        EXPECT_EQ(record->tool, "memory") << c.name;
        EXPECT_TRUE(run_async(runtime->resolve_approval_with_effects(record->id, c.decision))) << c.name;
        EXPECT_FALSE(runtime->pending_approval(record->id)) << c.name;
        if (c.applied) {
            EXPECT_THAT(memory_text(), ::testing::HasSubstr("likes tea")) << c.name;
        } else {
            EXPECT_EQ(memory_text(), c.before.value_or("<absent>")) << c.name;
        }
    }
}

TEST_F(Approvals, AMemoryFileLinkedOutsideThePersonaIsNotWritten) {
    const auto outside = root / "outside.md";
    ASSERT_TRUE(fennimar_utils::fs::write_string_to_file(outside, "# Memory\n\n## User\n"));
    // The target lies under the workspaces root but outside p1, which shows that the boundary is
    // the persona's own folder and not the root.
    fs::create_symlink(outside, root / "p1" / "memory.md");
    const auto record = runtime->begin_memory_proposal("p1", "s1", add_fact(), "remember tea");
    // Still true, because the result reports that the record was answered; the refused edit shows
    // only in the unchanged target and the log.
    EXPECT_TRUE(run_async(runtime->resolve_approval_with_effects(record->id, ApprovalDecision::Once)));
    EXPECT_EQ(*fennimar_utils::fs::read_file_to_string(outside), "# Memory\n\n## User\n");
    EXPECT_FALSE(runtime->pending_approval(record->id));
}

TEST_F(Approvals, AnUnreadableMemoryFileDiscardsTheProposal) {
    // Not UTF-8: the edits must not replace what could not be read.
    const std::string binary = "# Memory\n\xff\xfe\n";
    { std::ofstream(root / "p1" / "memory.md", std::ios::binary) << binary; }
    const auto record = runtime->begin_memory_proposal("p1", "s1", add_fact(), "remember tea");
    EXPECT_TRUE(run_async(runtime->resolve_approval_with_effects(record->id, ApprovalDecision::Once)));
    // Read as raw bytes, so the comparison does not depend on the content being valid text.
    std::ifstream in(root / "p1" / "memory.md", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), binary);
}

TEST_F(Approvals, DenyingASessionAnswersItsToolCallsAndDropsItsProposals) {
    ASSERT_TRUE(fennimar_utils::fs::write_string_to_file(root / "p1" / "memory.md", "# Memory\n"));
    const auto call = runtime->begin_approval("p1", "s1", "file_write", "write");
    const auto proposal = runtime->begin_memory_proposal("p1", "s1", add_fact(), "remember");
    // Same persona but another session, to show that the denial matches on both ids.
    const auto other = runtime->begin_approval("p1", "s2", "file_write", "write");
    run_async(runtime->deny_pending_for_session("p1", "s1"));
    EXPECT_EQ(call->decided(), ApprovalDecision::Deny);
    EXPECT_EQ(runtime->pending_approval(call->id), call);  // its waiter removes it
    // A denied proposal is removed at once, unlike the tool call above.
    EXPECT_FALSE(runtime->pending_approval(proposal->id));
    EXPECT_EQ(memory_text(), "# Memory\n");
    EXPECT_FALSE(other->decided());
}

}  // namespace
}  // namespace velantrine::server::local
