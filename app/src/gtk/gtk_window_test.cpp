// The real window on a (virtual) display, against a small test page that
// reports what it sees back to the test's server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller.hpp"
#include "gtk_window.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using velantrine::app::HostEventSender;
using velantrine::app::MessageBannerEvent;
using velantrine::app::NavigateEvent;
using vtn::testing::FakeHttpServer;
using Json = nlohmann::json;

// The globals are read by the page's first script: they must already be there.
constexpr const char* kPage = R"(<!doctype html>
<html><head><script>
function report(kind, data) {
  fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data})});
}
report('globals', {api: window.VTN_API_URL, device: window.VTN_DEVICE_ID, window: window.VTN_WINDOW_ID});
window.__vtnNavigate = function (route) { report('navigate', route); };
window.__vtnMessageBanner = function (value) { report('banner', value); };
</script></head><body>test page</body></html>)";

class Reports {
public:
    void add(Json report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        changed_.notify_all();
    }
    // The data of the first report of this kind, waiting up to `limit`.
    std::optional<Json> wait_for(const std::string& kind, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& r : reports_)
                if (r.value("kind", "") == kind) found = r["data"];
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> reports_;
};

int g_argc = 1;
char g_arg0[] = "velantrine";
char* g_argv_storage[] = {g_arg0, nullptr};
char** g_argv = g_argv_storage;

TEST(WindowSmokeTest, PageSeesGlobalsAndHostEventsThenRelaunchQuits) {
    if (!velantrine::app::gtk::open_display(g_argc, g_argv))
        GTEST_SKIP() << "no display: this test needs X (run it under xvfb-run, package xvfb)";

    vtn::testing::TempHome home;
    Reports reports;
    FakeHttpServer page;
    page.on("GET", "/web/", [](const auto&) { return velantrine::net::Response::text(200, kPage, "text/html"); });
    page.on("POST", "/report", [&](const auto& req) {
        reports.add(Json::parse(req.body, nullptr, false));
        return velantrine::net::Response::json(200, Json::object());
    });
    page.on("POST", "/api/shutdown", [](const auto&) {
        return velantrine::net::Response::json(200, Json{{"status", "shutting_down"}});
    });

    const std::string base = "http://localhost:" + std::to_string(page.port());
    const std::string route = R"(/personas/"quoted" \ route)";
    const Json banner = {{"title", "Hello"}, {"body", "line\n2"}};

    std::optional<Json> globals, navigated, bannered;
    std::thread driver;
    velantrine::app::gtk::WindowSetup setup;
    setup.base_url = base;
    setup.device_id = "device-1";
    setup.window_id = "window \"7\"";
    setup.hooks.relaunch_requested_since = velantrine::app::relaunch_marker_since;
    setup.on_ready = [&](HostEventSender send) {
        driver = std::thread([&, send] {
            globals = reports.wait_for("globals", 90s);
            if (globals) {
                send(NavigateEvent{route});
                send(MessageBannerEvent{banner});
                navigated = reports.wait_for("navigate", 30s);
                bannered = reports.wait_for("banner", 30s);
            }
            // Always end the window the way the updater does.
            std::filesystem::create_directories(home.data_dir());
            std::ofstream(home.data_dir() / "native-server.json")
                << R"({"pid":1,"port":)" << page.port() << R"(,"state":"ready","version":"3.5.9"})";
            std::ofstream(home.data_dir() / ".relaunch") << "";
        });
    };

    const auto started = std::chrono::steady_clock::now();
    auto code = velantrine::app::gtk::run_window(std::move(setup));
    driver.join();
    std::printf("window ran for %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started).count()));

    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(globals) << "the page never reported";
    EXPECT_EQ(*globals, (Json{{"api", base}, {"device", "device-1"}, {"window", "window \"7\""}}));
    EXPECT_EQ(navigated, Json(route));
    EXPECT_EQ(bannered, banner);
    // The shutdown is written without waiting for the answer: give the server a moment.
    for (int i = 0; i < 100 && page.count("POST", "/api/shutdown") == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(page.count("POST", "/api/shutdown"), 1u);
}

}  // namespace
