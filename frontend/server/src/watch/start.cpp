/*
 * Decides from the environment whether the watch server runs and where it binds, then brings it up
 * in a fixed order. The start loads identity, meta and pairings from storage into the shared watch
 * state, builds the TLS config and router, binds, installs the per-request hooks and only then
 * starts serving. A load or TLS failure is returned as an error, while a switched-off server or a
 * failed bind gives a null server. The listening flag set at the end is what availability checks
 * read.
 */
#include "watch/start.hpp"


#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "boxes/vm/vm.hpp"
#include "domains/tunnel.hpp"
#include "fennimar_utils/utf8.hpp"
#include "rest_context.hpp"
#include "router.hpp"
#include "velantrine/net/https_server.hpp"
#include "watch/identity.hpp"
#include "watch/pairing.hpp"
#include "watch/routes.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch {

namespace fu = fennimar_utils;

namespace {
// Keeps unset (nullopt) apart from set but empty, which the callers treat differently. The view
// points into the process environment, so it must not outlive a change to that variable.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}
}  // namespace

// Unset counts as on, and only the exact text "0" or an empty value turns it off: "00" or "false"
// leaves it on.
bool enabled() {
    auto v = env("VELANTRINE_WATCH");
    return !(v && (v->empty() || *v == "0"));
}

bool force_enabled() {
    auto v = env("VELANTRINE_WATCH");
    return v && fu::utf8::valid(*v) && !v->empty() && *v != "0";
}

bool available() { return enabled() && state().with([](WatchInner& w) { return w.listening; }); }

std::string bind_host() {
    auto v = env("VELANTRINE_WATCH_BIND");
    if (v && fu::utf8::valid(*v)) return std::string(*v);
    return "0.0.0.0";
}

std::uint16_t bind_port() {
    auto v = env("VELANTRINE_WATCH_PORT");
    if (!v) return kDefaultPort;
    std::string_view t = *v;
    if (t.starts_with('+')) t.remove_prefix(1);
    // Five digits at most keep n within 99999, so the sum cannot overflow before the range check.
    // "+9400" gives 9400, "70000" falls back to the default, and "0" stays 0, which lets the
    // system pick a port.
    if (t.empty() || t.size() > 5) return kDefaultPort;
    unsigned n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return kDefaultPort;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n > 65535 ? kDefaultPort : static_cast<std::uint16_t>(n);
}

std::size_t connection_cap() {
    constexpr std::size_t kMost = 64;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
    // A limit of 256 gives 32 and 1024 gives 128, cut to 64. A limit below 8 divides to 0 and is
    // raised to 1.
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 8, 1, kMost);
}

std::size_t body_limit_for(const Router& app, const net::Request& request) {
    if (!app.takes_body(request)) return 0;
    const std::size_t own = app.body_limit(request);
    // Decided from the head: a larger announced body is refused before a byte of it is read.
    return require_paired(request) ? std::min(own, kUnpairedBodyLimit) : own;
}

fu::Result<std::shared_ptr<net::HttpServer>> spawn(boost::asio::any_io_executor executor, bool native,
                                                   std::shared_ptr<backend::proxy::WebSessionStore> web_sessions,
                                                   net::HttpServerOptions options,
                                                   std::shared_ptr<domains::TunnelMap> tunnels) {
    // Without native, an unset variable means no server; with it, only an explicit off value stops
    // the start.
    if (!native && !force_enabled()) return nullptr;
    if (!enabled()) return nullptr;
    const std::string host = bind_host();
    const std::uint16_t port = bind_port();
    FU_TRY(Identity identity, load_or_generate_identity());
    const std::string fingerprint = fingerprint_of(identity.cert_der);
    FU_TRY(WatchMeta meta, load_or_init_meta());
    FU_TRY(auto paired, load_paired());
    // Filled under one lock and before the bind, so the first request already finds the identity
    // and pairings.
    state().with([&](WatchInner& w) {
        w.server_id = meta.server_id;
        // Pairing opens with a fresh code when the user asks for it.
        w.pairing_code.clear();
        w.pairing_until = {};
        w.fingerprint = fingerprint;
        w.paired = std::move(paired);
        w.web_session_store = web_sessions;
    });
    if (auto loaded = load_throttle(); !loaded) return std::unexpected(loaded.error());
    // Pairings from before they carried their account take the one signed in now.
    bind_unowned_pairings();
    auto tls = net::TlsServerConfig::from_der(identity.cert_der, identity.key_der);
    if (!tls) return std::unexpected(fu::extend_err(tls.error(), "watch tls server config"));

    auto app = std::make_shared<Router>(watch_routes(), RestContext{}, Router::Frame::Plain);
    const net::ConnectionCaps caps{.total = connection_cap(), .per_address = kConnectionsPerAddress};
    // Pairing and TLS decide who is served; the origin only names the peer.
    auto bound = net::bind_https(
        std::move(executor), host, port, {.classify = &boxes::vm::classify_peer, .policy = net::PeerPolicy::Lan},
        [app](net::Request& r) { return app->handle(r); }, *tls, std::move(options), caps);
    // Unlike the failures above, this one is not passed on: the caller gets a null server and
    // carries on.
    if (!bound) {
        spdlog::warn("watch server could not bind {}:{} ({}); continuing without it", host, port,
                     bound.error().message.value_or(bound.error().to_string()));
        return nullptr;
    }
    auto server = *bound;
    // The hooks share ownership of the router with the request handler, and are set before start()
    // so that no request is read without its body limit.
    server->set_body_limit([app](const net::Request& r) { return body_limit_for(*app, r); });
    server->set_too_large([app](const net::Request& r) { return app->too_large(r); });
    server->set_head_check([app](const net::Request& r) { return app->head_check(r); });
    // A tunnel would put discover and pair on the public internet, every
    // client behind one address of the pairing throttle.
    if (tunnels) tunnels->add_own_port(server->port());
    server->start();
    // Logs the port the server reports, since the configured one may be 0.
    spdlog::info("watch server listening on {}:{} (fingerprint {})", host, server->port(), fingerprint);
    state().with([](WatchInner& w) { w.listening = true; });
    return server;
}

}  // namespace velantrine::server::watch
