// A chat completion through our job route (HTTP server, route, engine)
// against the same request sent straight to the runtime. Both sides use
// the fake llama-server (FAKE_RUNTIME names it) and one libcurl client. The
// client writes a POST once, on a connection of its own; the fake runtime
// closes every connection anyway, so the direct side pays one connect and the
// route two (the client's to the route, the engine's to the runtime, which
// the engine opens while the request before is answered). The
// "Reused" rows keep the client's connection to the route (the request named
// idempotent), which gives the route's own cost apart from that connect. The
// "Floor" rows pass the same requests through a bare relay on blocking
// sockets, the "Loop" rows through one on the server's event loop, both on a
// kept connection: what a hop costs at the least, beside the route's own.
// The "InTurn" rows send the direct request, the route's (connection kept)
// and the event-loop relay's one after another, so that each ratio is taken
// in the same moments. The server runs on an HTTP worker thread, as it does
// in the app.
// `--serve <threads> <slots>` instead keeps both up for an outside load
// generator: it prints the direct and the route URL and runs until stdin ends.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "provider/engines/chat.hpp"
#include "provider/engines/job_routes.hpp"
#include "provider/runtime/runtime_proc.hpp"
#include "support/peer_rules.hpp"
#include "velantrine/net/http_server.hpp"
#include "wake_ups.hpp"

namespace {

namespace asio = boost::asio;
namespace engines = velantrine::server::provider::engines;
namespace engine = velantrine::server::provider::engine;

struct Rig {
    std::optional<velantrine::net::HttpWorkers> workers;  // before ioc: it goes last
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<engines::EngineContext> ctx = engines::EngineContext::make(ioc.get_executor());
    std::shared_ptr<engine::EngineRegistry> registry = std::make_shared<engine::EngineRegistry>();
    std::shared_ptr<velantrine::net::HttpServer> server;
    std::shared_ptr<fennimar_utils::http::CurlClient> client =
        std::make_shared<fennimar_utils::http::CurlClient>(ioc.get_executor());
    std::optional<velantrine::server::provider::runtime::RuntimeProc> direct;
    std::uint16_t direct_port = 0;
    std::string direct_url;
    std::string route_url;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "vtn-bench-chat";

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(ioc, std::move(task), asio::use_future).get();
    }

    static asio::awaitable<std::optional<velantrine::server::provider::runtime::RuntimeProc>> start(
        velantrine::server::provider::runtime::RuntimeProcConfig config) {
        auto spawning = velantrine::server::provider::runtime::RuntimeProc::spawn(std::move(config));
        auto spawned = co_await std::move(spawning);
        if (!spawned) co_return std::nullopt;
        co_return std::move(*spawned);
    }

    // With `http_workers`, the server takes its connections on as many worker
    // threads as the runtime has, the way the server runs.
    explicit Rig(unsigned thread_count = 1, std::uint32_t slots = 4, bool http_workers = false) {
        if (http_workers) workers.emplace(thread_count);
        for (unsigned i = 0; i < thread_count; ++i) threads.emplace_back([this] { ioc.run(); });
        const char* fake = std::getenv("FAKE_RUNTIME");
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::remove(dir / "bin" / "llama-server");
        std::filesystem::create_symlink(fake ? fake : "tests/fakes/fake_runtime", dir / "bin" / "llama-server");
        ctx->memory = [] { return std::optional<std::uint64_t>(64ULL << 30); };
        engine::EngineSpec spec;
        spec.model_id = "bench/chat";
        spec.modality = engine::Modality::Chat;
        spec.files = {"m.gguf"};
        engine::LoadInputs in{.key = spec.model_id, .spec = spec, .weights_dir = dir, .runtime = dir / "bin" / "llama-server",
                              .registry = registry, .max_concurrent = slots};
        auto loaded = run(engines::LlamaChatEngine::load(ctx, std::move(in)));
        if (!loaded) throw std::runtime_error(loaded.error().to_string());
        registry->mount(spec.model_id, *loaded);
        // A second runtime of its own for the direct requests.
        const auto port = engines::free_port();
        if (!port) throw std::runtime_error("port");
        auto config = velantrine::server::provider::runtime::RuntimeProcConfig::make(dir / "bin" / "llama-server")
                          .arg("--port").arg(std::to_string(*port));
        config.ready = velantrine::server::provider::runtime::ReadyProbe{*port, "/health"};
        direct = run(start(std::move(config)));
        if (!direct) throw std::runtime_error("the direct runtime did not start");
        direct_port = *port;
        direct_url = "http://127.0.0.1:" + std::to_string(*port) + "/v1/chat/completions";
        auto reg = registry;
        velantrine::net::HttpServerOptions options;
        if (workers) options.workers = workers->executors();
        auto bound = velantrine::net::HttpServer::bind(
            ioc.get_executor(), "127.0.0.1", 0,
            vtn::testing::every_peer_local(),
            [reg](velantrine::net::Request& r) { return engines::chat_completions(reg, std::move(r.body)); }, options);
        if (!bound) throw std::runtime_error("bind");
        server = *bound;
        server->start();
        route_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/chat/completions";
    }
    ~Rig() {
        registry->unmount("bench/chat");
        if (direct) direct->kill();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        if (workers) {
            workers->stop();
            workers->shutdown();
        }
    }
};

