// The VNC bridge (browser WebSocket <-> the VM's unix VNC socket) against
// socat copying the same unix socket to TCP: a fake VNC server streams
// framebuffer-sized bursts, each side's client reads them all. Prints MB/s of
// both and the ratio bridge/socat.
// Usage: bench_box_vnc_vs_socat [MiB, default 256]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "boxes/host/local_state.hpp"
#include "boxes/process.hpp"
#include "boxes/vm/vm.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/tcp_peers.hpp"
#include "support/temp_home.hpp"
#include "support/ws_client.hpp"

// Passed to posix_spawnp below, so that socat gets this process's environment.
extern char** environ;

namespace asio = boost::asio;
using namespace velantrine::server;
using Clock = std::chrono::steady_clock;

namespace {

// This caps a single write: 1280 x 800 x 4 is 4,096,000 bytes, and the burst has 4,194,304.
constexpr std::size_t kBurst = 4u << 20;  // about one 1280x800 frame at 32 bpp

// Serves `bytes` to every client of the unix socket at `path`.
class StreamingVnc {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor is back, even if the thread has not reached accept yet.
    StreamingVnc(std::string path, std::size_t bytes) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The copy stops one byte short of the array, which was zeroed above, so the path stays
        // terminated.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        // One thread serves one client at a time. The bridge's connection must be finished before
        // the one socat makes gets its first byte.
        thread_ = std::thread([this, bytes] {
            const std::string burst(kBurst, 'f');
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                for (std::size_t sent = 0; sent < bytes;) {
                    // A write may take less than it was offered, so `sent` advances by what went
                    // out. The min trims the last burst: 10 MiB goes out as at most 4, 4 and 2
                    // MiB.
                    const auto n = ::write(c, burst.data(), std::min(burst.size(), bytes - sent));
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                ::close(c);
            }
        });
    }
    // shutdown wakes the thread blocked in accept, whose error ends its loop; closing the
    // descriptor alone need not wake it, and the join would wait on.
    ~StreamingVnc() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

private:
    std::string path_;
    int fd_ = -1;
    std::thread thread_;
};

// Megabytes of 1,000,000 bytes per second; a time of zero gives 0 instead of a division by zero.
double mbps(std::size_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t bytes = (argc > 1 ? std::stoul(argv[1]) : 256) << 20;
    spdlog::set_level(spdlog::level::warn);
    vtn::testing::TempHome home;
    backend::credentials::set_credential_store(std::make_shared<backend::credentials::MemoryCredentialStore>());
    // The bridge serves a box whose machine runs: a stand-in process and the socket where QEMU keeps it.
    const std::string sock = boxes::vm::vnc_socket("b1").string();
    // The directory has to exist before StreamingVnc binds its socket in it.
    std::filesystem::create_directories(boxes::vm::vnc_socket("b1").parent_path());
    StreamingVnc vnc(sock, bytes);
    auto machine = box_agent::Child::spawn({.argv = {"sleep", "3600"}});
    if (!machine) return 1;
    // Holds the bare pid, read before the Child is moved into the registry, and kills the sleeping
    // process when main returns, early returns included.
    struct KillAtExit {
        pid_t pid;
        ~KillAtExit() { ::kill(pid, SIGKILL); }
    } stand_in{machine->pid()};
    boxes::vm::register_process("b1", std::move(*machine));
    (void)boxes::local_state::store_meta("b1", {{"id", "b1"}, {"kind", "vm"}});

    auto sessions = std::make_shared<backend::proxy::WebSessionStore>(std::nullopt);
    sessions->set_token("bench");  // the native access rule: signed in, no wallet
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    auto app = build_rest_app({.state = std::make_shared<state::StateLock>(),
                               .shutdown = std::make_shared<ShutdownHandles>(),
                               .web_sessions = sessions});
    auto server = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
    if (!server) return 1;
    (*server)->start();
    // The server's handlers run here, which leaves the main thread free to block in the client's
    // reads.
    std::thread runner([&] { ioc.run(); });

    // Ours: the browser's WebSocket.
    auto ws = vtn::testing::WsClient::connect((*server)->port(), "/api/native/boxes/b1/vnc");
    if (!ws) return 1;
    // Both clocks start once their client is connected, so neither the WebSocket handshake nor the
    // start of socat is counted.
    auto t0 = Clock::now();
    std::size_t got = 0;
    while (got < bytes) {
        auto m = (*ws)->read(std::chrono::seconds(60));
        // A failed read, such as one that hits the 60 second limit, ends the count early; the rate
        // is then taken from the bytes that did arrive.
        if (!m) break;
        got += m->size();
    }
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    // Kept aside because `got` is counted again from zero for socat.
    const std::size_t ours_bytes = got;

    // socat between the same unix socket and a TCP port.
    const auto port = [] {
        auto l = std::make_unique<vtn::testing::TcpListener>();
        return l->port();
    }();
    // Without the fork option socat accepts a single connection and exits after it, so the first
    // successful connect below has to be the measured one.
    const std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port);
    const std::string target = "UNIX-CONNECT:" + sock;
    char* args[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()), const_cast<char*>(target.c_str()),
                    nullptr};
    pid_t socat = -1;
    // posix_spawnp returns the error number itself, so any value but 0 is a failure.
    if (posix_spawnp(&socat, "socat", nullptr, nullptr, args, environ) != 0) return 1;
    std::optional<vtn::testing::TcpPeer> peer;
    // socat needs a moment before it listens. Up to 500 tries with 10 ms between them wait about 5
    // s.
    for (int i = 0; i < 500 && !peer; ++i) {
        peer = vtn::testing::TcpPeer::connect(port);
        if (!peer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t0 = Clock::now();
    got = 0;
    while (peer && got < bytes) {
        auto piece = peer->read_some(1 << 20, std::chrono::seconds(60));
        // An empty piece ends the loop too, so a stream that stops early cannot keep it spinning.
        if (!piece || piece->empty()) break;
        got += piece->size();
    }
    const double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);

    // The shift rounds the size down to whole MiB, while the rate uses the exact byte count.
    fmt::print("vnc bridge: {} MiB in {:.3f} s = {:.0f} MB/s\n", ours_bytes >> 20, ours, mbps(ours_bytes, ours));
    fmt::print("socat:      {} MiB in {:.3f} s = {:.0f} MB/s\n", got >> 20, theirs, mbps(got, theirs));
    fmt::print("ratio bridge/socat throughput: {:.2f}\n", mbps(ours_bytes, ours) / mbps(got, theirs));
    // The client goes first, then the server stops while the loop still runs. The runner is joined
    // last, before the loop it uses is destroyed.
    ws->reset();
    (*server)->stop();
    work.reset();
    ioc.stop();
    runner.join();
    return 0;
}
