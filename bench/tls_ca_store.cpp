// What the system's certificate store costs a fresh TLS write through our
// CurlClient: a 1 KiB POST on a connection of its own, trusting a copy of the
// system bundle with the peer's scratch CA added; and the longest a stream on
// the same client waits for a piece while such writes go out beside it. The
// client names the bundle alone (no CA folder), so libcurl parses it once per
// client instead of for every connection.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/fs.hpp"
#include "support/scripted_http_peer.hpp"

namespace {

namespace asio = boost::asio;
using vtn::testing::ScriptedHttpPeer;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The system bundle with the peer's CA appended, as an administrator adds one.
const std::string& store_copy() {
    static const auto folder = fennimar_utils::fs::ScratchDir::create("vtn-bench-ca");
    static const std::string path = [] {
        if (!folder) throw std::runtime_error("no scratch folder for the CA bundle");
        const auto file = folder->path() / "ca-bundle.pem";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            << read_text("/etc/ssl/certs/ca-certificates.crt") << "\n"
            << read_text(ScriptedHttpPeer::ca_file());
        return file.string();
    }();
    return path;
}

// One client on a thread of its own, as the server runs it.
struct ClientRig {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread runner{[this] { ioc.run(); }};
    std::unique_ptr<fennimar_utils::http::CurlClient> client =
        std::make_unique<fennimar_utils::http::CurlClient>(ioc.get_executor());
    ~ClientRig() {
        client.reset();
        work.reset();
        ioc.stop();
        runner.join();
    }
};

fennimar_utils::http::HttpRequest fresh_write(const ScriptedHttpPeer& peer) {
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = peer.base_url() + "/write";
    request.body = std::string(1024, 'w');
    request.ca_file = store_copy();
    return request;
}

void BM_FreshTlsWrite_client(benchmark::State& state) {
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; }, true);
    ClientRig rig;
    const auto request = fresh_write(peer);
    for (auto _ : state) {
        auto reply = asio::co_spawn(rig.ioc, rig.client->send(request, 1 << 20), asio::use_future).get();
        if (!reply || reply->body != "ok") throw std::runtime_error("no reply");
    }
}

BENCHMARK(BM_FreshTlsWrite_client)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// A plain peer that answers one GET with a piece every 10 ms, for as long as
// the reader stays.
class Ticker {
public:
    Ticker() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            char head[4096];
            (void)!::read(peer, head, sizeof head);
            const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            (void)!::write(peer, start.data(), start.size());
            while (!stop_) {
                if (::write(peer, "1\r\nx\r\n", 6) != 6) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(peer);
        });
    }
    ~Ticker() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The longest a stream on the client waits for a piece while 20 fresh TLS
// writes go out beside it, after one write that fills the CA cache.
double longest_gap_ms() {
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; }, true);
    Ticker ticker;
    ClientRig rig;
    auto& client = *rig.client;
    const auto write = fresh_write(peer);
    auto gap = asio::co_spawn(
        rig.ioc,
        [&]() -> asio::awaitable<double> {
            fennimar_utils::http::HttpRequest get;
            get.url = "http://127.0.0.1:" + std::to_string(ticker.port()) + "/stream";
            auto opened = co_await client.open(get, fennimar_utils::http::ReplyCap::passed_on());
            if (!opened) throw std::runtime_error(opened.error().to_string());
            auto& stream = **opened;
            // Reads until `done`, noting the longest wait between pieces.
            auto read_until = [&](std::shared_future<void> done) -> asio::awaitable<std::chrono::steady_clock::duration> {
                std::chrono::steady_clock::duration longest{};
                auto last = std::chrono::steady_clock::now();
                while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    auto piece = co_await stream.next();
                    if (!piece || !*piece) throw std::runtime_error("the stream ended");
                    const auto now = std::chrono::steady_clock::now();
                    longest = std::max(longest, now - last);
                    last = now;
                }
                co_return longest;
            };
            // The writes, on the same client, told apart from the stream's reads.
            auto writes = [&](int count) {
                auto finished = std::make_shared<std::promise<void>>();
                std::shared_future<void> done = finished->get_future().share();
                auto left = std::make_shared<int>(count);
                for (int i = 0; i < count; ++i) {
                    asio::co_spawn(
                        rig.ioc,
                        [&client, &write, left, finished]() -> asio::awaitable<void> {
                            auto reply = co_await client.send(write, 1 << 20);
                            if (!reply || reply->body != "ok") throw std::runtime_error("write failed");
                            if (--*left == 0) finished->set_value();
                        },
                        asio::detached);
                }
                return done;
            };
            // The stream runs alone for a moment, then beside one write, then beside twenty.
            auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) (void)co_await stream.next();
            (void)co_await read_until(writes(1));
            const auto longest = co_await read_until(writes(20));
            co_return std::chrono::duration<double, std::milli>(longest).count();
        },
        asio::use_future);
    return gap.get();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("longest gap of a 10 ms stream during 20 fresh TLS writes on the same client: %.1f ms\n",
                longest_gap_ms());
    return 0;
}
