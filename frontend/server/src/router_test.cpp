/*
 * Drives the router without a socket: requests are built by hand, run through handle() and judged
 * by status, headers and the JSON that the test routes echo back. Most tests walk a table of
 * cases, in which an empty string stands for a header left out or a route not found. The fixture's
 * context is copied into each router, but its state is shared, so state written later still takes
 * effect while other context fields must be set before the router is built.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "support/run_async.hpp"

namespace velantrine::server {
namespace {

using net::Request;
using net::Response;
using vtn::testing::run_async;

// The default host of make() and the hosts and origins in the tables spell this number out, so
// they have to change together with it.
constexpr std::uint16_t kPort = 4711;

// Builds a request without a query, so target and path are equal; the path is copied before it is
// moved from. The connection's origin keeps its default, and an empty `host` leaves the Host
// header out entirely.
Request make(std::string method, std::string path, std::string host = "127.0.0.1:4711") {
    Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = std::move(path);
    r.local_port = kPort;
    if (!host.empty()) r.headers.emplace_back("Host", std::move(host));
    return r;
}

// A route that reports its own name and the decoded values, so a test can see which entry of the
// table answered and with what.
Route echo(std::string method, std::string pattern, std::string name, KeyRule key = KeyRule::None) {
    Route r;
    r.method = std::move(method);
    r.pattern = std::move(pattern);
    r.key = key;
    // The coroutine reads `name` from the closure, which has to outlive it; the router's route
    // table holds the closure for that long.
    r.handler = [name](Call& c) -> boost::asio::awaitable<Response> {
        nlohmann::json j{{"route", name}, {"params", c.params}};
        // Null means the router stored no body, so the field is absent for routes that take none.
        if (!c.body.is_null()) j["body"] = c.body;
        co_return Response::json(200, j);
    };
    return r;
}

// Supplies an empty state for each test, so tokens added in one do not reach another.
struct RouterTest : ::testing::Test {
    RestContext ctx{.state = std::make_shared<state::StateLock>()};

    // Takes the request by value: the caller's copy is not changed by handle(), while a route kept
    // by route_head() travels along in the copy.
    Response call(const Router& router, Request req) { return run_async(router.handle(req)); }
    static std::string route_of(const Response& r) {
        // Anything but a 200 gives an empty name, which lets the tables below write "" where no
        // route should answer.
        return r.status == 200 ? nlohmann::json::parse(r.body).at("route").get<std::string>() : "";
    }
};

// Tests the pattern class alone. The cases mark its edges: a segment must not be empty or contain
// a slash, a tail may be empty but needs the slash before it, and an encoded slash is decoded only
// after the split.
TEST(PathPatternTest, MatchesSegmentsAndTails) {
    struct Case {
        std::string pattern, path;
        bool matches;
        std::map<std::string, std::string> params;
    };
    const std::vector<Case> cases = {
        {"/api/ping", "/api/ping", true, {}},
        {"/api/ping", "/api/ping/", false, {}},
        {"/api/domains/{id}", "/api/domains/abc", true, {{"id", "abc"}}},
        {"/api/domains/{id}", "/api/domains/", false, {}},
        {"/api/domains/{id}", "/api/domains/a/b", false, {}},
        {"/api/domains/{id}/assign", "/api/domains/x%20y/assign", true, {{"id", "x y"}}},
        {"/api/{tail:.*}", "/api/", true, {{"tail", ""}}},
        {"/api/{tail:.*}", "/api", false, {}},
        {"/api/{tail:.*}", "/api/a/b%2Fc", true, {{"tail", "a/b/c"}}},
        {"/x/{a}/{b}", "/x/1/2", true, {{"a", "1"}, {"b", "2"}}},
        {"/x/{a}", "/x/%zz", false, {}},  // broken percent-encoding never matches
    };
    for (const auto& c : cases) {
        auto m = PathPattern(c.pattern).match(c.path);
        EXPECT_EQ(m.has_value(), c.matches) << c.pattern << " vs " << c.path;
        // Values are compared only where a match was expected; an unwanted match has already
        // failed on the line above.
        if (m && c.matches) {
            EXPECT_EQ(*m, c.params) << c.pattern << " vs " << c.path;
        }
    }
}

// Covers the order of the table, first inside one bucket and then between routes that are bound to
// a bucket and those that are tried for every path.
TEST_F(RouterTest, FirstMatchWinsAndMethodMismatchFallsThrough) {
    Router router({echo("GET", "/api/feeds/news/categories", "categories"), echo("GET", "/api/feeds/news/{id}", "get"),
                   echo("POST", "/api/settings", "set"), echo("*", "/api/{tail:.*}", "proxy")},
                  ctx);
    // Both feed routes fit this path and share the bucket "/api/feeds", so the earlier one has to
    // win.
    EXPECT_EQ(route_of(call(router, make("GET", "/api/feeds/news/categories"))), "categories");
    EXPECT_EQ(route_of(call(router, make("GET", "/api/feeds/news/42"))), "get");
    EXPECT_EQ(route_of(call(router, make("POST", "/api/settings"))), "set");
    // The path fits the POST route, but the method does not, so the search goes on to the
    // catch-all instead of answering with an error.
    EXPECT_EQ(route_of(call(router, make("PUT", "/api/settings"))), "proxy");
    auto none = call(router, make("GET", "/nothing"));
    EXPECT_EQ(none.status, 404u);
    // A missing route has an empty body, unlike the guard's refusals, which carry a JSON error.
    EXPECT_TRUE(none.body.empty());

    // Table order holds between routes with a literal start and routes without one.
    Router mixed({echo("GET", "/api/a/one", "one"), echo("GET", "/ap{rest:.*}", "any"), echo("GET", "/api/a/two", "two"),
                  echo("GET", "/api/b", "b"), echo("GET", "/api/{x}/three", "three")},
                 ctx);
    // The bucket "/api/a" holds one, any, two and three in this order, so "/api/a/two" stops at
    // "any". "/api/b" gets "any" as well, although its bucket comes from a later route. "/api/zzz"
    // has no bucket and falls back to the unkeyed routes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/a/one", "one"}, {"/api/a/two", "any"}, {"/api/zzz", "any"}, {"/api/b", "any"}, {"/b", ""},
    };
    for (const auto& [path, route] : cases) EXPECT_EQ(route_of(call(mixed, make("GET", path))), route) << path;
    // Here an unkeyed route stands between two of the same bucket: "/api/b" holds b, three and c.
    // "/api/b/three" passes over the first and takes the second, while "/api/b/d" runs through all
    // three without a match.
    Router late({echo("GET", "/api/b", "b"), echo("GET", "/api/{x}/three", "three"), echo("GET", "/api/b/c", "c")}, ctx);
    const std::vector<std::pair<std::string, std::string>> late_cases = {
        {"/api/b", "b"}, {"/api/b/three", "three"}, {"/api/b/c", "c"}, {"/api/q/three", "three"}, {"/api/b/d", ""},
    };
    for (const auto& [path, route] : late_cases) EXPECT_EQ(route_of(call(late, make("GET", path))), route) << path;
}

// Sends no fetch metadata, so the result rests on Host and Origin alone.
TEST_F(RouterTest, LoopbackGuardRefusesForeignHostsAndOrigins) {
    Route agent = echo("GET", "/api/native/boxes/{id}/agent", "agent");
    // The extra name belongs to this one route; the table also sends it to "/api/ping", where it
    // must be refused.
    agent.extra_hosts = {"10.0.2.2"};
    Router router({echo("GET", "/api/ping", "ping"), agent}, ctx);
    struct Case {
        std::string path, host, origin;
        unsigned status;
    };
    // A host without a port means port 80 and so fails against 4711. An https origin fails
    // although its name and port fit. The unknown path with a foreign host gives 403, which shows
    // that the guard runs before the 404.
    const std::vector<Case> cases = {
        {"/api/ping", "127.0.0.1:4711", "", 200},
        {"/api/ping", "localhost:4711", "", 200},
        {"/api/ping", "LOCALHOST:4711", "", 200},
        {"/api/ping", "[::1]:4711", "", 200},
        {"/api/ping", "evil.example:4711", "", 403},
        {"/api/ping", "evil.example", "", 403},
        {"/api/ping", "127.0.0.1:4712", "", 403},
        {"/api/ping", "127.0.0.1", "", 403},
        {"/api/ping", "", "", 403},
        {"/api/ping", "10.0.2.2:4711", "", 403},
        {"/api/ping", "127.0.0.1:4711", "http://localhost:4711", 200},
        {"/api/ping", "127.0.0.1:4711", "http://127.0.0.1:4711", 200},
        {"/api/ping", "127.0.0.1:4711", "http://evil.example", 403},
        {"/api/ping", "127.0.0.1:4711", "http://localhost:9999", 403},
        {"/api/ping", "127.0.0.1:4711", "https://localhost:4711", 403},
        {"/api/ping", "127.0.0.1:4711", "null", 403},
        {"/api/native/boxes/b1/agent", "10.0.2.2:4711", "", 200},
        {"/nothing", "evil.example:4711", "", 403},
    };
    for (const auto& c : cases) {
        auto req = make("GET", c.path, c.host);
        if (!c.origin.empty()) req.headers.emplace_back("Origin", c.origin);
        auto res = call(router, req);
        EXPECT_EQ(res.status, c.status) << c.path << " host=" << c.host << " origin=" << c.origin;
        // A refusal must still be JSON with an "error" field, so that clients can read it like any
        // other API error.
        if (res.status == 403) {
            EXPECT_TRUE(nlohmann::json::parse(res.body).contains("error"));
        }
    }
}

// The last route catches every path and method and no route needs a key, so a 403 in this table
// can come only from the guard, not from a missing route.
TEST_F(RouterTest, GuardBelievesWhereTheBrowserSaysARequestComesFrom) {
    Router router({echo("GET", "/api/web/dashboard", "api"), echo("POST", "/api/web/dashboard", "api"),
                   echo("*", "/{tail:.*}", "pages")},
                  ctx);
    // The two loopback spellings are different sites to a browser, yet both count as our own
    // origin.
    const std::string ours = "http://localhost:4711", ours_ip = "http://127.0.0.1:4711";
    struct Case {
        std::string method, path, site, origin, mode, dest;
        unsigned status;
    };
    // The last rows each spoil one condition of a page navigation: the path is an API, the
    // destination is a frame, the mode is not "navigate", the method is POST, or the path merely
    // begins with the same letters as "/web".
    const std::vector<Case> cases = {
        // A program, or a web view without fetch metadata: as before.
        {"GET", "/api/web/dashboard", "", "", "", "", 200},
        {"POST", "/api/web/dashboard", "", ours, "", "", 200},
        {"GET", "/api/web/dashboard", "", "http://evil.example", "", "", 403},
        // Our own pages, and an address typed or bookmarked.
        {"GET", "/api/web/dashboard", "same-origin", "", "cors", "empty", 200},
        {"POST", "/api/web/dashboard", "same-origin", ours, "cors", "empty", 200},
        {"GET", "/web/", "none", "", "navigate", "document", 200},
        // Another site: an <img>, a no-cors fetch, a form.
        {"GET", "/api/web/dashboard", "cross-site", "", "no-cors", "image", 403},
        {"GET", "/api/web/dashboard", "same-site", "", "no-cors", "image", 403},
        {"GET", "/api/web/dashboard", "Cross-Site", "", "no-cors", "image", 403},
        {"GET", "/api/web/dashboard", "somewhere", "", "no-cors", "image", 403},
        {"POST", "/api/web/dashboard", "cross-site", "http://evil.example", "cors", "empty", 403},
        {"POST", "/api/web/dashboard", "cross-site", "null", "navigate", "document", 403},
        // The web view loads localhost and may call 127.0.0.1 with that Origin.
        {"POST", "/api/web/dashboard", "cross-site", ours, "cors", "empty", 200},
        {"GET", "/api/web/dashboard", "same-site", ours_ip, "cors", "empty", 200},
        // A link from anywhere opens the pages, never an API.
        {"GET", "/web/", "cross-site", "", "navigate", "document", 200},
        {"HEAD", "/web/wallet", "cross-site", "", "navigate", "document", 200},
        {"GET", "/docs/index.html", "cross-site", "", "navigate", "document", 200},
        {"GET", "/static/app.js", "same-site", "", "navigate", "document", 200},
        {"GET", "/api/web/dashboard", "cross-site", "", "navigate", "document", 403},
        {"GET", "/web/", "cross-site", "", "navigate", "iframe", 403},
        {"GET", "/web/", "cross-site", "", "no-cors", "document", 403},
        {"POST", "/web/", "cross-site", "", "navigate", "document", 403},
        {"GET", "/webhooks", "cross-site", "", "navigate", "document", 403},
    };
    for (const auto& c : cases) {
        auto req = make(c.method, c.path);
        const std::pair<const char*, const std::string*> headers[] = {
            {"Sec-Fetch-Site", &c.site}, {"Origin", &c.origin}, {"Sec-Fetch-Mode", &c.mode}, {"Sec-Fetch-Dest", &c.dest}};
        // Skipping empty values matters: an absent Sec-Fetch-Site is let through, while one sent
        // with an empty value would count as another site.
        for (const auto& [name, value] : headers)
            if (!value->empty()) req.headers.emplace_back(name, *value);
        EXPECT_EQ(call(router, req).status, c.status)
            << c.method << " " << c.path << " site=" << c.site << " origin=" << c.origin << " mode=" << c.mode
            << " dest=" << c.dest;
    }
}

// Both requests carry an accepted Host, so the first 403 comes from the guest rule and not from
// the host check.
TEST_F(RouterTest, GuestConnectionsReachOnlyGuestRoutes) {
    Route agent = echo("GET", "/agent", "agent");
    agent.guest_ok = true;
    Router router({echo("GET", "/api/ping", "ping"), agent}, ctx);
    auto req = make("GET", "/api/ping");
    req.origin = net::ConnectionOrigin::VmGuest;
    EXPECT_EQ(call(router, req).status, 403u);
    // The assignment replaces the whole request, including its origin, which therefore has to be
    // set again.
    req = make("GET", "/agent");
    // The route asks for no key, so this also shows that a guest on a permitted route is not held
    // to the rule for unidentified accounts.
    req.origin = net::ConnectionOrigin::VmGuest;
    EXPECT_EQ(call(router, req).status, 200u);
}

// Three routes set the same caching header themselves, and only the path decides whether it
// survives.
TEST_F(RouterTest, NoCacheKeepsOwnCacheControlOnlyUnderApiAndShowcase) {
    auto with_cache = [](std::string pattern) {
        Route r;
        r.method = "GET";
        r.pattern = std::move(pattern);
        r.handler = [](Call&) -> boost::asio::awaitable<Response> {
            Response res = Response::text(200, "x");
            res.headers.emplace_back("Cache-Control", "public, max-age=604800");
            co_return res;
        };
        return r;
    };
    Router router({with_cache("/api/own"), with_cache("/static/img/showcase/{tail:.*}"), with_cache("/web/{tail:.*}"),
                   echo("GET", "/api/plain", "plain")},
                  ctx);
    struct Case {
        std::string path, cache_control;
        bool pragma;
    };
    const std::vector<Case> cases = {
        {"/api/own", "public, max-age=604800", false},
        {"/static/img/showcase/a.png", "public, max-age=604800", false},
        {"/web/index.html", "no-store, max-age=0", true},
        {"/api/plain", "no-store, max-age=0", true},
        {"/missing", "no-store, max-age=0", true},
    };
    for (const auto& c : cases) {
        auto res = call(router, make("GET", c.path));
        EXPECT_EQ(net::get_header(res.headers, "Cache-Control").value_or(""), c.cache_control) << c.path;
        EXPECT_EQ(net::get_header(res.headers, "Pragma").has_value(), c.pragma) << c.path;
    }
}

TEST_F(RouterTest, EveryAdmittedRequestStampsActivity) {
    Router router({echo("GET", "/api/ping", "ping")}, ctx);
    // The stamp is one value for the whole process and earlier tests have moved it, so it is set
    // to a known low number first.
    LAST_ACTIVITY.store(1);
    call(router, make("GET", "/api/ping", "evil.example:4711"));
    EXPECT_EQ(LAST_ACTIVITY.load(), 1);  // a refused request is no local activity
    // A 404 counts as activity because the request passed the guard. It must follow the refused
    // request, or the check for an unchanged stamp would fail.
    call(router, make("GET", "/no-such-path"));
    EXPECT_GT(LAST_ACTIVITY.load(), 1);
    // Holds as long as less than a second passes between the stamp and this line.
    EXPECT_EQ(idle_secs(), 0);
}

// Each case breaks one stage, and the status tells which stage answered first.
TEST_F(RouterTest, JsonBodyIsReadBeforeTheKeyCheck) {
    Route r = echo("POST", "/api/settings", "set", KeyRule::Key);
    r.body = BodyKind::Json;
    // A plain text search stands in for reading a record: it sees the raw body, after the router
    // has already parsed it as JSON.
    r.check_body = [](std::string_view body) -> fennimar_utils::Status {
        if (body.find("\"network\"") == std::string_view::npos) return fennimar_utils::err("missing field `network`");
        return {};
    };
    Router router({r}, ctx);
    // The router already exists here, but it shares the state through a pointer, so the new token
    // is valid for the requests below.
    ctx.state->write([](state::AppState& s) { s.admin_tokens.insert("tok"); });
    struct Case {
        std::string content_type, body;
        bool auth;
        unsigned status;
    };
    // The first and third rows have no token and still expect 400, since the body is judged first.
    // The second has a good token and body but fails on its content type. The fourth passes the
    // body checks and stops at the key with 401.
    const std::vector<Case> cases = {
        {"application/json", "{not json", false, 400},
        {"text/plain", R"({"network":"x"})", true, 400},
        {"application/json", R"({"other":1})", false, 400},
        {"application/json", R"({"network":"x"})", false, 401},
        {"application/json", R"({"network":"x"})", true, 200},
        {"application/json; charset=utf-8", R"({"network":"x"})", true, 200},
    };
    for (const auto& c : cases) {
        auto req = make("POST", "/api/settings");
        req.headers.emplace_back("Content-Type", c.content_type);
        if (c.auth) req.headers.emplace_back("Authorization", "Bearer tok");
        req.body = c.body;
        auto res = call(router, req);
        EXPECT_EQ(res.status, c.status) << c.content_type << " " << c.body;
        if (res.status == 200) {
            // The handler echoes call.body, so this proves that the parsed body reached it.
            EXPECT_EQ(nlohmann::json::parse(res.body).at("body").at("network"), "x");
        }
    }
}

// Compares limits and streaming for a raw route, one that decides per request, one without a body
// and an unknown path.
TEST_F(RouterTest, BodyLimitFollowsTheRoute) {
    Route raw = echo("POST", "/upload", "upload");
    raw.body = BodyKind::Raw;
    raw.body_limit = 50u * 1024 * 1024;
    Route streamed = echo("POST", "/files/{name}", "files");
    streamed.body = BodyKind::Raw;
    streamed.body_limit = 1000;
    // Returns a limit for one path only: "/files/big" gets 5000 and streams, while "/files/small"
    // falls back to the body_limit of 1000 and is read whole.
    streamed.stream_limit = [](const Request& r) -> std::optional<std::size_t> {
        if (r.path == "/files/big") return 5000;
        return std::nullopt;
    };
    Router router({raw, streamed, echo("GET", "/api/ping", "ping")}, ctx);
    struct Case {
        const char* method;
        const char* path;
        std::size_t limit;
        bool streams;
    };
    // A GET route without a body and a path without a route share the general limit, so neither is
    // unlimited.
    for (const auto& c : std::vector<Case>{{"POST", "/upload", 50u * 1024 * 1024, false},
                                           {"GET", "/api/ping", kJsonBodyLimit, false},
                                           {"POST", "/other", kJsonBodyLimit, false},
                                           {"POST", "/files/big", 5000, true},
                                           {"POST", "/files/small", 1000, false}}) {
        EXPECT_EQ(router.body_limit(make(c.method, c.path)), c.limit) << c.path;
        EXPECT_EQ(router.streams(make(c.method, c.path)), c.streams) << c.path;
        // The same questions again with the route kept in the request: the answers must not depend
        // on whether the table was searched once or each time.
        Request kept = make(c.method, c.path);
        EXPECT_EQ(router.route_head(kept), c.limit) << c.path;
        EXPECT_EQ(router.streams(kept), c.streams) << c.path;
    }
}

// Goes through what a kept route can meet: the same request, a changed path, another router and no
// match at all.
TEST_F(RouterTest, RouteFoundFromTheHeadServesOnlyItsOwnRequest) {
    Router router({echo("GET", "/a/{id}", "a"), echo("GET", "/b", "b")}, ctx);
    Router other({echo("GET", "/a/{id}", "other")}, ctx);
    Request kept = make("GET", "/a/x%20y");
    router.route_head(kept);
    const auto res = call(router, kept);
    EXPECT_EQ(route_of(res), "a");
    // The search from the head only checks the encoding; the decoded value shows that handle()
    // still builds the values for a kept route.
    EXPECT_EQ(nlohmann::json::parse(res.body).at("params").at("id"), "x y");

    Request moved = make("GET", "/a/1");
    router.route_head(moved);
    // The kept route "/a/{id}" does not fit "/b", so handle() has to notice this and search again.
    moved.path = moved.target = "/b";
    EXPECT_EQ(route_of(call(router, moved)), "b");

    Request elsewhere = make("GET", "/a/1");
    router.route_head(elsewhere);
    // The kept pointer lies outside the second router's own entries, so it is ignored there.
    // Following it would answer "a" instead of "other".
    EXPECT_EQ(route_of(call(other, elsewhere)), "other");

    // Here the request keeps the mark for "searched, no route", which has to end in a 404 and not
    // be taken for an entry of the table.
    Request unknown = make("GET", "/nowhere");
    router.route_head(unknown);
    EXPECT_EQ(call(router, unknown).status, 404u);
}

// The callback is set before the router copies the context, and it captures the flag by reference,
// so flipping the flag later changes the answer of the same router.
TEST_F(RouterTest, WebSessionRuleStandsInForTheKey) {
    bool session_serves = false;
    ctx.web_session_serves = [&] { return session_serves; };
    Router router({echo("GET", "/api/native/provider/state", "provider", KeyRule::KeyOrWebSession),
                   echo("GET", "/api/settings", "settings", KeyRule::Key)},
                  ctx);
    // The session does not serve yet, so the rule falls back to the token, which is missing.
    EXPECT_EQ(call(router, make("GET", "/api/native/provider/state")).status, 401u);
    session_serves = true;
    EXPECT_EQ(call(router, make("GET", "/api/native/provider/state")).status, 200u);
    // The session serves now, but a route with the plain Key rule does not ask it and still wants
    // the token.
    EXPECT_EQ(call(router, make("GET", "/api/settings")).status, 401u);
}

}  // namespace
}  // namespace velantrine::server
