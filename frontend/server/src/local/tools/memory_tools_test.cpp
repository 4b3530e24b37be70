#include "local/tools/memory_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

struct MemoryTools : ::testing::Test {
    MemoryTools() {
        stdfs::create_directories(home.path() / "ws" / "p1");
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        runtime = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        add_memory_tools(catalogue);
    }
    agent::ToolOutcome call(const std::string& name, json args) {
        ToolContext context{.workspace = Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = "s1",
                            .runtime = runtime};
        return run_async(catalogue.makers.at(name)(context).handler(std::move(args)));
    }
    std::string file() {
        std::ifstream in(home.path() / "ws" / "p1" / "memory.md");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
};

TEST_F(MemoryTools, ListsOrAppliesOneWholeBatch) {
    using agent::FailureKind;
    const json add_user{{"action", "add"}, {"section", "user"}, {"content", "Name: Ada"}};
    struct Case {
        json args;
        std::string text;  // the answer, or the start of the failure's message
        std::optional<FailureKind> failure = std::nullopt;
        bool changes = false;
    };
    const Case cases[] = {
        {{{"action", "list"}}, ""},
        {add_user, "Memory updated.", std::nullopt, true},
        {{{"action", "list"}, {"operations", {{{"action", "remove"}, {"old_text", "Name: Ada"}}}}}, "Name: Ada"},
        {{{"action", "LIST"}}, "Error: ", FailureKind::Other},
        {{{"operations", json::array()}}, "`operations` must be a non-empty array", FailureKind::InvalidArguments},
        {{{"operations",
           {{{"action", "add"}, {"section", "archive"}, {"content", "old trip"}},
            {{"action", "remove"}, {"old_text", "nowhere to be found"}}}}},
         "Error: ",
         FailureKind::Other},
        {{{"operations",
           {{{"action", "remove"}, {"old_text", "Name: Ada"}},
            {{"action", "add"}, {"section", "archive"}, {"content", "Name: Ada"}}}}},
         "Memory updated.",
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        const std::string before = file();
        const auto out = call("memory", c.args);
        if (c.failure) {
            ASSERT_FALSE(out) << c.args.dump();
            EXPECT_EQ(out.error().kind, *c.failure) << c.args.dump() << " " << out.error().message;
            EXPECT_TRUE(out.error().message.starts_with(c.text)) << out.error().message;
        } else {
            ASSERT_TRUE(out) << c.args.dump() << " " << out.error().message;
            if (c.args.value("action", "") == "list") EXPECT_NE(out->joined_text().find(c.text), std::string::npos);
            else EXPECT_EQ(out->joined_text(), c.text);
        }
        EXPECT_EQ(file() != before, c.changes) << c.args.dump();
    }
    EXPECT_NE(file().find("Name: Ada"), std::string::npos);
    EXPECT_EQ(file().find("old trip"), std::string::npos);
    auto row = run_async(store->get_artifact_by_path("p1", "memory.md"));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row)["mime"], "text/markdown");
}

TEST_F(MemoryTools, EditsWaitForTheSharedMemoryLock) {
    auto lock = runtime->memory_lock("p1");
    std::unique_lock held(*lock);
    auto editing = std::async(std::launch::async, [this] {
        return call("memory", json{{"action", "add"}, {"section", "ongoing"}, {"content", "ship it"}});
    });
    EXPECT_EQ(editing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(file(), "");
    held.unlock();
    ASSERT_EQ(editing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(editing.get());
    EXPECT_NE(file().find("ship it"), std::string::npos);
}

TEST_F(MemoryTools, SearchesMemoryAndSessions) {
    std::ofstream(home.path() / "ws" / "p1" / "memory.md") << "# Memory\n\n## User\n- likes Paris\n";
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(run_async(store->upsert_session(
            "p1", json{{"id", "s" + std::to_string(i)},
                       {"messages", {{{"id", "m"}, {"role", "user"}, {"content", "paris trip " + std::to_string(i)}}}}})));
    using agent::FailureKind;
    struct Case {
        json args;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {{{"query", "   "}}, "memory_search requires a non-empty 'query'."},
        {json::object(), "missing field `query`"},
        {{{"query", "paris"}, {"limit", -1}}, "invalid value: integer `-1`, expected u64"},
        {{{"query", "paris"}, {"limit", 50}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = call("memory_search", c.args);
        if (c.failure) {
            ASSERT_FALSE(out) << c.args.dump();
            EXPECT_EQ(out.error(), (agent::ToolFailure{FailureKind::InvalidArguments, *c.failure}));
        } else {
            ASSERT_TRUE(out) << out.error().message;
        }
    }
    const auto capped = call("memory_search", json{{"query", " paris "}, {"limit", 50}});
    const auto ten = call("memory_search", json{{"query", "paris"}, {"limit", 10}});
    ASSERT_TRUE(capped && ten);
    EXPECT_EQ(capped->joined_text(), ten->joined_text());
    EXPECT_NE(ten->joined_text().find("likes Paris"), std::string::npos);
}

}  // namespace
}  // namespace velantrine::server::local::tools
