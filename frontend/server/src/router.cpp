/*
 * Finds the route for a request in a table compiled once at construction, and answers from it in
 * stages. route_head() searches on method and path and keeps the result in the request, where the
 * head queries (limits, streaming, early refusal) and later handle() pick it up. In the Local
 * frame handle() runs the guard, the activity stamp, the body and key checks, the handler and then
 * the cache headers; the Plain frame skips the guard, the stamp and the cache headers.
 * head_check() gives the same refusals in the same order from the head alone, so a change to one
 * path must be mirrored in the other.
 */
#include "router.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <spdlog/spdlog.h>

#include <charconv>

#include "auth.hpp"
#include "config.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server {

namespace asio = boost::asio;
using net::Request;
using net::Response;

// Body kind, limits and the optional hooks keep the defaults of Route, so a route that takes a
// body has to set them afterwards.
Route make_route(std::string method, std::string pattern, KeyRule key, RouteHandler handler) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    r.key = key;
    r.handler = std::move(handler);
    return r;
}

// An unknown name yields a reference to a shared empty string, so a handler cannot tell a missing
// placeholder from a tail that matched nothing.
const std::string& Call::param(const std::string& name) const {
    static const std::string empty;
    auto it = params.find(name);
    return it == params.end() ? empty : it->second;
}

// Cuts the pattern at its braces. "/api/domains/{id}/assign" has its brace at 13, giving the
// literal "/api/domains/", the segment "id" and, from position 17 on, the literal "/assign".
PathPattern::PathPattern(const std::string& pattern) {
    std::size_t i = 0;
    while (i < pattern.size()) {
        auto open = pattern.find('{', i);
        if (open == std::string::npos) {
            tokens_.push_back({Token::Literal, pattern.substr(i)});
            break;
        }
        if (open > i) tokens_.push_back({Token::Literal, pattern.substr(i, open - i)});
        auto close = pattern.find('}', open);
        std::string inner = pattern.substr(open + 1, close - open - 1);
        // The colon alone makes a tail: the text after it is dropped and not used as an
        // expression, so "{tail:.*}" becomes a Tail named "tail".
        if (auto colon = inner.find(':'); colon != std::string::npos)
            tokens_.push_back({Token::Tail, inner.substr(0, colon)});
        else
            tokens_.push_back({Token::Segment, inner});
        i = close + 1;
    }
}

namespace {
std::optional<std::string> pct_decode(std::string_view raw) {
    // The view is made only if each percent sign starts a valid escape, so the decoding below has
    // nothing left to fail on.
    auto pct = boost::urls::make_pct_string_view(raw);
    if (!pct) return std::nullopt;
    std::string out;
    out.reserve(raw.size());
    for (char c : pct->decode()) out.push_back(c);
    return out;
}
}  // namespace

// Consumes the raw path token by token, with `pos` as the end of what is matched so far.
// "/api/domains/x%20y/assign" moves it to 13, 18 and 25, the path's length, so it matches.
// Splitting comes before decoding, so an encoded slash stays inside its segment. On failure
// `params` may be partly filled; match() then drops the map.
bool PathPattern::walk(std::string_view path, std::map<std::string, std::string>* params) const {
    // Without `params` a value is only checked for its percent-encoding.
    const auto take = [&](const std::string& name, std::string_view raw) {
        if (!params) return boost::urls::make_pct_string_view(raw).has_value();
        auto v = pct_decode(raw);
        if (!v) return false;
        (*params)[name] = std::move(*v);
        return true;
    };
    std::size_t pos = 0;
    for (const auto& tok : tokens_) {
        switch (tok.kind) {
            case Token::Literal:
                // `pos` cannot pass the end of the path here, which compare() would answer with an
                // exception; a path shorter than the literal simply compares unequal.
                if (path.compare(pos, tok.text.size(), tok.text) != 0) return false;
                pos += tok.text.size();
                break;
            case Token::Segment: {
                auto end = path.find('/', pos);
                if (end == std::string_view::npos) end = path.size();
                // A segment needs at least one character: "/api/domains/" does not match
                // "/api/domains/{id}".
                if (end == pos) return false;
                if (!take(tok.text, path.substr(pos, end - pos))) return false;
                pos = end;
                break;
            }
            case Token::Tail:
                // A tail takes the rest, slashes included, and may be empty, so it belongs at the
                // end of a pattern.
                if (!take(tok.text, path.substr(pos))) return false;
                pos = path.size();
                break;
        }
    }
    // Leftover text is no match: "/api/ping" stops at 9 of the 10 characters of "/api/ping/".
    return pos == path.size();
}

