// scp through a box's SSH tunnel (local listener -> backend WebSocket -> the
// box's sshd) against scp straight to the same sshd. The fake backend bridges
// its WebSocket to a real sshd on 127.0.0.1. Prints the median time of each
// and the ratio of their throughputs.
// Usage: bench_box_scp_tunnel [MiB, default 256] [runs, default 3]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/wait.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "backend/client.hpp"
#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "boxes/host/relay.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backend_boxes.hpp"
#include "support/run_async.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_home.hpp"
#include "support/test_sshd.hpp"

namespace asio = boost::asio;
using namespace velantrine::server;
using Clock = std::chrono::steady_clock;

namespace {

// One scp of `file` to 127.0.0.1:`port`; the seconds it took, or < 0 on failure.
double scp_once(const std::filesystem::path& key, std::uint16_t port, const std::filesystem::path& file,
                const std::filesystem::path& target) {
    const std::string line = fmt::format(
        "scp -q -i '{}' -P {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR '{}' root@127.0.0.1:'{}' </dev/null",
        key.string(), port, file.string(), target.string());
    // The time covers the whole command: starting the shell and scp, the SSH handshake and login,
    // then the transfer. A small payload therefore measures mostly the set-up.
    const auto t0 = Clock::now();
    const int status = std::system(line.c_str());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // system() returns a wait status, not an exit code, so it is taken apart first. Anything but a
    // normal exit with 0 becomes -1, which no real duration can be.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// Takes its list by value, so the caller's order stays. The list must not be empty; with an even
// count the slower of the two middle times is returned.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
    spdlog::set_level(spdlog::level::warn);
    vtn::testing::TempHome home;
    vtn::testing::TestSshd sshd;
    if (!sshd.available()) {
        fmt::print(stderr, "needs sshd on 127.0.0.1: {}\n", sshd.why());
        return 1;
    }
    // scp_once logs in as root on both ways, and the box info served below names root too, so an
    // sshd running for another user cannot serve this comparison.
    if (sshd.user() != "root") {
        fmt::print(stderr, "the tunnel logs in as root: run as root\n");
        return 1;
    }
    vtn::testing::FakeBackend backend;
    backend.use_as_backend();
    backend::credentials::set_credential_store(std::make_shared<backend::credentials::MemoryCredentialStore>());
    auto sessions = std::make_shared<backend::proxy::WebSessionStore>(home.data_dir() / "session");
    sessions->set_token("bench");

    // The payload: incompressible, so neither side gains from compression.
    const auto file = home.path() / "payload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        // One block of 1 MiB is refilled for each MiB written, so memory use does not grow with
        // the payload.
        std::vector<char> block(1 << 20);
        // The state of this xorshift generator must not start at zero, since shifts and xors would
        // keep it there. The fixed start gives the same payload each time.
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < mib; ++i) {
            for (auto& c : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Both ways write to this one path, each copy replacing the one before.
    const auto target = home.path() / "received.bin";

    asio::io_context ioc;
    // Keeps ioc.run() from returning while no handler is pending; the Stop guard below releases
    // it.
    auto work = asio::make_work_guard(ioc);
    auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                               .shutdown = std::make_shared<ShutdownHandles>(),
                               .web_sessions = sessions,
                               .native = true});
    boxes::relay::configure({.executor = ioc.get_executor(), .backend_url = [] { return backend::backend_url(); }});
    // Port 0 lets the system choose; the request below asks the server for the number.
    auto server = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
    if (!server) return 1;
    (*server)->start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
    // Every way out stops the server and its threads first.
    struct Stop {
        // Declared after the server, the loop and the threads, so it is destroyed before them, on
        // the early returns as well. The tunnels and the server are stopped while the loop still
        // runs, then the loop ends and the threads are joined: destroying a std::thread that is
        // still joinable ends the program.
        std::function<void()> run;
        ~Stop() { run(); }
    } stop{[&] {
        box_ssh::stop_all();
        (*server)->stop();
        boxes::relay::configure({});
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        backend::credentials::set_credential_store(nullptr);
    }};

    // The tunnel listens on the port the backend names (or the next free one).
    const std::uint16_t wanted = vtn::testing::TcpListener().port();
    vtn::testing::serve_box_ssh_info(backend, "s1",
                                     {{"port", wanted}, {"user", "root"}, {"fingerprint", "SHA256:x"},
                                      {"private_key", sshd.client_key_text()}});
    // The bridge ends at the same sshd that the direct copy uses, so the two ways differ only in
    // the path to it.
    vtn::testing::bridge_box_ssh_ws(backend, "s1", sshd.port(), "");
    fennimar_utils::http::HttpRequest start;
    start.method = "POST";
    start.url = fmt::format("http://127.0.0.1:{}/api/native/boxes/s1/ssh", (*server)->port());
    // The request is a parameter, not a capture, so it lives in the coroutine's own frame and does
    // not depend on the lambda object.
    auto reply = vtn::testing::run_async(
        [](fennimar_utils::http::HttpRequest req)
            -> asio::awaitable<fennimar_utils::Result<fennimar_utils::http::HttpResponse>> {
            fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
            co_return co_await client.send(std::move(req), fennimar_utils::http::kJsonReplyLimit);
        }(std::move(start)));
    // A body that is not JSON becomes a discarded value, and no reply becomes null.
    // contains("port") is false for both, so they end in the error branch below.
    const auto started = reply ? fennimar_utils::json::parse_json(reply->body)
                                     .value_or(nlohmann::json(nlohmann::json::value_t::discarded))
                               : nlohmann::json();
    if (!reply || reply->status != 200 || !started.contains("port")) {
        fmt::print(stderr, "the tunnel did not start: {}\n", reply ? reply->body : std::string("no reply"));
        return 1;
    }
    // The port is read from the reply because it can differ from the wanted one.
    const auto tunnel_port = started["port"].get<std::uint16_t>();
    const auto key = box_ssh::keys_path("s1");

    std::vector<double> tunnel, direct;
    for (int i = 0; i < runs; ++i) {
        // The two copies alternate, so a slow spell of the machine tends to touch both lists.
        const double t = scp_once(key, tunnel_port, file, target);
        const double d = scp_once(sshd.client_key(), sshd.port(), file, target);
        // Checked after both copies, so the message shows which one failed: it reads -1.000.
        if (t < 0 || d < 0) {
            fmt::print(stderr, "scp failed (tunnel {:.3f}, direct {:.3f})\n", t, d);
            return 1;
        }
        tunnel.push_back(t);
        direct.push_back(d);
    }
    // Sizes are in MiB but rates in MB/s of 1,000,000 bytes: 256 MiB is 268,435,456 bytes, so 2 s
    // gives 134 MB/s.
    const double bytes = static_cast<double>(mib) * (1 << 20);
    const double tm = median(tunnel), dm = median(direct);
    fmt::print("scp through the tunnel: {} MiB in {:.3f} s = {:.0f} MB/s (median of {})\n", mib, tm, bytes / tm / 1e6,
               runs);
    fmt::print("scp straight to sshd:   {} MiB in {:.3f} s = {:.0f} MB/s\n", mib, dm, bytes / dm / 1e6);
    // The payload is the same, so the throughput ratio is the inverse ratio of the times: 1.0 s
    // direct and 1.25 s through the tunnel print 0.80.
    fmt::print("ratio tunnel/direct throughput: {:.2f}\n", dm / tm);
    return 0;
}
