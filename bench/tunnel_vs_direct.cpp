// TCP through a domain tunnel (the fake tunnel server's public listener ->
// our tunnel client -> a local echo or sink server) against a direct loopback
// connection to the same server, in one run: one stream's throughput, 64
// streams', 1-byte round trips (p50/p99), and the tunnel client's CPU time
// per GiB. Prints each figure and the ratios tunnel/direct.
// Usage: bench_tunnel_vs_direct [MiB per direction, default 256]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "domains/tunnel.hpp"
#include "support/fake_tunnel_server.hpp"
#include "support/tcp_peers.hpp"

namespace asio = boost::asio;
using namespace velantrine::server::domains;
using vtn::testing::TcpPeer;
using Clock = std::chrono::steady_clock;

namespace {

// Sets up both ends in one process and times the same echo workloads first on the echo server's
// own port, then on the tunnel's public port. main() starts the tunnel client on a private
// io_context thread, waits until the fake server has seen a token, runs the pairs one after
// another and then shuts the client down. Readings of that thread's CPU clock bracket the tunnel
// runs only, so the direct runs stay out of the CPU figure.
constexpr std::size_t kChunk = 256 * 1024;

// Sends `bytes` and reads as many back (echo); seconds taken.
double echo_run(std::uint16_t port, std::size_t bytes) {
    // A failed connect gives -1 in place of a time.
    auto peer = TcpPeer::connect(port);
    if (!peer) return -1;
    const std::string chunk(kChunk, 'x');
    const auto t0 = Clock::now();
    // Writing needs its own thread: if one thread sent everything before reading, the echoed bytes
    // would fill the socket buffers and both sides would block.
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < bytes; sent += kChunk) peer->write_all(chunk, std::chrono::seconds(60));
    });
    std::size_t got = 0;
    // A read may return any part of a chunk, so progress is counted in bytes. A timeout, error or
    // end of stream leaves the loop early.
    while (got < bytes) {
        auto piece = peer->read_some(1 << 20, std::chrono::seconds(60));
        if (!piece || piece->empty()) break;
        got += piece->size();
    }
    writer.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double parallel_run(std::uint16_t port, std::size_t bytes_each, int streams) {
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    // The loop's locals outlive the threads because every thread is joined before the return.
    for (int i = 0; i < streams; ++i) ts.emplace_back([&] { echo_run(port, bytes_each); });
    for (auto& t : ts) t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::pair<double, double> round_trips(std::uint16_t port, int n) {
    auto peer = TcpPeer::connect(port);
    std::vector<double> us;
    for (int i = 0; i < n && peer; ++i) {
        const auto t0 = Clock::now();
        peer->write_all("x");
        auto b = peer->read_exact(1);
        if (!b) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (us.empty()) return {-1, -1};
    // With 2000 samples the sorted indices are 1000 for p50 and 1980 for p99.
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const std::size_t bytes = mib << 20;
    spdlog::set_level(spdlog::level::warn);

    vtn::testing::EchoServer echo;
    vtn::testing::FakeTunnelServer server;

    // Our tunnel client on one thread of its own, so its CPU time is measurable.
    asio::io_context ioc;
    // Without the guard, run() could return before the first piece of work is posted, and the
    // later posts would never execute.
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    auto cpu = [&] {
        // The clock read must happen on the runner thread, since CLOCK_THREAD_CPUTIME_ID reports
        // the calling thread. get() blocks, so calling this from the runner itself would deadlock.
        return asio::post(ioc, asio::use_future([] {
                   timespec ts{};
                   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                   return ts.tv_sec + ts.tv_nsec / 1e9;
               }))
            .get();
    };

    auto map = new_tunnel_map();
    map->options.executor = ioc.get_executor();
    BackendPost no_refresh = [](std::string, nlohmann::json)
        -> asio::awaitable<std::expected<BackendAnswer, std::string>> { co_return std::unexpected("none"); };
    auto task = make_tunnel(map, no_refresh, {"bench", "bench", echo.port(), "tok", server.ws_base()},
                            ioc.get_executor());
    map->entries.write([&](auto& e) { e.emplace("bench", TunnelHandle{"bench", task, echo.port()}); });
    run_tunnel(task);
    // Waits at most 500 x 10 ms = 5 s for the client to present its token.
    for (int i = 0; i < 500 && server.tokens().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto pub = server.public_port();
    const auto direct = echo.port();
    // Echoed data crosses twice: 256 MiB each way is 0.5 GiB moved.
    const double gib_moved = 2.0 * bytes / double(1u << 30);

    const double d1 = echo_run(direct, bytes);
    const double c0 = cpu();
    const double t1 = echo_run(pub, bytes);
    const double c1 = cpu();
    const double d64 = parallel_run(direct, bytes / 64, 64);
    // Read again after the direct run, so that c3 - c2 covers the 64 tunnel streams alone.
    const double c2 = cpu();
    const double t64 = parallel_run(pub, bytes / 64, 64);
    const double c3 = cpu();
    auto [dp50, dp99] = round_trips(direct, 2000);
    auto [tp50, tp99] = round_trips(pub, 2000);

    auto mbps = [&](double s) { return 2.0 * mib / s; };
    // Both runs move the same bytes, so the speed ratio is the inverse of the times: direct 0.5 s
    // and tunnel 1 s print 1024 and 512 MiB/s, ratio 0.5.
    fmt::print("one stream, {} MiB each way: direct {:.0f} MiB/s, tunnel {:.0f} MiB/s, ratio {:.3f}\n", mib, mbps(d1),
               mbps(t1), d1 / t1);
    fmt::print("64 streams, {} MiB each way in all: direct {:.0f} MiB/s, tunnel {:.0f} MiB/s, ratio {:.3f}\n", mib,
               mbps(d64), mbps(t64), d64 / t64);
    fmt::print("1-byte round trip: direct p50 {:.1f} us p99 {:.1f} us; tunnel p50 {:.1f} us p99 {:.1f} us; ratio p50 "
               "{:.2f} p99 {:.2f}\n",
               dp50, dp99, tp50, tp99, tp50 / dp50, tp99 / dp99);
    fmt::print("tunnel client CPU per GiB carried: one stream {:.2f} s, 64 streams {:.2f} s\n", (c1 - c0) / gib_moved,
               (c3 - c2) / gib_moved);

    stop_tunnel(*map, "bench");
    // The runner is still going here, which gives the stopped tunnel time to finish its handlers
    // before the context stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    work.reset();
    ioc.stop();
    runner.join();
    return 0;
}