std::optional<std::map<std::string, std::string>> PathPattern::match(std::string_view path) const {
    std::map<std::string, std::string> params;
    if (!walk(path, &params)) return std::nullopt;
    return params;
}

bool PathPattern::matches(std::string_view path) const { return walk(path, nullptr); }

// The view points into the first token, so it lives as long as the pattern. It is empty for a
// pattern that opens with a placeholder.
std::string_view PathPattern::prefix() const {
    if (tokens_.empty() || tokens_.front().kind != Token::Literal) return {};
    return tokens_.front().text;
}

namespace {
// A path up to its third "/": "/api/wallet" of "/api/wallet/unlock".
std::string_view first_segments(std::string_view path) {
    // A path with fewer than three slashes comes back whole, so "/api/b" and "/api/b/three" both
    // give "/api/b".
    std::size_t at = 0;
    for (int slashes = 0; at < path.size(); ++at)
        if (path[at] == '/' && ++slashes == 3) break;
    return path.substr(0, at);
}
}  // namespace

// Compiles the table and sorts it into buckets. The compiled entries point into routes_ and the
// buckets point into compiled_, so neither vector may grow or be reordered once this has run.
Router::Router(RouteTable routes, RestContext ctx, Frame frame)
    : routes_(std::move(routes)), ctx_(std::move(ctx)), frame_(frame) {
    compiled_.reserve(routes_.size());
    for (const auto& r : routes_) compiled_.push_back({PathPattern(r.pattern), &r, r.method == "*"});
    // A route's leading literal fixes the first two segments of every path it
    // matches when the literal is the whole pattern or reaches past them.
    std::vector<std::pair<std::string_view, const Compiled*>> keyed;
    for (const auto& c : compiled_) {
        const std::string_view prefix = c.pattern.prefix();
        const std::string_view key = first_segments(prefix);
        // "/api/domains/{id}" has the prefix "/api/domains/" and the shorter key "/api/domains",
        // so its second segment is fixed. "/api/{x}/three" has "/api/" for both: the second
        // segment is open and the route must be tried for every bucket.
        if (prefix == c.route->pattern || key.size() < prefix.size()) keyed.emplace_back(key, &c);
        else keyed.emplace_back(std::string_view{}, &c);
    }
    // Every bucket has to exist before the lists are filled; otherwise an unkeyed route would miss
    // the buckets that a later route creates, and a request there would reach the later route
    // first.
    for (const auto& [key, c] : keyed)
        if (!key.empty()) by_segments_.try_emplace(std::string(key));
    // Each list keeps table order: its own routes and the unkeyed ones.
    for (const auto& [key, c] : keyed) {
        if (key.empty()) {
            anywhere_.push_back(c);
            for (auto& [k, list] : by_segments_) list.push_back(c);
        } else {
            by_segments_.find(key)->second.push_back(c);
        }
    }
}

const Router::Compiled* Router::search(const Request& req) const {
    const std::string_view path = req.path;
    // The bucket list already contains the unkeyed routes, so one list is enough and its order is
    // the table's order.
    const auto bucket = by_segments_.find(first_segments(path));
    const auto& candidates = bucket == by_segments_.end() ? anywhere_ : bucket->second;
    for (const Compiled* c : candidates) {
        // The leading literal rules out most routes before anything is built.
        if (!path.starts_with(c->pattern.prefix())) continue;
        // A wrong method moves on to the next candidate instead of ending the search, so a later
        // "*" route can still take the request.
        if (!c->any_method && c->route->method != req.method) continue;
        // Values are only checked here; handle() builds them once the route is settled.
        if (c->pattern.matches(path)) return c;
    }
    return nullptr;
}

