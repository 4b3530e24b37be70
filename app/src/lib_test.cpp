// Finding, replacing and starting the shared server, with real server
// processes in a fresh HOME.
#include "lib.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "announce.hpp"
#include "raw_request.hpp"
#include "server.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace velantrine::app;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
    int code = -1;
    eventually(
        [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return code;
}

bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::uint16_t port_of(const std::string& base_url) {
    return static_cast<std::uint16_t>(std::stoi(base_url.substr(base_url.rfind(':') + 1)));
}

// Pids of `VTN_BINARY --serve` processes running with this HOME.
std::vector<pid_t> servers_in(const std::filesystem::path& home) {
    std::vector<pid_t> found;
    const std::string home_var = "HOME=" + home.string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto read_nul_list = [&](const char* file) {
            std::ifstream in(entry.path() / file, std::ios::binary);
            std::vector<std::string> items;
            for (std::string item; std::getline(in, item, '\0');) items.push_back(item);
            return items;
        };
        const auto args = read_nul_list("cmdline");
        if (args.size() < 2 || args[0] != VTN_BINARY || args[1] != "--serve") continue;
        const auto env = read_nul_list("environ");
        if (std::find(env.begin(), env.end(), home_var) != env.end()) found.push_back(std::stoi(name));
    }
    return found;
}

// Threads of the in-process server: it runs on a thread named after it (cut
// to Linux's 15 characters).
std::size_t embedded_server_threads() {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name == "velantrine-serv") ++count;
    }
    return count;
}

class DiscoveryTest : public ::testing::Test {
protected:
    DiscoveryTest() {
        // Servers started here must not reach the real backend.
        ::setenv("VELANTRINE_BACKEND_URL", "http://127.0.0.1:9", 1);
        options.exe = VTN_BINARY;
        options.say = [this](const std::string& line) { lines.push_back(line); };
        // A sanitized server on a busy two-core machine can take longer than
        // the app's 15 s to come up (the one it replaces runs its leak check
        // first); the cases that wait it out set their own.
        options.start_wait = 60s;
    }

    ~DiscoveryTest() override {
        // Stop whatever server the test left behind, so HOME can go.
        for (auto port : {velantrine::server::read_announce_port(), embedded_port}) {
            if (!port) continue;
            send_shutdown_no_wait(*port);
            eventually([&] { return !caps_healthy(*port); }, 30s);
        }
        // An in-process server winds down on its own thread after its port
        // closes: the process must not end under it.
        if (!velantrine::server::wait_spawned(30s)) ADD_FAILURE() << "an in-process server was still running";
        // A server left running would outlive the test.
        if (!eventually([&] { return servers_in(home.path()).empty(); }, 30s)) {
            ADD_FAILURE() << "a server process was left running";
            for (pid_t pid : servers_in(home.path())) ::kill(pid, SIGKILL);
        }
        ::unsetenv("VELANTRINE_BACKEND_URL");
    }

