// One table for a box shell on any transport: what it prints past its cap is
// dropped while it runs on, and only its time limit ends it, with all it left
// holding its output.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "boxes/command.hpp"
#include "support/proc_status.hpp"
#include "support/process_ended.hpp"

namespace vtn::testing {

struct ShellOutcome {
    std::optional<std::string> error;
    std::string stdout_text;  // as the answer carries it, the cap's note included
    std::int64_t code = 0;
};
// Runs `command` with a limit of `seconds` (ending `grace` after it).
using ShellRunner = std::function<ShellOutcome(const std::string& command, std::uint32_t seconds)>;

namespace shell_bound {

inline std::uint64_t read_bytes_of_self() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

inline double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline pid_t pid_in(const std::filesystem::path& file) {
    pid_t pid = 0;
    for (int i = 0; i < 100 && pid == 0; ++i) {
        std::ifstream in(file);
        if (!(in >> pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

}  // namespace shell_bound

// `where` names the transport in the figures it records.
inline void check_shell_bounds(const std::string& where, const std::filesystem::path& dir, const ShellRunner& run,
                               std::chrono::seconds grace) {
    using namespace std::chrono_literals;
    namespace sb = shell_bound;
    const std::string note(velantrine::server::box_agent::kTruncatedMarker);
    const auto marker = dir / "marker";
    const auto pid_file = dir / "pid";
    struct Case {
        const char* what;
        std::string command;
        std::uint32_t limit;
        bool times_out;
        bool capped;        // the answer keeps the cap and its note
        bool marker_made;   // the command got to its last line
        bool pid_gone;      // the process named in `pid_file` is gone afterwards
    };
    const Case cases[] = {
        // About 200 KB, as a package install prints.
        {"4000 lines, then a marker",
         "i=0; while [ $i -lt 4000 ]; do echo \"Setting up package-$i (1.0-1) ... done, more text\"; i=$((i+1)); "
         "done; touch " + marker.string(),
         60, false, true, true, false},
        {"yes", "yes", 2, true, false, false, false},
        {"a background child holding the pipe", "sleep 60 & echo $! > " + pid_file.string() + "; echo started", 1,
         true, false, false, true},
        {"a command past its limit", "echo $$ > " + pid_file.string() + "; exec sleep 60", 1, true, false, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(where + ": " + c.what);
        std::filesystem::remove(marker);
        std::filesystem::remove(pid_file);
        const long peak_before = reset_peak_kib();
        const double cpu_before = sb::cpu_seconds(RUSAGE_SELF) + sb::cpu_seconds(RUSAGE_CHILDREN);
        const std::uint64_t read_before = sb::read_bytes_of_self();
        const auto started = std::chrono::steady_clock::now();
        const ShellOutcome r = run(c.command, c.limit);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.times_out) {
            ASSERT_TRUE(r.error) << r.stdout_text.substr(0, 200);
            EXPECT_NE(r.error->find(fmt::format("timed out after {}s", c.limit)), std::string::npos) << *r.error;
            EXPECT_GE(took, std::chrono::seconds(c.limit));
            EXPECT_LT(took, std::chrono::seconds(c.limit) + grace + 10s);
        } else {
            ASSERT_FALSE(r.error) << *r.error;
            EXPECT_EQ(r.code, 0);
        }
        if (c.capped) {
            EXPECT_EQ(r.stdout_text.size(), velantrine::server::box_agent::kOutputCap + note.size());
            EXPECT_TRUE(r.stdout_text.ends_with(note));
        }
        EXPECT_EQ(std::filesystem::exists(marker), c.marker_made);
        if (c.pid_gone) {
            const pid_t pid = sb::pid_in(pid_file);
            ASSERT_GT(pid, 0);
            for (int i = 0; i < 300 && !process_ended(pid); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(process_ended(pid));
        }
        if (peak_before > 0) {
            EXPECT_LT(status_kib("VmHWM") - peak_before, 64 * 1024);
        }
        if (std::string_view(c.what) == "yes") {
            const double cpu = sb::cpu_seconds(RUSAGE_SELF) + sb::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
            const double mib = static_cast<double>(sb::read_bytes_of_self() - read_before) / (1 << 20);
            ::testing::Test::RecordProperty(where + "_yes_cpu_s", fmt::format("{:.2f}", cpu));
            ::testing::Test::RecordProperty(where + "_yes_read_mib", fmt::format("{:.0f}", mib));
            std::printf("%s: yes until its limit: %.2f s CPU (ours and ssh's), %.0f MiB read\n", where.c_str(), cpu, mib);
        }
    }
}

}  // namespace vtn::testing
