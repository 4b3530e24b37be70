/*
 * Drives AppController through a recording shell and invented time points, so the quiet-second
 * logic runs without a window or real waiting. Fixture bundles the shell, the shared flag and
 * hooks that record their calls; tests set the shell's state, call the controller and compare what
 * was recorded. The relaunch test builds its own controller instead, with the updater's real
 * check, a temporary home and a local server, because there the files and the request sent decide
 * the result.
 */
#include "controller.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "raw_reply_server_test.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"

namespace {

using namespace std::chrono_literals;
using velantrine::app::AppController;
using velantrine::app::DesktopHooks;
using velantrine::app::MessageBannerEvent;
using velantrine::app::NavigateEvent;
using Json = nlohmann::json;

// Records what the controller asks of the window, in order.
class FakeShell : public velantrine::app::WindowShell {
public:
    // Tests write these three directly to stand for the toolkit's state. unminimize, show and
    // focus update them too, so a check the controller makes between two calls sees the new state.
    bool active = false;
    bool minimized = false;
    bool visible = true;
    std::vector<std::string> calls;
    std::optional<int> quit_code;

    bool is_active() const override { return active; }
    bool is_minimized() const override { return minimized; }
    bool is_visible() const override { return visible; }
    void unminimize() override {
        minimized = false;
        calls.push_back("unminimize");
    }
    void show() override {
        visible = true;
        calls.push_back("show");
    }
    void focus() override {
        active = true;
        calls.push_back("focus");
    }
    // Scripts go verbatim into the same list as the raise calls, so one comparison covers both
    // text and order.
    void evaluate_script(const std::string& script) override { calls.push_back(script); }
    // Only records the code; an empty quit_code means quit was not called.
    void quit(int code) override { quit_code = code; }
};

// Member order matters: the controller comes last because it is built from shell, flag and
// started. Its hooks capture this, so a Fixture must stay where it was made and not be copied or
// moved.
struct Fixture {
    FakeShell shell;
    std::vector<bool> reported_focus;
    int relaunch_asks = 0;
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    AppController controller{shell,
                             DesktopHooks{.set_window_focused = [this](bool f) { reported_focus.push_back(f); },
                                          .relaunch_requested_since =
                                              [this](auto) {
                                                  ++relaunch_asks;
                                                  // Refusing each time lets a test count the checks
                                                  // without the controller quitting.
                                                  return false;
                                              }},
                             flag, started};
};

TEST(ControllerTest, ScriptsCarryValuesAsJsonStringLiterals) {
    EXPECT_EQ(velantrine::app::init_script("http://localhost:52731", "dev-1", "win\"2"),
              R"(window.VTN_API_URL = "http://localhost:52731"; window.VTN_DEVICE_ID = "dev-1"; )"
              R"(window.VTN_WINDOW_ID = "win\"2";)");
    // In the raw string the route holds one quote and one backslash; each gains one backslash in
    // the script.
    EXPECT_EQ(velantrine::app::navigate_script(R"(/a"b\c)"),
              R"(window.__vtnNavigate && window.__vtnNavigate("/a\"b\\c");)");
    // Text that cannot be encoded gives the empty literal rather than a broken script.
    EXPECT_EQ(velantrine::app::navigate_script("/bad\xff"), R"(window.__vtnNavigate && window.__vtnNavigate("");)");
    // The keys go in as b, a and come out as a, b because nlohmann::json keeps object keys sorted.
    EXPECT_EQ(velantrine::app::message_banner_script(Json{{"b", 1}, {"a", "x\n"}}),
              R"(window.__vtnMessageBanner && window.__vtnMessageBanner({"a":"x\n","b":1});)");
}