Rig& rig();

// The bare relays' framing. A request is whole once its head and as much
// body as its Content-Length says are in.
struct RequestIn {
    std::string bytes;
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    bool add(std::string_view piece) {
        bytes.append(piece);
        if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != std::string::npos) {
            const auto at = bytes.find("Content-Length: ");
            want = head_end + 4 + (at < head_end ? std::stoul(bytes.substr(at + 16)) : 0);
        }
        return head_end != std::string::npos && bytes.size() >= want;
    }
};

// A reply's head is held until it is whole and goes on without the runtime's
// "Connection: close"; the rest goes on as it comes.
struct ReplyOut {
    std::string head;
    bool head_sent = false;
    // What to pass on of `piece`: nothing while the head is not whole.
    std::string_view pass(std::string_view piece) {
        if (head_sent) return piece;
        head.append(piece);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        static constexpr std::string_view kClose = "Connection: close\r\n";
        if (const auto at = head.find(kClose); at < end) head.erase(at, kClose.size());
        head_sent = true;
        return head;
    }
};

// The least a hop on the way can cost here: one thread on blocking sockets
// that takes a request, sends it to the runtime on a connection of its own
// and passes the reply back as it comes, without the runtime's
// "Connection: close", so the client's connection carries the next request.
// No parsing past the heads, no event loop.
class FloorRelay {
public:
    explicit FloorRelay(std::uint16_t runtime_port) : runtime_port_(runtime_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("floor relay: listen");
        url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/v1/chat/completions";
        thread_ = std::thread([this] { serve(); });
    }
    ~FloorRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        ::shutdown(client_.load(), SHUT_RDWR);  // the client keeps its connection
        thread_.join();
        ::close(listener_);
    }
    std::string url;

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            client_.store(client);
            while (relay(client)) {
            }
            client_.store(-1);
            ::close(client);
        }
    }
    // False when the client has gone or the runtime failed.
    bool relay(int client) {
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        RequestIn request;
        char buf[16384];
        for (bool whole = false; !whole;) {
            const auto n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return false;
            whole = request.add({buf, static_cast<std::size_t>(n)});
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(runtime_port_);
        ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool ok = ::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  ::send(upstream, request.bytes.data(), request.bytes.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.bytes.size());
        ReplyOut reply;
        while (ok) {
            const auto n = ::recv(upstream, buf, sizeof buf, 0);
            if (n < 0) ok = false;
            if (n <= 0) break;
            const auto out = reply.pass({buf, static_cast<std::size_t>(n)});
            ok = out.empty() || ::send(client, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
        }
        ::close(upstream);
        return ok && reply.head_sent;
    }
    int listener_ = -1;
    std::atomic<int> client_{-1};
    std::uint16_t runtime_port_;
    std::thread thread_;
};

FloorRelay& floor_relay() {
    static FloorRelay relay(rig().direct_port);
    return relay;
}

// The same relay as coroutines on the HTTP worker's event loop: what the loop
// itself adds to a hop, apart from our server's and engine's own work.
class LoopRelay {
public:
    LoopRelay(asio::any_io_executor ex, std::uint16_t runtime_port)
        : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), runtime_port_(runtime_port) {
        url = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/chat/completions";
        asio::co_spawn(ex, serve(), asio::detached);
    }
    std::string url;

private:
    static constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, client] = co_await acceptor_.async_accept(kTok);
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), session(std::move(client)), asio::detached);
        }
    }
    asio::awaitable<void> session(asio::ip::tcp::socket client) {
        client.set_option(asio::ip::tcp::no_delay(true));
        std::vector<char> buf(16384);
        for (;;) {
            RequestIn request;
            for (bool whole = false; !whole;) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kTok);
                if (ec) co_return;
                whole = request.add({buf.data(), n});
            }
            asio::ip::tcp::socket upstream(client.get_executor());
            auto [cec] = co_await upstream.async_connect({asio::ip::address_v4::loopback(), runtime_port_}, kTok);
            if (cec) co_return;
            upstream.set_option(asio::ip::tcp::no_delay(true));
            auto [wec, wn] = co_await asio::async_write(upstream, asio::buffer(request.bytes), kTok);
            if (wec) co_return;
            ReplyOut reply;
            for (;;) {
                auto [rec, n] = co_await upstream.async_read_some(asio::buffer(buf), kTok);
                if (rec) break;
                const auto out = reply.pass({buf.data(), n});
                if (out.empty()) continue;
                auto [oec, on] = co_await asio::async_write(client, asio::buffer(out.data(), out.size()), kTok);
                if (oec) co_return;
            }
            if (!reply.head_sent) co_return;
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t runtime_port_;
};

