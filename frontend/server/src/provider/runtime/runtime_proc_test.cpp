/*
 * Runs RuntimeProc against a fake engine program that notes its own arguments, environment,
 * descriptors and pid in a file, and behaves as a JSON scenario tells it. RuntimeDir prepares the
 * folder, the configuration and the event loop; a test adjusts the configuration, spawns, then
 * compares the fake's notes and the log with what was asked for. Tests that need no readiness
 * answer use plain system programs or a log written by hand. Since kills are not awaited, the
 * tests give a process time to disappear.
 */
#include "provider/runtime/runtime_proc.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "provider/engine/host_fixture_test.hpp"
#include "provider/runtime/fake_runtime_fixture_test.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::runtime {
namespace {

using engine::testing::run_on;
using fennimar_utils::Result;
using namespace testing;

// run_on needs a default-constructible result.
boost::asio::awaitable<std::optional<Result<RuntimeProc>>> spawn_boxed(RuntimeProcConfig config) {
    auto spawning = RuntimeProc::spawn(std::move(config));
    co_return co_await std::move(spawning);
}

// Declared first in a test, it is destroyed last: the runtime handles go before it and kill their
// children while the folder still exists.
struct RuntimeDir {
    vtn::testing::TempDir dir;
    boost::asio::io_context ioc;
    std::filesystem::path records() const { return dir.path() / "records.jsonl"; }
    std::filesystem::path scenario(const nlohmann::json& s) const {
        const auto path = dir.path() / "scenario.json";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a runtime is given its path.
        std::ofstream(path) << s.dump();
        return path;
    }
    // Each call uses the same record and log paths, so starts from one RuntimeDir add to the same
    // files. The ten-second limit replaces the default of 300 s, so a fake that never answers
    // fails the test soon.
    RuntimeProcConfig config(std::uint16_t port, std::optional<nlohmann::json> scenario = std::nullopt) const {
        auto c = RuntimeProcConfig::make(runtime_named(dir.path() / "bin", "llama-server"))
                     .arg("--port")
                     .arg(std::to_string(port))
                     .with_env("FAKE_RUNTIME_RECORD", records().string());
        if (scenario) c.env.emplace_back("FAKE_RUNTIME_SCENARIO", this->scenario(*scenario).string());
        c.log_path = dir.path() / "logs" / "llama-server.log";
        c.ready = ReadyProbe{port, "/health"};
        c.ready_timeout = std::chrono::seconds(10);
        return c;
    }
    Result<RuntimeProc> spawn(RuntimeProcConfig c) { return std::move(*run_on(ioc, spawn_boxed(std::move(c)))); }
};

TEST(RuntimeProc, ReadyAfterStartingAnswersWithArgvCwdAndEnvironmentAsConfigured) {
    RuntimeDir t;
    const auto port = any_free_port();
    // The probes at the start and about 500 ms later come too early for a delay of 700 ms, so this
    // start also covers repeated polling. The check against 600 ms below leaves some slack.
    auto config = t.config(port, nlohmann::json{{"ready_delay_ms", 700}});
    config.cwd = t.dir.path();
    config.env.emplace_back("VTN_EXTRA", "first");
    config.env.emplace_back("VTN_EXTRA", "second");  // a later entry wins
    config.env.emplace_back("PATH", "/only/this");   // and overrides the computed PATH
    const auto started = std::chrono::steady_clock::now();
    auto proc = t.spawn(std::move(config));
    ASSERT_TRUE(proc) << proc.error().to_string();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));

    const auto records = read_records(t.records());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["argv"], nlohmann::json({(t.dir.path() / "bin" / "llama-server").string(), "--port",
                                                  std::to_string(port)}));
    EXPECT_EQ(records[0]["cwd"], t.dir.path().string());
    EXPECT_EQ(records[0]["env"]["VTN_EXTRA"], "second");
    EXPECT_EQ(records[0]["env"]["PATH"], "/only/this");
    EXPECT_EQ(records[0]["pid"].get<int>(), proc->pid());
    EXPECT_NE(log_tail_of(proc->config(), 20).find("fake llama starting"), std::string::npos);

    // Read before the move, which leaves -1 in the old handle. The inner scope then destroys the
    // new handle, and that alone has to kill the child.
    const int pid = proc->pid();
    { RuntimeProc dropped = std::move(*proc); }
    EXPECT_TRUE(all_gone(t.records())) << "pid " << pid << " survived its handle";
}

