#include "boxes/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "boxes/ops.hpp"
#include "boxes/process.hpp"
#include "boxes/rig_test.hpp"
#include "support/process_ended.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::box_agent {
namespace {

using nlohmann::json;
using testing::BothRoads;
using testing::Road;
using testing::script_driver;

json err(std::string_view text) { return json_err(text); }

// Tool arguments the driver got for `tool`, oldest first.
std::vector<json> tool_calls(std::string_view tool) {
    std::vector<json> out;
    for (const auto& line : testing::driver_lines())
        if (line.is_object() && line.value("method", "") == "tools/call" && line["params"]["name"] == tool) {
            out.push_back(line["params"]["arguments"]);
        }
    return out;
}

TEST(DriverHelpers, VerdictAndKeyNames) {
    const std::pair<json, std::optional<json>> verdicts[] = {
        {json{{"structuredContent", {{"verified", false}}}}, json{{"verified", false}}},
        {json{{"structuredContent", {{"effect", "x"}, {"path", 1}, {"other", 2}}}}, json{{"effect", "x"}, {"path", 1}}},
        {json{{"structuredContent", {{"other", 2}}}}, std::nullopt},
        {json{{"content", json::array()}}, std::nullopt},
    };
    for (const auto& [result, want] : verdicts) EXPECT_EQ(driver_verdict(result), want) << result;
    const std::pair<const char*, const char*> keys[] = {{"esc", "escape"},       {"del", "delete"},     {"enter", "return"},
                                                        {"page_up", "pageup"},   {"pageup", "pageup"}, {"page_down", "pagedown"},
                                                        {"pagedown", "pagedown"}, {"ESC", "ESC"},       {"cmd", "cmd"}};
    for (const auto& [in, want] : keys) EXPECT_EQ(driver_key_name(in), want) << in;
}

// Replies matched by id whatever their order, with junk lines in between.
TEST(DriverCalls, ConcurrentCallsGetTheirOwnReplies) {
    vtn::testing::ScopedEnv noise("FAKE_CUA_NOISE", "1");
    json script = json::object();
    for (int i = 0; i < 8; ++i)
        script["t" + std::to_string(i)] = json{{"result", {{"n", i}}}, {"delay_ms", (8 - i) * 40}};
    script["boom"] = json{{"error", {{"code", -1}, {"message", "it broke"}}}};
    script["mute"] = json{{"error", {{"code", -1}}}};
    script["bare"] = json{{"bare", true}};
    script_driver(script);
    auto results = vtn::testing::run_async([]() -> boost::asio::awaitable<std::vector<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto driver = Driver::spawn(ex);
        if (!driver) co_return std::vector<std::string>{driver.error()};
        auto out = std::make_shared<std::vector<std::string>>(11);
        auto done = std::make_shared<fennimar_utils::async::Channel<int>>(16);
        std::vector<std::string> tools;
        for (int i = 0; i < 8; ++i) tools.push_back("t" + std::to_string(i));
        for (const char* t : {"boom", "mute", "bare"}) tools.push_back(t);
        for (std::size_t i = 0; i < tools.size(); ++i) {
            fennimar_utils::async::spawn(
                ex,
                [](std::shared_ptr<Driver> d, std::string tool, std::size_t i, std::shared_ptr<std::vector<std::string>> out,
                   std::shared_ptr<fennimar_utils::async::Channel<int>> done) -> boost::asio::awaitable<void> {
                    auto r = co_await d->call_tool(tool, json::object());
                    (*out)[i] = r ? r->dump() : "error: " + r.error();
                    co_await done->send(1);
                }(*driver, tools[i], i, out, done),
                "call");
        }
        for (std::size_t i = 0; i < tools.size(); ++i) co_await done->receive();
        co_return *out;
    }());
    ASSERT_EQ(results.size(), 11u) << results[0];
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], (json{{"n", i}}.dump()));
    EXPECT_EQ(results[8], "error: it broke");
    EXPECT_EQ(results[9], "error: cua-driver error");
    EXPECT_EQ(results[10], "{}");
    const auto lines = testing::driver_lines();
    ASSERT_FALSE(lines.empty());
    bool started_right = false;
    const json env{{"CUA_DRIVER_RS_TELEMETRY_ENABLED", "false"}, {"CUA_DRIVER_RS_UPDATE_CHECK", "false"},
                   {"CUA_DRIVER_RS_ENABLE_WAYLAND", "1"}};
    for (const auto& l : lines) {
        if (l.contains("argv") && l["argv"].size() == 2 && l["argv"][1] == "mcp" && l["env"] == env) started_right = true;
    }
    EXPECT_TRUE(started_right);
    for (const auto& l : lines) {
        if (l.contains("method")) {
            EXPECT_FALSE(l.contains("id") && !l["id"].get<std::string>().starts_with("vtn-")) << l;
        }
    }
}