LoopRelay& loop_relay() {
    static LoopRelay relay(rig().workers->executors().front(), rig().direct_port);
    return relay;
}

Rig& rig() {
    static Rig r(1, 4, true);
    return r;
}

asio::awaitable<std::size_t> one(std::shared_ptr<fennimar_utils::http::CurlClient> client, std::string url, std::string body,
                                 bool reuse) {
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.idempotent = reuse;
    auto opening = client->open(std::move(request), fennimar_utils::http::ReplyCap::passed_on());
    auto stream = co_await std::move(opening);
    if (!stream) throw std::runtime_error(stream.error().to_string());
    std::size_t bytes = 0;
    for (;;) {
        auto next = (*stream)->next();
        auto piece = co_await std::move(next);
        if (!piece || !*piece) break;
        bytes += (*piece)->size();
    }
    co_return bytes;
}

// This process's CPU time (all its threads: client, server, engine; not the
// runtime's), in user space and in the kernel.
std::pair<double, double> process_cpu_us() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(u.ru_utime), us(u.ru_stime)};
}

enum class Way { Direct, Route, Floor, Loop };

std::string chat_body(bool stream) {
    nlohmann::json body = {{"model", "bench/chat"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}};
    if (stream) body["stream"] = true;
    return body.dump();
}

const std::string& url_of(Way way) {
    auto& r = rig();
    return way == Way::Route ? r.route_url : way == Way::Floor ? floor_relay().url : way == Way::Loop ? loop_relay().url : r.direct_url;
}

