// The real window on a (virtual) display, against a small test page that
// reports what it sees back to the test's server.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/web_session.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "controller.hpp"
#include "fennimar_utils/build_info.hpp"
#include "fennimar_utils/fs.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backend_boxes.hpp"
#include "updater/updater.hpp"
#include "window.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

extern char** environ;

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
localStorage.setItem('kept', 'by the page');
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

// Skips without a display, but under xvfb-run a display that does not open is a failure.
#define REQUIRE_DISPLAY()                                                                          \
    do {                                                                                           \
        ASSERT_TRUE(velantrine::app::gtk::load_window_module()) << "the window module beside the test";    \
        if (!(*velantrine::app::gtk::load_window_module())->open_display(g_argc, g_argv)) {       \
            if (std::getenv("VTN_UNDER_XVFB")) FAIL() << "xvfb-run gave no usable display";         \
            GTEST_SKIP() << "no display: this test needs X (run it under xvfb-run, package xvfb)"; \
        }                                                                                          \
    } while (0)

// The local server as the page sees it: the test page on /web/, reports
// from the page on /report, and the shutdown route.
struct PageServer {
    PageServer() {
        server.on("GET", "/web/", [](const auto&) { return velantrine::net::Response::text(200, kPage, "text/html"); });
        server.on("POST", "/report", [this](const auto& req) {
            reports.add(Json::parse(req.body, nullptr, false));
            return velantrine::net::Response::json(200, Json::object());
        });
        server.on("POST", "/api/shutdown", [](const auto&) {
            return velantrine::net::Response::json(200, Json{{"status", "shutting_down"}});
        });
    }
    std::string base_url() const { return "http://localhost:" + std::to_string(server.port()); }
    // Announces the server the way a running shared server does; `pid` must be alive.
    void announce(const vtn::testing::TempHome& home, pid_t pid) const {
        std::filesystem::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "native-server.json")
            << Json{{"pid", pid}, {"port", server.port()}, {"state", "ready"}, {"version", "3.5.9"}}.dump();
    }
    // The shutdown is written without waiting for the answer: give it a moment.
    std::size_t shutdowns() const {
        for (int i = 0; i < 100 && server.count("POST", "/api/shutdown") == 0; ++i) std::this_thread::sleep_for(50ms);
        return server.count("POST", "/api/shutdown");
    }

    Reports reports;
    FakeHttpServer server;
};

// Runs the window on `base_url` until the page reports `kind` and `then` has
// run, and ends it as the updater does. The window's exit and the report.
std::pair<fennimar_utils::Result<int>, std::optional<Json>> run_until_report(
    PageServer& page, const vtn::testing::TempHome& home, std::string base_url, const std::string& kind,
    velantrine::app::DesktopHooks hooks = {}, std::function<void()> then = {}) {
    std::optional<Json> report;
    std::thread driver;
    velantrine::app::gtk::WindowSetup setup;
    setup.base_url = std::move(base_url);
    setup.hooks = std::move(hooks);
    setup.hooks.relaunch_requested_since = velantrine::server::updater::relaunch_requested_since;
    setup.on_ready = [&](HostEventSender) {
        driver = std::thread([&] {
            report = page.reports.wait_for(kind, 90s);
            if (report && then) then();
            page.announce(home, 1);
            std::ofstream(home.data_dir() / ".relaunch") << "";
        });
    };
    auto code = velantrine::app::gtk::run_window(**velantrine::app::gtk::load_window_module(), std::move(setup));
    if (driver.joinable()) driver.join();
    return {std::move(code), std::move(report)};
}

