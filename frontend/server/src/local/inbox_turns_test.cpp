// The inbox loop with the real persona runtime: a lost acknowledgement, and a
// process killed while an accepted item waits behind a running turn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "local/sync.hpp"
#include "support/fake_backend_sync.hpp"

extern char** environ;

namespace velantrine::server::local {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vtn::testing::eventually;
using vtn::testing::run_async;

constexpr const char* kChildDir = "VTN_INBOX_KILLED_DIR";
constexpr const char* kAckPath = "/api/web/personas/p1/inbox/i1/ack";

void sign_in() { backend::proxy::WebSessionStore(default_session_file()).set_session("tok", std::string("0xA")); }
void sign_out() { backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt); }

json inbox_item(const std::string& id, const std::string& text) {
    return json{{"id", id}, {"session_id", "s1"}, {"content", text}};
}

class InboxTurns : public testing::TurnFixture {
protected:
    InboxTurns() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        EXPECT_TRUE(run_async(store->insert_persona(
            json{{"id", "p1"}, {"model", "m-1"}, {"name", "Ada"}, {"user_address", "0xA"}, {"cloud_sync", true}})));
        sign_in();
    }
    ~InboxTurns() override { backend::credentials::set_credential_store(nullptr); }

    // Queues with the runtime, counting the turns queued.
    sync::InboxOptions options() {
        sync::InboxOptions out;
        out.context = {dir.path() / "blobs", "dev-1"};
        out.enqueue = [this, queue = sync::runtime_enqueue(runtime)](json persona, std::string session,
                                                                     std::string text, std::string turn,
                                                                     OnRecorded recorded) {
            ++queued;
            return queue(std::move(persona), std::move(session), std::move(text), std::move(turn),
                         std::move(recorded));
        };
        return out;
    }
    std::size_t messages_with_id(const std::string& id) {
        const auto s = session("s1");
        if (!s) return 0;
        return std::ranges::count_if((*s)["messages"], [&](const json& m) { return m.value("id", "") == id; });
    }
    bool answered(const std::string& text) {
        const auto s = session("s1");
        return s && !runtime->is_working("p1", "s1") &&
               std::ranges::any_of((*s)["messages"], [&](const json& m) { return m.value("content", json()) == text; });
    }
    std::size_t kept_items() { return run_async(store->settings_with_prefix("inbox_item:"))->size(); }
    // Queued once, its message stored once, one model call, nothing kept.
    void expect_ran_once(const std::string& item_id) {
        EXPECT_EQ(queued, 1);
        EXPECT_EQ(messages_with_id(item_id), 1u);
        EXPECT_EQ(model.requests().size(), 1u);
        EXPECT_EQ(kept_items(), 0u);
    }

    // The inbox loop of a new start, on a thread of its own until stop().
    struct Loop {
        Loop(std::shared_ptr<LocalStore> store, sync::InboxOptions options) {
            boost::asio::co_spawn(ioc, sync::inbox_loop(std::move(store), std::move(options)), boost::asio::detached);
            thread = std::thread([this] { ioc.run(); });
        }
        ~Loop() { stop(); }
        void stop() {
            ioc.stop();
            if (thread.joinable()) thread.join();
        }
        boost::asio::io_context ioc;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
            boost::asio::make_work_guard(ioc);
        std::thread thread;
    };

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakePersonaCloud cloud{backend};
    std::atomic<int> queued{0};
};

json reply(const std::string& text) {
    return json::array({vtn::testing::FakeModelServer::text(text), vtn::testing::FakeModelServer::finish("stop")});
}

TEST_F(InboxTurns, AFailedAcknowledgementRunsTheItemOnce) {
    cloud.set_inbox("p1", json::array({inbox_item("i1", "hello")}));
    cloud.set_ack_statuses({500, 500, 200});
    model.push_stream(reply("hi back"));
    const auto opts = options();
    ASSERT_TRUE(run_async(sync::pull(store, opts)));
    ASSERT_TRUE(run_async(sync::pull(store, opts)));  // while the turn is queued or running
    ASSERT_TRUE(eventually([&] { return answered("hi back"); }, std::chrono::seconds(20)));
    ASSERT_TRUE(run_async(sync::pull(store, opts)));  // once its message is stored
    EXPECT_EQ(backend.count("POST", kAckPath), 3u) << "acknowledged each time it was listed";
    expect_ran_once("i1");
}

