// Stopping the server: the handles of the running HTTP servers and the
// shutdown flag, and the route that uses them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "fennimar_utils/async.hpp"
#include "router.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server {

struct ShutdownHandles {
    // The shutdown flag; long-running loops watch it and end when it turns true.
    std::shared_ptr<fennimar_utils::async::Watch<bool>> shutdown_tx;

    // A server handed over after stop_all() is stopped at once.
    void set_rest(std::shared_ptr<net::HttpServer> server);
    void set_ws(std::shared_ptr<net::HttpServer> server);
    void set_watch(std::shared_ptr<net::HttpServer> server);

    // Raises the flag and stops every server this process runs: UI WebSocket,
    // REST, then the watch server.
    void stop_all();

    bool stopping() const { return stopping_.load(); }

private:
    std::atomic<bool> stopping_{false};
    std::mutex rest_mu_, ws_mu_, watch_mu_;
    std::shared_ptr<net::HttpServer> rest_, ws_, watch_;
};

// POST /api/shutdown
boost::asio::awaitable<net::Response> shutdown(Call& call);

}  // namespace velantrine::server
