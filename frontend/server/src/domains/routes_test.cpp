#include <gtest/gtest.h>

#include <future>

#include "domains/domains_fixture_test.hpp"
#include "support/scoped_env.hpp"
#include "watch/start.hpp"

namespace velantrine::server::domains::testing {
namespace {

using vtn::testing::closed_port;

struct DomainRoutes : DomainsFixture {
    nlohmann::json body_of(const net::Response& r) { return nlohmann::json::parse(r.body); }
    std::size_t backend_calls() { return backend.requests().size(); }
};

TEST_F(DomainRoutes, EveryRouteWantsTheKey) {
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/api/domains/reserve"},     {"POST", "/api/domains/release"},
        {"GET", "/api/domains"},              {"GET", "/api/domains/tunnels/status"},
        {"GET", "/api/domains/d1"},           {"POST", "/api/domains/d1/assign"},
        {"POST", "/api/domains/d1/unassign"}, {"POST", "/api/domains/d1/connect"},
        {"POST", "/api/domains/d1/disconnect"},
    };
    for (const auto& [method, path] : routes) {
        SCOPED_TRACE(path);
        const std::string body = std::string(method) == "POST" ? R"({"subdomain":"s","port":80})" : "";
        EXPECT_EQ(call(method, path, body, /*with_key=*/false).status, 401u);
    }
    EXPECT_EQ(backend_calls(), 0u);
    EXPECT_TRUE(registered().empty());
}

TEST_F(DomainRoutes, ForwardsAndTheirBodies) {
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        const char* backend_path;
        nlohmann::json backend_body;  // null: no body checked
    };
    const Case cases[] = {
        {"POST", "/api/domains/reserve", R"({"subdomain":"shop","extra":1})", "/api/domains/reserve",
         {{"subdomain", "shop"}}},
        {"POST", "/api/domains/release", R"({"domain_id":7,"x":[1]})", "/api/domains/release",
         {{"domain_id", 7}, {"x", {1}}}},
        {"GET", "/api/domains", "", "/api/domains", nullptr},
        {"GET", "/api/domains/d1", "", "/api/domains/d1", nullptr},
        {"POST", "/api/domains/d1/assign", R"({"port":3000,"other":"x"})", "/api/domains/d1/assign", {{"port", 3000}}},
        {"POST", "/api/domains/d1/unassign", "", "/api/domains/d1/unassign", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        backend.server().clear_requests();
        auto r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(body_of(r)["path"], c.backend_path);
        auto seen = backend.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer mk-1");
        if (!c.backend_body.is_null()) {
            EXPECT_EQ(nlohmann::json::parse(seen[0].body), c.backend_body);
        }
    }
}

TEST_F(DomainRoutes, BodiesOfReserveAndAssignAreCheckedFirst) {
    for (const char* body : {R"({})", R"({"subdomain":5})"})
        EXPECT_EQ(call("POST", "/api/domains/reserve", body).status, 400u) << body;
    for (const char* body : {R"({})", R"({"port":70000})", R"({"port":-1})", R"({"port":"80"})"})
        EXPECT_EQ(call("POST", "/api/domains/d1/assign", body).status, 400u) << body;
    EXPECT_EQ(backend_calls(), 0u);
}

// The id is decoded once by the router and goes to the backend as exactly one
// encoded segment, whatever it held.
TEST_F(DomainRoutes, IdIsOneEncodedSegmentInEveryBackendPath) {
    const std::pair<const char*, const char*> ids[] = {
        {"a%2Fb", "a%2Fb"}, {"x%3Fy", "x%3Fy"}, {"%25", "%25"}, {"a%2F..%2Fkeys", "a%2F..%2Fkeys"}, {"d%201", "d%201"}};
    for (const auto& [raw, expected] : ids) {
        SCOPED_TRACE(raw);
        backend.server().clear_requests();
        call("GET", std::string("/api/domains/") + raw);
        call("POST", std::string("/api/domains/") + raw + "/assign", R"({"port":80})");
        call("POST", std::string("/api/domains/") + raw + "/unassign");
        call("POST", std::string("/api/domains/") + raw + "/connect");
        std::vector<std::string> paths;
        for (const auto& r : backend.requests()) paths.push_back(r.path);
        const std::string base = std::string("/api/domains/") + expected;
        EXPECT_EQ(paths, (std::vector<std::string>{base, base + "/assign", base + "/unassign", base + "/tunnel-token"}));
    }
}

TEST_F(DomainRoutes, DotIdsAreRefusedBeforeTheBackend) {
    for (const char* raw : {"%2E", "%2E%2E", "..", "."}) {
        SCOPED_TRACE(raw);
        for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", ""}, {"POST", "/unassign"}, {"POST", "/connect"}, {"POST", "/disconnect"}}) {
            auto r = call(method, std::string("/api/domains/") + raw + suffix);
            if (r.status == 404u && r.body.empty()) continue;  // no route takes an empty segment
            EXPECT_EQ(r.status, 400u) << suffix;
            EXPECT_EQ(body_of(r), (nlohmann::json{{"error", "invalid domain id"}})) << suffix;
        }
    }
    EXPECT_EQ(backend_calls(), 0u);
}