// Runs only as the child of the test below: a turn holds session s1 (as a
// running one does), the inbox pass accepts item i1 behind it and
// acknowledges it; then the child waits to be killed.
TEST(InboxKilled, Child) {
    const char* dir = std::getenv(kChildDir);
    if (!dir) GTEST_SKIP() << "runs only as the child of InboxTurns.AnItemQueuedBehindARunningTurnSurvivesAKill";
    backend::credentials::set_credential_store(std::make_shared<backend::credentials::MemoryCredentialStore>());
    sign_in();
    auto store = run_async(LocalStore::open(stdfs::path(dir) / "local.db"));
    ASSERT_TRUE(store);
    auto runtime = std::make_shared<LocalRuntime>(*store, vtn::testing::kNoBackend, std::string(dir) + "/ws",
                                                  std::string(dir) + "/blobs");
    boost::asio::io_context turns;
    auto work = boost::asio::make_work_guard(turns);
    std::thread thread([&] { turns.run(); });
    TurnServices services;
    services.executor = turns.get_executor();
    services.now_seconds = [] { return std::uint64_t{1'700'000'000}; };
    runtime->set_services(std::move(services));
    auto running = run_async(runtime->session("p1", "s1")->turn_lock->acquire());
    runtime->session("p1", "s1")->working->store(true);
    sync::InboxOptions opts;
    opts.context = {stdfs::path(dir) / "blobs", "dev-1"};
    opts.enqueue = sync::runtime_enqueue(runtime);
    ASSERT_TRUE(run_async(sync::pull(*store, opts)));
    std::this_thread::sleep_for(std::chrono::seconds(60));  // bounded should the parent never kill it
    turns.stop();
    thread.join();
}

// The environment of this process with HOME replaced and `extra` added.
std::vector<std::string> child_environment(const stdfs::path& home, const std::string& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) out.emplace_back(*e);
    out.push_back("HOME=" + home.string());
    out.push_back(extra);
    return out;
}

TEST_F(InboxTurns, AnItemQueuedBehindARunningTurnSurvivesAKillAndRunsOnce) {
    cloud.set_inbox("p1", json::array({inbox_item("i1", "after the crash")}));
    model.push_stream(reply("ran once"));
    const stdfs::path child_home = home.path() / "child";
    stdfs::create_directories(child_home);
    // Built before the fork: the child only calls execve.
    const std::string filter = "--gtest_filter=InboxKilled.Child";
    std::vector<std::string> env = child_environment(child_home, std::string(kChildDir) + "=" + dir.path().string());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    const bool acknowledged = eventually([&] { return backend.count("POST", kAckPath) == 1; }, std::chrono::seconds(60));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(acknowledged);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Acknowledged: the cloud no longer has it, and the child never stored it.
    cloud.set_inbox("p1", json::array());
    EXPECT_EQ(messages_with_id("i1"), 0u);
    ASSERT_EQ(kept_items(), 1u);

    // The next start runs what was left, once.
    auto opts = options();
    opts.idle_wait = opts.converged_wait = std::chrono::hours(1);
    Loop loop(store, opts);
    const bool ran = eventually([&] { return answered("ran once"); }, std::chrono::seconds(20));
    loop.stop();
    ASSERT_TRUE(ran);
    expect_ran_once("i1");
    // A store request the loop left in flight answers before the context goes.
    (void)run_async(store->get_persona(""));
}

// A restart without a keyring signs the user out: the kept item waits for
// the sign-in, then runs once.
TEST_F(InboxTurns, AKeptItemWaitsForTheSignInAndThenRunsOnce) {
    // Kept and acknowledged by a process that ended before its turn stored it.
    cloud.set_inbox("p1", json::array({inbox_item("i1", "while away")}));
    auto before = options();
    before.enqueue = [](json, std::string, std::string, std::string turn, OnRecorded) -> fennimar_utils::Result<std::string> {
        return turn;
    };
    ASSERT_TRUE(run_async(sync::pull(store, before)));
    ASSERT_EQ(backend.count("POST", kAckPath), 1u);
    ASSERT_EQ(kept_items(), 1u);
    cloud.set_inbox("p1", json::array());

    sign_out();
    model.push_stream(reply("answered"));
    auto opts = options();
    opts.idle_wait = opts.converged_wait = std::chrono::milliseconds(20);
    Loop loop(store, opts);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // some fifteen signed-out cycles
    const int queued_signed_out = queued;
    const std::size_t kept_signed_out = kept_items();
    const std::size_t stored_signed_out = messages_with_id("i1");

    sign_in();
    const bool ran = eventually([&] { return answered("answered"); }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // more signed-in cycles
    loop.stop();
    EXPECT_EQ(queued_signed_out, 0);
    EXPECT_EQ(kept_signed_out, 1u) << "the row stays";
    EXPECT_EQ(stored_signed_out, 0u);
    ASSERT_TRUE(ran);
    expect_ran_once("i1");
    (void)run_async(store->get_persona(""));
}

}  // namespace
}  // namespace velantrine::server::local
