/*
 * Builds the table of HTTP routes and the Router that answers them, and attaches that Router to a
 * listening server. build_rest_app fills a RestContext from its inputs, collects the general
 * routes, adds the native, proxy and web page routes when a native part is given, and moves table
 * and context into the Router. Each row joins a method and a path pattern to a key rule and a
 * handler, and JSON rows may add a body check. The order of the rows matters, since the backend
 * catch-all must follow the local API routes. bind_rest_app then connects the server's hooks to
 * the Router, which they share and keep alive.
 */
#include "rest_app.hpp"

#include "auth.hpp"
#include "caps.hpp"
#include "domains/routes.hpp"
#include "fennimar_utils/build_info.hpp"
#include "backend/client.hpp"
#include "backend/forwarding.hpp"
#include "backend/metrics_routes.hpp"
#include "mining_device.hpp"
#include "payments/agent_routes.hpp"
#include "payments/credits.hpp"
#include "payments/transfer_routes.hpp"
#include "settings/routes.hpp"
#include "shutdown.hpp"
#include "state/ui_state.hpp"
#include "wallet/balances.hpp"
#include "wallet/create.hpp"
#include "wallet/export.hpp"
#include "wallet/files.hpp"
#include "wallet/network.hpp"
#include "wallet/session.hpp"
#include "backend/web_auth.hpp"
#include "backend/proxy.hpp"
#include "provider/routes.hpp"
#include "provider/speech/job_routes.hpp"
#include "provider/engines/job_route_table.hpp"
#include "backend/web_session.hpp"
#include "boxes/host/routes.hpp"
#include "boxes/vm/vm.hpp"
#include "dist/dist.hpp"
#include "local/routes/api.hpp"
#include "native/native.hpp"
#include "updater/updater.hpp"
#include "watch/pairing.hpp"