TEST_F(DomainRoutes, ConnectAnswersAndListsTheTunnel) {
    auto r = connect("d1", 8080);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r), (nlohmann::json{{"status", "connected"}, {"subdomain", "shop"}, {"local_port", 8080}}));
    EXPECT_EQ(nlohmann::json::parse(backend.requests().back().body), nlohmann::json::object());
    assign("d2", 9);
    backend.set_tunnel_token("d2", {{"tunnel_token", "t"}, {"local_port", 9}});
    EXPECT_EQ(body_of(call("POST", "/api/domains/d2/connect"))["subdomain"], "unknown");
    auto status = call("GET", "/api/domains/tunnels/status");
    EXPECT_EQ(body_of(status), nlohmann::json::parse(R"({"tunnels":[
        {"connected":true,"domain_id":"d1","local_port":8080,"subdomain":"shop"},
        {"connected":true,"domain_id":"d2","local_port":9,"subdomain":"unknown"}]})"));
}

TEST_F(DomainRoutes, SecondConnectIsRefusedWithoutABackendCall) {
    ASSERT_EQ(connect("d1", 8080).status, 200u);
    const auto calls = backend_calls();
    auto r = call("POST", "/api/domains/d1/connect");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(body_of(r)["error"], "tunnel already connected for this domain");
    EXPECT_EQ(backend_calls(), calls);
}

TEST_F(DomainRoutes, ConcurrentConnectsStartOneTunnel) {
    assign("d1", 8080);
    backend.set_tunnel_token("d1", {{"tunnel_token", "t"}, {"subdomain", "shop"}, {"local_port", 8080}});
    backend.set_delay(std::chrono::milliseconds(200));  // both pass the first check
    auto a = std::async(std::launch::async, [&] { return call("POST", "/api/domains/d1/connect").status; });
    auto b = std::async(std::launch::async, [&] { return call("POST", "/api/domains/d1/connect").status; });
    std::multiset<unsigned> statuses{a.get(), b.get()};
    EXPECT_EQ(statuses, (std::multiset<unsigned>{200u, 409u}));
    backend.set_delay(std::chrono::milliseconds(0));
    ASSERT_TRUE(log.wait_for("Tunnel connected for"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tunnel_server.connections(), 1u);
    EXPECT_EQ(registered().size(), 1u);
}

TEST_F(DomainRoutes, BadPortsAreRefusedAndRegisterNothing) {
    const std::pair<const char*, nlohmann::json> cases[] = {
        {"null", nullptr},  {"absent", nlohmann::json()}, {"negative", -1}, {"string", "8080"},
        {"zero", 0},        {"above 65535", 70000},       {"fraction", 80.5}, {"the REST port", 5000},
    };
    for (const auto& [name, port] : cases) {
        SCOPED_TRACE(name);
        nlohmann::json answer{{"tunnel_token", "t"}, {"subdomain", "shop"}};
        if (std::string(name) != "absent") answer["local_port"] = port;
        backend.set_tunnel_token("d1", answer);
        auto r = call("POST", "/api/domains/d1/connect");
        EXPECT_EQ(r.status, 400u);
        const char* text = std::string(name) == "the REST port" ? "cannot tunnel to the local server's own port"
                                                               : "no port assigned to this domain";
        EXPECT_EQ(body_of(r), (nlohmann::json{{"error", text}}));
    }
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(tunnel_server.connections(), 0u);
}

// The backend names the port; only the one the user assigned here is dialled.
TEST_F(DomainRoutes, ATunnelPublishesOnlyThePortAssignedOnThisDevice) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> assigned;
        std::string error;
    };
    const Case cases[] = {
        {"another port", 8080,
         "the backend names local port 28208 for this domain, but port 8080 is assigned to it on this device"},
        {"never assigned here", std::nullopt, "assign a local port to this domain on this device first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.assigned) {
            assign("d1", *c.assigned);
        }
        backend.set_tunnel_token("d1", {{"tunnel_token", "t"}, {"subdomain", "shop"}, {"local_port", 28208}});
        auto r = call("POST", "/api/domains/d1/connect");
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(body_of(r), (nlohmann::json{{"error", c.error}}));
        if (c.assigned) {
            ASSERT_EQ(call("POST", "/api/domains/d1/unassign").status, 200u);
        }
    }
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(tunnel_server.connections(), 0u);
}