const Router::Compiled* Router::routed(const Request& req) const {
    // `this` stands for "searched, no route".
    if (req.routed == this) return nullptr;
    // The kept pointer may come from another router, and the built-in < gives no dependable order
    // for unrelated pointers, while std::less does. A pointer outside this router's compiled_
    // leads to a fresh search.
    const std::less<const void*> before;
    const Compiled* first = compiled_.data();
    if (req.routed && !before(req.routed, first) && before(req.routed, first + compiled_.size()))
        return static_cast<const Compiled*>(req.routed);
    return search(req);
}

const Route* Router::find(const Request& req) const {
    const Compiled* c = routed(req);
    return c ? c->route : nullptr;
}

namespace {
bool json_content_type(const Request& req);
Response content_type_error() { return Response::error(400, "Content type error: expected application/json"); }

// Without a route or a body kind the general JSON limit applies. Otherwise a value from
// stream_limit wins over body_limit, and an empty one falls back to it.
std::size_t limit_of(const Route* r, const Request& req) {
    if (!r || r->body == BodyKind::None) return kJsonBodyLimit;
    if (r->stream_limit)
        if (auto limit = r->stream_limit(req)) return *limit;
    return r->body_limit;
}
}  // namespace

std::size_t Router::body_limit(const Request& req) const { return limit_of(find(req), req); }

std::size_t Router::route_head(Request& req) const {
    const Compiled* c = search(req);
    // Three states are kept apart: null for not searched yet, `this` for searched without a
    // result, and an entry of compiled_ for a hit.
    req.routed = c ? static_cast<const void*>(c) : static_cast<const void*>(this);
    return limit_of(c ? c->route : nullptr, req);
}

bool Router::takes_body(const Request& req) const {
    const Route* r = find(req);
    return r && r->body != BodyKind::None;
}

bool Router::streams(const Request& req) const {
    const Route* r = find(req);
    // Having the hook is not enough: it decides per request, and only a returned limit, even zero,
    // means streaming.
    return r && r->body != BodyKind::None && r->stream_limit && r->stream_limit(req);
}

std::optional<Response> Router::head_check(const Request& req) const {
    const Route* r = find(req);
    std::optional<Response> res;
    if (frame_ == Frame::Local) {
        // What handle() would answer before the body matters, answered while
        // the body is still unread: a refused request costs no body.
        res = guard_refusal(r, req);
        if (!res) {
            if (!r) res = Response::empty(404);
            else if (r->body == BodyKind::Json && !json_content_type(req)) res = content_type_error();
            // A JSON body that does not read is refused before the key: that waits for the body.
            else if (r->body != BodyKind::Json) res = key_refusal(r, req);
            // Admitted past the guard: stamped as handle() would have.
            if (res) touch_activity();
        }
    }
    // Runs in both frames, and in the Local one only when the checks above gave no answer, so a
    // route's own hook never sees a request the guard refused.
    if (!res && r && r->head_check) res = r->head_check(req);
    if (res && frame_ == Frame::Local) apply_no_cache(req.path, *res);
    return res;
}

Response Router::too_large(const Request& req) const {
    // A request without a route can exceed the limit too, hence the null check and the plain
    // answer.
    const Route* r = find(req);
    Response res = r && r->too_large ? r->too_large() : Response::error(413, "request body too large");
    if (frame_ == Frame::Local) apply_no_cache(req.path, res);
    return res;
}

namespace {

bool is_loopback_host(std::string_view host) {
    return net::iequals(host, "127.0.0.1") || net::iequals(host, "localhost") || host == "[::1]";
}

// `text` is `port` in decimal, as std::to_string writes it.
bool is_port(std::string_view text, std::uint16_t port) {
    // Five digits are the most a 16-bit port needs. Comparing text instead of parsing it refuses
    // forms such as "04711" or an empty port.
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    return text == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// Splits "name:port" ("[v6]:port"); no port means 80.
std::pair<std::string_view, std::string_view> split_host_port(std::string_view hp) {
    // The last colon is the separator, because an IPv6 name has colons of its own. A name wholly
    // in brackets has no port, and its brackets stay on for is_loopback_host(). Empty input stops
    // at the first test, before front() is reached.
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos || (hp.front() == '[' && hp.back() == ']'))
        return {hp, "80"};
    return {hp.substr(0, colon), hp.substr(colon + 1)};
}

bool json_content_type(const Request& req) {
    auto ct = req.header("Content-Type");
    if (!ct) return false;
    std::string_view v = *ct;
    // Parameters do not count: "application/json; charset=utf-8" is cut to "application/json".
    // Without a semicolon find() returns npos and substr() keeps everything.
    v = v.substr(0, v.find(';'));
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (net::iequals(v, "application/json")) return true;
    // Types with a JSON suffix, such as "application/problem+json", pass as well. The size test
    // comes first so that the subtraction cannot wrap around.
    return v.size() > 5 && net::iequals(v.substr(v.size() - 5), "+json");
}

}  // namespace

