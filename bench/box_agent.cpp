// The box agent's bulk paths against the usual tools, in one run:
// - a `read_file` of N MiB through the in-process road (`local_rpc`) and
//   through a real link to the fake backend, against `socat` copying the same
//   file over loopback TCP; time and peak RSS growth of each;
// - `fs_grep` against `grep -rn` and `fs_glob` against `find` on a generated
//   tree of 100 folders x 1,000 files.
// Prints each figure and the ratios ours/theirs (above 1: we are slower).
// Usage: bench_box_agent [MiB, default 1024] [files, default 100000]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "boxes/link.hpp"
#include "support/box_agent_peer.hpp"
#include "support/fake_backend.hpp"
#include "support/proc_status.hpp"
#include "support/run_async.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace boxes = fennimar_utils::boxes;
using namespace velantrine::server::box_agent;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Run {
    double seconds = 0;
    long peak_growth_kib = 0;
};

Run read_local(const std::string& path, std::uint64_t size) {
    const long base = vtn::testing::reset_peak_kib();
    const auto t0 = Clock::now();
    auto r = vtn::testing::run_async(local_rpc(json{{"op", "read_file"}, {"path", path}}, {}, std::chrono::minutes(10)));
    Run out{seconds_since(t0), vtn::testing::status_kib("VmHWM") - base};
    if (!r || r->body.size() != size) std::fprintf(stderr, "local read_file failed\n");
    return out;
}

Run read_link(const std::string& path, std::uint64_t size) {
    std::promise<std::uint64_t> done;
    vtn::testing::FakeBackend backend;
    backend.on_box_agent_ws([&](std::unique_ptr<velantrine::net::WebSocket> ws) -> asio::awaitable<void> {
        vtn::testing::BoxAgentPeer peer(*ws);
        const json meta_out{{"op", "read_file"}, {"path", path}};  // named: g++ 12 cannot keep a braced list across co_await
        co_await peer.request(1, meta_out);
        std::uint64_t body = 0;
        bool meta = false;
        while (auto frame = co_await peer.next_frame()) {
            if (std::holds_alternative<boxes::End>(*frame)) break;
            if (const auto* d = std::get_if<boxes::Data>(&*frame)) {
                if (meta) body += d->payload.size();
                meta = true;
            }
        }
        done.set_value(body);
    });
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    LinkConfig config = default_link_config([url = backend.base_url()] { return url; });
    config.start_driver = [] { return std::shared_ptr<Driver>(); };
    const long base = vtn::testing::reset_peak_kib();
    const auto t0 = Clock::now();
    auto handle = spawn(ioc.get_executor(), "bench", "tok", config);
    std::thread runner([&] { ioc.run(); });
    const std::uint64_t got = done.get_future().get();
    Run out{seconds_since(t0), vtn::testing::status_kib("VmHWM") - base};
    handle.abort();
    work.reset();
    ioc.stop();
    runner.join();
    if (got != size) std::fprintf(stderr, "link read_file got %llu bytes\n", static_cast<unsigned long long>(got));
    return out;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

double shell_seconds(const std::string& command) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(t0);
}

double socat_copy(const std::string& path) {
    const auto port = free_port();
    return shell_seconds(fmt::format(
        "socat -u TCP-LISTEN:{0},bind=127.0.0.1,reuseaddr OPEN:/dev/null,wronly & sleep 0.2; "
        "socat -u OPEN:{1} TCP:127.0.0.1:{0}; wait",
        port, path));
}

double local_op(const json& meta, std::size_t* count) {
    const auto t0 = Clock::now();
    auto r = vtn::testing::run_async(local_rpc(meta, {}, std::chrono::minutes(10)));
    const double s = seconds_since(t0);
    if (!r || !r->meta.value("ok", false)) std::fprintf(stderr, "%s failed\n", meta.dump().c_str());
    else *count = r->meta.value("count", std::size_t{0});
    return s;
}

void print_ratio(const char* what, double ours, double theirs) {
    std::printf("%-28s ours %8.3f s   theirs %8.3f s   ratio %.2f\n", what, ours, theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 100'000;
    char tmpl[] = "/tmp/vtn-bench-box-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;

    const std::string big = (dir / "big.bin").string();
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::uint64_t size = mib << 20;
    shell_seconds(fmt::format("cat {} > /dev/null", big));  // warm the page cache for everyone

    const double socat = socat_copy(big);
    const Run local = read_local(big, size);
    const Run link = read_link(big, size);
    std::printf("read_file %llu MiB\n", static_cast<unsigned long long>(mib));
    print_ratio("  local_rpc vs socat", local.seconds, socat);
    print_ratio("  link vs socat", link.seconds, socat);
    std::printf("  peak RSS growth: local_rpc %ld KiB (holds the whole body), link %ld KiB\n", local.peak_growth_kib,
                link.peak_growth_kib);
    fs::remove(big);

    const fs::path tree = dir / "tree";
    const std::size_t per_dir = 1000;
    for (std::size_t d = 0; d * per_dir < files; ++d) {
        const fs::path sub = tree / fmt::format("d{:03}", d);
        fs::create_directories(sub);
        for (std::size_t f = 0; f < per_dir && d * per_dir + f < files; ++f) {
            std::ofstream out(sub / fmt::format("file-{:04}.txt", f));
            out << "alpha beta gamma\nsome line of text " << f << "\n";
            if (f % 100 == 7) out << "a needle here\n";
            out << "last line\n";
        }
    }
    std::size_t ours_count = 0;
    const double grep_ours = local_op(json{{"op", "fs_grep"}, {"pattern", "needle"}, {"root", tree.string()}}, &ours_count);
    const double grep_theirs = shell_seconds(fmt::format("grep -rn needle {} > /dev/null", tree.string()));
    print_ratio(fmt::format("fs_grep vs grep -rn ({})", ours_count).c_str(), grep_ours, grep_theirs);
    const double glob_ours =
        local_op(json{{"op", "fs_glob"}, {"pattern", "**/file-0042.txt"}, {"root", tree.string()}}, &ours_count);
    const double glob_theirs = shell_seconds(fmt::format("find {} -name file-0042.txt > /dev/null", tree.string()));
    print_ratio(fmt::format("fs_glob vs find ({})", ours_count).c_str(), glob_ours, glob_theirs);
    fs::remove_all(dir);
    return 0;
}