// The watch server's discover and pair must not reach the internet: its
// port joins the own ports once it listens.
TEST_F(DomainRoutes, TheWatchPortIsOneOfOurOwn) {
    vtn::testing::ScopedEnv on("VELANTRINE_WATCH", "1");
    vtn::testing::ScopedEnv bind("VELANTRINE_WATCH_BIND", "127.0.0.1");
    vtn::testing::ScopedEnv port("VELANTRINE_WATCH_PORT", "0");
    auto started = watch::spawn(ioc.get_executor(), false, sessions, {}, tunnels);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(*started);
    auto watch_server = *started;
    backend.set_tunnel_token("d1", {{"tunnel_token", "t"}, {"subdomain", "shop"}, {"local_port", watch_server->port()}});
    auto r = call("POST", "/api/domains/d1/connect");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r), (nlohmann::json{{"error", "cannot tunnel to the local server's own port"}}));
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(tunnel_server.connections(), 0u);
    watch_server->stop();
}

TEST_F(DomainRoutes, TokenFailuresRegisterNothing) {
    set_master_key("");
    state->write([](state::AppState& s) { s.master_key.reset(); });
    auto locked = call("POST", "/api/domains/d1/connect");
    EXPECT_EQ(locked.status, 502u);
    EXPECT_EQ(body_of(locked)["error"],
              "failed to get tunnel token: master key not available \u2014 wallet must be unlocked");
    set_master_key("mk-1");

    backend.reply("POST", "/api/domains/d1/tunnel-token", 403, R"({"error":"not yours"})");
    auto refused = call("POST", "/api/domains/d1/connect");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error":"not yours"})");

    for (const char* body : {R"({"subdomain":"s","local_port":80})", R"({"tunnel_token":5,"local_port":80})", "nope"}) {
        backend.reply("POST", "/api/domains/d1/tunnel-token", 200, body);
        auto r = call("POST", "/api/domains/d1/connect");
        EXPECT_EQ(r.status, 500u) << body;
        EXPECT_EQ(body_of(r)["error"], "backend did not return a tunnel token");
    }
    EXPECT_TRUE(registered().empty());
}

TEST_F(DomainRoutes, UnassignStopsTheTunnelEvenWhenTheForwardFails) {
    connect_up("d1", 8080);
    state->write([](state::AppState& s) { s.master_key.reset(); });
    auto r = call("POST", "/api/domains/d1/unassign");
    EXPECT_EQ(r.status, 502u);
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(tunnel_server.wait_connection_closed());
    EXPECT_TRUE(log.wait_for("info Disconnected tunnel for unassigned domain 'd1'"));
}

TEST_F(DomainRoutes, ReleaseStopsTheNamedTunnelOnly) {
    connect_up("d1", 8080);
    EXPECT_EQ(call("POST", "/api/domains/release", R"({"domain_id":["d1"]})").status, 200u);
    EXPECT_EQ(registered().size(), 1u);
    EXPECT_EQ(call("POST", "/api/domains/release", R"({"domain_id":"d1"})").status, 200u);
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(log.wait_for("info Disconnected tunnel for released domain 'd1'"));
}

TEST_F(DomainRoutes, DisconnectWithoutATunnelIs404) {
    auto r = call("POST", "/api/domains/d1/disconnect");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(body_of(r)["error"], "no active tunnel for this domain");
    EXPECT_EQ(body_of(call("GET", "/api/domains/tunnels/status")), nlohmann::json::parse(R"({"tunnels":[]})"));
}

// The token travels in the hello only.
TEST_F(DomainRoutes, TokenAndMasterKeyStayOutOfTheLog) {
    use_tunnel_server("ws://127.0.0.1:" + std::to_string(closed_port()));
    tunnels->options.pause = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
    assign("d1", 8080);
    backend.reply("POST", "/api/domains/d1/tunnel-token", 200,
                  R"({"tunnel_token":"secret-token-1","subdomain":"shop","local_port":8080})");
    ASSERT_EQ(call("POST", "/api/domains/d1/connect").status, 200u);
    ASSERT_TRUE(log.wait_for("giving up", 1, 20s));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("secret-token-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("mk-1"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velantrine::server::domains::testing
