// The REST frame: routes as data (method, path pattern, key rule, body kind),
// first match wins; the loopback guard, the no-cache layer with the activity
// stamp, JSON body extraction and the bearer-key check run around handlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/log.hpp"
#include "rest_context.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server {

// What a route demands before its handler runs.
enum class KeyRule {
    None,            // no token check
    Key,             // a valid admin bearer token
    KeyOrWebSession, // as Key, or a cloud web session with no wallet or an unlocked one
    Issues,          // no token; a success hands one out
    BoxToken,        // the box agent's own token, checked by the handler
    Own,             // the handler reads the bearer token itself
};

enum class BodyKind { None, Json, Raw };

// One routed request as a handler sees it.
struct Call {
    net::Request& request;
    const RestContext& ctx;
    std::map<std::string, std::string> params;  // "{id}" and "{tail:.*}" values, decoded
    nlohmann::json body;                        // BodyKind::Json only

    const std::string& param(const std::string& name) const;
};

using RouteHandler = std::function<boost::asio::awaitable<net::Response>(Call&)>;
using BodyCheck = std::function<fennimar_utils::Status(std::string_view body)>;

inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

struct Route {
    std::string method;   // "GET", "POST", ... or "*" for any method
    std::string pattern;  // "/api/domains/{id}", "/api/{tail:.*}"
    KeyRule key = KeyRule::None;
    RouteHandler handler;
    BodyKind body = BodyKind::None;
    std::size_t body_limit = kJsonBodyLimit;
    // The route's own answer to a body above body_limit; none for the plain 413.
    std::function<net::Response()> too_large;
    // A limit for a request whose body the handler reads in pieces as it
    // arrives (Request::body_stream); none: the body is read whole first.
    std::function<std::optional<std::size_t>(const net::Request&)> stream_limit;
    // Reads the JSON body as the handler's record; a failure is a 400 before any key check.
    BodyCheck check_body;
    // Runs once the head is in, before the body is read: an answer here is
    // sent instead and the body never read (a stranger's upload costs nothing).
    std::function<std::optional<net::Response>(const net::Request&)> head_check;
    // Host names accepted beside the loopback names, e.g. the address a VM guest uses.
    std::vector<std::string> extra_hosts;
    // Reachable from a connection of a local VM guest.
    bool guest_ok = false;
    // The handler applies a Host/Origin rule of its own instead of the loopback guard.
    bool own_origin_rule = false;
};

using RouteTable = std::vector<Route>;

// A route without a body.
Route make_route(std::string method, std::string pattern, KeyRule key, RouteHandler handler);

// Compiled pattern; matching is on the raw path, values are percent-decoded.
class PathPattern {
public:
    explicit PathPattern(const std::string& pattern);
    std::optional<std::map<std::string, std::string>> match(std::string_view path) const;
    // As match, without building the values.
    bool matches(std::string_view path) const;
    // The literal text that every matching path starts with (may be empty).
    std::string_view prefix() const;

private:
    bool walk(std::string_view path, std::map<std::string, std::string>* params) const;
    struct Token {
        enum Kind { Literal, Segment, Tail } kind;
        std::string text;  // literal text or placeholder name
    };
    std::vector<Token> tokens_;
};

class Router {
public:
    // Local: the loopback guard, the activity stamp and the no-cache layer run
    // around every route. Plain: the routes alone (the watch server's own TLS frame).
    enum class Frame : std::uint8_t { Local, Plain };
    Router(RouteTable routes, RestContext ctx, Frame frame = Frame::Local);

    boost::asio::awaitable<net::Response> handle(net::Request& request) const;
    // Body bytes a request may carry, decided from its head.
    std::size_t body_limit(const net::Request& request) const;
    // As body_limit, and the route found stays in the request, so that the
    // calls below and handle() do not search the table again.
    std::size_t route_head(net::Request& request) const;
    // Whether the request's route takes a body at all (none for an unknown path).
    bool takes_body(const net::Request& request) const;
    // Whether the handler reads this request's body in pieces.
    bool streams(const net::Request& request) const;
    // The 413 answer to a body above that limit: the route's own, else the plain one.
    net::Response too_large(const net::Request& request) const;
    // The answer from the head alone, if there is one. Local: the loopback
    // guard, the VM-guest refusal, no route, a JSON route's content type and,
    // for a route without a JSON body, its key; then Route::head_check (the
    // only check of the Plain frame).
    std::optional<net::Response> head_check(const net::Request& request) const;
    const RouteTable& routes() const { return routes_; }

private:
    struct Compiled {
        PathPattern pattern;
        const Route* route;
        bool any_method;
    };
    // First match of method and path.
    const Compiled* search(const net::Request& req) const;
    // The match route_head() kept in the request, else a search.
    const Compiled* routed(const net::Request& req) const;
    const Route* find(const net::Request& req) const;
    // The loopback guard and the VM-guest refusal.
    std::optional<net::Response> guard_refusal(const Route* route, const net::Request& req) const;
    // The route's key rule for a key carried in a header.
    std::optional<net::Response> key_refusal(const Route* route, const net::Request& req) const;
    // The answer instead of the handler's: no route, a JSON body it cannot
    // read, a refused key; none lets the handler run (call.body is then read).
    std::optional<net::Response> before_handler(const Route* route, Call& call) const;

    RouteTable routes_;
    std::vector<Compiled> compiled_;
    // The routes a path can match, in table order, by the path's first two
    // segments ("/api/wallet"); a path with no entry tries `anywhere_` only,
    // the routes whose leading literal ends before those segments do.
    std::map<std::string, std::vector<const Compiled*>, std::less<>> by_segments_;
    std::vector<const Compiled*> anywhere_;
    RestContext ctx_;
    Frame frame_ = Frame::Local;
    // Any web page the user opens can send requests here without end.
    std::shared_ptr<fennimar_utils::log::RepeatedWarning> refused_ =
        std::make_shared<fennimar_utils::log::RepeatedWarning>();
};

// Loopback guard: Host must name a loopback address with our port (or one of
// `extra_hosts`), an Origin, when present, must be our own, and a request the
// browser says comes from another site must carry our Origin (a top-level
// navigation to the pages excepted).
bool host_allowed(const net::Request& req, const std::vector<std::string>& extra_hosts);
bool origin_allowed(const net::Request& req);
// Another account's connection is refused everywhere; one whose account could
// not be established reaches only routes that need a key.
std::optional<net::Response> account_refusal(const net::Request& req, bool keyed);
// Whether the device's web session stands in for the key on this request:
// the rule holds and the connection is known to be the user's own.
bool web_session_serves(const RestContext& ctx, const net::Request& req);
// The browser's fetch metadata (Sec-Fetch-Site) names a site other than ours.
bool fetched_from_elsewhere(const net::Request& req);
// No Origin, or one of our pages.
bool origin_ours(const net::Request& req);

// The no-cache rule applied to every REST response.
void apply_no_cache(std::string_view path, net::Response& res);

}  // namespace velantrine::server