namespace velantrine::server {

namespace {
// Leaves the body settings as make_route sets them; json_route builds on this and changes them.
Route route(std::string method, std::string pattern, KeyRule key, RouteHandler handler) {
    return make_route(std::move(method), std::move(pattern), key, std::move(handler));
}

// A route whose JSON body is read (and, with `check`, read as its record) before the key check.
boost::asio::awaitable<std::expected<domains::BackendAnswer, std::string>> post_for_domains(
    state::SharedState state, std::string path, nlohmann::json body) {
    // Only a missing reply becomes an error. The status of a reply is passed on unexamined, and
    // body_read goes with it so that the domain code can tell whether the body was read.
    auto reply = co_await backend::backend_post(std::move(state), std::move(path), std::move(body), fennimar_utils::http::JsonKind::Forwarded);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return domains::BackendAnswer{static_cast<unsigned>(reply->status), backend::body_text(*reply),
                                     reply->body_read};
}

// The domain routes' view of the backend link and the settings.
std::shared_ptr<const domains::DomainsApp> domains_app(state::SharedState state,
                                                       std::shared_ptr<domains::TunnelMap> tunnels) {
    // The callbacks capture the shared state by value, so this object keeps it alive. They also
    // keep the domain code from calling the backend or the settings directly.
    auto app = std::make_shared<domains::DomainsApp>();
    // A map given by the caller is shared with it; without one, this app gets a new map of its
    // own.
    app->tunnels = tunnels ? std::move(tunnels) : domains::new_tunnel_map();
    app->backend.post = [state](std::string path, nlohmann::json body) {
        return post_for_domains(state, std::move(path), std::move(body));
    };
    app->backend.proxy_get = [state](std::string path) { return backend::proxy_get(state, std::move(path)); };
    app->backend.proxy_post_json = [state](std::string path, nlohmann::json body) {
        return backend::proxy_post_json(state, std::move(path), std::move(body));
    };
    app->backend.backend_url = [] { return backend::backend_url(); };
    // Read from the state at each call, so a changed setting takes effect without rebuilding the
    // routes.
    app->backend.domains_server_url = [state] {
        return state->read([](const state::AppState& s) { return s.data.settings.domains_server_url; });
    };
    return app;
}

// Without `check` the body is still read as JSON, but its fields are not tested before the handler
// runs. The theme load and key generation rows use it that way.
Route json_route(std::string method, std::string pattern, KeyRule key, RouteHandler handler, BodyCheck check = {}) {
    Route r = route(std::move(method), std::move(pattern), key, std::move(handler));
    r.body = BodyKind::Json;
    r.check_body = std::move(check);
    return r;
}
}  // namespace

boost::asio::awaitable<net::Response> ping(Call&) {
    net::Response r;
    r.body = "pong";
    co_return r;
}

// Reads no state, so an answer shows only that the server is handling requests.
boost::asio::awaitable<net::Response> health(Call&) {
    // Member order is fixed: status, then version.
    co_return net::Response::json_text(
        200, nlohmann::ordered_json{{"status", "ok"}, {"version", fennimar_utils::build_info::kVersion}}.dump());
}

// Adds the rows that exist with or without the native part. A row's KeyRule belongs to its
// contract: changing it changes who can reach the handler, which may count on the check having
// been made.
void configure_routes(RouteTable& t) {
    t.push_back(route("GET", "/api/native/caps", KeyRule::None, caps::handle));
    t.push_back(route("GET", "/api/native/auth", KeyRule::None, backend::web_auth::auth_status));
    t.push_back(json_route("POST", "/api/native/session", KeyRule::None, backend::web_auth::set_session_address,
                           backend::web_auth::check_session_body));
    // The link is checked before the bearer key, so the handler checks the key.
    t.push_back(json_route("POST", "/api/native/sessions/approve-link", KeyRule::Own, backend::web_auth::approve_device_link,
                           backend::web_auth::check_approve_body));
    t.push_back(route("POST", "/api/native/webauth/challenge", KeyRule::None, backend::web_auth::external_challenge));
    // {nonce} stands for one path segment. The status and complete rows share the nonce but not
    // the key rule, so they can't be treated alike.
    t.push_back(route("GET", "/api/native/webauth/{nonce}/status", KeyRule::None, backend::web_auth::external_status));
    t.push_back(route("POST", "/api/native/webauth/{nonce}/complete", KeyRule::Issues, backend::web_auth::external_complete));
    // The same path appears twice with different methods and different key rules: POST restores
    // the session, DELETE clears it.
    t.push_back(route("POST", "/api/native/webauth/restore", KeyRule::Issues, backend::web_auth::restore_external_session));
    t.push_back(route("DELETE", "/api/native/webauth/restore", KeyRule::None,
                      backend::web_auth::clear_external_session_endpoint));
    // The two mining rows are the only ones written out in this function that use KeyOrWebSession.
    t.push_back(route("GET", "/api/native/mining/device", KeyRule::KeyOrWebSession, mining::device_info));
    t.push_back(json_route("POST", "/api/native/mining/probe", KeyRule::KeyOrWebSession, mining::probe_endpoint,
                           mining::check_probe_body));
    // Called here and not in configure_native_routes, so despite its name these rows are present
    // in both modes.
    boxes::register_native_routes(t);
    updater::register_routes(t);
    watch::register_desktop_routes(t);
    t.push_back(route("GET", "/api/health", KeyRule::None, health));
    t.push_back(route("GET", "/api/ping", KeyRule::None, ping));
    t.push_back(route("POST", "/api/shutdown", KeyRule::None, shutdown));
    t.push_back(route("GET", "/api/v1/me", KeyRule::Key, auth::me));
    t.push_back(route("POST", "/api/auth/revoke", KeyRule::Own, auth::revoke));
    // check_passphrase_body also serves the two export rows below, so a change to it affects three
    // routes.
    t.push_back(json_route("POST", "/api/wallet/unlock", KeyRule::Issues, wallet::unlock,
                           wallet::check_passphrase_body));
    t.push_back(route("POST", "/api/wallet/lock", KeyRule::Key, wallet::lock));
    t.push_back(route("GET", "/api/wallet/exists", KeyRule::None, wallet::wallet_exists));
    t.push_back(route("GET", "/api/wallet/all", KeyRule::Key, wallet::list_all));
    // The three rows that set up a wallet from a seed or a key use KeyRule::Issues, as unlock
    // does.
    t.push_back(json_route("POST", "/api/wallet/init-seed", KeyRule::Issues, wallet::init_seed,
                           wallet::check_init_seed_body));
    t.push_back(json_route("POST", "/api/wallet/import-seed", KeyRule::Issues, wallet::import_seed,
                           wallet::check_import_seed_body));
    t.push_back(json_route("POST", "/api/wallet/import-key", KeyRule::Issues, wallet::import_key,
                           wallet::check_import_key_body));
    // Both exports ask for a key and also for a body that passes the passphrase check; one does
    // not replace the other.
    t.push_back(json_route("POST", "/api/wallet/export-seed", KeyRule::Key, wallet::export_seed,
                           wallet::check_passphrase_body));
    t.push_back(json_route("POST", "/api/wallet/export-private-key", KeyRule::Key, wallet::export_private_key,
                           wallet::check_passphrase_body));
    t.push_back(route("POST", "/api/wallet/refresh", KeyRule::Key, wallet::refresh));
    t.push_back(json_route("POST", "/api/wallet/network", KeyRule::Key, wallet::set_network,
                           wallet::check_set_network_body));
    t.push_back(json_route("POST", "/api/wallet/set-cold", KeyRule::Key, wallet::set_cold,
                           wallet::check_set_cold_body));
    t.push_back(route("GET", "/api/wallet/cold", KeyRule::Key, wallet::get_cold));
    t.push_back(route("GET", "/api/wallet/balances", KeyRule::Key, wallet::agent_balances));
    // check_body is instantiated with the request type of each payment. The type named here has to
    // be the one its handler works with, or bodies would be tested against the wrong record.
    t.push_back(json_route("POST", "/api/wallet/send", KeyRule::Key, payments::send,
                           payments::check_body<payments::SendRequest>));
    t.push_back(json_route("POST", "/api/wallet/transfer", KeyRule::Key, payments::transfer,
                           payments::check_body<payments::TransferRequest>));
    t.push_back(json_route("POST", "/api/wallet/refund", KeyRule::Key, payments::refund,
                           payments::check_body<payments::RefundRequest>));
    t.push_back(json_route("POST", "/api/wallet/withdraw", KeyRule::Key, payments::withdraw,
                           payments::check_body<payments::WithdrawRequest>));
    t.push_back(json_route("POST", "/api/wallet/create-agent", KeyRule::Key, payments::create_agent,
                           payments::check_body<payments::CreateAgentRequest>));
    t.push_back(json_route("POST", "/api/wallet/fund-agent", KeyRule::Key, payments::fund_agent,
                           payments::check_body<payments::FundAgentRequest>));
    t.push_back(route("GET", "/api/credits/balance", KeyRule::Key, payments::credits::balance));
    t.push_back(route("GET", "/api/credits/history", KeyRule::Key, payments::credits::history));
    t.push_back(json_route("POST", "/api/credits/purchase", KeyRule::Key, payments::credits::purchase,
                           payments::credits::check_purchase_body));
    t.push_back(route("GET", "/api/feeds/news", KeyRule::Key, backend::feeds::news_list));
    // Keep the fixed paths ahead of the {id} row: "/api/feeds/news/status" also fits that pattern,
    // with "status" as the id.
    t.push_back(route("GET", "/api/feeds/news/categories", KeyRule::Key, backend::feeds::news_categories));
    t.push_back(route("GET", "/api/feeds/news/status", KeyRule::Key, backend::feeds::news_status));
    t.push_back(route("GET", "/api/feeds/news/{id}", KeyRule::Key, backend::feeds::news_get));
    t.push_back(route("POST", "/api/feeds/news/subscribe", KeyRule::Key, backend::feeds::news_subscribe));
    t.push_back(route("POST", "/api/feeds/news/unsubscribe", KeyRule::Key, backend::feeds::news_unsubscribe));
    t.push_back(route("GET", "/api/settings", KeyRule::Key, settings::get_settings));
    t.push_back(json_route("POST", "/api/settings", KeyRule::Key, settings::set_settings, settings::check_settings_body));
    t.push_back(route("POST", "/api/modal/points-earned/acknowledge", KeyRule::Key,
                      settings::acknowledge_points_earned_modal));
    t.push_back(route("GET", "/api/themes", KeyRule::Key, settings::list_themes));
    // Has no record check, unlike the save row below, so load_theme must cope with any JSON body
    // itself.
    t.push_back(json_route("POST", "/api/themes/load", KeyRule::Key, settings::load_theme));
    t.push_back(json_route("POST", "/api/themes/save", KeyRule::Key, settings::save_custom_theme,
                           settings::check_theme_body));
    domains::add_routes(t);
    // Also without a record check: the handler receives whatever JSON was sent.
    t.push_back(json_route("POST", "/api/keys/generate", KeyRule::Key, backend::keys::generate));
    t.push_back(route("GET", "/api/keys", KeyRule::Key, backend::keys::list));
    t.push_back(route("DELETE", "/api/keys/{id}", KeyRule::Key, backend::keys::revoke));
    t.push_back(route("GET", "/api/models", KeyRule::Key, backend::models::list_chat_models));
    t.push_back(route("GET", "/api/state", KeyRule::Key, state::get_state));
    // The metrics rows use KeyRule::Own where their neighbours use Key, so here, as with
    // approve-link, the key check is the handler's task.
    t.push_back(route("GET", "/api/metrics/summary", KeyRule::Own, backend::metrics::proxy_summary));
    t.push_back(route("GET", "/api/metrics/history", KeyRule::Own, backend::metrics::proxy_history));
    t.push_back(route("GET", "/api/metrics/keys", KeyRule::Own, backend::metrics::proxy_keys));
    t.push_back(route("GET", "/api/personas", KeyRule::Key, backend::personas::personas_list));
}

// Called only when the app has a native part. It has to run before the catch-all is added, or
// these rows would come after it.
void configure_native_routes(RouteTable& t) {
    native::register_routes(t);
    boxes::register_tool_routes(t);
    provider::speech::configure_tts_job(t);
    provider::speech::configure_stt_job(t);
    provider::engines::register_job_routes(t);
}

// The context must be complete before the last line moves it into the Router, and the route groups
// must be added in the order shown.
std::shared_ptr<Router> build_rest_app(const RestAppInputs& in) {
    RestContext ctx;
    ctx.state = in.state;
    ctx.shutdown = in.shutdown;
    ctx.sync_nudge = in.sync_nudge;
    ctx.native = in.native;
    ctx.web_sessions = in.web_sessions;
    // Read once while the app is built and then shared as const, so a later change to its source
    // needs a new app.
    ctx.upstream = std::make_shared<const backend::proxy::Upstream>(backend::proxy::read_upstream());
    // Without a session store the callback stays empty.
    if (in.web_sessions) {
        ctx.web_session_serves = [store = in.web_sessions, st = in.state] {
            // No token gives false. A token gives true while no wallet exists; once a seed or key
            // exists, it counts only while session_active is set. All of this is evaluated at each
            // call, so creating or locking a wallet takes effect without rebuilding the app.
            if (!store->token()) return false;
            const bool wallet_exists = wallet::seed_exists() || wallet::key_exists();
            return !wallet_exists || st->read([](const state::AppState& s) { return s.session_active; });
        };
    }
    // An empty directory is treated like a missing one and leaves dist_dir at its default.
    if (in.web_dir && !in.web_dir->empty()) ctx.dist_dir = in.web_dir;
    ctx.domains = domains_app(in.state, in.tunnels);
    // A caller that builds more than one app can pass the same pacer to each, so that they share
    // its state. Otherwise this app gets its own.
    ctx.unlock_pacer = in.unlock_pacer ? in.unlock_pacer : std::make_shared<wallet::UnlockPacer>();

    RouteTable routes;
    configure_routes(routes);
    // Without a native part neither the proxy catch-all nor the web pages are added, so the app
    // serves just the rows of configure_routes.
    if (in.native) {
        configure_native_routes(routes);
        // Takes the same body limit as the catch-all below, so a large upload meets one limit on
        // both paths.
        local::routes::configure(routes, local::routes::process_api(), in.proxy_body_limit);
        // After every local /api/ route, so each of them wins over the backend.
        routes.push_back(backend::proxy::catch_all_route(in.proxy_body_limit));
        // Reads ctx.dist_dir, so it must come after that field is set and before ctx is moved
        // away.
        dist::register_routes(routes, ctx.dist_dir);
    }
    return std::make_shared<Router>(std::move(routes), std::move(ctx));
}

// Only describes the rule. bind_rest_app takes its rule as a parameter and does not fall back on
// this one.
net::PeerRule local_peers() {
    return {.classify = &boxes::vm::classify_peer, .policy = net::PeerPolicy::OwnAccountAndGuests};
}

// On success the server comes back with all its hooks set; on failure the bind error is returned
// unchanged. Each lambda holds its own shared_ptr to the app, so the Router lives at least as long
// as the server that calls it.
fennimar_utils::Result<std::shared_ptr<net::HttpServer>> bind_rest_app(boost::asio::any_io_executor executor,
                                                                       const std::string& host, std::uint16_t port,
                                                                       std::shared_ptr<Router> app,
                                                                       net::HttpServerOptions options,
                                                                       net::PeerRule peers) {
    // Machines an earlier instance started still run: their guests are known from the first connection.
    boxes::vm::adopt_running_machines();
    auto bound = net::HttpServer::bind(
        std::move(executor), host, port, std::move(peers), [app](net::Request& r) { return app->handle(r); },
        std::move(options));
    // Must come before the hooks, which dereference the server held in `bound`.
    if (!bound) return bound;
    (*bound)->set_body_limit([app](net::Request& r) { return app->route_head(r); });
    (*bound)->set_too_large([app](const net::Request& r) { return app->too_large(r); });
    (*bound)->set_head_check([app](const net::Request& r) { return app->head_check(r); });
    (*bound)->set_stream_body([app](const net::Request& r) { return app->streams(r); });
    return bound;
}

}  // namespace velantrine::server