    pid_t start_serve() {
        pid_t pid = 0;
        const char* argv[] = {VTN_BINARY, "--serve", nullptr};
        if (::posix_spawn(&pid, VTN_BINARY, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
        return pid;
    }

    std::optional<std::uint16_t> wait_announced() {
        std::optional<std::uint16_t> port;
        eventually([&] { return (port = velantrine::server::read_announce_port()) && caps_healthy(*port); }, 30s);
        return port;
    }

    vtn::testing::TempHome home;
    DiscoveryOptions options;
    std::vector<std::string> lines;
    std::optional<std::uint16_t> embedded_port;
};

TEST_F(DiscoveryTest, CurrentServerIsReusedQuietly) {
    const pid_t first = start_serve();
    auto port = wait_announced();
    ASSERT_TRUE(port);
    // Starting anything would fail loudly with this executable.
    options.exe = "/nonexistent/velantrine";

    auto found = find_or_start_server(options);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ServerSource::Reused);
    EXPECT_EQ(found->base_url, fmt::format("http://localhost:{}", *port));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(velantrine::server::announce_owner(), static_cast<std::uint32_t>(first));

    send_shutdown_no_wait(*port);
    EXPECT_EQ(wait_exit(first, 30s), 0);
}

// The window's "Pair a watch" reaches the shared server in its own process and
// opens pairing there; a page's POST to the same route (no control header) opens nothing.
TEST_F(DiscoveryTest, TheWindowsPairControlOpensPairingOnTheSharedServer) {
    ::setenv("VELANTRINE_WATCH", "1", 1);
    ::setenv("VELANTRINE_WATCH_BIND", "127.0.0.1", 1);
    ::setenv("VELANTRINE_WATCH_PORT", "0", 1);
    const pid_t server = start_serve();
    ::unsetenv("VELANTRINE_WATCH");
    ::unsetenv("VELANTRINE_WATCH_BIND");
    ::unsetenv("VELANTRINE_WATCH_PORT");
    auto port = wait_announced();
    ASSERT_TRUE(port);
    const auto pairing = [&] {
        return Json::parse(raw_request(*port, "GET /api/native/watch/pairing HTTP/1.1").value_or("{}"), nullptr, false);
    };
    EXPECT_EQ(pairing()["pairing_open"], false);
    const auto by_page = raw_request(*port, "POST /api/native/watch/pairing/open HTTP/1.1\r\n"
                                            "Sec-Fetch-Site: same-origin\r\nContent-Length: 0");
    EXPECT_NE(by_page.value_or("").find("only the desktop window"), std::string::npos) << by_page.value_or("");
    EXPECT_EQ(pairing()["pairing_open"], false);

    const auto opened = open_watch_pairing(*port);
    EXPECT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(pairing()["pairing_open"], true);
    EXPECT_EQ(pairing()["pairing_code"], nullptr) << "the code only to the page's own fetch";

    send_shutdown_no_wait(*port);
    EXPECT_EQ(wait_exit(server, 30s), 0);
    EXPECT_FALSE(open_watch_pairing(*port)) << "no server, no pairing";
}

TEST_F(DiscoveryTest, OutdatedServerIsShutDownAndReplaced) {
    const pid_t old_server = start_serve();
    auto old_port = wait_announced();
    ASSERT_TRUE(old_port);
    options.build = "0000000-0000000001";  // the running server is of another build

    auto found = find_or_start_server(options);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ServerSource::Started);
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format("velantrine-server v3.5.9 build {} on :{} is outdated; replacing",
                                                          fennimar_utils::build_info::kBuildId, *old_port)});
    EXPECT_EQ(wait_exit(old_server, 30s), 0);
    auto owner = velantrine::server::announce_owner();
    ASSERT_TRUE(owner);
    EXPECT_NE(*owner, static_cast<std::uint32_t>(old_server));
    EXPECT_TRUE(caps_healthy(port_of(found->base_url)));
    // The new server is detached: not our child, not our zombie.
    EXPECT_TRUE(no_children_left());
}

constexpr const char* kHoldEnv = "VTN_STAND_IN_HOLDS_CLAIM_MS";

