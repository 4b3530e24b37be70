/*
 * Checks the proxy's rules and its live traffic against fake backends on loopback ports. The first
 * group calls pure helpers with tables of inputs and expected results, so no server runs. The live
 * group registers replies on the fake backend, starts the server with serve(), sends requests with
 * fetch() and compares both what the caller got and what the backend recorded; a few tests call
 * http_proxy directly instead. Redirect tests also use process-wide state (environment variables,
 * the redirect seam, the list of own ports), which has to be put back before another test runs.
 * The backend address has to be in the environment before serve(), because the server takes it at
 * start-up.
 */
#include "backend/proxy.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/log.hpp"
#include "log_capture_test.hpp"
#include "backend/proxy_fixture_test.hpp"
#include "domains/tunnel.hpp"
#include "fennimar_utils/redirect.hpp"
#include "support/heap_peak.hpp"
#include "support/scoped_env.hpp"

namespace velantrine::server::backend::proxy {
namespace {

namespace asio = boost::asio;
namespace http = fennimar_utils::http;
using net::Headers;
using net::Request;
using net::Response;
using testing::kLocalToken;
using vtn::testing::run_async;

// Gathers the values of a repeated header in the order they stand, matching the name without
// regard to case. Comparing the whole list lets a test notice a second Cookie or a lost X-Trace,
// which a lookup of a single value would hide. An absent header gives an empty list.
std::vector<std::string> all_values(const Headers& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (net::iequals(k, name)) out.push_back(v);
    return out;
}

TEST(ProxyRules, LoopbackHosts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost:5000", true}, {"127.0.0.1:5000", true}, {"127.0.0.1", true},  {"127.8.9.10:1", true},
        {"0.0.0.0:80", true},     {"[::1]:5000", false},     {"example.com", false}, {"LOCALHOST:5000", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(ProxyRules, SessionCookieNormalisedForTheLoopbackOrigin) {
    // Browsers accept SameSite=None only together with Secure, so once Secure is dropped for a
    // plain-HTTP origin, None has to become Lax. In the second row the text is split at the
    // semicolons and trimmed: "secure" and the empty part go, "samesite = NONE" becomes
    // SameSite=Lax in its place, and Max-Age=60 stays last. Strict is left alone. A cookie of
    // another name, in other capitals or with a leading space is returned unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vtn_web=abc; Path=/; Secure; HttpOnly; SameSite=None", "vtn_web=abc; Path=/; HttpOnly; SameSite=Lax"},
        {"vtn_web=abc;secure;; samesite = NONE ;Max-Age=60", "vtn_web=abc; SameSite=Lax; Max-Age=60"},
        {"vtn_web=abc; SameSite=Strict", "vtn_web=abc; SameSite=Strict"},
        {"other=1; Secure; SameSite=None", "other=1; Secure; SameSite=None"},
        {" vtn_web=abc; Secure", " vtn_web=abc; Secure"},
        {"VTN_WEB=abc; Secure", "VTN_WEB=abc; Secure"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_localhost_cookie(in), out) << in;
}

// The browser's session is the store's: its own vtn_web never goes on, and
// its other cookies stay as they came.
TEST(ProxyRules, TheStoresSessionTakesThePlaceOfTheBrowsers) {
    WebSessionStore with_token(std::nullopt);
    with_token.set_token("T");
    WebSessionStore empty(std::nullopt);
    // An empty optional in cookie means the browser sent no Cookie header, and one in sent means
    // none goes to the backend. The store pointer may be null, which stands for having no store;
    // otherwise it points at the two local stores, which outlive the table.
    struct Case {
        const WebSessionStore* store;
        std::optional<std::string> cookie;
        std::optional<std::string> sent;
    };
    // The browser's own session is cut out first and the store's is appended last, so "a=1;
    // vtn_web; b=2" becomes "a=1; b=2; vtn_web=T". Even a nameless or empty vtn_web entry is
    // removed. With an empty store and nothing to cut, "a=1;b=2" keeps its spacing; if cutting
    // leaves nothing, as with "vtn_web=old", the header is dropped rather than sent empty.
    const std::vector<Case> cases = {
        {&with_token, std::nullopt, "vtn_web=T"},
        {&with_token, "", "vtn_web=T"},
        {&with_token, "a=1; b=2", "a=1; b=2; vtn_web=T"},
        {&with_token, "a=1;  vtn_web=mine", "a=1; vtn_web=T"},
        {&with_token, "a=1; vtn_web = mine ", "a=1; vtn_web=T"},
        {&with_token, "vtn_web=T", "vtn_web=T"},
        // The session is the cookie of that exact name, with a value.
        {&with_token, "vtn_webx=1", "vtn_webx=1; vtn_web=T"},
        {&with_token, "vtn_web_pref=1", "vtn_web_pref=1; vtn_web=T"},
        {&with_token, "VTN_WEB=x", "VTN_WEB=x; vtn_web=T"},
        {&with_token, "vtn_web=", "vtn_web=T"},
        {&with_token, "a=1; vtn_web; b=2", "a=1; b=2; vtn_web=T"},
        {&empty, "vtn_web_pref=1", "vtn_web_pref=1"},
        {&empty, "a=1;b=2", "a=1;b=2"},
        // Signed out, an earlier account's session stays behind too.
        {&empty, "a=1; vtn_web=old", "a=1"},
        {&empty, "vtn_web=old", std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The view borrows the text held by the case, which lives for the whole loop. It stays
        // empty when the case has no cookie, so that an absent header and an empty one are tried
        // separately.
        std::optional<std::string_view> cookie;
        if (c.cookie) cookie = *c.cookie;
        EXPECT_EQ(ensure_session_cookie(c.store, cookie), c.sent) << c.cookie.value_or("<none>");
    }
}

TEST(ProxyRules, UpgradeIsReadFromTheConnectionHeaderAlone) {
    // The header is a comma-separated list of words, each trimmed and compared whole without
    // regard to case. That is why "keep-alive, UPGRADE" counts while "upgraded" does not, and a
    // control character inside the word spoils the match. None of the rows sets an Upgrade header,
    // so the answer cannot come from there.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"Upgrade", true}, {"keep-alive, UPGRADE", true}, {" upgrade ", true},
        {"keep-alive", false}, {"upgraded", false}, {std::nullopt, false}, {"up\x01grade", false},
    };
    for (const auto& [connection, upgrade] : cases) {
        Request r;
        if (connection) r.headers.emplace_back("Connection", *connection);
        EXPECT_EQ(is_ws_upgrade(r), upgrade) << connection.value_or("<none>");
    }
}

TEST(ProxyRules, BackendAddressIsUsedUnchanged) {
    Request r;
    // path and target differ here on purpose: the result has to come from target, since path has
    // already lost the question mark.
    r.path = "/api/x";
    r.target = "/api/x?";
    EXPECT_EQ(upstream_path(r), "/api/x?");  // a bare "?" stays
    r.target = r.path = "/api/x";
    // The columns are the configured address, the scheme and the rest. An address without a scheme
    // is taken as https, and a trailing slash or base path stays in the rest as written.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://127.0.0.1:9/", "http", "127.0.0.1:9/"},
        {"https://cloud.example/base", "https", "cloud.example/base"},
        {"cloud.example", "https", "cloud.example"},
    };
    for (const auto& [base, scheme, rest] : cases) {
        ::setenv("VELANTRINE_NATIVE_BACKEND", base.c_str(), 1);
        // backend_parts() reads the environment at the time of the call, so each row sees the
        // value just set. The variable is removed after the loop, or the last row's address would
        // be left for later code.
        EXPECT_EQ(backend_parts(), std::make_pair(scheme, rest)) << base;
    }
    ::unsetenv("VELANTRINE_NATIVE_BACKEND");
}

using Proxy = testing::LiveProxy;

TEST_F(Proxy, RequestReachesTheBackendAsSent) {
    serve();
    backend.reply("POST", "/api/things/a%2Fb", 201, "made");
    auto res = fetch("POST", "/api/things/a%2Fb?x=1&y=%20", {{"Content-Type", "text/plain"},
                                                              {"Authorization", "Bearer cloud-key"},
                                                              {"X-Trace", "1"},
                                                              {"X-Trace", "2"},
                                                              {"X-Bad", "caf\xc3\xa9"}},
                     "payload");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "made");
    const Request seen = last_backend_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/things/a%2Fb?x=1&y=%20");
    EXPECT_EQ(seen.body, "payload");
    EXPECT_EQ(seen.header("Authorization").value_or(""), "Bearer cloud-key");
    EXPECT_EQ(all_values(seen.headers, "X-Trace"), (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(seen.header("X-Bad"));
    // The backend sees its own address, not ours.
    EXPECT_EQ(seen.header("Host").value_or(""), backend.base_url().substr(7));

    // No reply is registered for this path, and none is needed: the backend records a request
    // before its answer matters here. The check is that a bare "?" survives the whole trip and not
    // just upstream_path().
    fetch("GET", "/api/q?");
    EXPECT_EQ(last_backend_request().target, "/api/q?");
}

TEST_F(Proxy, LocalAdminTokenNeverLeavesTheMachine) {
    serve();
    backend.reply("GET", "/api/anything", 200, "ok");
    std::string upper = kLocalToken;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Escapes just the first character of the token, so a token starting with "a" would start with
    // "%61". A plain text search of the query would miss this form; it has to be decoded before it
    // is compared.
    const std::string encoded = "%" + fmt::format("{:02X}", static_cast<int>(kLocalToken[0])) + kLocalToken.substr(1);
    struct Case {
        std::string target;
        Headers headers;
        std::string forwarded_target;
    };
    // Headers are tried with different capitals, separators and names, because the token is
    // recognised by its value wherever it stands. In a query, the parameter holding it is removed
    // whole and its neighbours keep their order: "?x=1&token=...&y=2" becomes "?x=1&y=2". When
    // nothing remains, the question mark goes too. The request itself still goes on and gets its
    // 200.
    const std::vector<Case> cases = {
        {"/api/anything", {{"Authorization", "Bearer " + kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Authorization", "bearer " + kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Authorization", "BEARER " + kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Authorization", "Bearer\t" + kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Authorization", "Bearer  " + kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Authorization", kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Authorization", "Bearer " + upper}}, "/api/anything"},
        {"/api/anything", {{"X-Api-Key", kLocalToken}}, "/api/anything"},
        {"/api/anything", {{"Cookie", "key=" + kLocalToken}}, "/api/anything"},
        {"/api/anything?x=1&token=" + kLocalToken + "&y=2", {}, "/api/anything?x=1&y=2"},
        {"/api/anything?token=" + upper, {}, "/api/anything"},
        {"/api/anything?token=" + encoded + "&x=1", {}, "/api/anything?x=1"},
        {"/api/anything?" + kLocalToken, {}, "/api/anything"},
    };
    for (const auto& c : cases) {
        const auto before = backend.requests().size();
        EXPECT_EQ(fetch("GET", c.target, c.headers).status, 200) << c.target;
        // Stops the test unless exactly one new request arrived. Otherwise last_backend_request()
        // could return the request of the row before, and the checks below would pass on the wrong
        // data.
        ASSERT_EQ(backend.requests().size(), before + 1) << c.target;
        const Request seen = last_backend_request();
        EXPECT_EQ(seen.target, c.forwarded_target);
        for (const auto& [name, value] : seen.headers) {
            // Values are lowered before the search so that the upper-case copy of the token is
            // found as well. This works as long as kLocalToken itself is written without capitals.
            std::string lowered = value;
            for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(lowered.find(kLocalToken), std::string::npos) << name << " of " << c.target;
        }
    }
    // Keys of the backend's own pass as they are.
    fetch("GET", "/api/anything?x=1", {{"Authorization", "Bearer other"}});
    EXPECT_EQ(last_backend_request().header("Authorization").value_or(""), "Bearer other");
    EXPECT_EQ(last_backend_request().target, "/api/anything?x=1");
}

TEST_F(Proxy, SessionCookieIsAddedToTheBrowsersCookies) {
    // The store is filled first and the cases then run through the live server, so they check that
    // http traffic gets the same treatment as direct calls of ensure_session_cookie().
    sessions->set_token("tok");
    serve();
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "vtn_web=tok"},
        {"theme=dark", "theme=dark; vtn_web=tok"},
        {"vtn_web=own; theme=dark", "theme=dark; vtn_web=tok"},
        {"vtn_web_pref=1", "vtn_web_pref=1; vtn_web=tok"},
        {"a=1; vtn_web=x", "a=1; vtn_web=tok"},
        {"vtn_web=", "vtn_web=tok"},
        {"VTN_WEB=x", "VTN_WEB=x; vtn_web=tok"},
    };
    for (const auto& [cookie, sent] : cases) {
        Headers h;
        if (cookie) h.emplace_back("Cookie", *cookie);
        fetch("GET", "/api/me", h);
        // Compares the full list of Cookie headers with a list of one, so a session sent in a
        // second Cookie header beside the browser's would fail too.
        EXPECT_EQ(all_values(last_backend_request().headers, "Cookie"), std::vector<std::string>{sent})
            << cookie.value_or("<none>");
    }
}

TEST_F(Proxy, ReplyPassesWithItsStatusHeadersAndBody) {
    serve();
    // The backend's reply carries the session and an unrelated cookie under the same header name,
    // so they have to be told apart by cookie name. Status 418 is an unusual one, which shows that
    // the code is passed on and not mapped to a common value.
    backend.reply_with_headers("GET", "/api/login", 418, "teapot",
                               {{"Set-Cookie", "vtn_web=new; Path=/; Secure; HttpOnly; SameSite=None"},
                                {"Set-Cookie", "other=1; Secure"},
                                {"Cache-Control", "max-age=60"},
                                {"X-Bad", "caf\xc3\xa9"}});
    auto res = fetch("GET", "/api/login");
    EXPECT_EQ(res.status, 418);
    EXPECT_EQ(res.body, "teapot");
    // The session stays with the store; the browser gets the other cookies.
    EXPECT_EQ(all_values(res.headers, "Set-Cookie"), (std::vector<std::string>{"other=1; Secure"}));
    EXPECT_EQ(http::header_value(res.headers, "Cache-Control").value_or(""), "max-age=60");
    EXPECT_FALSE(http::header_value(res.headers, "X-Bad"));
    EXPECT_EQ(http::header_value(res.headers, "Content-Length").value_or(""), "6");
    // The store receives the bare value "new": the attributes behind the first semicolon are not
    // part of the token.
    EXPECT_EQ(sessions->token(), "new");
    EXPECT_EQ(sessions->auth_mode(), "external");

    // No type of its own, no length, no cache rule: each gets our default.
    backend.server().on("GET", "/api/raw", [](const Request&) {
        Response r;
        // A streamed reply has no length known ahead, so the proxy has to send it in chunks. The
        // pieces "ab" and "cd" arrive as "abcd" after the client has joined them.
        r.stream = vtn::testing::pieces_source({"ab", "cd"}, std::chrono::milliseconds(0));
        return r;
    });
    auto raw = fetch("GET", "/api/raw");
    EXPECT_EQ(raw.body, "abcd");
    EXPECT_EQ(http::header_value(raw.headers, "Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(http::header_value(raw.headers, "Transfer-Encoding").value_or(""), "chunked");
    EXPECT_EQ(http::header_value(raw.headers, "Cache-Control").value_or(""), "no-store, max-age=0");
}

TEST_F(Proxy, TheSessionCookieOfAForeignHostIsTheStoresToo) {
    // The server only admits loopback hosts, so the handler is called directly.
    backend.reply_with_headers("GET", "/api/login", 200, "{}", {{"Set-Cookie", "vtn_web=new; Secure"}});
    // The handler is given the fixture's state and session store by hand, as no server fills the
    // context in a direct call. Without web_sessions the new session would have no store to go to.
    RestContext ctx;
    ctx.state = state;
    ctx.web_sessions = sessions;
    Request r;
    r.method = "GET";
    r.path = r.target = "/api/login";
    r.headers.emplace_back("Host", "cloud.example");
    // The lambda captures by reference, and the closure is a temporary that lives until the end of
    // this statement. run_async() finishes the coroutine within it; keeping the awaitable and
    // running it later would leave the captures dangling. The same pattern is used in the other
    // direct calls.
    auto res = run_async([&]() -> asio::awaitable<Response> {
        // With no path given, the request's own target is used, which is how the backend's
        // /api/login is reached. CallerGivenPathHeadersAndBodyWin covers the opposite, where the
        // arguments are filled.
        std::optional<std::string> no_path, no_body;
        Headers no_headers;
        co_return co_await http_proxy(r, ctx, std::move(no_path), std::move(no_headers), std::move(no_body));
    }());
    EXPECT_TRUE(all_values(res.headers, "set-cookie").empty());
    EXPECT_EQ(sessions->token(), "new");
}

TEST_F(Proxy, OnlyOurOwnPagesAndProgramsSetTheStoredSession) {
    // A web login its author approved: the token step answers with their session.
    const std::string token_step = "/api/auth/webauth/n1/token";
    backend.reply_with_headers("GET", token_step, 200, "{}", {{"Set-Cookie", "vtn_web=author; Path=/"}});
    serve();
    // Names this server as localhost, while the direct call below is addressed to 127.0.0.1. Both
    // are the same server, yet to a browser they are different origins, and one of the rows
    // depends on that.
    const std::string ours = "http://localhost:" + std::to_string(port());
    struct Case {
        std::string name;
        Headers headers;
        unsigned status;  // through the server
        bool observed;    // by the catch-all itself
    };
    // status and observed agree except in the row "same-site from our other name": the server lets
    // that request through with 200, but its reply does not replace the stored session. Requests
    // without any of these browser headers count as coming from a program. A typed address, marked
    // "none", counts as the user's own act.
    const std::vector<Case> cases = {
        {"program", {}, 200, true},
        {"own page", {{"Sec-Fetch-Site", "same-origin"}}, 200, true},
        {"own page with Origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", ours}}, 200, true},
        {"typed address", {{"Sec-Fetch-Site", "none"}}, 200, true},
        {"img of another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403, false},
        {"navigation of another site",
         {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 403, false},
        {"same-site", {{"Sec-Fetch-Site", "same-site"}}, 403, false},
        {"same-site from our other name", {{"Sec-Fetch-Site", "same-site"}, {"Origin", ours}}, 200, false},
        {"foreign Origin", {{"Origin", "http://evil.example"}}, 403, false},
    };
    RestContext ctx;
    ctx.state = state;
    ctx.web_sessions = sessions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is set back to "mine" before both halves of the round, since either may have
        // stored "author" and would then decide the next check in advance.
        sessions->set_token("mine");
        auto res = fetch("GET", token_step, c.headers);
        EXPECT_EQ(res.status, c.status);
        // The condition is the whole "status is 200 and observed", as && binds tighter than the
        // question mark. So 200 with observed gives "author", 200 without it gives "mine", and a
        // 403 gives "mine".
        EXPECT_EQ(sessions->token(), c.status == 200 && c.observed ? "author" : "mine");

        // Behind the guard the catch-all holds the same line.
        sessions->set_token("mine");
        Request r;
        r.method = "GET";
        r.path = r.target = token_step;
        // The direct call has no connection behind it, so the port and the Host header that a real
        // request would bring are filled in by hand.
        r.local_port = port();
        r.headers = c.headers;
        r.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port()));
        run_async([&]() -> asio::awaitable<Response> {
            std::optional<std::string> no_path, no_body;
            co_return co_await http_proxy(r, ctx, std::move(no_path), {}, std::move(no_body));
        }());
        EXPECT_EQ(sessions->token(), c.observed ? "author" : "mine");
    }
}

// Both the request and the caller supply a path and a body, with different values, so the recorded
// request shows which was used. No serve() is needed, as http_proxy is called directly with the
// fixture's state.
TEST_F(Proxy, CallerGivenPathHeadersAndBodyWin) {
    RestContext ctx;
    ctx.state = state;
    Request r;
    r.method = "POST";
    r.path = r.target = "/api/personas/p1/chat";
    r.body = "own body";
    r.headers.emplace_back("Host", "127.0.0.1:1");
    auto res = run_async([&]() -> asio::awaitable<Response> {
        std::optional<std::string> path = "/api/v1/chat/completions";
        std::optional<std::string> body = "ready body";
        Headers extra = {{"X-Persona-Id", "p1"}};
        co_return co_await http_proxy(r, ctx, std::move(path), std::move(extra), std::move(body));
    }());
    EXPECT_EQ(res.status, 404u);  // the fake backend knows no such path
    const Request seen = last_backend_request();
    EXPECT_EQ(seen.target, "/api/v1/chat/completions");
    EXPECT_EQ(seen.body, "ready body");
    EXPECT_EQ(seen.header("X-Persona-Id").value_or(""), "p1");
}

TEST_F(Proxy, RedirectsAreFollowedWithoutCarryingCredentialsAway) {
    // This server differs from the backend just by its port on 127.0.0.1. That is already another
    // origin, so the cookie and the key must be dropped on the way to it.
    vtn::testing::FakeHttpServer elsewhere;
    elsewhere.on("GET", "/landing", [](const Request&) { return Response::text(200, "elsewhere"); });
    backend.reply("GET", "/api/final", 200, "here");
    backend.reply_with_headers("GET", "/api/same", 302, "", {{"Location", "/api/final"}});
    backend.reply_with_headers("GET", "/api/away", 302, "", {{"Location", elsewhere.base_url() + "/landing"}});
    sessions->set_token("tok");
    serve();
    const Headers creds = {{"Authorization", "Bearer cloud-key"}};

    // A relative Location is resolved against the backend, so this hop stays on the same origin
    // and keeps both the store's session and the caller's Authorization header.
    auto same = fetch("GET", "/api/same", creds);
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(same.body, "here");
    EXPECT_EQ(last_backend_request().path, "/api/final");
    EXPECT_EQ(last_backend_request().header("Cookie").value_or(""), "vtn_web=tok");
    EXPECT_EQ(last_backend_request().header("Authorization").value_or(""), "Bearer cloud-key");

    auto away = fetch("GET", "/api/away", creds);
    EXPECT_EQ(away.status, 200);
    EXPECT_EQ(away.body, "elsewhere");
    // An assertion and not an expectation, because the next lines index the first recorded request
    // and would read past the end of an empty list.
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Cookie"));
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

TEST_F(Proxy, RedirectsChangeTheMethodOnlyWhereTheStatusSaysSo) {
    // Echoes the method and body with a space between them. A request turned into a GET without
    // its body therefore shows as "GET " with the trailing space, and an unchanged one as "PUT
    // data".
    backend.server().on("*", "/api/landed",
                        [](const Request& r) { return Response::text(200, r.method + " " + r.body); });
    for (int code : {301, 302, 303, 307, 308}) {
        // The status is captured by value because the handler runs after the loop has moved on.
        backend.server().on("*", "/api/moved" + std::to_string(code), [code](const Request&) {
            Response r = Response::empty(static_cast<unsigned>(code));
            r.headers.emplace_back("Location", "/api/landed");
            return r;
        });
    }
    serve();
    struct Case {
        int code;
        std::string method;
        std::string landed;
    };
    // For 301 and 302 a POST becomes a GET without its body, while the PUT under 301 is repeated
    // as it was. 303 turns PUT and DELETE into GET. 307 and 308 keep method and body.
    const std::vector<Case> cases = {
        {301, "POST", "GET "},     {302, "POST", "GET "},     {301, "PUT", "PUT data"},
        {303, "PUT", "GET "},      {303, "DELETE", "GET "},   {307, "POST", "POST data"},
        {308, "PATCH", "PATCH data"},
    };
    for (const auto& c : cases) {
        auto res = fetch(c.method, "/api/moved" + std::to_string(c.code), {}, "data");
        EXPECT_EQ(res.status, 200) << c.code << " " << c.method;
        EXPECT_EQ(res.body, c.landed) << c.code << " " << c.method;
    }
}

// A redirect is followed only where the request itself could have gone, on
// both of the proxy's paths: our own keep-alive client to a plain-HTTP
// backend, and curl (taken here because the environment names a proxy,
// which a loopback backend never goes through).
class ProxyRedirects : public Proxy, public ::testing::WithParamInterface<bool> {
protected:
    // Filled for the curl parameter alone. As members they last as long as the test object, so
    // requests made in the test body still see these settings.
    std::optional<vtn::testing::ScopedEnv> env;
    std::optional<vtn::testing::ScopedEnv> not_for;
    vtn::testing::FakeHttpServer elsewhere;  // another loopback port: allowed
    vtn::testing::FakeHttpServer watch;      // stands in for the watch server
    std::shared_ptr<domains::TunnelMap> tunnels = domains::new_tunnel_map();

    // The handlers are registered here, before a test calls its serve function. elsewhere and the
    // landing page name the method they received, which lets a test tell a repeated POST from a
    // GET.
    ProxyRedirects() {
        if (GetParam()) {
            env.emplace("http_proxy", "http://127.0.0.1:9");
            // The stand-in public name is reached directly, at the address judged.
            not_for.emplace("no_proxy", "cdn.public.test");
        }
        elsewhere.on("*", "/landing", [](const Request& r) { return Response::text(200, "landed " + r.method); });
        watch.on("*", "*", [](const Request&) { return Response::text(200, "watch reached"); });
        // The backend answers /api/to?status=N&url=U with a redirect there.
        backend.server().on("*", "/api/to", [](const Request& r) {
            const auto query = r.query;
            // Takes the three digits behind "status=" (7 characters) and everything behind "url="
            // (4 characters). The status must therefore have three digits and url must come last;
            // a location may then hold "&" of its own. Nothing is decoded here, so a
            // percent-encoded host reaches the proxy as the test wrote it.
            const auto status = query.substr(query.find("status=") + 7, 3);
            Response res = Response::empty(static_cast<unsigned>(std::stoi(status)));
            res.headers.emplace_back("Location", query.substr(query.find("url=") + 4));
            return res;
        });
        backend.server().on("*", "/api/final", [](const Request&) { return Response::text(200, "here"); });
    }
    // The seam is shared by the whole process. Clearing it here covers a test that ends early on a
    // failed assertion and would otherwise leave its names to the next one.
    ~ProxyRedirects() override { fennimar_utils::http::set_redirect_seam(std::nullopt); }

    // The server has to be started first, as its port is not known before that. The port of watch
    // is recorded as our own too, while that of elsewhere is left out: this is why a redirect to
    // elsewhere can be followed and one to watch is refused, though both are on loopback.
    void serve_recorded() {
        serve();
        // The server records its listeners as server.cpp does.
        tunnels->add_own_port(port());
        tunnels->add_own_port(watch.port());
    }
    std::string own(const std::string& path) const { return url(path); }
    // Gives the backend path that answers with the wanted redirect: to(307, "/api/final") is
    // "/api/to?status=307&url=/api/final".
    std::string to(int status, const std::string& location) const {
        return fmt::format("/api/to?status={}&url={}", status, location);
    }
};

TEST_P(ProxyRedirects, NeverLeadWhereTheRequestCouldNotHaveGone) {
    serve_recorded();
    const std::string other = fmt::format("127.0.0.1:{}", elsewhere.port());
    // Refusals name the target as scheme, host and port without its path, so the expected texts
    // are built from this form. A location without a port is reported with the default one, such
    // as ":80".
    const std::string rest = fmt::format("http://127.0.0.1:{}", port());
    struct Case {
        std::string method;
        int status;
        std::string location;
        // Left empty, the backend is judged as what it is, a loopback server. Set to Public, the
        // same backend is treated as a public one, which tests the stricter rule without leaving
        // the machine.
        std::optional<http::AddressClass> origin;  // the seam's class for the backend
        std::string answer;  // the body that reaches the browser
    };
    constexpr auto Public = http::AddressClass::Public;
    const std::vector<Case> cases = {
        {"POST", 307, own("/api/shutdown"), std::nullopt, fmt::format("backend unreachable: redirect to {} refused", rest)},
        {"DELETE", 308, own("/api/web/personas/local-1"), std::nullopt,
         fmt::format("backend unreachable: redirect to {} refused", rest)},
        {"POST", 307, fmt::format("http://localhost:{}/api/shutdown", port()), std::nullopt,
         fmt::format("backend unreachable: redirect to http://localhost:{} refused", port())},
        {"POST", 308, watch.base_url() + "/pair", std::nullopt,
         fmt::format("backend unreachable: redirect to {} refused", watch.base_url())},
        {"POST", 307, "/api/final", std::nullopt, "here"},
        {"POST", 307, "http://" + other + "/landing", std::nullopt, "landed POST"},
        {"GET", 302, "http://" + other + "/landing", Public,
         fmt::format("backend unreachable: redirect to http://{} refused", other)},
        {"GET", 302, fmt::format("http://localhost:{}/landing", elsewhere.port()), Public,
         fmt::format("backend unreachable: redirect to http://localhost:{} refused", elsewhere.port())},
        {"GET", 302, "http://169.254.169.254/latest", Public,
         "backend unreachable: redirect to http://169.254.169.254:80 refused"},
        {"GET", 302, "http://10.1.2.3:8080/x", Public, "backend unreachable: redirect to http://10.1.2.3:8080 refused"},
        {"GET", 302, fmt::format("http://cdn.public.test:{}/landing", elsewhere.port()), Public, "landed GET"},
        {"GET", 302, fmt::format("http://cdn.public.test:{}/landing", port()), Public,
         fmt::format("backend unreachable: redirect to http://cdn.public.test:{} refused", port())},
        // A name in percent-encoding is judged, pinned and reached decoded.
        {"GET", 302, fmt::format("http://cdn.%70ublic.test:{}/landing", elsewhere.port()), Public, "landed GET"},
        {"GET", 302, fmt::format("http://%63dn.public.test:{}/landing", port()), Public,
         fmt::format("backend unreachable: redirect to http://cdn.public.test:{} refused", port())},
        {"GET", 302, "http://cdn%2Fpublic.test/landing", Public,
         "backend unreachable: redirect to an invalid location refused"},
    };
    for (const auto& c : cases) {
        if (c.origin) {
            // A public stand-in name, resolved by the seam to the other server.
            http::set_redirect_seam(http::RedirectSeam{
                .origin_class = c.origin, .names = {{"cdn.public.test", {{"127.0.0.1", Public}}}}});
        } else {
            // Drops the seam of the row before, so that a row without a class is judged by the
            // backend's real address.
            http::set_redirect_seam(std::nullopt);
        }
        elsewhere.clear_requests();
        watch.clear_requests();
        auto res = fetch(c.method, to(c.status, c.location), {}, "payload");
        // The expected text also decides the expected status: a refusal is reported as 502 with
        // the reason as its body.
        const bool refused = c.answer.starts_with("backend unreachable");
        EXPECT_EQ(res.status, refused ? 502 : 200) << c.location;
        EXPECT_EQ(res.body, c.answer) << c.location;
        // The Location must not reach the browser, which would otherwise follow the redirect
        // itself and undo the refusal.
        EXPECT_FALSE(http::header_value(res.headers, "location")) << c.location;
        EXPECT_TRUE(watch.requests().empty()) << c.location;
        if (refused) {
            EXPECT_TRUE(elsewhere.requests().empty()) << c.location;
        }
    }
    // Nothing reached our own routes: the server still answers, its persona untouched.
    fennimar_utils::http::set_redirect_seam(std::nullopt);
    EXPECT_EQ(fetch("GET", "/api/ping").status, 200);
}

// Where only a proxy reaches out, a named hop goes through the proxy, which
// looks the name up itself: the name is held to the address rule as this
// machine resolves it, and one only the proxy knows is followed over https
// alone; this machine's own ports stay out of reach.
TEST_P(ProxyRedirects, ThroughTheEnvironmentsProxyANamedHopGoesByIt) {
    vtn::testing::FakeHttpServer proxy;
    // A client sends a plain-HTTP proxy the full address as the request target, so the echoed text
    // shows which address was asked for and that the request came this way.
    proxy.on("*", "*", [](const Request& r) { return Response::text(200, "proxied " + r.method + " " + r.target); });
    serve_recorded();
    // These names are resolved by the seam and not by the machine, each with its class given. A
    // name missing from the list, such as only.behind.proxy.invalid, stands for one that just the
    // proxy could know.
    http::set_redirect_seam(http::RedirectSeam{
        .origin_class = http::AddressClass::Public,
        .names = {{"lo.example.test", {{"127.0.0.1", http::AddressClass::Loopback}}},
                  {"nas.example.test", {{"192.168.1.20", http::AddressClass::Private}}},
                  {"cdn.example.test", {{"93.184.216.34", http::AddressClass::Public}}}}});
    // Set after the server has started, and the rows below still depend on these values. They
    // replace the fixture's settings for the curl parameter. Both spellings of the exclusion list
    // are cleared, since a leftover entry would send a hop directly instead of through the proxy.
    vtn::testing::ScopedEnv via("http_proxy", proxy.base_url().c_str());
    vtn::testing::ScopedEnv nothing_excluded("no_proxy", nullptr);
    vtn::testing::ScopedEnv nothing_excluded_upper("NO_PROXY", nullptr);
    struct Case {
        std::string method;
        int status;
        std::string location;
        std::string answer;
    };
    const std::string refused = "backend unreachable: redirect to ";
    // The name's class here decides, although the proxy would make the connection: lo and nas are
    // refused and cdn goes through. Our own ports are refused under localhost, a name ending in
    // .localhost, the plain address and the encoded "%6Cocalhost", where "%6C" is "l". The rows
    // use plain http; RedirectJudge covers https for the same kinds of name.
    const std::vector<Case> cases = {
        // No resolver of ours knows the name: over plain http it may be anything behind the proxy.
        {"GET", 302, "http://only.behind.proxy.invalid/landing",
         "backend unreachable: redirect to http://only.behind.proxy.invalid:80 refused"},
        {"POST", 307, "http://only.behind.proxy.invalid/x",
         "backend unreachable: redirect to http://only.behind.proxy.invalid:80 refused"},
        // A name that is loopback here, pointed at a service of this machine.
        {"POST", 307, fmt::format("http://lo.example.test:{}/via-proxy", elsewhere.port()),
         fmt::format("{}http://lo.example.test:{} refused", refused, elsewhere.port())},
        {"GET", 302, "http://nas.example.test/admin", refused + "http://nas.example.test:80 refused"},
        // A public name goes through the proxy.
        {"GET", 302, "http://cdn.example.test/landing", "proxied GET http://cdn.example.test/landing"},
        {"GET", 302, fmt::format("http://localhost:{}/api/ping", port()),
         fmt::format("{}http://localhost:{} refused", refused, port())},
        {"GET", 302, fmt::format("http://%6Cocalhost:{}/api/ping", port()),
         fmt::format("{}http://localhost:{} refused", refused, port())},
        {"POST", 307, fmt::format("http://app.localhost:{}/api/shutdown", port()),
         fmt::format("{}http://app.localhost:{} refused", refused, port())},
        {"POST", 307, fmt::format("http://127.0.0.1:{}/api/shutdown", port()),
         fmt::format("{}http://127.0.0.1:{} refused", refused, port())},
        {"POST", 308, watch.base_url() + "/pair", fmt::format("{}{} refused", refused, watch.base_url())},
    };
    for (const auto& c : cases) {
        proxy.clear_requests();
        auto res = fetch(c.method, to(c.status, c.location), {}, "payload");
        EXPECT_EQ(res.body, c.answer) << c.location;
        // A refusal has to come before any contact, so the proxy must have seen nothing. The two
        // checks after it hold for followed hops as well: those go to the proxy and not straight
        // to a local server.
        if (c.answer.starts_with(refused)) {
            EXPECT_TRUE(proxy.requests().empty()) << c.location;
        }
        EXPECT_TRUE(watch.requests().empty()) << c.location;
        EXPECT_TRUE(elsewhere.requests().empty()) << c.location;
    }
    // Left out of the proxy by NO_PROXY, the name is judged and pinned as without one.
    vtn::testing::ScopedEnv excluded("no_proxy", "example.invalid, .public.test");
    http::set_redirect_seam(http::RedirectSeam{.origin_class = http::AddressClass::Public,
                                               .names = {{"cdn.public.test", {{"127.0.0.1", http::AddressClass::Public}}}}});
    proxy.clear_requests();
    EXPECT_EQ(fetch("GET", to(302, fmt::format("http://cdn.public.test:{}/landing", elsewhere.port()))).body,
              "landed GET");
    EXPECT_TRUE(proxy.requests().empty());
    http::set_redirect_seam(std::nullopt);
}

TEST_P(ProxyRedirects, ThePersonaModelCallIsNotSteeredToOurOwnRoutes) {
    serve_recorded();
    // A 307 would repeat the POST with its body, so following it would call our own shutdown
    // route. The path is one the caller gave to http_proxy, which shows that the redirect rule
    // holds for such calls too and not just for requests passed on as they came.
    backend.server().on("POST", "/api/v1/chat/completions", [this](const Request&) {
        Response res = Response::empty(307);
        res.headers.emplace_back("Location", own("/api/shutdown"));
        return res;
    });
    RestContext ctx;
    ctx.state = state;
    Request r;
    r.method = "POST";
    r.path = r.target = "/api/web/chat/completions";
    r.headers.emplace_back("Host", "127.0.0.1:1");
    auto res = run_async([&]() -> asio::awaitable<Response> {
        std::optional<std::string> path = "/api/v1/chat/completions";
        std::optional<std::string> body = R"({"model":"m"})";
        Headers extra = {{"X-Persona-Id", "p1"}};
        co_return co_await http_proxy(r, ctx, std::move(path), std::move(extra), std::move(body));
    }());
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(res.body, fmt::format("backend unreachable: redirect to http://127.0.0.1:{} refused", port()));
    // An answer here means the server is still running, so the shutdown route was not reached.
    EXPECT_EQ(fetch("GET", "/api/ping").status, 200);
}

// A hop's address as it will be connected: an IPv4 address written inside
// IPv6 is judged as that IPv4 address, and a name only as it is looked up.
TEST(RedirectJudge, AddressesAreJudgedAsTheyAreReached) {
    constexpr std::uint16_t kOwn = 47001;
    // No server runs in this test, so a port is registered by hand to stand for one of ours. It is
    // removed again below, as the list is shared with later tests.
    http::add_own_port(kOwn);
    struct Case {
        std::string url;
        http::AddressClass origin;
        bool allowed;
    };
    constexpr auto Public = http::AddressClass::Public;
    constexpr auto Loopback = http::AddressClass::Loopback;
    const std::vector<Case> cases = {
        {"http://[::ffff:127.0.0.1]:47001/api/shutdown", Loopback, false},
        {"http://[::ffff:7f00:1]:47001/api/shutdown", Loopback, false},
        {"http://[::ffff:0:127.0.0.1]:47001/api/shutdown", Loopback, false},
        {"http://[::127.0.0.1]:47001/api/shutdown", Loopback, false},
        {"http://[::ffff:127.0.0.1]:8080/", Public, false},
        {"http://[::ffff:0:127.0.0.1]:8080/", Public, false},
        {"http://[::ffff:0:10.1.2.3]:8080/", Public, false},
        {"http://[64:ff9b::169.254.169.254]/latest", Public, false},
        {"http://[64:ff9b::10.0.0.1]/", Public, false},
        {"http://[::ffff:0:8.8.8.8]/", Public, true},
        {"http://[64:ff9b::8.8.8.8]/", Public, true},
        {"http://[2001:db8::1]/", Public, true},
        {"http://[::ffff:127.0.0.1]:8080/", Loopback, true},
        // Written encoded, a name is looked up decoded: never judged as written.
        {"http://%72ebind.test/", Public, false},
        {"http://rebind.test/", Public, true},
    };
    for (const auto& c : cases) {
        http::set_redirect_seam(http::RedirectSeam{.origin_class = c.origin,
                                                   .names = {{"rebind.test", {{"93.184.216.34", Public}}}}});
        // redirected_from marks the request as a hop and not a first request. The class of that
        // origin comes from the seam's origin_class.
        http::HttpRequest hop;
        hop.url = c.url;
        hop.redirected_from = "http://backend.test/";
        auto judged = run_async(http::judge_hop(hop));
        EXPECT_EQ(judged.has_value(), c.allowed) << c.url;
        if (judged && c.url.find("rebind") != std::string::npos) {
            // The entry is host, port and address, the form in which curl takes a fixed
            // resolution. Connecting by it uses the very address that was judged, so a second
            // lookup cannot lead elsewhere.
            EXPECT_EQ(*judged, std::vector<std::string>{"rebind.test:80:93.184.216.34"});
        }
    }
    http::set_redirect_seam(std::nullopt);
    http::remove_own_port(kOwn);

    // A hop named in percent-encoding goes on decoded; one that decodes to no
    // plain name goes nowhere.
    http::HttpRequest sent;
    sent.url = "http://backend.test/start";
    sent.follow_redirects = true;
    // The result has two layers. The outer one is present in all the cases here; the inner one
    // holds the next request, or tests false when the name is refused. Both have to be checked
    // before the address is read.
    const auto hop_to = [&](const std::string& location) {
        return http::redirect_hop(sent, 302, {{"Location", location}});
    };
    auto decoded = hop_to("http://%72ebind.TEST:8080/x?%72=1");
    ASSERT_TRUE(decoded && *decoded);
    // Just the host is decoded: "%72" becomes "r" there but stays as it is in the query, where
    // decoding could change its meaning. The port and the capitals of TEST are kept.
    EXPECT_EQ((*decoded)->url, "http://rebind.TEST:8080/x?%72=1");
    // "%31%32%37" is "127", so what looks like a name becomes a literal address. Decoding first
    // means the later judgement sees 127.0.0.1.
    auto literal = hop_to("http://%31%32%37.0.0.1:8080/");
    ASSERT_TRUE(literal && *literal);
    EXPECT_EQ((*literal)->url, "http://127.0.0.1:8080/");
    // Decoded, these hosts would hold a slash, a zero byte or a colon, characters that can end the
    // host part early or start a port. The hop is refused instead of being rebuilt around them.
    for (const std::string bad : {"http://a%2Fb.test/", "http://a%00b.test/", "http://a%3A1.test/"}) {
        auto refused = hop_to(bad);
        ASSERT_TRUE(refused) << bad;
        EXPECT_FALSE(*refused) << bad;
    }
}

// Through a proxy, a named hop: judged by what the name is here; a name
// unknown here is followed over https only, where a certificate must prove it.
TEST(RedirectJudge, ThroughAProxyANamedHopKeepsTheAddressRule) {
    // Both variables are set because the rows use both schemes, and each scheme has its own proxy
    // variable.
    vtn::testing::ScopedEnv via("http_proxy", "http://127.0.0.1:9");
    vtn::testing::ScopedEnv via_tls("https_proxy", "http://127.0.0.1:9");
    vtn::testing::ScopedEnv nothing_excluded("no_proxy", nullptr);
    vtn::testing::ScopedEnv nothing_excluded_upper("NO_PROXY", nullptr);
    constexpr auto Public = http::AddressClass::Public;
    struct Case {
        std::string url;
        http::AddressClass origin;
        bool allowed;
    };
    // https helps a name unknown here but not one known to be loopback: lo.example.test is refused
    // under both schemes. nas.example.test is refused from a public origin and allowed from a
    // private one, so it is the pair of origin and target that counts.
    const std::vector<Case> cases = {
        {"http://lo.example.test:8080/via-proxy", Public, false},
        {"http://nas.example.test/", Public, false},
        {"http://meta.example.test/latest", Public, false},
        {"https://lo.example.test/", Public, false},
        {"http://only.behind.proxy.invalid/", Public, false},
        {"https://only.behind.proxy.invalid/", Public, true},
        {"http://cdn.example.test/app.js", Public, true},
        {"https://cdn.example.test/app.js", Public, true},
        // From a backend on the LAN, a LAN name is of its own kind.
        {"http://nas.example.test/", http::AddressClass::Private, true},
        {"http://app.localhost/", Public, false},
    };
    for (const auto& c : cases) {
        http::set_redirect_seam(http::RedirectSeam{
            .origin_class = c.origin,
            .names = {{"lo.example.test", {{"127.0.0.1", http::AddressClass::Loopback}}},
                      {"nas.example.test", {{"192.168.1.20", http::AddressClass::Private}}},
                      {"meta.example.test", {{"169.254.169.254", http::AddressClass::LinkLocal}}},
                      {"cdn.example.test", {{"93.184.216.34", Public}}}}});
        http::HttpRequest hop;
        hop.url = c.url;
        hop.redirected_from = "http://backend.test/";
        auto judged = run_async(http::judge_hop(hop));
        EXPECT_EQ(judged.has_value(), c.allowed) << c.url;
        // Left to the proxy, not pinned: the proxy connects, not we.
        if (judged) {
            // An empty list means allowed with nothing fixed, unlike the refused result, which has
            // no list at all. Without a proxy the same function returns a host, port and address
            // entry for a name.
            EXPECT_TRUE(judged->empty()) << c.url;
        }
    }
    http::set_redirect_seam(std::nullopt);
}

// Runs the redirect tests once with false and once with true, and puts the path's name at the end
// of the test name, so a failure shows which of the two clients it concerns.
INSTANTIATE_TEST_SUITE_P(BothPaths, ProxyRedirects, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Curl" : "KeepAlive"; });

// The proxy passes a reply on piece by piece: no reply cap cuts a room
// video of 4 GiB on its way to the browser, and the server holds a few pieces.
TEST_F(Proxy, AHugeReplyReachesTheBrowserWhole) {
    // 4,294,967,296 bytes, one more than a 32-bit unsigned counter can hold: such a counter would
    // wrap to 0. The 64-bit type on the left of the shift is needed for the same reason, as a
    // plain int would overflow.
    constexpr std::uint64_t kVideo = std::uint64_t{4} << 30;
    backend.server().on("GET", "/api/web/artifacts/v/content", [](const Request&) {
        return vtn::testing::filler_response(kVideo, true, "video/mp4");
    });
    serve();
    std::uint64_t received = 0;
    std::string error;
    // The fake backend, the server and the reading client share this process, so the measured
    // growth covers them together. The client counts the pieces and lets them go; collecting them
    // would break the limit by itself.
    const auto growth = vtn::testing::heap_growth_during([&] {
        run_async([&]() -> asio::awaitable<void> {
            http::CurlClient browser(co_await asio::this_coro::executor);
            http::HttpRequest request;
            request.url = url("/api/web/artifacts/v/content");
            auto opened = co_await browser.open(std::move(request), http::ReplyCap::passed_on());
            if (!opened) {
                // The coroutine returns nothing, so a failure is carried out through the outer
                // variable and checked after the run.
                error = *opened.error().message;
                co_return;
            }
            for (;;) {
                // There are three outcomes: a failed result, an empty optional for the regular
                // end, and a piece. The failure has to be tested first, as the optional exists
                // only in a successful result.
                auto piece = co_await (*opened)->next();
                if (!piece) {
                    error = *piece.error().message;
                    co_return;
                }
                if (!*piece) co_return;
                received += (*piece)->size();
            }
        }());
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(received, kVideo);
    // The limit is 64 MiB, one sixty-fourth of the video, so holding the reply in memory would go
    // far beyond it.
    EXPECT_LT(growth, std::size_t{64} << 20);
}

// Yields a first event, then waits (bounded) until the test lets the second go.
class GatedEvents final : public net::BodySource {
public:
    explicit GatedEvents(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        // The step is counted up as it is read, so the first call gets case 0, the second case 1,
        // and later calls keep reporting the end.
        switch (step_++) {
            case 0:
                co_return std::optional<std::string>("data: first\n\n");
            case 1:
                // Waits up to 500 times 10 ms, about 5 seconds, and then sends the second event
                // anyway. A proxy that buffers thus makes the test fail with a wrong first piece
                // instead of hanging it. The wait suspends the coroutine and does not block its
                // thread.
                for (int i = 0; i < 500 && !gate_->load(); ++i)
                    co_await fennimar_utils::async::sleep_for(std::chrono::milliseconds(10));
                co_return std::optional<std::string>("data: second\n\n");
            default:
                co_return std::optional<std::string>();
        }
    }

private:
    // Shared with the test, which opens the gate while the backend is polling it; hence the
    // atomic, and shared ownership so that neither side depends on the other's lifetime.
    std::shared_ptr<std::atomic<bool>> gate_;
    int step_ = 0;
};

TEST_F(Proxy, EventStreamIsNeverBuffered) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    backend.server().on("GET", "/api/events", [gate](const Request&) {
        Response r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.stream = std::make_shared<GatedEvents>(gate);
        return r;
    });
    serve();
    const std::string events = url("/api/events");
    auto got = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        http::CurlClient client(co_await asio::this_coro::executor);
        http::HttpRequest req;
        req.url = events;
        auto stream = co_await client.open(req, fennimar_utils::http::ReplyCap::passed_on());
        std::vector<std::string> pieces;
        // A failed open returns an empty list, which fails the final comparison without touching
        // the missing stream.
        if (!stream) co_return pieces;
        pieces.push_back(std::string(http::header_value((*stream)->headers(), "Content-Type").value_or("")));
        auto first = co_await (*stream)->next();
        // The backend is still holding the second event back.
        pieces.push_back(first && *first ? **first : "<none>");
        // Opened only after the first event has been read. If the proxy collected the reply before
        // passing it on, the first read would have waited for the second event and returned both
        // together.
        gate->store(true);
        std::string rest;
        // The remaining text is joined, because a stream may be cut into pieces at other places
        // than the backend wrote them.
        for (;;) {
            auto piece = co_await (*stream)->next();
            if (!piece || !*piece) break;
            rest += **piece;
        }
        pieces.push_back(rest);
        co_return pieces;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"text/event-stream", "data: first\n\n", "data: second\n\n"}));
}

TEST_F(Proxy, UnreachableBackendGives502) {
    // The line is a repeated warning: an earlier test's failure would fold it into a summary.
    fennimar_utils::log::RepeatedWarning::reset_all_for_testing();
    ::setenv("VELANTRINE_NATIVE_BACKEND", "http://127.0.0.1:1", 1);
    // The unusable address has to be in place before this call, which fixes the backend for the
    // server's lifetime. The log capture follows it, ahead of the request whose warning it has to
    // catch.
    serve();
    testing::LogCapture log;
    auto res = fetch("GET", "/api/anything");
    EXPECT_EQ(res.status, 502);
    EXPECT_TRUE(res.body.starts_with("backend unreachable: ")) << res.body;
    EXPECT_TRUE(log.contains("warning server proxy request failed: ")) << log.text();
}

// Changes the variable after the start and expects the first backend to answer still. Reading it
// again for a request would lead to port 1 and a 502.
TEST_F(Proxy, BackendAddressIsTheOneAtStartUp) {
    serve();
    backend.reply("GET", "/api/x", 200, "ok");
    ::setenv("VELANTRINE_NATIVE_BACKEND", "http://127.0.0.1:1", 1);
    EXPECT_EQ(fetch("GET", "/api/x").body, "ok");
}

TEST_F(Proxy, BodyAboveTheCapIsRefusedWith413) {
    // The cap is inclusive: 1024 bytes pass and 1025 get 413. The unchanged request count shows
    // that the larger body is refused before the backend hears of it.
    serve(1024);
    backend.reply("PUT", "/api/upload", 200, "ok");
    EXPECT_EQ(fetch("PUT", "/api/upload", {}, std::string(1024, 'x')).body, "ok");
    EXPECT_EQ(last_backend_request().body.size(), 1024u);
    const auto before = backend.requests().size();
    EXPECT_EQ(fetch("PUT", "/api/upload", {}, std::string(1025, 'x')).status, 413);
    EXPECT_EQ(backend.requests().size(), before);
}

TEST_F(Proxy, LocalRoutesWinAndHeadKeepsItsLength) {
    serve();
    auto ping = fetch("GET", "/api/ping");
    EXPECT_EQ(ping.body, "pong");
    // Has to stand before the HEAD request below, which does reach the backend and would be
    // counted.
    EXPECT_TRUE(backend.requests().empty());

    backend.reply("HEAD", "/api/file", 200, "12345");
    http::HttpRequest head;
    head.method = "HEAD";
    head.url = url("/api/file");
    auto res = fetch(head);
    EXPECT_EQ(res.status, 200);
    // The length is that of "12345", the body a GET would bring, though a HEAD reply carries none.
    // Recomputing it from the empty body would wrongly report 0.
    EXPECT_EQ(http::header_value(res.headers, "Content-Length").value_or(""), "5");
    EXPECT_TRUE(res.body.empty());
}

}  // namespace
}  // namespace velantrine::server::backend::proxy