// Descriptors that the server or a library opened without close-on-exec (a
// listening socket, a file) never reach a runtime: only its standard streams.
TEST(RuntimeProc, ARuntimeHoldsNoDescriptorOfOursBeyondItsStandardStreams) {
    RuntimeDir t;
    // Neither this descriptor nor the socket asks for close-on-exec, so a plain fork and exec
    // would hand both to the runtime.
    const int file = ::open("/dev/null", O_RDONLY);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one and the test cannot clash with a port in
    // use.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Both descriptors must be open during the start, or there would be nothing to inherit; they
    // are closed right after it.
    auto proc = t.spawn(t.config(any_free_port()));
    ::close(file);
    ::close(listener);
    ASSERT_TRUE(proc) << proc.error().to_string();
    const auto records = read_records(t.records());
    ASSERT_EQ(records.size(), 1u);
    // This also covers the log descriptors that the start opens for itself: the child has them as
    // 1 and 2 and under no other number.
    EXPECT_EQ(records[0]["fds"], nlohmann::json({0, 1, 2}));
}

TEST(RuntimeProc, FailedStartsLeaveNoProcessAndSayWhy) {
    struct Case {
        const char* name;
        nlohmann::json scenario;
        std::chrono::nanoseconds ready_timeout;
        std::string expected;
    };
    // A delay of 600000 ms is ten minutes, far past either limit, so those two rows can end only
    // by the time-out. The zero row still gets one probe before it gives up.
    const std::vector<Case> cases = {
        {"exits at once", {{"exit_code", 1}, {"stderr", {"error: model file missing"}}}, std::chrono::seconds(10),
         "exited before becoming ready; log tail:\n"},
        {"never ready", {{"ready_delay_ms", 600000}}, std::chrono::seconds(1), "did not become ready within 1s; log tail:\n"},
        {"zero time-out", {{"ready_delay_ms", 600000}}, std::chrono::seconds(0), "did not become ready within 0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps the notes of an earlier runtime out of the counts below.
        RuntimeDir t;
        auto config = t.config(any_free_port(), c.scenario);
        config.ready_timeout = c.ready_timeout;
        auto proc = t.spawn(std::move(config));
        ASSERT_FALSE(proc);
        const std::string message = proc.error().message.value_or("");
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(message.rfind("runtime " + (t.dir.path() / "bin" / "llama-server").string(), 0), 0u) << message;
        if (c.scenario.contains("stderr")) {
            EXPECT_NE(message.find("error: model file missing"), std::string::npos);
        }
        // With no time to wait the child may be killed before it could record itself.
        if (c.ready_timeout > std::chrono::nanoseconds(0)) {
            ASSERT_EQ(read_records(t.records()).size(), 1u);
        }
        EXPECT_TRUE(all_gone(t.records()));
    }
}

TEST(RuntimeProc, StartErrorsCarryTheirStep) {
    RuntimeDir t;
    auto missing = RuntimeProcConfig::make(t.dir.path() / "no-such-runtime");
    missing.log_path = t.dir.path() / "new" / "dir" / "rt.log";
    auto r = RuntimeProc::spawn_child(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message->rfind("spawning " + (t.dir.path() / "no-such-runtime").string(), 0), 0u)
        << *r.error().message;
    EXPECT_TRUE(std::filesystem::exists(missing.log_path));  // made before the start failed

    // The program exists and would start, so the log folder is the one step that can fail.
    auto blocked = RuntimeProcConfig::make("/bin/true");
    blocked.log_path = t.dir.path() / "records.jsonl" / "x.log";  // parent is (will be) a file
    std::ofstream(t.records()) << "";
    auto b = RuntimeProc::spawn_child(blocked);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message->rfind("creating runtime log dir", 0), 0u) << *b.error().message;

    // Without a probe, spawn returns at once even though nothing listens.
    auto quiet = RuntimeProcConfig::make("/bin/sleep").arg("30");
    auto p = t.spawn(std::move(quiet));
    ASSERT_TRUE(p);
    EXPECT_EQ(log_tail_of(p->config(), 20), "");  // /dev/null
    // The pid stays readable after kill(), but the exit is collected by a detached thread, hence
    // the wait below.
    const int pid = p->pid();
    p->kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pid_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(pid_gone(pid));
}

