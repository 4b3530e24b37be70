// The headless server as a user runs it: `velantrine --serve` in a fresh HOME.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "announce.hpp"
#include "fennimar_utils/curl.hpp"
#include "support/fake_http_server.hpp"
#include "support/proc_sockets.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"

// Handed to the spawned servers, which get the environment as it stands at that moment. A test
// therefore has to set up its home and variables before it starts a server.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;

// Returns -1 when the spawn fails, which the tests catch with ASSERT_GT(pid, 0). The caller has to
// reap the child, normally through wait_server_exit.
pid_t start_server() {
    pid_t pid = 0;
    const char* argv[] = {VTN_BINARY, "--serve", nullptr};
    if (posix_spawn(&pid, VTN_BINARY, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    return pid;
}

// Waits for the process to end; its exit status, or -1 after the limit.
int wait_server_exit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes this a poll, so the limit can be kept. A death by signal is reported as
        // 128 plus its number, as shells do: SIGKILL (9) gives 137 and cannot be mistaken for a
        // normal exit with a small code.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    // The process still runs and is not reaped here, so its pid stays valid for a later kill and
    // waitpid.
    return -1;
}

// Polls the announce record every 50 ms, since a freshly spawned server needs a while to write it.
// An empty result means that no port could be read within the limit.
std::optional<std::uint16_t> wait_ready(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto port = velantrine::server::read_announce_port()) return port;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

HttpResponse fetch(std::string method, std::string url, fennimar_utils::http::Headers headers = {},
                   std::string body = {}) {
    // The coroutine uses the lambda's captures, which refer to fetch's parameters. Both the lambda
    // object and the parameters live until run_async returns, so the coroutine must be finished by
    // then.
    return vtn::testing::run_async([&]() -> boost::asio::awaitable<HttpResponse> {
        CurlClient client(co_await boost::asio::this_coro::executor);
        HttpRequest req;
        req.method = method;
        req.url = url;
        req.headers = headers;
        req.body = body;
        req.total_timeout = 10s;
        auto res = co_await client.send(req, fennimar_utils::http::kJsonReplyLimit);
        // A failed transfer throws and so fails the test. An HTTP error status is an ordinary
        // result, which lets the tests compare 401, 403 and 404.
        if (!res) throw std::runtime_error(res.error().to_string());
        co_return *res;
    }());
}

TEST(ServeTest, AnnouncesServesRefusesAndShutsDown) {
    vtn::testing::TempHome home;
    pid_t pid = start_server();
    ASSERT_GT(pid, 0);
    auto port = wait_ready(30s);
    ASSERT_TRUE(port) << "no ready announce record";

    const auto announce = home.data_dir() / "native-server.json";
    std::ifstream in(announce);
    auto record = nlohmann::json::parse(in);
    EXPECT_EQ(record["state"], "ready");
    // The record names the very process that was spawned, so the server must not move itself into
    // another process.
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["port"], *port);
    struct stat st{};
    ASSERT_EQ(stat(announce.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    auto health = fetch("GET", base + "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "ok");
    auto caps = nlohmann::json::parse(fetch("GET", base + "/api/native/caps").body);
    EXPECT_EQ(caps["app"], "velantrine");

    auto me = fetch("GET", base + "/api/v1/me");
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(nlohmann::json::parse(me.body)["error"]["message"], "missing or invalid Authorization header");
    // Coming from loopback is not enough: a foreign Host or Origin is refused. The refused
    // shutdown must also leave the server running, because the steps below still use it.
    EXPECT_EQ(fetch("GET", base + "/api/health", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(fetch("POST", base + "/api/shutdown", {{"Origin", "http://evil.example"}}).status, 403);

    // A second shared server on the same data directory leaves at once.
    pid_t second = start_server();
    ASSERT_GT(second, 0);
    // Finding another server there is a normal outcome with status 0, not a failure. The unchanged
    // port then shows that the second process did not overwrite or remove the first one's record.
    EXPECT_EQ(wait_server_exit(second, 30s), 0);
    EXPECT_EQ(velantrine::server::read_announce_port(), port);

    auto bye = fetch("POST", base + "/api/shutdown");
    // The client gets a complete answer although the request ends the server, so the reply has to
    // go out before the process stops.
    EXPECT_EQ(bye.status, 200);
    EXPECT_EQ(bye.body, R"({"status":"shutting_down"})");
    EXPECT_EQ(wait_server_exit(pid, 30s), 0);
    // A clean stop removes the announce record, so later starts do not find a server that is gone;
    // the log stays.
    EXPECT_FALSE(std::filesystem::exists(announce));
    EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "server.log"));
}

TEST(ServeTest, StopSignalsEndCleanlyAndSayWhich) {
    const std::vector<std::pair<int, std::string>> cases = {
        {SIGINT, "SIGINT received, initiating graceful shutdown..."},
        {SIGTERM, "SIGTERM received, initiating graceful shutdown..."},
        {SIGQUIT, "SIGQUIT received, initiating shutdown..."},
    };
    for (const auto& [sig, line] : cases) {
        SCOPED_TRACE(line);
        vtn::testing::TempHome home;
        pid_t pid = start_server();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_ready(30s));
        kill(pid, sig);
        const int code = wait_server_exit(pid, 30s);
        // A server that ignored the signal is killed and reaped here, so it does not run on into
        // the next round. The code stays -1, and the check below still fails.
        if (code == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // A signal left to its default action would show as 128 plus its number, for instance 143
        // for SIGTERM (15). Zero means that the server caught it and left by itself.
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));
        std::ifstream log(home.data_dir() / "server.log");
        const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

// Gives an empty text when the log does not exist yet, so callers can poll it from the moment a
// server is spawned.
std::string read_log(const vtn::testing::TempHome& home) {
    std::ifstream log(home.data_dir() / "server.log");
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
}

// The desktop app discards a server's standard error: the reason a state file
// stops the start is in server.log as well.
TEST(ServeTest, AnUnreadableStateFileIsNamedInTheLog) {
    vtn::testing::TempHome home;
    // The server has not run yet, so the folder must be made first; the ofstream below does not
    // create folders and would fail without a word.
    std::filesystem::create_directories(home.data_dir());
    // The same key twice: many JSON parsers accept this and keep one of the values, but the server
    // has to refuse the file.
    std::ofstream(home.data_dir() / "state.json") << R"({"settings": {}, "settings": {}})";
    pid_t pid = start_server();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_server_exit(pid, 30s), 2);
    const std::string log = read_log(home);
    EXPECT_NE(log.find("velantrine-server cannot start: "), std::string::npos) << log;
    EXPECT_NE(log.find("duplicate field `settings`"), std::string::npos) << log;
}

// The persona runtime comes up with the server; a data directory where it
// cannot only costs the personas, not the server.
TEST(ServeTest, PersonaRuntimeStartsOrOnlyWarns) {
    for (const bool local_is_a_file : {false, true}) {
        SCOPED_TRACE(local_is_a_file ? "local is a file" : "fresh home");
        vtn::testing::TempHome home;
        if (local_is_a_file) {
            std::filesystem::create_directories(home.data_dir());
            // A plain file where a folder is needed makes the creation fail for root too, which
            // removed permissions would not do.
            std::ofstream(home.data_dir() / "local") << "not a folder";
        }
        pid_t pid = start_server();
        ASSERT_GT(pid, 0);
        auto port = wait_ready(30s);
        ASSERT_TRUE(port) << "no ready announce record";
        const std::string base = "http://127.0.0.1:" + std::to_string(*port);
        EXPECT_EQ(fetch("GET", base + "/api/health").status, 200);
        EXPECT_EQ(fetch("POST", base + "/api/shutdown").status, 200);
        // The log is read after the exit, so what the server wrote up to its end can be checked.
        EXPECT_EQ(wait_server_exit(pid, 30s), 0);

        const std::string log = read_log(home);
        if (local_is_a_file) {
            EXPECT_NE(log.find("local persona runtime init failed: || CODE: General || Message: `creating local "
                               "persona root || could not create directory"),
                      std::string::npos)
                << log;
            // The two messages exclude each other: a failed start of the runtime must not be
            // logged as a success as well.
            EXPECT_EQ(log.find("local persona runtime initialised"), std::string::npos) << log;
        } else {
            for (const char* folder : {"local", "local/workspaces", "local/blobs"})
                EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / folder)) << folder;
            EXPECT_TRUE(std::filesystem::is_regular_file(home.data_dir() / "local" / "local.db"));
            EXPECT_NE(log.find("local persona runtime initialised"), std::string::npos) << log;
        }
    }
}

