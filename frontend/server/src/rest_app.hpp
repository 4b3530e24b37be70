// The local REST application: the main route table and its assembly.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "domains/tunnel.hpp"
#include "rest_context.hpp"
#include "velantrine/net/http_server.hpp"
#include "router.hpp"
#include "wallet/session.hpp"

namespace velantrine::server {

struct RestAppInputs {
    std::optional<std::string> web_dir;
    state::SharedState state;
    std::shared_ptr<ShutdownHandles> shutdown;
    std::shared_ptr<fennimar_utils::async::Notify> sync_nudge;
    std::shared_ptr<backend::proxy::WebSessionStore> web_sessions;
    bool native = false;
    // The process's tunnel map; none: a map of this application's own.
    std::shared_ptr<domains::TunnelMap> tunnels;
    // Request bodies the reverse proxy takes into memory (413 above).
    std::size_t proxy_body_limit = 64u * 1024 * 1024;
    // None: a pacer of this application's own.
    std::shared_ptr<wallet::UnlockPacer> unlock_pacer;
};

// The main route table, in matching order; the only routes in Tui mode.
void configure_routes(RouteTable& routes);

// The groups Native mode adds after the main table (the native bridge with
// the provider routes, speech and engine job routes), before the backend catch-all.
void configure_native_routes(RouteTable& routes);

// The whole application; Native mode adds its route groups after the main table.
std::shared_ptr<Router> build_rest_app(const RestAppInputs& inputs);

// The peers of the REST and UI socket servers: each connection named by its
// account and as a VM guest of ours or not; the routes answer what each reaches.
net::PeerRule local_peers();

// An HTTP server for `app` on host:port (0 picks one), with the app's body
// limits and 413 answers; not started yet. Tests may name the peers otherwise.
fennimar_utils::Result<std::shared_ptr<net::HttpServer>> bind_rest_app(boost::asio::any_io_executor executor,
                                                                       const std::string& host, std::uint16_t port,
                                                                       std::shared_ptr<Router> app,
                                                                       net::HttpServerOptions options = {},
                                                                       net::PeerRule peers = local_peers());

boost::asio::awaitable<net::Response> ping(Call& call);
boost::asio::awaitable<net::Response> health(Call& call);

}  // namespace velantrine::server
