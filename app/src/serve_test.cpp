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
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "announce.hpp"
#include "fennimar_utils/curl.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;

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
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

std::optional<std::uint16_t> wait_ready(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto port = velantrine::server::read_announce_port()) return port;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

HttpResponse fetch(std::string method, std::string url, fennimar_utils::http::Headers headers = {}) {
    return vtn::testing::run_async([&]() -> boost::asio::awaitable<HttpResponse> {
        CurlClient client(co_await boost::asio::this_coro::executor);
        HttpRequest req;
        req.method = method;
        req.url = url;
        req.headers = headers;
        req.total_timeout = 10s;
        auto res = co_await client.send(req);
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
    EXPECT_EQ(record["pid"], pid);
    EXPECT_EQ(record["port"], *port);
    struct stat st{};
    ASSERT_EQ(stat(announce.c_str(), &st), 0);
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
    EXPECT_EQ(fetch("GET", base + "/api/health", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(fetch("POST", base + "/api/shutdown", {{"Origin", "http://evil.example"}}).status, 403);

    // A second shared server on the same data directory leaves at once.
    pid_t second = start_server();
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_server_exit(second, 30s), 0);
    EXPECT_EQ(velantrine::server::read_announce_port(), port);

    auto bye = fetch("POST", base + "/api/shutdown");
    EXPECT_EQ(bye.status, 200);
    EXPECT_EQ(bye.body, R"({"status":"shutting_down"})");
    EXPECT_EQ(wait_server_exit(pid, 30s), 0);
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
        if (code == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));
        std::ifstream log(home.data_dir() / "server.log");
        const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

std::string read_log(const vtn::testing::TempHome& home) {
    std::ifstream log(home.data_dir() / "server.log");
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
}

// The desktop app discards a server's standard error: the reason a state file
// stops the start is in server.log as well.
TEST(ServeTest, AnUnreadableStateFileIsNamedInTheLog) {
    vtn::testing::TempHome home;
    std::filesystem::create_directories(home.data_dir());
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
            std::ofstream(home.data_dir() / "local") << "not a folder";
        }
        pid_t pid = start_server();
        ASSERT_GT(pid, 0);
        auto port = wait_ready(30s);
        ASSERT_TRUE(port) << "no ready announce record";
        const std::string base = "http://127.0.0.1:" + std::to_string(*port);
        EXPECT_EQ(fetch("GET", base + "/api/health").status, 200);
        EXPECT_EQ(fetch("POST", base + "/api/shutdown").status, 200);
        EXPECT_EQ(wait_server_exit(pid, 30s), 0);

        const std::string log = read_log(home);
        if (local_is_a_file) {
            EXPECT_NE(log.find("local persona runtime init failed: || CODE: General || Message: `creating local "
                               "persona root || could not create directory"),
                      std::string::npos)
                << log;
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
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("DISPLAY=") && !var.starts_with("WAYLAND_DISPLAY=")) env.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "native-server.json"));
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "server.log"));
}

}  // namespace
