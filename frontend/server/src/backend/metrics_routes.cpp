#include "backend/metrics_routes.hpp"

#include "auth.hpp"
#include "backend/client.hpp"

namespace velantrine::server::backend::metrics {

namespace asio = boost::asio;
using net::Response;

namespace {
asio::awaitable<Response> forward(Call& call, std::string path) {
    if (auto refused =
            call.ctx.state->read([&](const state::AppState& s) { return auth::require_auth(call.request, s); }))
        co_return std::move(*refused);
    co_return co_await backend::proxy_get(call.ctx.state, std::move(path));
}
}  // namespace

asio::awaitable<Response> proxy_summary(Call& call) {
    std::string path = "/api/metrics/summary";
    co_return co_await forward(call, std::move(path));
}
asio::awaitable<Response> proxy_history(Call& call) {
    std::string path = "/api/metrics/history";
    co_return co_await forward(call, std::move(path));
}
asio::awaitable<Response> proxy_keys(Call& call) {
    std::string path = "/api/metrics/keys";
    co_return co_await forward(call, std::move(path));
}

}  // namespace velantrine::server::backend::metrics
