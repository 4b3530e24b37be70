// A chat completion through our job route (HTTP server, route, engine, stream
// pump) against the same request sent straight to the runtime. Both sides use
// the fake llama-server (FAKE_RUNTIME names it) and one libcurl client. The
// client writes a POST once, on a connection of its own; the fake runtime
// closes every connection anyway, so the direct side pays one connect and the
// route two (the client's to the route, the engine's to the runtime). The
// "Reused" rows keep the client's connection to the route (the request named
// idempotent), which gives the route's own cost apart from that connect.
// `--serve <threads> <slots>` instead keeps both up for an outside load
// generator: it prints the direct and the route URL and runs until stdin ends.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "provider/engines/chat.hpp"
#include "provider/engines/job_routes.hpp"
#include "provider/runtime/runtime_proc.hpp"
#include "velantrine/net/http_server.hpp"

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
        direct_url = "http://127.0.0.1:" + std::to_string(*port) + "/v1/chat/completions";
        auto reg = registry;
        velantrine::net::HttpServerOptions options;
        if (workers) options.workers = workers->executors();
        auto bound = velantrine::net::HttpServer::bind(
            ioc.get_executor(), "127.0.0.1", 0,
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

Rig& rig() {
    static Rig r;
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

void run_chat(benchmark::State& state, bool through_route, bool stream, bool reuse = false) {
    auto& r = rig();
    nlohmann::json body = {{"model", "bench/chat"}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}};
    if (stream) body["stream"] = true;
    const std::string url = through_route ? r.route_url : r.direct_url;
    const std::string text = body.dump();
    std::size_t bytes = 0;
    for (auto _ : state) bytes += r.run(one(r.client, url, text, reuse));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ChatRoute(benchmark::State& s) { run_chat(s, true, false); }
void BM_ChatDirect(benchmark::State& s) { run_chat(s, false, false); }
void BM_ChatRouteStream(benchmark::State& s) { run_chat(s, true, true); }
void BM_ChatDirectStream(benchmark::State& s) { run_chat(s, false, true); }
void BM_ChatRouteReused(benchmark::State& s) { run_chat(s, true, false, true); }
void BM_ChatRouteStreamReused(benchmark::State& s) { run_chat(s, true, true, true); }
BENCHMARK(BM_ChatDirect)->UseRealTime();
BENCHMARK(BM_ChatRoute)->UseRealTime();
BENCHMARK(BM_ChatRouteReused)->UseRealTime();
BENCHMARK(BM_ChatDirectStream)->UseRealTime();
BENCHMARK(BM_ChatRouteStream)->UseRealTime();
BENCHMARK(BM_ChatRouteStreamReused)->UseRealTime();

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