void run_chat(benchmark::State& state, Way way, bool stream, bool reuse = false) {
    auto& r = rig();
    const std::string& url = url_of(way);
    const std::string text = chat_body(stream);
    std::size_t bytes = 0;
    const auto [user_before, kernel_before] = process_cpu_us();
    const long waits_before = vtn::bench::wake_ups();
    for (auto _ : state) bytes += r.run(one(r.client, url, text, reuse));
    const long waits = vtn::bench::wake_ups() - waits_before;
    const auto [user_after, kernel_after] = process_cpu_us();
    state.counters["wake_ups"] = benchmark::Counter(static_cast<double>(waits), benchmark::Counter::kAvgIterations);
    state.counters["user_us"] = benchmark::Counter(user_after - user_before, benchmark::Counter::kAvgIterations);
    state.counters["kernel_us"] = benchmark::Counter(kernel_after - kernel_before, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ChatDirect(benchmark::State& s) { run_chat(s, Way::Direct, false); }
void BM_ChatRoute(benchmark::State& s) { run_chat(s, Way::Route, false); }
void BM_ChatRouteReused(benchmark::State& s) { run_chat(s, Way::Route, false, true); }
void BM_ChatFloor(benchmark::State& s) { run_chat(s, Way::Floor, false, true); }
void BM_ChatLoop(benchmark::State& s) { run_chat(s, Way::Loop, false, true); }
void BM_ChatDirectStream(benchmark::State& s) { run_chat(s, Way::Direct, true); }
void BM_ChatRouteStream(benchmark::State& s) { run_chat(s, Way::Route, true); }
void BM_ChatRouteStreamReused(benchmark::State& s) { run_chat(s, Way::Route, true, true); }
void BM_ChatFloorStream(benchmark::State& s) { run_chat(s, Way::Floor, true, true); }
void BM_ChatLoopStream(benchmark::State& s) { run_chat(s, Way::Loop, true, true); }
BENCHMARK(BM_ChatDirect)->UseRealTime();
BENCHMARK(BM_ChatRoute)->UseRealTime();
BENCHMARK(BM_ChatRouteReused)->UseRealTime();
BENCHMARK(BM_ChatFloor)->UseRealTime();
BENCHMARK(BM_ChatLoop)->UseRealTime();
BENCHMARK(BM_ChatDirectStream)->UseRealTime();
BENCHMARK(BM_ChatRouteStream)->UseRealTime();
BENCHMARK(BM_ChatRouteStreamReused)->UseRealTime();
BENCHMARK(BM_ChatFloorStream)->UseRealTime();
BENCHMARK(BM_ChatLoopStream)->UseRealTime();

// The direct request, the route (client's connection kept) and the event-loop
// relay in turn, request by request: on a shared machine whose speed drifts
// from one second to the next, each pair is measured in the same moments.
// Each way runs with the others' work in the caches between its requests.
void run_in_turn(benchmark::State& state, bool stream) {
    auto& r = rig();
    const std::string text = chat_body(stream);
    struct Leg {
        const char* name;
        Way way;
        bool reuse;
        double us = 0;
        long waits = 0;
    };
    std::array<Leg, 3> legs{{{"direct_us", Way::Direct, false}, {"route_us", Way::Route, true}, {"loop_us", Way::Loop, true}}};
    for (auto _ : state) {
        for (auto& leg : legs) {
            const long waits = vtn::bench::wake_ups();
            const auto start = std::chrono::steady_clock::now();
            r.run(one(r.client, url_of(leg.way), text, leg.reuse));
            leg.us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            leg.waits += vtn::bench::wake_ups() - waits;
        }
    }
    for (const auto& leg : legs) {
        state.counters[leg.name] = benchmark::Counter(leg.us, benchmark::Counter::kAvgIterations);
        // This process's own wake-ups (the runtime's are its own process's).
        state.counters[std::string(leg.name, std::strlen(leg.name) - 3) + "_wake_ups"] =
            benchmark::Counter(static_cast<double>(leg.waits), benchmark::Counter::kAvgIterations);
    }
}
void BM_ChatInTurn(benchmark::State& s) { run_in_turn(s, false); }
void BM_ChatInTurnStream(benchmark::State& s) { run_in_turn(s, true); }
BENCHMARK(BM_ChatInTurn)->UseRealTime();
BENCHMARK(BM_ChatInTurnStream)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        spdlog::set_level(spdlog::level::warn);  // stdout carries the two URLs
        Rig served(static_cast<unsigned>(std::stoul(argv[2])), static_cast<std::uint32_t>(std::stoul(argv[3])), true);
        std::cout << served.direct_url << '\n' << served.route_url << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
