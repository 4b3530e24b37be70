// The nine /api/domains routes: six forward to the backend, three work on the
// tunnel map; unassign and release also stop a running tunnel first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domains/tunnel.hpp"
#include "router.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::domains {

// What the routes use of the backend link and the settings.
struct BackendLink {
    BackendPost post;  // with the master key, for the tunnel token
    // With the master key; the backend's status and body as the local answer.
    std::function<boost::asio::awaitable<net::Response>(std::string path)> proxy_get;
    std::function<boost::asio::awaitable<net::Response>(std::string path, nlohmann::json body)> proxy_post_json;
    std::function<std::string()> backend_url;
    std::function<std::optional<std::string>()> domains_server_url;  // the setting
};

// The routes' application data.
struct DomainsApp {
    std::shared_ptr<TunnelMap> tunnels;
    BackendLink backend;
};

boost::asio::awaitable<net::Response> reserve_domain(const DomainsApp& app, const nlohmann::json& body);
boost::asio::awaitable<net::Response> release_domain(const DomainsApp& app, const nlohmann::json& body);
boost::asio::awaitable<net::Response> list_domains(const DomainsApp& app);
net::Response tunnel_status(const DomainsApp& app);
boost::asio::awaitable<net::Response> get_domain(const DomainsApp& app, std::string id);
boost::asio::awaitable<net::Response> assign_port(const DomainsApp& app, std::string id, const nlohmann::json& body);
boost::asio::awaitable<net::Response> unassign_port(const DomainsApp& app, std::string id);
boost::asio::awaitable<net::Response> connect_tunnel(const DomainsApp& app, std::string id);
boost::asio::awaitable<net::Response> disconnect_tunnel(const DomainsApp& app, std::string id);

// Reads the bodies of the reserve and assign routes before the handler runs.
fennimar_utils::Status check_reserve_body(std::string_view body);
fennimar_utils::Status check_assign_body(std::string_view body);

// The nine rows, in table order, each behind the bearer key; they reach
// DomainsApp through the REST context.
void add_routes(RouteTable& routes);

}  // namespace velantrine::server::domains