// Without a display the app says so and leaves before starting any server.
TEST(ServeTest, AppWithoutDisplayExplainsAndFails) {
    vtn::testing::TempHome home;
    const auto err_file = home.path() / "stderr.txt";
    std::vector<std::string> env;
    // Copies the environment without the X11 and Wayland display variables, so the result is the
    // same on a desktop and on a machine without a screen.
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("DISPLAY=") && !var.starts_with("WAYLAND_DISPLAY=")) env.emplace_back(var);
    }
    // The pointers are taken after env is complete. Growing env moves its strings, and a short
    // string keeps its text inside the object, so earlier pointers would dangle.
    std::vector<char*> envp;
    for (auto& var : env) envp.push_back(var.data());
    // posix_spawn finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the file as descriptor 2 in the child alone; the test's own standard error is
    // untouched.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const char* argv[] = {VTN_BINARY, "--verbose", nullptr};
    const int rc = posix_spawn(&pid, VTN_BINARY, &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);

    EXPECT_EQ(wait_server_exit(pid, 30s), 1);
    std::ifstream in(err_file);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("no display to open the window on"), std::string::npos) << err;
    EXPECT_NE(err.find("velantrine --serve"), std::string::npos) << err;
    // Neither file exists, so the app gave up before a server could announce itself or open its
    // log.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "server.log"));
}

}  // namespace

