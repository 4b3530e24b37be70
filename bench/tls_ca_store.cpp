// What the system's certificate store costs a fresh TLS write: a 1 KiB POST
// on a connection of its own, on one multi handle, trusting a copy of the
// system bundle with the peer's scratch CA added. "with_ca_path" is Debian's
// libcurl default (bundle and CA folder: no CA cache, the bundle parsed for
// every connection), "bundle_cached" what the client now sets (the bundle
// alone, parsed once per multi handle); "client" is our CurlClient itself.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <curl/curl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A handle for a peer on this machine: never through a proxy the environment
// names, whatever it says.
CURL* loopback_handle(const std::string& url) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    return e;
}

// A fresh TLS POST of `body` on `multi`, trusting the store copy, with or
// without the CA folder. Plain libcurl on purpose: our client no longer names
// the folder, and the folder's cost is what is measured.
CURL* add_fresh_write(CURLM* multi, const std::string& url, const std::string& body, bool ca_path) {
    CURL* e = loopback_handle(url);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, store_copy().c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, ca_path ? "/etc/ssl/certs" : nullptr);
    curl_multi_add_handle(multi, e);
    return e;
}

void raw_writes(benchmark::State& state, bool ca_path) {
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; }, true);
    const std::string url = peer.base_url() + "/write";
    const std::string body(1024, 'w');
    CURLM* multi = curl_multi_init();
    for (auto _ : state) {
        CURL* e = add_fresh_write(multi, url, body, ca_path);
        int running = 1;
        while (running) {
            curl_multi_perform(multi, &running);
            if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(multi, &left);
        if (!msg || msg->data.result != CURLE_OK) throw std::runtime_error("write failed");
        curl_multi_remove_handle(multi, e);
        curl_easy_cleanup(e);
    }
    curl_multi_cleanup(multi);
}

void BM_FreshTlsWrite_with_ca_path(benchmark::State& state) { raw_writes(state, true); }
void BM_FreshTlsWrite_bundle_cached(benchmark::State& state) { raw_writes(state, false); }

void BM_FreshTlsWrite_client(benchmark::State& state) {
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; }, true);
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    auto client = std::make_unique<fennimar_utils::http::CurlClient>(ioc.get_executor());
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = peer.base_url() + "/write";
    request.body = std::string(1024, 'w');
    request.ca_file = store_copy();
    for (auto _ : state) {
        auto reply = asio::co_spawn(ioc, client->send(request, 1 << 20), asio::use_future).get();
        if (!reply || reply->body != "ok") throw std::runtime_error("no reply");
    }
    client.reset();
    work.reset();
    ioc.stop();
    runner.join();
}

BENCHMARK(BM_FreshTlsWrite_with_ca_path)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshTlsWrite_bundle_cached)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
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

struct Gap {
    std::chrono::steady_clock::time_point last{};
    std::chrono::steady_clock::duration longest{};
};

size_t on_piece(char*, size_t size, size_t count, void* user) {
    auto* gap = static_cast<Gap*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (gap->last != std::chrono::steady_clock::time_point{}) gap->longest = std::max(gap->longest, now - gap->last);
    gap->last = now;
    return size * count;
}

// The longest a stream on the same multi handle waits for a piece while 20
// fresh TLS writes go out beside it.
double longest_gap_ms(bool ca_path) {
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Seen&) { return ScriptedHttpPeer::Action{"ok"}; }, true);
    Ticker ticker;
    CURLM* multi = curl_multi_init();
    Gap gap;
    const std::string stream_url = "http://127.0.0.1:" + std::to_string(ticker.port()) + "/stream";
    CURL* stream = loopback_handle(stream_url);
    curl_easy_setopt(stream, CURLOPT_WRITEFUNCTION, &on_piece);
    curl_easy_setopt(stream, CURLOPT_WRITEDATA, &gap);
    curl_multi_add_handle(multi, stream);
    const std::string url = peer.base_url() + "/write";
    const std::string body(1024, 'w');
    int running = 1;
    // The stream runs alone for a moment first.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
         std::chrono::steady_clock::now() < until;) {
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 5, nullptr);
    }
    auto write_handle = [&] { return add_fresh_write(multi, url, body, ca_path); };
    // Runs until the given writes are done; the stream runs beside them.
    auto run = [&](std::vector<CURL*> writes) {
        std::size_t done = 0;
        while (done < writes.size()) {
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle != stream) {
                    if (msg->data.result != CURLE_OK) throw std::runtime_error("write failed");
                    curl_multi_remove_handle(multi, msg->easy_handle);
                    curl_easy_cleanup(msg->easy_handle);
                    ++done;
                }
            if (done < writes.size()) curl_multi_poll(multi, nullptr, 0, 5, nullptr);
        }
    };
    // One write first: a cache, where there is one, is filled once.
    run({write_handle()});
    gap = Gap{};
    std::vector<CURL*> writes;
    for (int i = 0; i < 20; ++i) writes.push_back(write_handle());
    run(writes);
    curl_multi_remove_handle(multi, stream);
    curl_easy_cleanup(stream);
    curl_multi_cleanup(multi);
    return std::chrono::duration<double, std::milli>(gap.longest).count();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("longest gap of a 10 ms stream during 20 fresh TLS writes: with the CA folder %.1f ms, "
                "bundle alone (cached) %.1f ms\n",
                longest_gap_ms(true), longest_gap_ms(false));
    return 0;
}
