// The two servers of bench/proxy_vs_nginx.sh, each printing its base URL on
// stdout and serving until stdin closes:
//   --backend THREADS BYTES   a stand-in backend answering every request with BYTES of JSON
//   --proxy URL THREADS       our REST application in Native mode, its catch-all proxy (0 threads: as
//                             the server sizes itself)
//                             forwarding to URL
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/peer_rules.hpp"
#include "velantrine/net/http_server.hpp"
#include "fennimar_utils/cpu.hpp"
#include "backend/web_session.hpp"

namespace {

namespace asio = boost::asio;
namespace net = velantrine::net;
namespace srv = velantrine::server;

// Threads as the server has them: `threads` HTTP workers beside a runtime of
// as many threads.
int serve(int threads, net::HttpServer::Handler handler, net::HttpServer::BodyLimit limit) {
    net::HttpWorkers workers(static_cast<unsigned>(threads));
    asio::io_context ioc(threads);
    auto work = asio::make_work_guard(ioc);
    net::HttpServerOptions options;
    options.workers = workers.executors();
    auto bound = net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0, vtn::testing::every_peer_local(), std::move(handler), options);
    if (!bound) {
        std::fprintf(stderr, "bind failed: %s\n", bound.error().to_string().c_str());
        return 1;
    }
    auto server = *bound;
    if (limit) server->set_body_limit(std::move(limit));
    server->start();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    std::printf("http://127.0.0.1:%u\n", server->port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop();
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    workers.stop();
    workers.shutdown();
    return 0;
}

int backend(int threads, std::size_t bytes) {
    std::string body = "{\"data\":\"" + std::string(bytes > 11 ? bytes - 11 : 0, 'x') + "\"}";
    return serve(
        threads,
        [body](net::Request&) -> asio::awaitable<net::Response> {
            co_return net::Response::text(200, body, "application/json");
        },
        {});
}

int proxy(const std::string& backend_url, int threads) {
    // 0: as the server sizes itself.
    if (threads <= 0) threads = static_cast<int>(std::max(2u, fennimar_utils::cpu::usable_processors()));
    ::setenv("VELANTRINE_NATIVE_BACKEND", backend_url.c_str(), 1);
    spdlog::set_level(spdlog::level::warn);
    auto app = srv::build_rest_app({.state = std::make_shared<srv::state::StateLock>(),
                                    .shutdown = std::make_shared<srv::ShutdownHandles>(),
                                    .web_sessions = std::make_shared<srv::backend::proxy::WebSessionStore>(std::nullopt),
                                    .native = true});
    return serve(
        threads, [app](net::Request& r) { return app->handle(r); },
        [app](net::Request& r) { return app->route_head(r); });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--backend") return backend(std::stoi(args[1]), std::stoul(args[2]));
    if (args.size() == 3 && args[0] == "--proxy") return proxy(args[1], std::stoi(args[2]));
    std::fprintf(stderr, "usage: %s --backend THREADS BYTES | --proxy URL THREADS\n", argv[0]);
    return 2;
}