TEST(RuntimeProc, DemoteGpuRewritesTheFlagValueOnceAndWritesTheMarker) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool fallback;
        bool demoted;
        std::vector<std::string> after;
    };
    // The first row has 42 where the fallback says 999, which shows that the flag decides and not
    // its value. In the last two rows the arguments must come back unchanged and no marker may
    // appear.
    const std::vector<Case> cases = {
        {"layer count other than the GPU one", {"-m", "x", "-ngl", "42"}, true, true, {"-m", "x", "-ngl", "0"}},
        {"flag last keeps no value", {"-m", "x", "-ngl"}, true, true, {"-m", "x", "-ngl"}},
        {"flag absent", {"-m", "x"}, true, false, {"-m", "x"}},
        {"no fallback", {"-ngl", "999"}, false, false, {"-ngl", "999"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtn::testing::TempDir dir;
        RuntimeProcConfig config = RuntimeProcConfig::make("/bin/true");
        config.args = c.args;
        if (c.fallback) config.gpu_fallback = GpuFallback{{"-ngl", "999"}, {"-ngl", "0"}};
        config.gpu_demote_marker = dir.path() / "w" / ".gpu-demoted";
        // A RuntimeProc needs a child to hold, and any short program will do: demote_gpu touches
        // just the configuration.
        auto child = RuntimeProc::spawn_child(config);
        ASSERT_TRUE(child);
        RuntimeProc proc(std::move(*child), config);
        EXPECT_EQ(proc.demote_gpu(), c.demoted);
        EXPECT_EQ(proc.config().args, c.after);
        // A fallback whose flag was not found is kept, not used up.
        EXPECT_EQ(proc.config().gpu_fallback.has_value(), c.fallback && !c.demoted);
        // A marker that does not exist reads as empty text, so one comparison serves both
        // outcomes.
        std::ifstream marker(*config.gpu_demote_marker, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(marker)), {});
        EXPECT_EQ(content, c.demoted ? "gpu-offload-crash-demotion\n" : "");
        if (c.demoted) {
            // Removing the first marker makes a second write visible: the file would be back.
            std::filesystem::remove(*config.gpu_demote_marker);
            EXPECT_FALSE(proc.demote_gpu());  // consumed
            EXPECT_FALSE(std::filesystem::exists(*config.gpu_demote_marker));
        }
    }
}

TEST(RuntimeProc, LogTailKeepsTheLastLinesInOrder) {
    vtn::testing::TempDir dir;
    RuntimeProcConfig config = RuntimeProcConfig::make("/bin/true");
    config.log_path = dir.path() / "rt.log";
    EXPECT_EQ(log_tail_of(config, 20), "");  // missing
    {
        std::ofstream out(config.log_path);
        // The carriage returns check that line ends of both kinds are stripped: the expected tail
        // has none.
        for (int i = 1; i <= 25; ++i) out << "line " << i << "\r\n";
    }
    const std::string tail = log_tail_of(config, 20);
    EXPECT_EQ(tail.substr(0, 7), "line 6\n");
    EXPECT_EQ(tail.substr(tail.size() - 7), "line 25");
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 19);
}

// A runtime appends to one log across its runs: a start finds it past its cap
// and cuts it to its newest part, which the tail still reads.
TEST(RuntimeProc, AStartCutsALogPastItsCapToItsNewestPart) {
    RuntimeDir t;
    auto config = t.config(any_free_port());
    // spawn_child would make this folder, but only after the oversized log has to be in place.
    std::filesystem::create_directories(config.log_path.parent_path());
    // The filler alone is exactly the cap of 16 MiB; the closing text adds 16 bytes and takes the
    // log past it.
    std::ofstream(config.log_path, std::ios::binary) << std::string(kRuntimeLogCap, 'x') << "\nlast run's end\n";
    auto proc = t.spawn(std::move(config));
    ASSERT_TRUE(proc) << proc.error().to_string();
    // The extra 64 KiB leave room for what the new run writes after the cut to 4 MiB.
    EXPECT_LE(std::filesystem::file_size(proc->config().log_path), kRuntimeLogKeep + 64 * 1024);
    const std::string tail = log_tail_of(proc->config(), 20);
    EXPECT_NE(tail.find("last run's end"), std::string::npos) << tail;
    EXPECT_NE(tail.find("fake llama starting"), std::string::npos) << tail;
}

TEST(RuntimeProc, RestartKillsTheOldChildAndStartsTheSameCommand) {
    RuntimeDir t;
    auto proc = t.spawn(t.config(any_free_port()));
    ASSERT_TRUE(proc) << proc.error().to_string();
    const int first = proc->pid();
    // Returns without waiting for readiness, so the new runtime may not have written its notes yet
    // when they are read below.
    ASSERT_TRUE(proc->restart_child());
    EXPECT_NE(proc->pid(), first);
    const auto records = read_records(t.records());
    ASSERT_GE(records.size(), 1u);  // the new child records once it runs
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pid_gone(first) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(pid_gone(first));

    // A start that fails keeps the old, killed handle.
    std::filesystem::remove(t.dir.path() / "bin" / "llama-server");
    // With the program gone the restart kills this child and then fails to start another, so the
    // handle must still name the same pid.
    const int second = proc->pid();
    EXPECT_FALSE(proc->restart_child());
    EXPECT_EQ(proc->pid(), second);
}

}  // namespace
}  // namespace velantrine::server::provider::runtime
