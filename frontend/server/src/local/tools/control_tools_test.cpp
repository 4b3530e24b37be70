#include "local/tools/control_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local/runtime/runtime.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// The five tools over a temporary workspace, `wait` counting its seconds
// instead of sleeping them.
struct ControlTools : ::testing::Test {
    ControlTools() {
        runtime = std::make_shared<LocalRuntime>(nullptr, "http://127.0.0.1:1", (home.path() / "ws").string(),
                                                 (home.path() / "blobs").string());
        ControlClock clock{
            .sleep_second = [this]() -> boost::asio::awaitable<void> {
                if (++slept == interrupt_after) runtime->interrupt("p1", "s1");
                co_return;
            },
            .now = [] { return std::time_t{1783605801}; },  // 2026-07-09 14:03:21 UTC
        };
        add_control_tools(catalogue, clock);
    }
    agent::ToolOutcome call(const std::string& name, json args) {
        ToolContext context{.workspace = Workspace(nullptr, "p1", home.path() / "ws", home.path() / "blobs"),
                            .session_id = "s1",
                            .runtime = runtime};
        const agent::Tool tool = catalogue.makers.at(name)(context);
        return run_async(tool.handler(std::move(args)));
    }
    void put(const std::string& path, const std::string& text) {
        const auto file = home.path() / "ws" / "p1" / path;
        stdfs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    vtn::testing::TempHome home;
    std::shared_ptr<LocalRuntime> runtime;
    Catalogue catalogue;
    std::uint64_t slept = 0;
    std::uint64_t interrupt_after = 0;
};

TEST_F(ControlTools, DefinitionsAsOffered) {
    struct Case {
        const char* name;
        json properties;
        json required;
    };
    const Case cases[] = {
        {"respond", {{"content", {{"type", "string"}}}}, {"content"}},
        {"done", json::object(), json::array()},
        {"wait", {{"minutes", {{"type", "number"}}}}, {"minutes"}},
        {"get_current_time", json::object(), json::array()},
        {"load_skill", {{"skill", {{"type", "string"}}}}, {"skill"}},
    };
    for (const auto& c : cases) {
        ToolContext context{.workspace = Workspace(nullptr, "p1", "/ws", "/blobs"), .session_id = "s1"};
        const auto tool = catalogue.makers.at(c.name)(context);
        EXPECT_EQ(tool.name, c.name);
        EXPECT_EQ(tool.parameters, (json{{"type", "object"}, {"properties", c.properties}, {"required", c.required}}))
            << c.name;
    }
}

TEST_F(ControlTools, AnswersAndWaits) {
    struct Case {
        const char* tool;
        json args;
        std::string text;
        std::uint64_t seconds = 0;
        std::uint64_t interrupt_after = 0;
    };
    const Case cases[] = {
        {"respond", {{"content", "  hi there  "}}, "  hi there  "},
        {"respond", {{"content", 5}}, ""},
        {"respond", {{"content", nullptr}}, ""},
        {"respond", json::object(), ""},
        {"respond", json::array({"x"}), ""},
        {"done", json::object(), "Turn ended."},
        {"done", nullptr, "Turn ended."},
        {"wait", {{"minutes", 0}}, "Waited for 0 minutes."},
        {"wait", {{"minutes", -3}}, "Waited for 0 minutes."},
        {"wait", {{"minutes", "5"}}, "Waited for 1 minutes.", 60},
        {"wait", json::object(), "Waited for 1 minutes.", 60},
        {"wait", {{"minutes", 0.5}}, "Waited for 0.5 minutes.", 30},
        {"wait", {{"minutes", 2.25}}, "Waited for 2.25 minutes.", 135},
        {"wait", {{"minutes", 0.004}}, "Waited for 0.004 minutes."},
        {"wait", {{"minutes", 0.0125}}, "Waited for 0.0125 minutes.", 1},  // 0.75 s rounds up
        {"wait", {{"minutes", 15}}, "Waited for 15 minutes.", 900},
        {"wait", {{"minutes", 10}}, "Wait interrupted.", 20, 20},
    };
    for (const auto& c : cases) {
        slept = 0;
        interrupt_after = c.interrupt_after;
        runtime->session("p1", "s1")->interrupted->store(false);
        const auto out = call(c.tool, c.args);
        ASSERT_TRUE(out) << c.tool << " " << c.args.dump();
        EXPECT_EQ(out->joined_text(), c.text) << c.tool << " " << c.args.dump();
        EXPECT_EQ(slept, c.seconds) << c.tool << " " << c.args.dump();
    }
}

TEST_F(ControlTools, MinutesNeverInExponentForm) {
    EXPECT_EQ(format_minutes(1e20), "100000000000000000000");
    EXPECT_EQ(format_minutes(1e-7), "0.0000001");
    EXPECT_EQ(format_minutes(3), "3");
}

TEST_F(ControlTools, LocalTimeCarriesTheOffset) {
    struct Case {
        const char* zone;
        std::string text;
    };
    const Case cases[] = {
        {"Europe/Berlin", "2026-07-09 16:03:21 +02:00 (Europe/Berlin)"},
        {"America/St_Johns", "2026-07-09 11:33:21 -02:30 (America/St_Johns)"},
        {"UTC", "2026-07-09 14:03:21 +00:00 (UTC)"},
    };
    for (const auto& c : cases) {
        vtn::testing::ScopedEnv tz("TZ", c.zone);
        const auto out = call("get_current_time", json::object());
        ASSERT_TRUE(out);
        EXPECT_EQ(out->joined_text(), c.text);
    }
}

TEST_F(ControlTools, LoadsPlatformThenCustomSkills) {
    put(".agent/skills/boxes/SKILL.md", "platform boxes");
    put("skills/boxes/SKILL.md", "custom boxes");
    put("skills/research/SKILL.md", "custom research \xff");
    put("skills/SKILL.md", "top");
    struct Case {
        json args;
        std::optional<std::string> text;
        agent::ToolFailure failure{};
    };
    using agent::FailureKind;
    const Case cases[] = {
        {{{"skill", "boxes"}}, "platform boxes"},
        {{{"skill", "  research  "}}, "custom research \xEF\xBF\xBD"},
        {{{"skill", ""}}, "top"},
        {{{"skill", "../x"}},
         std::nullopt,
         {FailureKind::InvalidArguments, "path must be relative to the workspace and may not contain '..'"}},
        {{{"skill", "ghost"}}, std::nullopt, {FailureKind::Other, "read: No such file or directory"}},
        {json::object(), std::nullopt, {FailureKind::InvalidArguments, "missing field `skill`"}},
        {{{"skill", 3}}, std::nullopt, {FailureKind::InvalidArguments, "invalid type: integer `3`, expected a string"}},
    };
    for (const auto& c : cases) {
        const auto out = call("load_skill", c.args);
        if (c.text) {
            ASSERT_TRUE(out) << c.args.dump() << " " << out.error().message;
            EXPECT_EQ(out->joined_text(), *c.text);
        } else {
            ASSERT_FALSE(out) << c.args.dump();
            EXPECT_EQ(out.error(), c.failure) << c.args.dump() << " " << out.error().message;
        }
    }
}

}  // namespace
}  // namespace velantrine::server::local::tools