TEST(WindowSmokeTest, PageSeesGlobalsAndHostEventsThenRelaunchQuits) {
    REQUIRE_DISPLAY();

    vtn::testing::TempHome home;
    PageServer page;
    auto& reports = page.reports;

    const std::string base = page.base_url();
    const std::string route = R"(/personas/"quoted" \ route)";
    const Json banner = {{"title", "Hello"}, {"body", "line\n2"}};

    std::optional<Json> globals, navigated, bannered;
    std::thread driver;
    velantrine::app::gtk::WindowSetup setup;
    setup.base_url = base;
    setup.device_id = "device-1";
    setup.window_id = "window \"7\"";
    setup.hooks.relaunch_requested_since = velantrine::server::updater::relaunch_requested_since;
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
            page.announce(home, 1);
            std::ofstream(home.data_dir() / ".relaunch") << "";
        });
    };

    // WebKit's folders as glib names them for this home; an earlier run left a file readable by all.
    const auto xdg = [&](const char* name, const char* below) {
        const char* set = std::getenv(name);
        return (set && *set ? std::filesystem::path(set) : home.path() / below) / "velantrine";
    };
    const auto data_dir = xdg("XDG_DATA_HOME", ".local/share"), cache_dir = xdg("XDG_CACHE_HOME", ".cache");
    std::filesystem::create_directories(data_dir / "localstorage");
    std::ofstream(data_dir / "localstorage" / "left.localstorage") << "earlier";
    std::filesystem::permissions(data_dir / "localstorage" / "left.localstorage", std::filesystem::perms(0644));
    const mode_t user_umask = ::umask(022);

    const auto started = std::chrono::steady_clock::now();
    auto code = velantrine::app::gtk::run_window(**velantrine::app::gtk::load_window_module(), std::move(setup));
    driver.join();
    EXPECT_EQ(::umask(user_umask), 022u) << "the user's umask is back";
    std::size_t files = 0;
    for (const auto& dir : {data_dir, cache_dir}) {
        SCOPED_TRACE(dir.string());
        ASSERT_TRUE(std::filesystem::is_directory(dir));
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_symlink()) continue;
            const auto mode = entry.status().permissions() & std::filesystem::perms::all;
            EXPECT_EQ(mode, std::filesystem::perms(entry.is_directory() ? 0700 : 0600)) << entry.path();
            files += entry.is_regular_file();
        }
    }
    EXPECT_GE(files, 1u);
    std::printf("window ran for %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started).count()));

    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(globals) << "the page never reported";
    EXPECT_EQ(*globals, (Json{{"api", base}, {"device", "device-1"}, {"window", "window \"7\""}}));
    EXPECT_EQ(navigated, Json(route));
    EXPECT_EQ(bannered, banner);
    EXPECT_EQ(page.shutdowns(), 1u);
}

// What the window's web view tells the server a request is for: the pairing
// view's read opens pairing only for a page's own fetch ("Sec-Fetch-Dest:
// empty"), never for an image, a frame or a navigation.
constexpr const char* kProbePage = R"(<!doctype html>
<html><head><script>
function report(kind, data) {
  fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data})});
}
fetch('/probe/fetch').then(function () {
  var img = new Image();
  img.onload = img.onerror = function () {
    var frame = document.createElement('iframe');
    frame.onload = function () { report('done', {}); };
    frame.src = '/probe/frame';
    document.body.appendChild(frame);
  };
  img.src = '/probe/img';
});
</script></head><body>probe</body></html>)";

TEST(WindowSmokeTest, TheWebViewSaysWhatEachRequestIsFor) {
    REQUIRE_DISPLAY();

    vtn::testing::TempHome home;
    PageServer page;
    page.server.on("GET", "/web/", [](const auto&) { return velantrine::net::Response::text(200, kProbePage, "text/html"); });
    page.server.on("GET", "/probe/*", [](const auto&) { return velantrine::net::Response::text(200, "x", "text/plain"); });

    const auto [code, done] = run_until_report(page, home, page.base_url(), "done");
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(done) << "the page never finished its requests";

    const auto sent = [&](const std::string& path, const char* header) -> std::string {
        for (const auto& r : page.server.requests())
            if (r.path == path) return std::string(r.header(header).value_or("(none)"));
        return "(no request)";
    };
    for (const char* path : {"/web/", "/probe/fetch", "/probe/img", "/probe/frame"})
        std::printf("%-14s Sec-Fetch-Dest: %-9s Sec-Fetch-Mode: %-9s Sec-Fetch-Site: %s\n", path,
                    sent(path, "Sec-Fetch-Dest").c_str(), sent(path, "Sec-Fetch-Mode").c_str(),
                    sent(path, "Sec-Fetch-Site").c_str());
    EXPECT_EQ(sent("/probe/fetch", "Sec-Fetch-Dest"), "empty");
    EXPECT_EQ(sent("/probe/img", "Sec-Fetch-Dest"), "image");
    EXPECT_EQ(sent("/probe/frame", "Sec-Fetch-Dest"), "iframe");
    EXPECT_EQ(sent("/web/", "Sec-Fetch-Dest"), "document");
}