// The port is compared before the name, so a host from `extra_hosts` must carry the server's port
// as well.
bool host_allowed(const Request& req, const std::vector<std::string>& extra_hosts) {
    auto host = req.header("Host");
    if (!host || host->empty()) return false;
    auto [name, port] = split_host_port(*host);
    if (!is_port(port, req.local_port)) return false;
    if (is_loopback_host(name)) return true;
    for (const auto& extra : extra_hosts)
        if (net::iequals(name, extra)) return true;
    return false;
}

bool fetched_from_elsewhere(const Request& req) {
    auto site = req.header("Sec-Fetch-Site");
    // Any value but these two counts as elsewhere, also "same-site", which can be another port of
    // the same host, and values unknown here. A missing header, as from a plain program, does not.
    return site && !net::iequals(*site, "same-origin") && !net::iequals(*site, "none");
}

bool origin_ours(const Request& req) {
    auto origin = req.header("Origin");
    if (!origin) return true;
    constexpr std::string_view scheme = "http://";
    if (origin->substr(0, scheme.size()) != scheme) return false;
    auto [name, port] = split_host_port(origin->substr(scheme.size()));
    return is_loopback_host(name) && is_port(port, req.local_port);
}

namespace {
// A link from anywhere may open the app's pages, never an API.
bool page_navigation(const Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    const auto mode = req.header("Sec-Fetch-Mode");
    const auto dest = req.header("Sec-Fetch-Dest");
    // Both headers must be present and exact: a frame navigates too, but names "iframe" as its
    // destination.
    if (!mode || !net::iequals(*mode, "navigate") || !dest || !net::iequals(*dest, "document")) return false;
    const std::string_view path = req.path;
    // The slash is part of the prefix so that "/webhooks" does not pass as "/web".
    return path.starts_with("/web/") || path == "/web" || path.starts_with("/docs/") || path == "/docs" ||
           path.starts_with("/static/");
}
}  // namespace

bool origin_allowed(const Request& req) {
    if (!origin_ours(req)) return false;
    // A browser sends no Origin on a cross-site GET (an <img>, a no-cors fetch)
    // but always says where the request comes from.
    if (!fetched_from_elsewhere(req) || req.header("Origin")) return true;
    return page_navigation(req);
}

std::optional<Response> account_refusal(const Request& req, bool keyed) {
    // Comes first, so that a route's key rule makes no difference for another account.
    if (req.origin == net::ConnectionOrigin::OtherAccount)
        return Response::error(403, "this server serves only its own user");
    // Not known to be the user's: whatever it reaches must prove itself with a key.
    if (req.origin != net::ConnectionOrigin::Local && req.origin != net::ConnectionOrigin::VmGuest && !keyed)
        return Response::error(403, "forbidden: the account of this connection could not be established; "
                                    "only routes that need the key are served to it");
    return std::nullopt;
}

void apply_no_cache(std::string_view path, Response& res) {
    const bool keep_own = path.starts_with("/api/") || path.starts_with("/static/img/showcase/");
    if (keep_own && net::get_header(res.headers, "Cache-Control")) return;
    res.headers.reserve(res.headers.size() + 2);
    // Old values go first, so that the response ends with exactly one of each header.
    std::erase_if(res.headers, [](const auto& h) {
        return net::iequals(h.first, "Cache-Control") || net::iequals(h.first, "Pragma");
    });
    res.headers.emplace_back("Cache-Control", "no-store, max-age=0");
    res.headers.emplace_back("Pragma", "no-cache");
}