// Runs only as the child of the test below: an outdated server that, asked to
// stop, closes its listener first and lets go of its claim a while later, as a
// real one does while it winds down under load.
TEST(SlowOutdatedServer, StandIn) {
    const char* hold = std::getenv(kHoldEnv);
    if (!hold) GTEST_SKIP() << "runs only as the child of DiscoveryTest.AReplacementWaitsForTheOldClaimToBeReleased";
    const auto data = std::filesystem::path(std::getenv("HOME")) / ".velantrine";
    std::filesystem::create_directories(data);
    const int lock = ::open((data / "native-server.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> asked{false};
    {
        vtn::testing::FakeHttpServer server;
        server.on("GET", "/api/native/caps", [](const auto&) {
            return velantrine::net::Response::json(200, Json{{"app", "velantrine"}, {"build", "old"}, {"version", "3.5.8"}});
        });
        server.on("POST", "/api/shutdown", [&](const auto&) {
            asked = true;
            return velantrine::net::Response::json(200, Json{{"status", "shutting_down"}});
        });
        std::ofstream(data / "native-server.json")
            << velantrine::server::announce_json(static_cast<std::uint32_t>(::getpid()), server.port(), "3.5.8", "ready");
        ASSERT_TRUE(eventually([&] { return asked.load(); }, 60s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
}

TEST_F(DiscoveryTest, AReplacementWaitsForTheOldClaimToBeReleased) {
    // Built before the fork: the child only calls execve.
    const std::string filter = "--gtest_filter=SlowOutdatedServer.StandIn";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kHoldEnv) + "=1500");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t old_server = ::fork();
    ASSERT_GE(old_server, 0);
    if (old_server == 0) {
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    ASSERT_TRUE(eventually(
        [&] { return velantrine::server::announce_owner() == static_cast<std::uint32_t>(old_server) && wait_announced(); },
        30s));
    // A child that found the claim still taken would leave at once, and the
    // app would run its own server after this wait.
    options.start_wait = 15s;

    auto found = find_or_start_server(options);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ServerSource::Started);
    EXPECT_EQ(wait_exit(old_server, 30s), 0);
    EXPECT_NE(velantrine::server::announce_owner(), static_cast<std::uint32_t>(old_server));
}

TEST_F(DiscoveryTest, DeadAnnounceFileIsIgnored) {
    // A pid that surely names no process any more, and a port where nothing listens.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(wait_exit(dead, 10s), 0);
    auto stale_port = velantrine::server::free_port();
    ASSERT_TRUE(stale_port);
    std::filesystem::create_directories(home.data_dir() / "themes");
    std::ofstream(home.data_dir() / "native-server.json")
        << velantrine::server::announce_json(static_cast<std::uint32_t>(dead), *stale_port, "3.5.9", "ready");
    // The crashed server was killed in the middle of atomic writes.
    const auto stale_seed = home.data_dir() / fmt::format(".velantrine-tmp-{}-0-seed.json", dead);
    const auto stale_theme = home.data_dir() / "themes" / fmt::format(".velantrine-tmp-{}-4-ayu.json", dead);
    const auto not_ours = home.data_dir() / ".seed.json.tmp";
    for (const auto& path : {stale_seed, stale_theme, not_ours}) std::ofstream(path) << "x";

    auto found = find_or_start_server(options);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ServerSource::Started);
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(std::filesystem::exists(stale_seed));
    EXPECT_FALSE(std::filesystem::exists(stale_theme));
    EXPECT_TRUE(std::filesystem::exists(not_ours));
    auto owner = velantrine::server::announce_owner();
    ASSERT_TRUE(owner);
    EXPECT_NE(*owner, static_cast<std::uint32_t>(dead));
    EXPECT_TRUE(caps_healthy(port_of(found->base_url)));
    EXPECT_TRUE(no_children_left());
}

// An outdated server that ignores the shutdown costs the replace wait, no
// more; the new child then finds it alive and leaves, and it is used.
TEST_F(DiscoveryTest, OutdatedServerThatStaysIsUsedAfterTheWait) {
    vtn::testing::FakeHttpServer old_server;
    old_server.on("GET", "/api/native/caps", [](const auto&) {
        return velantrine::net::Response::json(200, Json{{"app", "velantrine"}, {"build", "x"}, {"version", "3.5.8"}});
    });
    old_server.on("POST", "/api/shutdown", [](const auto&) {
        return velantrine::net::Response::json(200, Json{{"status", "shutting_down"}});
    });
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "native-server.json")
        << velantrine::server::announce_json(static_cast<std::uint32_t>(::getpid()), old_server.port(), "3.5.8",
                                             "ready");
    options.replace_wait = 800ms;

    const auto start = Clock::now();
    auto found = find_or_start_server(options);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->base_url, fmt::format("http://localhost:{}", old_server.port()));
    EXPECT_EQ(lines, std::vector<std::string>{
                         fmt::format("velantrine-server v3.5.8 build x on :{} is outdated; replacing", old_server.port())});
    EXPECT_EQ(old_server.count("POST", "/api/shutdown"), 1u);
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 10s);
    // The child saw the announced live process and left by itself.
    EXPECT_TRUE(eventually([&] { return servers_in(home.path()).empty(); }, 30s));
    std::filesystem::remove(home.data_dir() / "native-server.json");
}

