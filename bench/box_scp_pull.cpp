// box_scp pulling one file from a box: the box command route (a scripted
// server in a child process) answers fs_read with the whole file in base64,
// the tool decodes it and writes it into the workspace. Measured against
// `base64 -d` of the same text into a file. Each side runs in a process of its
// own, so each peak RSS is that side's alone.
// Usage: bench_box_scp_pull [MB, default 50] [runs, default 3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fennimar_utils/base64.hpp"
#include "local/tools/box_tools.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace velantrine::server::local;
using vtn::testing::run_async;
using Clock = std::chrono::steady_clock;

// One run's figures. ru_maxrss is in KiB on Linux, so peak_kib takes it unconverted.
struct Sample {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `work` in a child process; its wall time and its own peak RSS.
template <class Work>
Sample in_child(Work work) {
    // The clock starts before the fork, so a sample also holds the cost of creating the child and
    // of tearing it down.
    const auto start = Clock::now();
    const pid_t pid = fork();
    // The work's result becomes the exit code, true as 0. _exit skips the exit handlers and the
    // stdio buffers copied from the parent, which would otherwise run or be written twice. Work
    // that execs never gets back here, and the new program's exit code counts instead.
    if (pid == 0) _exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this child; getrusage(RUSAGE_CHILDREN) would give the largest
    // peak of all children waited for so far, the earlier runs included.
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "run failed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

// The box route in a child process of its own, listening until killed.
pid_t serve_box(const std::string& encoded, int ready_fd) {
    // Only the parent returns from here. The child keeps its own copy of `encoded`, so the caller
    // may drop the text once this call is back.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    vtn::testing::FakeHttpServer server;
    // The reply is put together once, before the port is announced, so no sample pays for building
    // it.
    const std::string reply = json{{"ok", true}, {"result", {{"mime", "application/octet-stream"}, {"content_base64", encoded}}}}.dump();
    server.on("POST", "/api/web/tools/boxes/command", [&](const velantrine::net::Request&) {
        return velantrine::net::Response::json_text(200, reply);
    });
    const std::uint16_t port = server.port();
    (void)!write(ready_fd, &port, sizeof port);
    // SIGTERM from main ends the process in this wait.
    pause();
    _exit(0);
}

// Runs inside a measured child, so opening the store and setting up the runtime count in the
// sample too. Success means that the tool reported none of its errors and that the file has the
// expected size; the content is not compared.
bool pull(const std::filesystem::path& dir, const std::string& base, std::size_t size) {
    auto store = run_async(LocalStore::open(dir / "local.db"));
    if (!store) return false;
    (void)run_async((*store)->insert_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"box_ids", {"b1"}}}));
    auto runtime = std::make_shared<LocalRuntime>(*store, base, (dir / "ws").string(), (dir / "blobs").string());
    tools::Catalogue catalogue;
    tools::add_box_tools(catalogue);
    tools::ToolContext context{.workspace = Workspace(*store, "p1", dir / "ws", dir / "blobs"), .runtime = runtime};
    auto tool = catalogue.makers.at("box_scp")(context);
    auto out = run_async(tool.handler(json{{"box", "b1"}, {"direction", "pull"}, {"box_path", "/data/file.bin"},
                                           {"dest_path", "in/file.bin"}}),
                         1, std::chrono::seconds(600));
    // With an error code, file_size returns the largest possible value for a missing file instead
    // of throwing, and the comparison fails.
    std::error_code ec;
    return out && std::filesystem::file_size(dir / "ws/p1/in/file.bin", ec) == size;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t size = megabytes * 1000 * 1000;

    // The seed is fixed, so every start of the bench uses the same payload. It is filled in words
    // of 8 bytes: a megabyte here is 1,000,000 bytes, which 8 divides, so 50 MB is 6,250,000 words
    // with no tail left zero.
    std::string bytes(size, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    std::string encoded = fennimar_utils::base64_encode(bytes);
    bytes.clear();
    bytes.shrink_to_fit();

    vtn::testing::TempDir dir;
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a child reads it.
        std::ofstream(dir.path() / "payload.b64", std::ios::binary) << encoded;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    const pid_t box = serve_box(encoded, pipe_fds[1]);
    std::uint16_t port = 0;
    // Blocks until the box process has sent its port.
    if (read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    // The children measured below fork from here: they must not inherit the text.
    std::string().swap(encoded);

    std::vector<Sample> tool;
    std::vector<Sample> anchor;
    for (int run = 0; run < runs; ++run) {
        // Each run gets a fresh home, so the tool starts with a new database and an empty
        // workspace.
        const auto home = dir.path() / fmt::format("run{}", run);
        std::filesystem::create_directories(home);
        tool.push_back(in_child([&] { return pull(home, base, size); }));
        anchor.push_back(in_child([&] {
            const auto target = (home / "decoded.bin").string();
            const auto source = (dir.path() / "payload.b64").string();
            // The descriptor of stdout survives the exec, so base64 writes straight into the file.
            if (!freopen(target.c_str(), "wb", stdout)) return false;
            execlp("base64", "base64", "-d", source.c_str(), static_cast<char*>(nullptr));
            return false;
        }));
        std::filesystem::remove_all(home);
    }
    kill(box, SIGTERM);
    waitpid(box, nullptr, 0);

    // Sorts a copy and takes the upper middle: index 1 of 3 runs, index 2 of 4. Time and memory
    // are ranked apart, so their medians may come from different runs.
    const auto median = [](std::vector<Sample> samples, auto field) {
        std::sort(samples.begin(), samples.end(), [&](const Sample& a, const Sample& b) { return field(a) < field(b); });
        return field(samples[samples.size() / 2]);
    };
    const double tool_s = median(tool, [](const Sample& s) { return s.seconds; });
    const double anchor_s = median(anchor, [](const Sample& s) { return s.seconds; });
    const long tool_kib = median(tool, [](const Sample& s) { return s.peak_kib; });
    const long anchor_kib = median(anchor, [](const Sample& s) { return s.peak_kib; });
    const double mb = static_cast<double>(size) / 1e6;
    fmt::print("box_scp pull   {:.0f} MB: {:.3f} s ({:.1f} MB/s), peak RSS {} KiB\n", mb, tool_s, mb / tool_s, tool_kib);
    fmt::print("base64 -d      {:.0f} MB: {:.3f} s ({:.1f} MB/s), peak RSS {} KiB\n", mb, anchor_s, mb / anchor_s,
               anchor_kib);
    // Both sides handle the same payload, so the two speed ratios are inverses: 0.4 s against 0.2
    // s prints time 2.00x and throughput 0.50x.
    fmt::print("ratio (box_scp / base64 -d): time {:.2f}x, throughput {:.2f}x, peak RSS {:.1f}x\n", tool_s / anchor_s,
               anchor_s / tool_s, static_cast<double>(tool_kib) / static_cast<double>(anchor_kib));
    return 0;
}