// `call` refers to `req` and lives in the coroutine's frame, so the caller must keep the request
// alive until the answer is there.
asio::awaitable<Response> Router::handle(Request& req) const {
    const Compiled* found = routed(req);
    // A copy the handler makes of the request must search for itself.
    req.routed = nullptr;
    auto matched = found ? found->pattern.match(req.path) : std::nullopt;
    // The kept route is tested against the present path while its values are built; if it no
    // longer fits, the table is searched again.
    if (found && !matched) {
        found = search(req);  // the path changed after route_head()
        if (found) matched = found->pattern.match(req.path);
    }
    const Route* route = found ? found->route : nullptr;
    Call call{req, ctx_, matched ? std::move(*matched) : std::map<std::string, std::string>{}, {}};
    if (frame_ == Frame::Plain) {
        if (auto refused = before_handler(route, call)) co_return std::move(*refused);
        co_return co_await route->handler(call);
    }

    // Refused before the activity stamp: a foreign page must not keep the wallet awake.
    Response res;
    if (auto refused = guard_refusal(route, req)) {
        res = std::move(*refused);
    } else {
        touch_activity();
        if (auto before = before_handler(route, call)) res = std::move(*before);
        else res = co_await route->handler(call);
    }
    apply_no_cache(req.path, res);
    co_return res;
}

std::optional<Response> Router::guard_refusal(const Route* route, const Request& req) const {
    static const std::vector<std::string> no_extra;
    // Both sides are const lvalues, so this binds a reference without copying the list.
    const auto& extra = route ? route->extra_hosts : no_extra;
    const bool own_rule = route && route->own_origin_rule;
    // An own rule replaces the Host and Origin tests only; the guest and account checks below
    // still apply.
    if (!own_rule && (!host_allowed(req, extra) || !origin_allowed(req))) {
        refused_->warn("foreign page",
                       fmt::format("Refused {} {}: request not from this computer's own pages",
                                   fennimar_utils::log::cut(req.method), fennimar_utils::log::cut(req.path)));
        return Response::error(403, "forbidden: requests must come from this computer's own pages");
    }
    // Without a route a guest gets this 403 as well, not the 404 that other callers see.
    if (req.origin == net::ConnectionOrigin::VmGuest && !(route && route->guest_ok))
        return Response::error(403, "forbidden: not reachable from a virtual machine");
    // BoxToken and Own count as keyed because their handlers check a token themselves. None and
    // Issues ask for no token, and an unknown path has no rule, so all three are refused to an
    // unidentified connection.
    return account_refusal(req, route && route->key != KeyRule::None && route->key != KeyRule::Issues);
}

bool web_session_serves(const RestContext& ctx, const Request& req) {
    // The device's session acts as the user: never for a peer not known to be the user.
    if (req.origin != net::ConnectionOrigin::Local) return false;
    return ctx.web_session_serves && ctx.web_session_serves();
}

std::optional<Response> Router::key_refusal(const Route* route, const Request& req) const {
    // `route` must not be null; both callers have dealt with that case. For the other rules there
    // is nothing to check here.
    if (route->key != KeyRule::Key && route->key != KeyRule::KeyOrWebSession) return std::nullopt;
    if (route->key == KeyRule::KeyOrWebSession && web_session_serves(ctx_, req)) return std::nullopt;
    return ctx_.state->read([&](const state::AppState& s) { return auth::require_auth(req, s); });
}

std::optional<Response> Router::before_handler(const Route* route, Call& call) const {
    if (!route) return Response::empty(404);
    const Request& req = call.request;
    // Content type, parsing and the record check come before the key, so a broken body without a
    // token is a 400, not a 401. A raw body passes through untouched.
    if (route->body == BodyKind::Json) {
        if (!json_content_type(req)) return content_type_error();
        auto parsed = fennimar_utils::json::parse_json(req.body);
        if (!parsed) return Response::error(400, "Json deserialize error: " + *parsed.error().message);
        call.body = std::move(*parsed);
        if (route->check_body) {
            if (auto st = route->check_body(req.body); !st)
                return Response::error(400, "Json deserialize error: " + st.error().message.value_or(""));
        }
    }
    return key_refusal(route, req);
}

}  // namespace velantrine::server
