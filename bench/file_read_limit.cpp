// file_read of a 1 GiB sparse file: the tool stats it and reads 512 KiB + 1
// bytes before its refusal. Measured against reading the whole file first (the
// way the tool worked before) and against a run that only sets the workspace
// up, each in a process of its own so each peak RSS is that side's alone.
// Usage: bench_file_read_limit [GiB, default 1]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fennimar_utils/fs.hpp"
#include "local/tools/file_tools.hpp"
#include "local/db.hpp"
#include "local/workspace.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace velantrine::server::local;
using vtn::testing::run_async;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

struct Sample {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `work` in a child process: the time `work` reports and the child's own peak RSS.
template <class Work>
Sample in_child(Work work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const double seconds = work();
        const bool sent = ::write(pipe_fds[1], &seconds, sizeof seconds) == sizeof seconds;
        _exit(seconds >= 0 && sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    double seconds = -1;
    const bool got = ::read(pipe_fds[0], &seconds, sizeof seconds) == sizeof seconds;
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "run failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
    const std::uintmax_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    vtn::testing::TempDir dir;
    const stdfs::path file = dir.path() / "ws/p1/huge.bin";
    stdfs::create_directories(file.parent_path());
    { std::ofstream(file.string()); }
    stdfs::resize_file(file, gib << 30);  // sparse: nothing on the disk

    // The same set-up on every side: the store and the file tools of a turn.
    const auto setup = [&] {
        auto store = run_async(LocalStore::open(dir.path() / "local.db"));
        if (!store) std::exit(1);
        tools::Catalogue catalogue;
        tools::add_file_tools(catalogue);
        tools::ToolContext context{.workspace = Workspace(*store, "p1", dir.path() / "ws", dir.path() / "blobs")};
        return catalogue.makers.at("file_read")(context);
    };
    const Sample idle = in_child([&] {
        auto tool = setup();
        return 0.0;
    });
    const Sample tool = in_child([&] {
        auto read = setup();
        const auto start = Clock::now();
        auto out = run_async(read.handler(json{{"path", "huge.bin"}}));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return !out && out.error().message == "file is larger than 512 KB; read a smaller file" ? seconds : -1.0;
    });
    const Sample whole = in_child([&] {
        auto read = setup();
        const auto start = Clock::now();
        auto bytes = fennimar_utils::fs::read_file_bytes(file);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return bytes && bytes->size() == (gib << 30) ? seconds : -1.0;
    });
    fmt::print("file_read refusal of a {} GiB sparse file\n", gib);
    fmt::print("  set-up only           peak {:>9} KiB\n", idle.peak_kib);
    fmt::print("  file_read (ours)      {:8.4f} s  peak {:>9} KiB  (+{} KiB over set-up)\n", tool.seconds,
               tool.peak_kib, tool.peak_kib - idle.peak_kib);
    fmt::print("  whole read (before)   {:8.4f} s  peak {:>9} KiB  (+{} KiB over set-up)\n", whole.seconds,
               whole.peak_kib, whole.peak_kib - idle.peak_kib);
    fmt::print("  ratio whole/ours      time {:.1f}x  added memory {:.1f}x\n", whole.seconds / tool.seconds,
               static_cast<double>(whole.peak_kib - idle.peak_kib) /
                   static_cast<double>(std::max(1L, tool.peak_kib - idle.peak_kib)));
    return 0;
}