// The app's own page in the window, on the real local server holding the
// device's web session: the box SSH, image download and model probe routes
// are served through that session, with no key, as the window sends them.
TEST(WindowSmokeTest, ThePageUsesTheDevicesWebSessionRoutes) {
    REQUIRE_DISPLAY();
    namespace server = velantrine::server;

    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    backend.use_as_backend();
    // The port the box's tunnel asks for: one free now.
    std::uint16_t tunnel_port = 0;
    {
        vtn::testing::FakeHttpServer probe;
        tunnel_port = probe.port();
    }
    vtn::testing::serve_box_ssh_info(backend, "s1", {{"port", tunnel_port}, {"user", "admin"}, {"private_key", "key"}});
    vtn::testing::serve_release(backend, {{"version", "1.2.0"},
                                          {"assets", {{{"kind", "box_image"}, {"arch", "other"}, {"url", "http://x/y"}}}}});
    // Reports, the probed model endpoint and the relaunch's shutdown.
    PageServer page;
    page.server.on("GET", "/api/models", [](const auto&) {
        return velantrine::net::Response::json(200, Json{{"data", Json::array()}});
    });

    const auto dist = home.path() / "dist";
    std::filesystem::create_directories(dist / "web");
    const std::string script = R"(<!doctype html><html><head><script>
const reporter = )" + velantrine::app::json_string_literal(page.base_url()) + R"(;
async function go() {
  const out = {};
  for (const [name, path, body] of [
      ['ssh', '/api/native/boxes/s1/ssh', null],
      ['image', '/api/native/boxes/image/download', null],
      ['probe', '/api/native/mining/probe', JSON.stringify({endpoint: reporter})]]) {
    try {
      const r = await fetch(path, {method: 'POST', body: body,
                                   headers: body ? {'Content-Type': 'application/json'} : {}});
      out[name] = {status: r.status, body: await r.text()};
    } catch (e) { out[name] = {status: 0, body: String(e)}; }
  }
  fetch(reporter + '/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify({kind: 'done', data: out})});
}
go();
</script></head><body>session routes</body></html>)";
    ASSERT_TRUE(fennimar_utils::fs::write_string_to_file(dist / "web" / "index.html", script));

    ASSERT_TRUE(server::state::verify_runtime());
    auto sessions = std::make_shared<server::backend::proxy::WebSessionStore>(std::nullopt);
    sessions->set_token("device-session");
    auto app = server::build_rest_app({.web_dir = dist.string(),
                                       .state = std::make_shared<server::state::StateLock>(),
                                       .shutdown = std::make_shared<server::ShutdownHandles>(),
                                       .web_sessions = sessions,
                                       .native = true});
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    auto bound = server::bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
    ASSERT_TRUE(bound) << bound.error().to_string();
    auto rest = *bound;
    rest->start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

    const auto [code, done] = run_until_report(page, home, "http://localhost:" + std::to_string(rest->port()), "done");
    server::box_ssh::stop_all();
    rest->stop();
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();

    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(done) << "the page never reported";
    std::printf("%s\n", done->dump().c_str());
    const auto answer = [&](const char* name) { return (*done)[name].value("status", 0); };
    EXPECT_EQ(answer("ssh"), 200) << (*done)["ssh"];
    EXPECT_NE((*done)["ssh"].value("body", "").find("\"status\":\"running\""), std::string::npos);
    EXPECT_EQ(backend.count("GET", "/api/web/boxes/s1/ssh"), 1u);
    for (const auto& r : backend.requests())
        if (r.path == "/api/web/boxes/s1/ssh") {
            EXPECT_EQ(r.header("Cookie").value_or(""), "vtn_web=device-session");
        }
    // This machine's architecture has no published image: the route's own answer, after asking the backend.
    EXPECT_EQ(answer("image"), 409) << (*done)["image"];
    EXPECT_NE((*done)["image"].value("body", "").find("unsupported_arch"), std::string::npos);
    EXPECT_EQ(backend.count("GET", "/api/version/latest"), 1u);
    EXPECT_EQ(answer("probe"), 200) << (*done)["probe"];
    EXPECT_EQ(page.server.count("GET", "/api/models"), 1u);
}

