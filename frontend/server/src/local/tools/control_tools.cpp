#include "local/tools/control_tools.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/number_text.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

struct SkillArgs {
    std::string skill;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, SkillArgs& out) {
    fennimar_utils::json::RecordReader reader(value, "struct SkillArgs");
    reader.required("skill", out.skill);
    return reader.finish();
}

const json kString = json{{"type", "string"}};

agent::Tool respond_tool() {
    return {"respond",
            "Send one complete message to the user. This is normal text conversation. Call it once per message, then "
            "call done when the turn is finished.",
            schema(json{{"content", kString}}, {"content"}), [](json args) -> asio::awaitable<ToolOutcome> {
                const auto content = args.is_object() ? args.find("content") : args.end();
                co_return ToolResult::text(args.is_object() && content != args.end() && content->is_string()
                                               ? content->get<std::string>()
                                               : std::string());
            }};
}

agent::Tool done_tool() {
    return {"done",
            "End your turn. Call this once you have said and done everything for this message, after any respond, "
            "send_file, or speak.",
            schema(json::object(), {}),
            [](json) -> asio::awaitable<ToolOutcome> { co_return ToolResult::text("Turn ended."); }};
}

std::uint64_t whole_seconds(double minutes) {
    const double seconds = std::round(minutes * 60.0);
    if (!(seconds < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
}

agent::Tool wait_tool(const ToolContext& context, ControlClock clock) {
    return {"wait",
            "Wait for N minutes; your turn pauses, then you continue. Use it to wait on asynchronous work: a subagent "
            "finishing its task, a studio job rendering, or a peer contact composing their reply. One clean wait "
            "beats rapid repeated checks.",
            schema(json{{"minutes", json{{"type", "number"}}}}, {"minutes"}),
            [runtime = context.runtime, persona_id = context.workspace.persona_id(), session_id = context.session_id,
             clock = std::move(clock)](json args) -> asio::awaitable<ToolOutcome> {
                const auto member = args.is_object() ? args.find("minutes") : args.end();
                double minutes = args.is_object() && member != args.end() && member->is_number()
                                     ? member->get<double>()
                                     : 1.0;
                if (!(minutes > 0)) minutes = 0;
                const std::uint64_t seconds = whole_seconds(minutes);
                for (std::uint64_t i = 0; i < seconds; ++i) {
                    co_await clock.sleep_second();
                    if (runtime && runtime->is_interrupted(persona_id, session_id))
                        co_return ToolResult::text("Wait interrupted.");
                }
                co_return ToolResult::text(fmt::format("Waited for {} minutes.", format_minutes(minutes)));
            }};
}

agent::Tool time_tool(ControlClock clock) {
    return {"get_current_time",
            "Return the current date and time in the user's timezone (e.g. \"2026-07-09 16:03:21 CEST "
            "(Europe/Berlin)\").",
            schema(json::object(), {}), [clock = std::move(clock)](json) -> asio::awaitable<ToolOutcome> {
                co_return ToolResult::text(
                    fmt::format("{} ({})", format_local_time(clock.now()), local_timezone_name()));
            }};
}

// Platform skills live under ".agent/skills", custom ones under "skills";
// the prompt lists both by name, so a name is looked up in that order.
agent::Tool load_skill_tool(const ToolContext& context) {
    return {"load_skill",
            "Read a skill's full step-by-step instructions. Use the name shown in the Available Skills list in your "
            "system prompt.",
            schema(json{{"skill", kString}}, {"skill"}),
            // Skills come from the persona's own folder, also while the room's workspace is active.
            [workspace = context.workspace.own()](json args) -> asio::awaitable<ToolOutcome> {
                auto read = read_args<SkillArgs>(args);
                if (!read) co_return std::unexpected(std::move(read.error()));
                const std::string name(fennimar_utils::utf8::trim_white_space(read->skill));
                auto platform = co_await workspace.read(fmt::format(".agent/skills/{}/SKILL.md", name));
                if (platform) co_return ToolResult::text(fennimar_utils::utf8::lossy(*platform));
                auto custom = co_await workspace.read(fmt::format("skills/{}/SKILL.md", name));
                if (!custom) co_return std::unexpected(std::move(custom.error()));
                co_return ToolResult::text(fennimar_utils::utf8::lossy(*custom));
            }};
}

}  // namespace

ControlClock system_control_clock() {
    return ControlClock{
        .sleep_second = []() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        },
        .now = [] { return std::time(nullptr); },
    };
}

std::string format_local_time(std::time_t when) {
    std::tm local{};
    ::tzset();
    ::localtime_r(&when, &local);
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                       magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_minutes(double minutes) { return fennimar_utils::number_text::shortest(minutes); }

void add_control_tools(Catalogue& catalogue, ControlClock clock) {
    catalogue.makers["respond"] = [](const ToolContext&) { return respond_tool(); };
    catalogue.makers["done"] = [](const ToolContext&) { return done_tool(); };
    catalogue.makers["wait"] = [clock](const ToolContext& context) { return wait_tool(context, clock); };
    catalogue.makers["get_current_time"] = [clock](const ToolContext&) { return time_tool(clock); };
    catalogue.makers["load_skill"] = [](const ToolContext& context) { return load_skill_tool(context); };
}

}  // namespace velantrine::server::local::tools
