#include "shutdown.hpp"

#include <spdlog/spdlog.h>

namespace velantrine::server {

void ShutdownHandles::set_rest(std::shared_ptr<net::HttpServer> server) {
    {
        std::lock_guard lock(rest_mu_);
        rest_ = server;
    }
    if (server && stopping_.load()) server->stop();
}

void ShutdownHandles::set_ws(std::shared_ptr<net::HttpServer> server) {
    {
        std::lock_guard lock(ws_mu_);
        ws_ = server;
    }
    if (server && stopping_.load()) server->stop();
}

void ShutdownHandles::set_watch(std::shared_ptr<net::HttpServer> server) {
    {
        std::lock_guard lock(watch_mu_);
        watch_ = server;
    }
    if (server && stopping_.load()) server->stop();
}

void ShutdownHandles::stop_all() {
    stopping_.store(true);
    std::shared_ptr<net::HttpServer> rest, ws, watch;
    {
        std::lock_guard lock(rest_mu_);
        rest = rest_;
    }
    {
        std::lock_guard lock(ws_mu_);
        ws = ws_;
    }
    {
        std::lock_guard lock(watch_mu_);
        watch = watch_;
    }
    if (shutdown_tx) shutdown_tx->send(true);
    // A stop answers the request in flight before it closes that connection.
    if (ws) ws->stop();
    if (rest) rest->stop();
    if (watch) watch->stop();
}

boost::asio::awaitable<net::Response> shutdown(Call& call) {
    spdlog::info("Shutdown requested via API");
    call.ctx.shutdown->stop_all();
    co_return net::Response::json(200, nlohmann::json{{"status", "shutting_down"}});
}

}  // namespace velantrine::server
