#include "backend/proxy.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>  // environ

#include "backend/client.hpp"
#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/redirect.hpp"
#include "fennimar_utils/cpu.hpp"
#include "fennimar_utils/log.hpp"
#include "velantrine/net/http_client.hpp"
#include "backend/web_session.hpp"
#include "backend/ws_relay.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::backend::proxy {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using net::Request;
using net::Response;

namespace {

constexpr std::string_view kSessionCookie = "vtn_web";
constexpr long kMaxRedirects = 10;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string_view trim_start(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// Splits on `sep`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// An unsigned decimal, an optional leading "+" allowed.
std::optional<std::string> declared_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto digits = value.find_first_not_of('0');
    if (digits == std::string_view::npos) return std::string("0");
    value.remove_prefix(digits);
    if (value.size() > 19) return std::nullopt;  // beyond any body we could stream
    return std::string(value);
}

// Clients of the proxy, spread over the runtime's threads: each drives its
// transfers on a strand of its own, and keeps its connections to the backend.
class ProxyClients final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit ProxyClients(asio::execution_context& context) : service(context) {}

    http::CurlClient* get(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (clients_.empty()) {
            // On the context itself, not on the calling connection's strand.
            asio::any_io_executor base = executor;
            if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) base = s->get_inner_executor();
            else if (auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
                base = s->get_inner_executor();
            const unsigned n = std::clamp(fennimar_utils::cpu::usable_processors(), 1u, 8u);
            for (unsigned i = 0; i < n; ++i) clients_.push_back(std::make_unique<http::CurlClient>(base));
        }
        return clients_[next_++ % clients_.size()].get();
    }

private:
    void shutdown() override {
        std::lock_guard lock(mutex_);
        clients_.clear();
    }
    std::mutex mutex_;
    std::vector<std::unique_ptr<http::CurlClient>> clients_;
    std::size_t next_ = 0;
};

asio::awaitable<http::CurlClient*> proxy_client() {
    auto executor = co_await asio::this_coro::executor;
    auto& context = asio::query(executor, asio::execution::context);
    co_return asio::use_service<ProxyClients>(context).get(executor);
}

// curl would send through a proxy named in the environment.
bool proxy_in_environment() {
    if (!environ) return false;  // after clearenv()
    for (char** entry = environ; *entry; ++entry) {
        const char first = **entry;
        if (first != 'h' && first != 'H' && first != 'a' && first != 'A') continue;
        for (std::string_view name : {"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="})
            if (std::strncmp(*entry, name.data(), name.size()) == 0 && (*entry)[name.size()] != '\0') return true;
    }
    return false;
}

std::optional<PlainBase> parse_plain_base(std::string_view rest) {
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    const std::string url = "http://" + std::string(rest);
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->has_userinfo()) return std::nullopt;
    const auto& u = *parsed;
    PlainBase out;
    switch (u.host_type()) {
        case boost::urls::host_type::name:
        case boost::urls::host_type::ipv4:
            out.host = std::string(u.encoded_host());
            break;
        case boost::urls::host_type::ipv6:
            out.host = std::string(u.encoded_host_address());
            break;
        default:
            return std::nullopt;
    }
    if (out.host.empty() || out.host.find('%') != std::string::npos) return std::nullopt;
    if (u.has_port() && !u.port().empty()) {
        if (u.port_number() == 0) return std::nullopt;
        out.port = u.port_number();
    }
    out.path = std::string(std::string_view(u.encoded_path()));
    return out;
}

// Where a request to a plain-HTTP backend goes when our own keep-alive client
// can take it: no proxy from the environment, no user info, and a target that
// curl would send as it is (it removes dot segments and fragments).
struct PlainTarget {
    std::string host;
    std::uint16_t port = 80;
    std::string target;
};

std::optional<PlainTarget> plain_http_target(const Upstream& upstream, std::string_view path) {
    if (!upstream.plain) return std::nullopt;
    const PlainBase& base = *upstream.plain;
    PlainTarget out{base.host, base.port, base.path};
    out.target += path;
    if (!out.target.starts_with('/')) return std::nullopt;
    const bool visible = std::all_of(out.target.begin(), out.target.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 32 && c < 127 && c != '#';
    });
    if (!visible) return std::nullopt;
    std::string_view only_path = std::string_view(out.target).substr(0, out.target.find('?'));
    for (;;) {
        const auto slash = only_path.find('/');
        const auto segment = only_path.substr(0, slash);
        if (segment == "." || segment == "..") return std::nullopt;
        if (slash == std::string_view::npos) return out;
        only_path.remove_prefix(slash + 1);
    }
}

