// The two servers of bench/watch_vs_direct.sh, each printing one line on
// stdout and serving until stdin closes:
//   --backend THREADS      the fake persona web API; prints its base URL
//   --watch URL THREADS    the watch server relaying to URL, with one paired
//                          watch; prints "https://127.0.0.1:PORT TOKEN"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/web_session.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_persona_web.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"
#include "watch/start.hpp"
#include "watch/state.hpp"

namespace {

namespace asio = boost::asio;
namespace net = velantrine::net;
namespace watch = velantrine::server::watch;

void wait_for_stdin_close() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
}

int backend(int threads) {
    vtn::testing::FakeBackend backend(threads);
    vtn::testing::FakePersonaWeb web(backend);
    nlohmann::json personas = nlohmann::json::array();
    for (int i = 0; i < 8; ++i)
        personas.push_back({{"id", "persona-" + std::to_string(i)}, {"name", "Persona " + std::to_string(i)},
                            {"model", "chat-model"}, {"unread", i}});
    web.set_personas({{"personas", personas}});
    std::printf("%s\n", backend.base_url().c_str());
    std::fflush(stdout);
    wait_for_stdin_close();
    return 0;
}

int watch_server(const std::string& url, int threads) {
    vtn::testing::TempHome home;
    ::setenv("VELANTRINE_BACKEND_URL", url.c_str(), 1);
    ::setenv("VELANTRINE_WATCH", "1", 1);
    ::setenv("VELANTRINE_WATCH_BIND", "127.0.0.1", 1);
    ::setenv("VELANTRINE_WATCH_PORT", "0", 1);
    spdlog::set_level(spdlog::level::warn);
    auto sessions = std::make_shared<velantrine::server::backend::proxy::WebSessionStore>(std::nullopt);
    sessions->set_token("bench-session");
    net::HttpWorkers workers(static_cast<unsigned>(threads));
    asio::io_context ioc(threads);
    auto work = asio::make_work_guard(ioc);
    net::HttpServerOptions options;
    options.workers = workers.executors();
    auto started = watch::spawn(ioc.get_executor(), false, sessions, options);
    if (!started || !*started) {
        std::fprintf(stderr, "watch server did not start\n");
        return 1;
    }
    const std::string token = watch::net_uid();
    watch::state().with([&](watch::WatchInner& w) { w.paired.push_back({"bench", "bench", token, 0, 0}); });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    std::printf("https://127.0.0.1:%u %s\n", (*started)->port(), token.c_str());
    std::fflush(stdout);
    wait_for_stdin_close();
    (*started)->stop();
    work.reset();
    ioc.stop();
    for (auto& t : pool) t.join();
    workers.stop();
    workers.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--backend" && argc == 3) return backend(std::atoi(argv[2]));
    if (mode == "--watch" && argc == 4) return watch_server(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s --backend THREADS | --watch URL THREADS\n", argv[0]);
    return 2;
}