namespace {

// `velantrine args...` with standard output and error into files.
struct Invocation {
    // Stays positive while there is a child to reap; -1 after a failed spawn or once wait() has
    // collected the exit status.
    pid_t pid = -1;
    std::filesystem::path out, err;

    // args is taken by value because argv points into its strings, which must stay alive and
    // unmoved until posix_spawn returns. The two streams get separate files so a test can tell
    // which one a message went to.
    Invocation(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> args)
        : out(dir / (name + ".out")), err(dir / (name + ".err")) {
        std::vector<char*> argv{const_cast<char*>(VTN_BINARY)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid, VTN_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // An ASSERT that fails leaves the test early, and this keeps its server from running on.
    // waitpid with WNOHANG returns 0 while the child still runs, so one that has already ended is
    // just reaped, not signalled.
    ~Invocation() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it still runs after `limit`.
    int wait(std::chrono::seconds limit) {
        const int code = wait_server_exit(pid, limit);
        // Once the child is reaped the system may give its pid to another process, so the
        // destructor must not use it again. After a timeout the pid is kept, and the destructor
        // kills the child.
        if (code != -1) pid = -1;
        return code;
    }
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string stdout_text() const { return slurp(out); }
    std::string stderr_text() const { return slurp(err); }
};

// The port of the `nth` (from 0) log line "{what} listening on 127.0.0.1:{port}".
std::optional<std::uint16_t> logged_port(const std::string& log, std::string_view what, int nth = 0) {
    const std::string mark = std::string(what) + " listening on 127.0.0.1:";
    std::size_t at = 0;
    for (int i = 0;; ++i) {
        at = log.find(mark, at);
        if (at == std::string::npos) return std::nullopt;
        at += mark.size();
        if (i == nth) break;
    }
    const std::size_t end = log.find_first_not_of("0123456789", at);
    const std::string digits = log.substr(at, end - at);
    // No digits after the mark count as no port yet, so a polling caller simply tries again.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(digits));
}

TEST(PlainServeTest, HelpAndUsageErrors) {
    vtn::testing::TempHome home;
    struct Case {
        std::vector<std::string> args;
        int code;
        // Help that was asked for belongs on standard output, a usage error on standard error.
        bool on_stdout;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, true, "velantrine --plain [--port N] [--ws-port N]"},
        {{"--plain", "--verbose"}, 2, false, "unknown option `--verbose` for --plain"},
        {{"--plain", "--ws-port", "65536"}, 2, false, "--ws-port needs a port number (0 to 65535), not `65536`"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.says);
        // The index keeps the output files of the cases apart: case0.out, case1.out and so on.
        Invocation run(home.path(), "case" + std::to_string(i), c.args);
        ASSERT_GT(run.pid, 0);
        EXPECT_EQ(run.wait(30s), c.code);
        const std::string shown = c.on_stdout ? run.stdout_text() : run.stderr_text();
        // The other stream has to stay empty, so a message printed to both would fail as well.
        const std::string quiet = c.on_stdout ? run.stderr_text() : run.stdout_text();
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        for (const char* form : {"velantrine --serve", "velantrine --plain", "open the app window"})
            EXPECT_NE(shown.find(form), std::string::npos) << form;
        EXPECT_EQ(quiet, "");
    }
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "server.log")) << "no server started";
}