std::string full_url(const Upstream& upstream, std::string_view target) {
    std::string url;
    url.reserve(upstream.scheme.size() + 3 + upstream.rest.size() + target.size());
    url += upstream.scheme;
    url += "://";
    url += upstream.rest;
    url += target;
    return url;
}

// The next hop of a redirect that our own client received, for curl to follow
// from there under the client's redirect rule (the hops after it too).
// Nothing when the reply is no redirect.
std::optional<fennimar_utils::Result<http::HttpRequest>> redirect_for_curl(net::ClientRequest& sent,
                                                                           const Upstream& upstream,
                                                                           std::string_view target,
                                                                           const http::HttpStream& reply) {
    const int status = reply.status();
    if (status < 300 || status > 399) return std::nullopt;
    http::HttpRequest first;
    first.url = full_url(upstream, target);
    first.method = std::move(sent.method);
    first.body = std::move(sent.body);
    first.headers = std::move(sent.headers);
    first.connect_timeout = sent.connect_timeout;
    first.follow_redirects = true;
    first.max_redirects = kMaxRedirects - 1;
    return http::redirect_hop(first, status, reply.headers());
}

class UpstreamBody final : public net::BodySource {
public:
    explicit UpstreamBody(std::unique_ptr<http::HttpStream> stream) : stream_(std::move(stream)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        co_return co_await stream_->next();
    }

private:
    std::unique_ptr<http::HttpStream> stream_;
};

class NoBody final : public net::BodySource {
public:
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        co_return std::optional<std::string>{};
    }
};