// Presses Ctrl+Shift+P on every window of this process, on the toolkit's
// thread, as the display would deliver it (the module's toolkit, reached
// through the libraries it loaded). False when they cannot be reached.
bool press_pair_keys() {
    void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
    void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!gtk || !glib) return false;
    using IdleAdd = unsigned (*)(int (*)(void*), void*);
    auto idle_add = reinterpret_cast<IdleAdd>(::dlsym(glib, "g_idle_add"));
    for (const char* name : {"gtk_window_list_toplevels", "gtk_test_widget_send_key", "gtk_widget_get_mapped"})
        if (!::dlsym(gtk, name)) return false;
    if (!idle_add) return false;
    idle_add(
        [](void* handle) -> int {
            struct List {
                void* data;
                List* next;
                List* prev;
            };
            using Toplevels = List* (*)();
            using SendKey = int (*)(void*, unsigned, unsigned);
            auto toplevels = reinterpret_cast<Toplevels>(::dlsym(handle, "gtk_window_list_toplevels"));
            using Mapped = int (*)(void*);
            auto send_key = reinterpret_cast<SendKey>(::dlsym(handle, "gtk_test_widget_send_key"));
            auto mapped = reinterpret_cast<Mapped>(::dlsym(handle, "gtk_widget_get_mapped"));
            constexpr unsigned kKeyP = 0x070, kShift = 1u << 0, kControl = 1u << 2;
            // Only the windows on screen: the toolkit keeps hidden ones of its own.
            for (List* at = toplevels(); at; at = at->next)
                if (mapped(at->data)) send_key(at->data, kKeyP, kControl | kShift);
            return 0;  // once
        },
        gtk);
    return true;
}

// "Pair a watch" is a key of the window, which reaches the app as the user's act.
TEST(WindowSmokeTest, CtrlShiftPAsksToPairAWatch) {
    REQUIRE_DISPLAY();
    // The toolkit takes keys it is sent only from the display's core events.
    if (!std::getenv("GDK_CORE_DEVICE_EVENTS")) GTEST_SKIP() << "needs GDK_CORE_DEVICE_EVENTS=1 (run_under_xvfb.sh sets it)";

    vtn::testing::TempHome home;
    PageServer page;
    // The page itself "presses" the keys first: script events never reach the window.
    page.server.on("GET", "/web/", [](const auto&) {
        std::string html = kPage;
        html.insert(html.find("</script>"), R"(
for (const target of [document, window, document.documentElement])
  for (const type of ['keydown', 'keypress', 'keyup'])
    target.dispatchEvent(new KeyboardEvent(type, {key: 'P', code: 'KeyP', ctrlKey: true, shiftKey: true, bubbles: true}));
report('pressed by script', {});
)");
        return velantrine::net::Response::text(200, html, "text/html");
    });
    std::atomic<int> asked{0}, asked_by_script{-1};
    bool pressed = false;
    velantrine::app::DesktopHooks hooks;
    hooks.open_pairing = [&] { ++asked; };
    const auto [code, scripted] = run_until_report(page, home, page.base_url(), "pressed by script", hooks, [&] {
        std::this_thread::sleep_for(500ms);
        asked_by_script = asked.load();
        if ((pressed = press_pair_keys()))
            for (int i = 0; i < 600 && asked.load() == 0; ++i) std::this_thread::sleep_for(50ms);
    });
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(scripted) << "the page never reported";
    ASSERT_TRUE(pressed) << "the toolkit's libraries were not found";
    EXPECT_EQ(asked_by_script.load(), 0) << "a page's script pressed the window's key";
    EXPECT_EQ(asked.load(), 1);
}

// The executable as a user starts it: it finds the announced current server,
// opens its page with the device's id, and quits when the updater asks.
TEST(WindowSmokeTest, AppUsesTheAnnouncedServerAndQuitsOnRelaunch) {
    REQUIRE_DISPLAY();

    vtn::testing::TempHome home;
    PageServer page;
    page.server.on("GET", "/api/native/caps", [](const auto&) {
        return velantrine::net::Response::json(200, Json{{"app", "velantrine"},
                                                         {"version", fennimar_utils::build_info::kVersion},
                                                         {"build", fennimar_utils::build_info::kBuildId}});
    });
    page.announce(home, ::getpid());
    std::ofstream(home.data_dir() / "device_id") << "device-42\n";

    pid_t app = 0;
    const char* argv[] = {VTN_BINARY, nullptr};
    ASSERT_EQ(::posix_spawn(&app, VTN_BINARY, nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    auto globals = page.reports.wait_for("globals", 90s);
    std::ofstream(home.data_dir() / ".relaunch") << "";
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !(ended = ::waitpid(app, &status, WNOHANG) == app); ++i)
        std::this_thread::sleep_for(50ms);
    if (!ended) {
        ::kill(app, SIGKILL);
        ::waitpid(app, &status, 0);
        FAIL() << "the app did not quit after the relaunch request";
    }

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    ASSERT_TRUE(globals) << "the page never reported";
    EXPECT_EQ((*globals)["api"], page.base_url());
    EXPECT_EQ((*globals)["device"], "device-42");
    EXPECT_TRUE((*globals)["window"].is_string() && !(*globals)["window"].get<std::string>().empty());
    EXPECT_EQ(page.shutdowns(), 1u);
}

}  // namespace
