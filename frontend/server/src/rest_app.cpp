#include "rest_app.hpp"

#include "auth.hpp"
#include "caps.hpp"
#include "fennimar_utils/build_info.hpp"
#include "shutdown.hpp"

namespace velantrine::server {

namespace {
Route route(std::string method, std::string pattern, KeyRule key, RouteHandler handler) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    r.key = key;
    r.handler = std::move(handler);
    return r;
}
}  // namespace

boost::asio::awaitable<net::Response> ping(Call&) {
    net::Response r;
    r.body = "pong";
    co_return r;
}

boost::asio::awaitable<net::Response> health(Call&) {
    // Member order is fixed: status, then version.
    co_return net::Response::json_text(
        200, nlohmann::ordered_json{{"status", "ok"}, {"version", fennimar_utils::build_info::kVersion}}.dump());
}

void configure_routes(RouteTable& t) {
    t.push_back(route("GET", "/api/native/caps", KeyRule::None, caps::handle));
    t.push_back(route("GET", "/api/health", KeyRule::None, health));
    t.push_back(route("GET", "/api/ping", KeyRule::None, ping));
    t.push_back(route("POST", "/api/shutdown", KeyRule::None, shutdown));
    t.push_back(route("GET", "/api/v1/me", KeyRule::Key, auth::me));
    t.push_back(route("POST", "/api/auth/revoke", KeyRule::Own, auth::revoke));
}

std::shared_ptr<Router> build_rest_app(const RestAppInputs& in) {
    RestContext ctx;
    ctx.state = in.state;
    ctx.shutdown = in.shutdown;
    ctx.sync_nudge = in.sync_nudge;
    ctx.native = in.native;
    if (in.web_dir && !in.web_dir->empty()) ctx.dist_dir = in.web_dir;

    RouteTable routes;
    configure_routes(routes);
    return std::make_shared<Router>(std::move(routes), std::move(ctx));
}

}  // namespace velantrine::server
