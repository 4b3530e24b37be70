// The local REST application: the main route table and its assembly.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "rest_context.hpp"
#include "router.hpp"

namespace velantrine::server {

struct RestAppInputs {
    std::optional<std::string> web_dir;
    state::SharedState state;
    std::shared_ptr<ShutdownHandles> shutdown;
    std::shared_ptr<fennimar_utils::async::Notify> sync_nudge;
    std::shared_ptr<proxy::WebSessionStore> web_sessions;
    bool native = false;
    // Request bodies the reverse proxy takes into memory (413 above).
    std::size_t proxy_body_limit = 64u * 1024 * 1024;
};

// The main route table, in matching order; the only routes in Tui mode.
void configure_routes(RouteTable& routes);

// The whole application; Native mode adds its route groups after the main table.
std::shared_ptr<Router> build_rest_app(const RestAppInputs& inputs);

boost::asio::awaitable<net::Response> ping(Call& call);
boost::asio::awaitable<net::Response> health(Call& call);

}  // namespace velantrine::server