bool has_no_body(const Request& request, int status) {
    return request.method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

LocalTokens::LocalTokens(const state::SharedState& state) {
    if (!state) return;
    state->read([&](const state::AppState& s) {
        for (const auto& token : s.admin_tokens)
            if (!token.empty()) tokens_.push_back(to_lower(token));
    });
}

bool LocalTokens::held_in(std::string_view text) const {
    if (tokens_.empty()) return false;
    // Tokens are lower-case hex; a client may have changed the case, the
    // scheme or the white space around them, so only the digits count.
    const std::string lowered = to_lower(text);
    return std::any_of(tokens_.begin(), tokens_.end(),
                       [&](const std::string& token) { return lowered.find(token) != std::string::npos; });
}

std::string LocalTokens::strip_from_target(std::string target) const {
    const auto mark = target.find('?');
    if (tokens_.empty() || mark == std::string::npos) return target;
    const auto holds = [&](std::string_view param) {
        if (held_in(param)) return true;
        auto encoded = boost::urls::make_pct_string_view(param);
        return encoded && held_in(encoded->decode());
    };
    std::string kept;
    bool dropped = false;
    for (auto param : split(std::string_view(target).substr(mark + 1), '&')) {
        if (holds(param)) {
            dropped = true;
            continue;
        }
        if (!kept.empty()) kept += '&';
        kept += param;
    }
    if (!dropped) return target;
    target.resize(mark);
    if (!kept.empty()) target += '?' + kept;
    return target;
}

bool is_printable_header(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

bool is_hop_header(std::string_view name) {
    return name == "host" || name == "connection" || name == "upgrade" || name == "content-length" ||
           name == "transfer-encoding";
}

bool is_ws_upgrade(const Request& request) {
    const auto connection = request.header("Connection");
    if (!connection || !is_printable_header(*connection)) return false;
    std::string_view rest = *connection;
    for (;;) {
        const auto comma = rest.find(',');
        if (net::iequals(fennimar_utils::utf8::trim_ascii_space(rest.substr(0, comma)), "upgrade")) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::pair<std::string, std::string> backend_parts() {
    std::string url = backend::native_backend_url();
    if (url.starts_with("https://")) return {"https", url.substr(8)};
    if (url.starts_with("http://")) return {"http", url.substr(7)};
    return {"https", std::move(url)};
}

Upstream read_upstream() {
    auto [scheme, rest] = backend_parts();
    Upstream out{std::move(scheme), std::move(rest), std::nullopt};
    if (out.scheme == "http" && !proxy_in_environment()) out.plain = parse_plain_base(out.rest);
    return out;
}

std::string upstream_path(const Request& request) {
    std::string out = request.path;
    // The target tells a bare "?" from no query at all.
    if (!request.query.empty() || request.target.find('?') != std::string::npos) {
        out += '?';
        out += request.query;
    }
    return out;
}

bool is_loopback_host(std::string_view host) {
    const auto name = host.substr(0, host.find(':'));
    return name == "localhost" || name == "127.0.0.1" || name.starts_with("127.") || name.starts_with("0.0.0.0");
}

namespace {

// A cookie piece as (name, value), white space around either dropped.
std::pair<std::string_view, std::string_view> cookie_pair(std::string_view piece) {
    const auto trim = [](std::string_view t) {
        t = trim_start(t);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        return t;
    };
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return {trim(piece), {}};
    return {trim(piece.substr(0, eq)), trim(piece.substr(eq + 1))};
}

}  // namespace

bool carries_web_session(std::string_view cookie) {
    for (const auto piece : split(cookie, ';')) {
        const auto [name, value] = cookie_pair(piece);
        if (name == kSessionCookie && !value.empty()) return true;
    }
    return false;
}

bool sets_web_session(std::string_view set_cookie) {
    return cookie_pair(set_cookie.substr(0, set_cookie.find(';'))).first == kSessionCookie;
}

std::optional<std::string> ensure_session_cookie(const WebSessionStore* store, std::optional<std::string_view> cookie) {
    const auto token = store ? store->token() : std::nullopt;
    const auto names_session = [](std::string_view piece) { return cookie_pair(piece).first == kSessionCookie; };
    const bool own_session = cookie && std::ranges::any_of(split(*cookie, ';'), names_session);
    if (!token && !own_session) return cookie ? std::optional<std::string>(*cookie) : std::nullopt;
    // The browser's session is the store's: a vtn_web of its own (an earlier
    // account's, or an empty one) never goes on, the store's takes its place.
    std::string out;
    if (cookie) {
        for (const auto piece : split(*cookie, ';')) {
            const auto trimmed = trim_start(piece);
            if (trimmed.empty() || names_session(trimmed)) continue;
            if (!out.empty()) out += "; ";
            out += trimmed;
        }
    }
    if (token) {
        if (!out.empty()) out += "; ";
        out += kSessionCookie;
        out += '=';
        out += *token;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string normalize_localhost_cookie(std::string_view set_cookie) {
    if (!set_cookie.starts_with("vtn_web=")) return std::string(set_cookie);
    std::string out;
    for (auto piece : split(set_cookie, ';')) {
        piece = fennimar_utils::utf8::trim_ascii_space(piece);
        if (piece.empty()) continue;
        if (to_lower(piece) == "secure") continue;
        std::string kept(piece);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            if (to_lower(fennimar_utils::utf8::trim_ascii_space(piece.substr(0, eq))) == "samesite" && to_lower(fennimar_utils::utf8::trim_ascii_space(piece.substr(eq + 1))) == "none")
                kept = "SameSite=Lax";
        }
        if (!out.empty()) out += "; ";
        out += kept;
    }
    return out;
}

Route catch_all_route(std::size_t body_limit) {
    // Built in place: assigning the literals trips a false -Wrestrict of g++ 12 at -O3.
    return Route{.method = std::string("*"),
                 .pattern = std::string("/api/{tail:.*}"),
                 .key = KeyRule::None,
                 .handler = api,
                 .body = BodyKind::Raw,
                 .body_limit = body_limit};
}

namespace {
asio::awaitable<Response> answered(Response res) { co_return res; }
}  // namespace

// None is a coroutine of its own: the request's one frame is http_proxy's.
asio::awaitable<Response> api(Call& call) { return api_with(call, {}, std::nullopt); }

asio::awaitable<Response> api_with(Call& call, net::Headers extra_headers, std::optional<std::string> body) {
    if (is_ws_upgrade(call.request))
        return answered(ws_proxy(call.request, call.ctx.web_sessions, LocalTokens(call.ctx.state)));
    return http_proxy(call.request, call.ctx, std::nullopt, std::move(extra_headers), std::move(body));
}

asio::awaitable<Response> api_from_file(Call& call, std::filesystem::path body_file) {
    return http_proxy(call.request, call.ctx, std::nullopt, {}, std::nullopt, std::move(body_file));
}

asio::awaitable<Response> http_proxy(const Request& request, const RestContext& ctx, std::optional<std::string> path,
                                     net::Headers extra_headers, std::optional<std::string> body,
                                     std::filesystem::path body_file) {
    std::optional<Upstream> read_now;
    const Upstream& upstream = ctx.upstream ? *ctx.upstream : read_now.emplace(read_upstream());
    const LocalTokens tokens(ctx.state);
    const std::string target = tokens.strip_from_target(path ? *path : upstream_path(request));
    // Our own client sends bodies from memory; one from a file goes through curl.
    std::optional<PlainTarget> plain;
    if (body_file.empty()) plain = plain_http_target(upstream, target);

    std::optional<std::string_view> cookie = request.header("Cookie");
    if (cookie && (!is_printable_header(*cookie) || tokens.held_in(*cookie))) cookie.reset();

    http::Headers headers;
    headers.reserve(request.headers.size() + extra_headers.size() + 2);
    for (const auto& [name, value] : request.headers) {
        std::string lname = to_lower(name);
        if (is_hop_header(lname) || lname == "cookie" || !is_printable_header(value)) continue;
        if (tokens.held_in(value)) continue;
        headers.emplace_back(std::move(lname), value);
    }
    if (auto sent = ensure_session_cookie(ctx.web_sessions.get(), cookie)) headers.emplace_back("cookie", std::move(*sent));
    for (auto& h : extra_headers) headers.push_back(std::move(h));
    std::string up_body = body && !body->empty() ? std::move(*body) : request.body;

    // Plain-HTTP backends go through our keep-alive client on this
    // connection's own executor; https, proxies and redirects through curl.
    fennimar_utils::Result<std::unique_ptr<http::HttpStream>> opened;
    if (plain) {
        net::ClientRequest sent;
        sent.method = request.method;
        sent.host = std::move(plain->host);
        sent.port = plain->port;
        sent.target = std::move(plain->target);
        sent.headers = std::move(headers);
        // What curl sends when the caller named no type.
        if (!http::header_value(sent.headers, "accept")) sent.headers.emplace_back("accept", "*/*");
        sent.body = std::move(up_body);
        sent.connect_timeout = kConnectTimeout;
        // A page read may go out again when its kept-alive connection had gone stale.
        sent.resend_if_stale = true;
        // A backend on this machine serves connections side by side: the next
        // write's own connection opens while this one is answered.
        sent.connect_ahead = is_loopback_host(sent.host);
        opened = co_await net::open_http(sent);
        if (opened) {
            if (auto next = redirect_for_curl(sent, upstream, target, **opened)) {
                opened->reset();
                if (*next) {
                    http::CurlClient* client = co_await proxy_client();
                    opened = co_await client->open(std::move(**next), http::ReplyCap::passed_on());
                } else {
                    opened = fennimar_utils::fail(std::move(next->error()));
                }
            }
        }
    } else {
        http::HttpRequest up;
        up.url = full_url(upstream, target);
        up.method = request.method;
        up.headers = std::move(headers);
        up.body = std::move(up_body);
        up.body_file = std::move(body_file);
        up.connect_timeout = kConnectTimeout;
        up.follow_redirects = true;
        up.max_redirects = kMaxRedirects;
        http::CurlClient* client = co_await proxy_client();
        // Passed on to the browser piece by piece, never gathered.
        opened = co_await client->open(std::move(up), http::ReplyCap::passed_on());
    }
    if (!opened) {
        const std::string text = opened.error().message.value_or("request failed");
        // A backend that is down fails every request the pages make.
        static fennimar_utils::log::RepeatedWarning failed;
        failed.warn("upstream request", fmt::format("server proxy request failed: {}", text));
        co_return Response::text(502, "backend unreachable: " + text);
    }
    std::unique_ptr<http::HttpStream> reply = std::move(*opened);

    Response res;
    const int status = reply->status();
    res.status = status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502u;
    std::optional<std::string> length;
    bool has_type = false;
    res.headers.reserve(reply->headers().size() + 2);
    for (const auto& [name, value] : reply->headers()) {
        std::string lname = to_lower(name);
        if (lname == "content-length") length = declared_length(value);
        if (is_hop_header(lname) || !is_printable_header(value)) continue;
        if (lname == "content-type") has_type = true;
        if (lname == "set-cookie" && sets_web_session(value)) {
            // The session is kept by the store alone and added to every
            // request: a browser holding its own would go on acting as that
            // account after the app signed in as another.
            // Only what our own pages or programs asked for may set it: a
            // page of another site would sign the app in as its author.
            if (ctx.web_sessions && !fetched_from_elsewhere(request) && origin_ours(request))
                ctx.web_sessions->observe_set_cookie(value);
            continue;
        }
        res.headers.emplace_back(std::move(lname), value);
    }
    if (!has_type) res.headers.emplace_back("content-type", "application/octet-stream");

    if (has_no_body(request, status)) {
        // A HEAD answer keeps the length the backend declared; nothing follows it.
        if (length && request.method == "HEAD") {
            res.headers.emplace_back("content-length", *length);
            res.stream = std::make_shared<NoBody>();
        }
        co_return res;
    }
    if (length) {
        // A reply that is already complete goes out in one write with its head.
        if (auto whole = reply->take_rest()) {
            res.body = std::move(*whole);
            co_return res;
        }
        res.headers.emplace_back("content-length", *length);
    }
    res.stream = std::make_shared<UpstreamBody>(std::move(reply));
    co_return res;
}

}  // namespace velantrine::server::backend::proxy