// The plain server as a user runs it: REST and the UI WebSocket server on
// ports the system picks, a wallet, the UI's snapshot and an action, and a stop.
TEST(PlainServeTest, ServesTheUiSocketsAndStopsOnSigterm) {
    vtn::testing::FakeHttpServer backend;
    vtn::testing::TempHome home;
    // Set before the server is spawned, since it takes its environment at that moment. Both
    // variables point at the fake backend, whose recorded requests are checked further down.
    vtn::testing::ScopedEnv backend_url("VELANTRINE_BACKEND_URL", backend.base_url().c_str());
    vtn::testing::ScopedEnv native_backend("VELANTRINE_NATIVE_BACKEND", backend.base_url().c_str());
    // A watch server started by mistake would take its usual port.
    vtn::testing::ScopedEnv watch_port("VELANTRINE_WATCH_PORT", nullptr);
    vtn::testing::ScopedEnv watch("VELANTRINE_WATCH", nullptr);

    Invocation server(home.path(), "plain", {"--plain", "--port", "0", "--ws-port", "0"});
    ASSERT_GT(server.pid, 0);
    std::optional<std::uint16_t> port, ws_port;
    // At most 600 rounds of 50 ms, so 30 s. Both ports are needed, and as they are logged in
    // separate lines one may show up a round before the other.
    for (int i = 0; i < 600 && !(port && ws_port); ++i) {
        const std::string log = read_log(home);
        port = logged_port(log, "REST API");
        ws_port = logged_port(log, "WebSocket server");
        if (!(port && ws_port)) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(port && ws_port) << read_log(home) << server.stderr_text();
    // The version is spelled out, so a change of the version has to be made here too.
    EXPECT_NE(read_log(home).find("Starting velantrine-server v3.5.9 (Tui)"), std::string::npos);
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);

    EXPECT_EQ(fetch("GET", base + "/api/health").status, 200);
    auto created = fetch("POST", base + "/api/wallet/init-seed", {{"Content-Type", "application/json"}},
                         R"({"passphrase":"plain server pass"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const auto wallet = nlohmann::json::parse(created.body);
    // This token opens both WebSockets and serves as the bearer token of the REST requests below.
    const std::string token = wallet.at("admin_token");

    auto ui = vtn::testing::WsClient::connect(*ws_port, "/ws/ui?token=" + token);
    ASSERT_TRUE(ui) << ui.error().to_string();
    // Nothing has been sent on this socket yet: the server has to deliver a first snapshot on its
    // own after the connection.
    auto first = (*ui)->read();
    ASSERT_TRUE(first) << first.error().to_string();
    const auto snapshot = nlohmann::json::parse(*first);
    EXPECT_EQ(snapshot["type"], "ui_state");
    EXPECT_EQ(snapshot["payload"]["session_active"], true);
    // The starting value, which differs from the 7D set below; otherwise the later checks would
    // prove nothing.
    EXPECT_EQ(snapshot["payload"]["settings"]["metrics_window"], "24H");

    // Actions go in on their own socket while the snapshots keep coming on the first, which
    // therefore stays open.
    auto input = vtn::testing::WsClient::connect(*ws_port, "/ws/input?token=" + token);
    ASSERT_TRUE(input) << input.error().to_string();
    ASSERT_TRUE((*input)->send_text(R"({"type":"SetMetricsWindow","window":"7D"})"));
    bool applied = false;
    // Snapshots taken before the action was applied may come first, so up to six are read before
    // the test gives up.
    for (int i = 0; i < 6 && !applied; ++i) {
        auto next = (*ui)->read();
        ASSERT_TRUE(next) << next.error().to_string();
        applied = nlohmann::json::parse(*next)["payload"]["settings"]["metrics_window"] == "7D";
    }
    EXPECT_TRUE(applied) << "the action never showed in a snapshot";
    // Read without a wait: the setting has to be on disk by the time a snapshot shows it.
    std::ifstream state_file(home.data_dir() / "state.json");
    EXPECT_EQ(nlohmann::json::parse(state_file)["settings"]["metrics_window"], "7D");

    auto no_token = vtn::testing::WsClient::try_handshake(*ws_port, "/ws/input");
    ASSERT_TRUE(no_token) << no_token.error().to_string();
    EXPECT_EQ(no_token->status, 401);
    EXPECT_EQ(no_token->body,
              R"({"error":{"code":"unauthorized","message":"missing or invalid admin token","type":"auth_error"}})");

    // Neither the native group nor the persona routes nor the backend proxy
    // exist here; the route table's own native routes do.
    for (const char* path : {"/api/native/state", "/api/web/dashboard"}) {
        // The token is valid, so a 404 with an empty body means that there is no such route, not
        // that access was refused.
        auto res = fetch("GET", base + path, {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_EQ(res.body, "") << path;
    }
    // A request passed on by a proxy could still look like a 404 to the client, so the backend's
    // own record is checked too.
    for (const auto& req : backend.requests()) {
        EXPECT_FALSE(req.path.starts_with("/api/native/") || req.path.starts_with("/api/web/")) << req.target;
    }
    // Asked without the token, and it still has to name the address of the wallet created above.
    auto auth = fetch("GET", base + "/api/native/auth");
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(nlohmann::json::parse(auth.body)["address"], wallet.at("address"));

    // Its listeners are its two ports: no watch server, whatever else
    // listens on this machine meanwhile.
    EXPECT_EQ(vtn::testing::listening_ports(server.pid), (std::set<std::uint16_t>{*port, *ws_port}));
    EXPECT_EQ(read_log(home).find("watch server listening"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));

    // A second plain server on the same UI port gives up; the first serves on.
    {
        Invocation second(home.path(), "second", {"--plain", "--ws-port", std::to_string(*ws_port)});
        ASSERT_GT(second.pid, 0);
        // The taken WebSocket port ends the start with status 2, within the limit and without a
        // signal.
        EXPECT_EQ(second.wait(30s), 2);
        EXPECT_NE(second.stderr_text().find("failed to bind WebSocket server"), std::string::npos)
            << second.stderr_text();
        // Both servers share the home and so the log, where index 1 is the second server's REST
        // line. It shows that the failure came after the REST port was bound.
        EXPECT_TRUE(logged_port(read_log(home), "REST API", 1)) << "it had bound its REST port";
        EXPECT_EQ(fetch("GET", base + "/api/health").status, 200) << "the first one serves on";
    }

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.pid, SIGTERM), 0);
    // The two WebSocket clients are still connected here, so the server has to stop without
    // waiting for them to leave.
    EXPECT_EQ(server.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    const std::string log = read_log(home);
    EXPECT_NE(log.find("SIGTERM received, initiating graceful shutdown..."), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));
}

}  // namespace