struct FallbackCase {
    const char* name;
    const char* exe;
    std::chrono::milliseconds start_wait;
    const char* reason;
};

class FallbackTest : public DiscoveryTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, ServerRunsInProcessWhenNoChildComesUp) {
    const auto& c = GetParam();
    options.exe = c.exe;
    options.start_wait = c.start_wait;

    auto found = find_or_start_server(options);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, ServerSource::Embedded);
    const auto port = port_of(found->base_url);
    embedded_port = port;
    EXPECT_EQ(lines, (std::vector<std::string>{
                         fmt::format("shared velantrine-server unavailable ({}); using embedded fallback", c.reason),
                         fmt::format("velantrine-server listening on http://localhost:{}/web/", port)}));
    EXPECT_TRUE(eventually([&] { return caps_healthy(port); }, 30s));
    EXPECT_GT(embedded_server_threads(), 0u);
    // Only a shared server announces itself.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));

    send_shutdown_no_wait(port);
    EXPECT_TRUE(eventually([&] { return !caps_healthy(port); }, 30s));
    embedded_port.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FallbackTest,
    ::testing::Values(FallbackCase{"NoExecutable", "/nonexistent/velantrine", 15000ms,
                                   "spawn server child: No such file or directory"},
                      FallbackCase{"ChildNeverAnnounces", "/bin/true", 1000ms,
                                   "shared velantrine-server did not come up in time"}),
    [](const auto& info) { return std::string(info.param.name); });

// The working directory's dist serves pages only when no other account could
// have written them: the user's folders, below a sticky temporary folder.
TEST(ServerConfigTest, TheWorkingDirectorysDistOnlyWhenNoOneElseCouldWriteIt) {
    ::unsetenv("VELANTRINE_NATIVE_DIST");
    vtn::testing::TempDir root;  // under the sticky, world-writable temporary folder
    namespace fs = std::filesystem;
    const auto cwd = fs::current_path();
    const auto work = root.path() / "work";
    fs::create_directories(work / "dist" / "web");
    fs::current_path(work);
    struct Case {
        const char* name;
        fs::path folder;
        fs::perms mode;
        bool served;
    };
    const Case cases[] = {
        {"the user's own folders", work, fs::perms::owner_all, true},
        {"dist writable by others", work / "dist", fs::perms::owner_all | fs::perms::others_write, false},
        {"web writable by the group", work / "dist" / "web", fs::perms::owner_all | fs::perms::group_write, false},
        {"a parent writable by others", work, fs::perms::owner_all | fs::perms::others_all, false},
        {"a sticky parent writable by others", work,
         fs::perms::owner_all | fs::perms::others_all | fs::perms::sticky_bit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : {work, work / "dist", work / "dist" / "web"}) fs::permissions(f, fs::perms::owner_all);
        fs::permissions(c.folder, c.mode);
        EXPECT_EQ(dist_dir_for(std::nullopt), c.served ? "dist" : "");
    }
    for (const auto& f : {work, work / "dist", work / "dist" / "web"}) fs::permissions(f, fs::perms::owner_all);
    if (::geteuid() == 0) {
        // Another account's folder, however tight its mode.
        ASSERT_EQ(::chown((work / "dist").c_str(), 65534, 65534), 0);
        EXPECT_EQ(dist_dir_for(std::nullopt), "");
    }
    fs::current_path(cwd);
}