// The processes whose parent is this one, zombies included.
std::set<pid_t> children_of_this_process() {
    std::set<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = vtn::testing::proc_stat(static_cast<pid_t>(std::stol(name)));
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        // After ") " come the state, one character, and the parent's pid.
        if (std::atol(text.c_str() + close + 4) == ::getpid()) out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

TEST(DriverProcess, EndsWithItsLastHandle) {
    // Other tests' children may still be on their way out: only the driver's counts.
    const auto before = children_of_this_process();
    std::set<pid_t> driver;
    vtn::testing::run_async([&]() -> boost::asio::awaitable<void> {
        auto d = Driver::spawn(co_await boost::asio::this_coro::executor);
        EXPECT_TRUE(d);
        for (const pid_t pid : children_of_this_process())
            if (!before.contains(pid)) driver.insert(pid);
        co_return;
    }());
    ASSERT_EQ(driver.size(), 1u);
    // Reaped when the handle went: not ours to wait for any more, not a zombie.
    for (const pid_t pid : driver) {
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
        EXPECT_EQ(errno, ECHILD) << pid;
    }
}

class DesktopOps : public BothRoads {};

TEST_P(DesktopOps, InputCallsAndTheirTexts) {
    script_driver(json{{"click", {{"result", {{"structuredContent", {{"verified", false}}}}}}},
                       {"drag", {{"error", {{"message", "nope"}}}}},
                       {"get_screen_size", {{"result", {{"structuredContent", {{"screen_width", 1920}, {"screen_height", 1080}}}}}}},
                       {"list_windows", {{"result", {{"content", json::array({json{{"type", "text"}, {"text", "a"}}, json{{"type", "text"}, {"text", "b"}}})}}}}},
                       {"probe", {{"result", {{"content", json::array({json{{"type", "text"}, {"text", "a"}}, json{{"type", "text"}, {"text", "b"}}, json{{"type", "image"}, {"data", "AAAA"}}})}, {"isError", true}}}}}});
    const std::pair<json, json> cases[] = {
        {{{"op", "click"}, {"x", 100}, {"y", 200}}, {{"ok", true}, {"verdict", {{"verified", false}}}}},
        {{{"op", "drag"}}, err("drag failed")},
        {{{"op", "hotkey"}, {"keys", {"cmd", "enter", 7}}}, {{"ok", true}, {"verdict", nullptr}}},
        {{{"op", "scroll"}, {"direction", "up"}}, {{"ok", true}, {"verdict", nullptr}}},
        {{{"op", "screen_size"}}, {{"ok", true}, {"width", 1920}, {"height", 1080}}},
        {{{"op", "windows"}}, {{"ok", true}, {"windows", "a\nb"}}},
        {{{"op", "mcp"}, {"tool", ""}}, err("mcp requires 'tool'")},
        {{{"op", "mcp"}, {"tool", "probe"}}, {{"ok", true}}},
        {{{"op", "record_stop"}}, err("no active recording")},
    };
    for (const auto& [req, want] : cases) {
        auto r = call(req);
        ASSERT_TRUE(r.meta) << req << r.error;
        EXPECT_EQ(*r.meta, want) << req;
        if (req.value("tool", "") == "probe") {
            EXPECT_EQ(json::parse(r.body), json::parse(R"({"images":[{"base64":"AAAA","mime_type":"image/png"}],)"
                                                       R"("is_error":true,"structured":null,"text":"a\nb"})"));
        }
    }
    const auto clicks = tool_calls("click");
    ASSERT_FALSE(clicks.empty());
    EXPECT_EQ(clicks.back(), (json{{"scope", "desktop"}, {"x", 100.0}, {"y", 200.0}, {"button", "left"}}));
    EXPECT_TRUE(clicks.back()["x"].is_number_float());
    EXPECT_EQ(tool_calls("hotkey").back()["keys"], (json{"cmd", "return"}));
    EXPECT_EQ(tool_calls("scroll").back(), (json{{"scope", "desktop"}, {"direction", "up"}, {"amount", 3}}));
}

// A real screenshot and a short recording of an Xvfb display with Debian's ffmpeg.
class XvfbDisplay {
public:
    XvfbDisplay() {
        // Displays that a killed run left behind keep their socket or lock: skip them.
        for (int n = 90; n < 190 && !display_; ++n) {
            const std::string name = ":" + std::to_string(n);
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            SpawnSpec spec;
            spec.argv = {"Xvfb", name, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
            auto child = Child::spawn(spec);
            if (!child) return;
            for (int i = 0; i < 100; ++i) {
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                    display_ = name;
                    break;
                }
                if (child->try_wait()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (display_) xvfb_.emplace(std::move(*child));
        }
    }
    // SIGTERM lets Xvfb remove its socket and lock; the Child's SIGKILL would leave them.
    ~XvfbDisplay() {
        if (!xvfb_ || !xvfb_->running()) return;
        ::kill(xvfb_->pid(), SIGTERM);
        for (int i = 0; i < 100 && !xvfb_->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::optional<std::string>& display() const { return display_; }

private:
    std::optional<std::string> display_;
    std::optional<Child> xvfb_;
};

TEST_P(DesktopOps, ScreenshotAndRecordingUnderXvfb) {
    vtn::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
    {
        vtn::testing::ScopedEnv no_display("DISPLAY", nullptr);
        auto r = call(json{{"op", "screenshot"}});
        ASSERT_TRUE(r.meta) << r.error;
        if ((*r.meta)["error"] != "ffmpeg is not installed and could not be auto-installed; install it to enable screen capture") {
            EXPECT_EQ(*r.meta, err("no X11 DISPLAY available for screenshot"));
        }
    }
    XvfbDisplay x;
    if (!x.display()) GTEST_SKIP() << "Xvfb could not start a display here; the screenshot and recording tests need one";
    vtn::testing::ScopedEnv display("DISPLAY", x.display()->c_str());
    // The scratch folders' names that another local user could take first,
    // one with a link where ffmpeg -y would write the recording.
    vtn::testing::TempDir tmp;
    vtn::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    const auto victim = tmp.path() / "victim";
    std::ofstream(victim) << "ours";
    std::set<std::filesystem::path> planted;
    for (int n = 0; n < 8; ++n) {
        for (const char* prefix : {"velantrine-box-shot", "velantrine-box-rec"}) {
            const auto dir = tmp.path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n));
            std::filesystem::create_directory(dir);
            std::filesystem::create_symlink(victim, dir / "recording.mp4");
            planted.insert(dir);
        }
    }
    auto shot = call(json{{"op", "screenshot"}});
    ASSERT_TRUE(shot.meta) << shot.error;
    if ((*shot.meta).value("ok", false) == false) GTEST_SKIP() << "ffmpeg cannot grab here: " << *shot.meta;
    EXPECT_EQ((*shot.meta)["mime"], "image/png");
    EXPECT_EQ((*shot.meta)["size"], shot.body.size());
    EXPECT_EQ(shot.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    auto start = call(json{{"op", "record_start"}, {"duration", 2}});
    ASSERT_TRUE(start.meta) << start.error;
    EXPECT_EQ(*start.meta, (json{{"ok", true}}));
    std::vector<std::filesystem::path> fresh;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        const auto name = e.path().filename().string();
        if (name.starts_with("velantrine-box-") && !planted.contains(e.path())) fresh.push_back(e.path());
    }
    ASSERT_EQ(fresh.size(), 1u) << "the recording's folder is one of its own";
    EXPECT_EQ(std::filesystem::status(fresh[0]).permissions(), std::filesystem::perms::owner_all);
    // On a busy machine ffmpeg takes seconds to start: its file's header is
    // there once its first frame is.
    const auto written = [file = fresh[0] / "recording.mp4"] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return !ec && size > 0;
    };
    for (int i = 0; i < 600 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(written()) << "ffmpeg wrote no frame in 30 s";
    auto stop = call(json{{"op", "record_stop"}});
    ASSERT_TRUE(stop.meta) << stop.error;
    EXPECT_EQ((*stop.meta)["mime"], "video/mp4") << *stop.meta;
    EXPECT_EQ(stop.body.substr(4, 4), "ftyp");
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ours");

    // A stop that may come before the recorder's first frame: the file, or
    // word that there is none.
    for (const int after_ms : {0, 100}) {
        SCOPED_TRACE(after_ms);
        auto again = call(json{{"op", "record_start"}, {"duration", 2}});
        ASSERT_TRUE(again.meta) << again.error;
        ASSERT_EQ(*again.meta, (json{{"ok", true}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        auto early = call(json{{"op", "record_stop"}});
        ASSERT_TRUE(early.meta) << early.error;
        if (early.meta->value("ok", false))
            EXPECT_TRUE(early.body.size() > 8 && early.body.compare(4, 4, "ftyp") == 0) << *early.meta;
        else
            EXPECT_EQ(*early.meta, err("record_stop: nothing was recorded"));
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, DesktopOps, ::testing::Values(Road::Local, Road::Link), testing::road_name);

// Without the driver the agent says so rather than pretend an input worked,
// and the screen's size is the display's own: the default only when none answers.
TEST(DesktopWithoutDriver, InputFailsAndTheScreenIsTheDisplays) {
    const json size_request{{"op", "screen_size"}};
    for (const char* op : {"click", "type_text", "scroll"})
        EXPECT_EQ(testing::without_driver({{"op", op}}), err("cua-driver not available")) << op;
    EXPECT_EQ(testing::without_driver({{"op", "record_start"}}), err("cua-driver not available"));
    {
        vtn::testing::ScopedEnv no_display("DISPLAY", nullptr);
        EXPECT_EQ(testing::without_driver(size_request), (json{{"ok", true}, {"width", 1280}, {"height", 800}}));
        vtn::testing::ScopedEnv nobody("DISPLAY", ":199");
        EXPECT_EQ(testing::without_driver(size_request), (json{{"ok", true}, {"width", 1280}, {"height", 800}}));
    }
    XvfbDisplay x;
    if (!x.display()) GTEST_SKIP() << "Xvfb could not start a display here";
    vtn::testing::ScopedEnv display("DISPLAY", x.display()->c_str());
    EXPECT_EQ(testing::without_driver(size_request), (json{{"ok", true}, {"width", 640}, {"height", 480}}));
}

TEST(RecordingPath, FromResultLinesOrFolder) {
    const std::pair<json, std::string> found[] = {
        {json{{"structuredContent", {{"path", "/s"}}}, {"content", json::array({json{{"text", "path: /t"}}})}}, "/s"},
        {json{{"content", json::array({json{{"text", "x\r\nlast_video_path: \"/v.mp4\"\n"}}})}}, "/v.mp4"},
        {json{{"content", json::array({json{{"text", "\"/tmp/recording-1.mp4\""}}})}}, "/tmp/recording-1.mp4"},
    };
    for (const auto& [result, want] : found) EXPECT_EQ(local_recording_path(result, std::nullopt).value_or("?"), want);
    EXPECT_EQ(local_recording_path(json::object(), std::string("/nonexistent")).error(),
              "could not locate recording path in stop_recording result");
}

}  // namespace
}  // namespace velantrine::server::box_agent