TEST(ControllerTest, NavigateBringsTheWindowForwardFirst) {
    struct Case {
        const char* name;
        bool minimized;
        bool visible;
        std::vector<std::string> raises;
    };
    // The last row shows that show and focus are requested even when nothing needs raising; only
    // unminimize depends on the state.
    const Case cases[] = {
        {"minimised", true, true, {"unminimize", "show", "focus"}},
        {"hidden", false, false, {"show", "focus"}},
        {"already in front", false, true, {"show", "focus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.shell.minimized = c.minimized;
        f.shell.visible = c.visible;
        f.controller.on_host_event(NavigateEvent{"/wallet"});
        auto expected = c.raises;
        expected.push_back(R"(window.__vtnNavigate && window.__vtnNavigate("/wallet");)");
        EXPECT_EQ(f.shell.calls, expected);
    }
}

TEST(ControllerTest, MessageBannerLeavesTheWindowWhereItIs) {
    Fixture f;
    // Minimised on purpose, so that a stray unminimize, show or focus would turn up in the
    // recorded calls.
    f.shell.minimized = true;
    f.controller.on_host_event(MessageBannerEvent{Json{{"text", "hi"}}});
    EXPECT_EQ(f.shell.calls,
              std::vector<std::string>{R"(window.__vtnMessageBanner && window.__vtnMessageBanner({"text":"hi"});)"});
}

TEST(ControllerTest, FocusFollowsTheWindow) {
    struct Start {
        bool active, minimized, focused;
    };
    // The middle row is active yet minimised, which counts as not focused.
    for (const auto& s : {Start{true, false, true}, Start{true, true, false}, Start{false, false, false}}) {
        Fixture f;
        f.shell.active = s.active;
        f.shell.minimized = s.minimized;
        f.controller.start();
        EXPECT_EQ(f.flag->load(), s.focused);
        EXPECT_EQ(f.reported_focus, std::vector<bool>{s.focused});
    }

    Fixture f;
    f.controller.start();
    f.controller.on_focus_changed(true);
    EXPECT_TRUE(f.flag->load());
    // Minimised while focused: the quiet-second refresh clears the flag, and
    // sets it again once the window is back, without reporting either.
    const auto t0 = std::chrono::steady_clock::now();
    f.controller.note_event(t0);
    f.shell.minimized = true;
    // Exactly one second after the event is already due. This wake becomes the new base, so the
    // one at t0 + 2s is due as well.
    f.controller.on_wait_elapsed(t0 + 1s);
    EXPECT_FALSE(f.flag->load());
    f.shell.minimized = false;
    f.controller.on_wait_elapsed(t0 + 2s);
    EXPECT_TRUE(f.flag->load());
    f.controller.on_focus_changed(false);
    EXPECT_FALSE(f.flag->load());
    // False from start, true from the gain, false from the loss; the two refreshes between them
    // added nothing.
    EXPECT_EQ(f.reported_focus, (std::vector<bool>{false, true, false}));
    // A focus gain reported while minimised does not count.
    f.shell.minimized = true;
    f.controller.on_focus_changed(true);
    EXPECT_FALSE(f.flag->load());
}

TEST(ControllerTest, PeriodicWorkWaitsForAQuietSecond) {
    Fixture f;
    const auto t0 = std::chrono::steady_clock::now();
    f.controller.note_event(t0);
    // The deadline is t0 + 1000 ms, so 600 ms remain at 400 ms.
    EXPECT_EQ(f.controller.on_wait_elapsed(t0 + 400ms), 600ms);
    f.controller.note_event(t0 + 700ms);  // an event moves the deadline
    // The deadline is now 700 + 1000 = 1700 ms, which leaves 200 ms.
    EXPECT_EQ(f.controller.on_wait_elapsed(t0 + 1500ms), 200ms);
    EXPECT_EQ(f.relaunch_asks, 0);
    EXPECT_EQ(f.controller.on_wait_elapsed(t0 + 1700ms), 1000ms);
    EXPECT_EQ(f.relaunch_asks, 1);
    // No event came in between: the wake at 1700 ms set the next deadline to 2700 ms by itself.
    EXPECT_EQ(f.controller.on_wait_elapsed(t0 + 2700ms), 1000ms);
    EXPECT_EQ(f.relaunch_asks, 2);
}

TEST(ControllerTest, CloseEndsTheLoopWithZero) {
    Fixture f;
    f.controller.on_close_requested();
    EXPECT_EQ(f.shell.quit_code, 0);
}

// The relaunch check against real files: the marker's time decides, and the
// announced server is asked to stop.
TEST(ControllerTest, RelaunchMarkerStopsTheAnnouncedServerAndQuits) {
    struct Case {
        const char* name;
        // Subtracted from the start time, so -1s dates the marker one second after the start and
        // 10s dates it ten seconds before.
        std::optional<std::chrono::seconds> marker_age;  // relative to the app's start
        bool announce;
        bool quits;
        bool shutdown_sent;
    };
    const Case cases[] = {
        {"newer marker", -1s, true, true, true},
        {"older marker", 10s, true, false, false},
        {"no marker", std::nullopt, true, false, false},
        {"newer marker, no announced server", -1s, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtn::testing::TempHome home;
        velantrine::app::testing::RawReplyServer server("HTTP/1.1 200 OK\r\n\r\n{}");
        std::filesystem::create_directories(home.data_dir());
        // The file names the local server's real port, so a shutdown request can land there.
        if (c.announce)
            std::ofstream(home.data_dir() / "native-server.json")
                << R"({"pid":1,"port":)" << server.port() << R"(,"state":"ready","version":"3.5.9"})";

        FakeShell shell;
        const auto started = std::chrono::system_clock::now();
        if (c.marker_age) {
            const auto marker = home.data_dir() / ".relaunch";
            // The marker is empty; the time set on it next is what tells the cases apart.
            std::ofstream(marker) << "";
            std::filesystem::last_write_time(
                marker, std::chrono::file_clock::from_sys(started - *c.marker_age));
        }
        // The other two hooks stay unset, which the controller allows for by testing each before
        // the call.
        AppController controller(shell, DesktopHooks{.relaunch_requested_since = velantrine::server::updater::relaunch_requested_since},
                                 std::make_shared<std::atomic<bool>>(false), started);
        const auto t0 = std::chrono::steady_clock::now();
        controller.note_event(t0);
        controller.on_wait_elapsed(t0 + 1s);

        EXPECT_EQ(shell.quit_code.has_value(), c.quits);
        if (c.quits) {
            EXPECT_EQ(shell.quit_code, 0);
        }
        if (c.shutdown_sent) {
            // The controller does not wait for the request, so the test does. ASSERT stops here on
            // a timeout, before requests()[0] would index an empty list.
            ASSERT_TRUE(server.wait_requests(1, 5s));
            EXPECT_TRUE(server.requests()[0].starts_with("POST /api/shutdown HTTP/1.1\r\n"));
        } else {
            // An absence cannot be waited for, so a wrongly sent request gets 100 ms to show up.
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

}  // namespace