TEST(ServerConfigTest, DistDirSearchOrder) {
    vtn::testing::TempDir root;
    const auto exe = root.path() / "Contents" / "MacOS" / "velantrine";
    std::filesystem::create_directories(exe.parent_path());
    ::unsetenv("VELANTRINE_NATIVE_DIST");

    // Each candidate is created in turn from the last to the first; the
    // earliest existing one wins. None, and no dist of the user's here: none.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    EXPECT_EQ(dist_dir_for(exe), "");
    const std::filesystem::path candidates[] = {
        root.path() / "Contents" / "Resources" / "web",
        root.path() / "Contents" / "web",
        exe.parent_path() / "web",
        exe.parent_path() / "dist",
    };
    for (const auto& dir : candidates) {
        std::filesystem::create_directories(dir);
        EXPECT_EQ(dist_dir_for(exe), dir.string());
    }
    EXPECT_EQ(dist_dir_for(std::nullopt), "");
    std::filesystem::current_path(cwd);

    ::setenv("VELANTRINE_NATIVE_DIST", "/opt/velantrine/web", 1);
    EXPECT_EQ(dist_dir_for(exe), "/opt/velantrine/web");
    ::setenv("VELANTRINE_NATIVE_DIST", "", 1);
    EXPECT_EQ(dist_dir_for(exe), exe.parent_path() / "dist");
    ::unsetenv("VELANTRINE_NATIVE_DIST");

    vtn::testing::TempHome home;
    for (bool shared : {false, true}) {
        auto config = server_config(shared);
        EXPECT_EQ(config.shared, shared);
        EXPECT_EQ(config.mode, velantrine::server::ServerMode::Native);
        EXPECT_EQ(config.session_file, home.data_dir() / "session");
        EXPECT_EQ(config.port, 0);
    }
}

// What each command line runs; "plain P W" is the plain server with REST port
// P and UI WebSocket port W, "usage: ..." a usage error with its text.
std::string command_kind(const Command& command) {
    if (std::holds_alternative<WindowCommand>(command)) return "window";
    if (std::holds_alternative<ServeCommand>(command)) return "serve";
    if (std::holds_alternative<HelpCommand>(command)) return "help";
    if (const auto* plain = std::get_if<PlainCommand>(&command))
        return fmt::format("plain {} {}", plain->config.port, plain->config.ws_port);
    return "usage: " + std::get<UsageError>(command).message;
}

TEST(CommandLineTest, FormsAndUsageErrors) {
    struct Case {
        std::vector<std::string_view> args;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {{}, "window"},
        // Anything else first opens the window, which hands it to the toolkit.
        {{"--verbose"}, "window"},
        {{"--display", ":1", "--serve"}, "window"},
        {{"--serve"}, "serve"},
        {{"--serve", "--port", "80"}, "serve"},
        {{"--help"}, "help"},
        {{"--plain", "--port", "1", "--help"}, "help"},
        {{"--plain"}, "plain 0 9301"},
        {{"--plain", "--port", "8080", "--ws-port", "0"}, "plain 8080 0"},
        {{"--plain", "--ws-port", "65535", "--port", "0"}, "plain 0 65535"},
        {{"--plain", "--port", "00080"}, "plain 80 9301"},
        {{"--plain", "--port"}, "usage: --port needs a port number (0 to 65535)"},
        {{"--plain", "--port", "65536"}, "usage: --port needs a port number (0 to 65535), not `65536`"},
        {{"--plain", "--ws-port", "-1"}, "usage: --ws-port needs a port number (0 to 65535), not `-1`"},
        {{"--plain", "--port", "+80"}, "usage: --port needs a port number (0 to 65535), not `+80`"},
        {{"--plain", "--port", " 80"}, "usage: --port needs a port number (0 to 65535), not ` 80`"},
        {{"--plain", "--port", "80x"}, "usage: --port needs a port number (0 to 65535), not `80x`"},
        {{"--plain", "--port", ""}, "usage: --port needs a port number (0 to 65535), not ``"},
        {{"--plain", "--port", "99999999999999999999"},
         "usage: --port needs a port number (0 to 65535), not `99999999999999999999`"},
        {{"--plain", "--port", "1", "--port", "2"}, "usage: --port is given twice"},
        {{"--plain", "--serve"}, "usage: unknown option `--serve` for --plain"},
        {{"--plain", "8080"}, "usage: unknown option `8080` for --plain"},
        {{"--plain", "--port=8080"}, "usage: unknown option `--port=8080` for --plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_kind(parse_command_line(c.args)), c.kind) << fmt::format("{}", fmt::join(c.args, " "));
    }

    // The plain server is the default configuration: Tui, not shared, no web
    // directory and no session file.
    const std::vector<std::string_view> plain = {"--plain"};
    EXPECT_EQ(std::get<PlainCommand>(parse_command_line(plain)).config, velantrine::server::ServerConfig::defaults());
}

}  // namespace
