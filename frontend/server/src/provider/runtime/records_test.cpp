/*
 * Starts real, short-lived processes and checks that the record files in a temporary folder follow
 * them. One test goes through the process-wide records: spawn_child writes a file when a child
 * starts, and the file goes once try_wait or the reaper thread has collected the exit. The other
 * writes record files by hand and calls stop_orphans directly, so that each reason for stopping or
 * sparing a process can be set up. Waiting is done by polling with a limit, because exits and
 * reaping happen in their own time.
 */
#include "provider/runtime/records.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "fennimar_utils/fs.hpp"
#include "provider/runtime/runtime_proc.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::provider::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed start throws, which ends the test instead of passing on a handle without a process. The
// first entry serves as program and as argv[0], so the recorded argv equals the list given here.
Child start(std::vector<std::string> argv) {
    auto config = RuntimeProcConfig::make(argv.front());
    config.args.assign(argv.begin() + 1, argv.end());
    auto child = RuntimeProc::spawn_child(config);
    if (!child) throw std::runtime_error(child.error().to_string());
    return std::move(*child);
}

// Waits (bounded) until the child has ended and been collected.
bool ended(Child& child, std::chrono::milliseconds limit = 5s) {
    // For a child not killed through its handle, try_wait collects the exit and drops the record
    // in one call, so the folder can be checked right after a true. An error counts as not ended
    // and leads to false at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto status = child.try_wait();
        if (status && *status) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> record_files(const fs::path& dir) {
    auto names = fennimar_utils::fs::list_dir(dir);
    return names ? *names : std::vector<std::string>{};
}

bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A runtime is on record from its start until its exit has been collected,
// whether it was killed or ended by itself.
TEST(RuntimeRecords, ARuntimeIsRecordedWhileItRuns) {
    vtn::testing::TempDir dir;
    auto records = std::make_shared<RuntimeRecords>(dir.path() / "runtime-procs");
    set_runtime_records(records);

    std::optional<Child> sleeper = start({"/bin/sleep", "30"});
    const auto files = record_files(records->dir());
    ASSERT_EQ(files.size(), 1u);
    auto record = fennimar_utils::json::read_json_from_file<RuntimeRecord>(records->dir() / files[0]);
    ASSERT_TRUE(record) << record.error().to_string();
    EXPECT_EQ(*record, (RuntimeRecord{.pid = sleeper->pid(),
                                      .start_time = process_start_time(sleeper->pid()).value_or(0),
                                      .argv = {"/bin/sleep", "30"},
                                      .server_pid = ::getpid(),
                                      .server_start_time = process_start_time(::getpid()).value_or(0)}));
    EXPECT_EQ(process_command_line(sleeper->pid()), record->argv);
    sleeper->kill();
    // The reaper thread removes the file after its waitpid, some time after kill() has returned,
    // hence the polling.
    EXPECT_TRUE(until([&] { return record_files(records->dir()).empty(); }));
    sleeper.reset();

    Child quick = start({"/bin/true"});
    ASSERT_TRUE(ended(quick));
    EXPECT_TRUE(record_files(records->dir()).empty());

    // Once the server's run drops them, nothing is recorded any more.
    const fs::path folder = records->dir();
    // The killed sleeper's reaper thread may hold its copy of the pointer a moment longer than
    // this one, so the process-wide records need not be gone at once.
    records.reset();
    ASSERT_TRUE(until([] { return !runtime_records(); }));
    Child unrecorded = start({"/bin/sleep", "30"});
    EXPECT_TRUE(record_files(folder).empty());
}

// A starting server stops a runtime only when the server that recorded it is
// gone and the process is still the one recorded.
TEST(RuntimeRecords, AStartStopsWhatAGoneServerLeftAndNothingElse) {
    vtn::testing::TempDir dir;
    const RuntimeRecords records(dir.path() / "runtime-procs");
    Child orphan = start({"/bin/sleep", "30"});
    Child other = start({"/bin/sleep", "30"});
    // An ended and collected process supplies a pid with nothing behind it. Start time 1 in the
    // record below keeps it from matching even if the pid has been taken again.
    Child gone = start({"/bin/true"});
    ASSERT_TRUE(ended(gone));
    const auto orphan_start = process_start_time(orphan.pid()).value_or(0);
    const auto other_start = process_start_time(other.pid()).value_or(0);
    const RuntimeRecord dead_server{.server_pid = gone.pid(), .server_start_time = 1};
    const RuntimeRecord live_server{.server_pid = ::getpid(),
                                    .server_start_time = process_start_time(::getpid()).value_or(0)};

    struct Case {
        const char* name;
        RuntimeRecord record;
        bool record_stays;
    };
    const auto runtime = [](RuntimeRecord r, pid_t pid, std::uint64_t start, std::vector<std::string> argv) {
        r.pid = pid;
        r.start_time = start;
        r.argv = std::move(argv);
        return r;
    };
    // Rows two to four name the same living process and must each spare it: by a start time one
    // tick off, by 31 instead of 30 in the arguments, and by a live server. Of these three, just
    // the last keeps its file.
    const std::vector<Case> cases = {
        {"left by a gone server", runtime(dead_server, orphan.pid(), orphan_start, {"/bin/sleep", "30"}), false},
        {"pid reused by a later process", runtime(dead_server, other.pid(), other_start + 1, {"/bin/sleep", "30"}),
         false},
        {"another command line", runtime(dead_server, other.pid(), other_start, {"/bin/sleep", "31"}), false},
        {"its server still runs", runtime(live_server, other.pid(), other_start, {"/bin/sleep", "30"}), true},
        {"process gone", runtime(dead_server, gone.pid(), 1, {"/bin/true"}), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto path = records.dir() / (std::to_string(i) + ".json");
        ASSERT_TRUE(fennimar_utils::json::write_json_to_file(path, cases[i].record)) << cases[i].name;
    }

    EXPECT_EQ(records.stop_orphans(), std::vector<pid_t>{orphan.pid()});
    // The kill did not go through this handle, so try_wait still collects the exit itself.
    EXPECT_TRUE(ended(orphan));
    auto status = other.try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "a process that is not the one recorded is left alone";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(fs::exists(records.dir() / (std::to_string(i) + ".json")), cases[i].record_stays) << cases[i].name;
    }
}

}  // namespace
}  // namespace velantrine::server::provider::runtime
