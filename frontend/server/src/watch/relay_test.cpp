#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "watch/relay.hpp"
#include "watch/watch_fixture_test.hpp"

namespace velantrine::server::watch::testing {
namespace {

using nlohmann::json;
using vtn::testing::ScopedEnv;

struct RelayTest : WatchFixture {
    std::string token;
    RelayTest() {
        start();
        token = pair_watch();
    }
    std::vector<vtn::testing::Request> upstream() {
        std::vector<vtn::testing::Request> out;
        for (auto& r : backend.requests())
            if (r.path.starts_with("/api/web/") || r.path == "/api/models") out.push_back(r);
        return out;
    }
    template <class A>
    auto run(A a) {
        return boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future).get();
    }
};

TEST_F(RelayTest, EveryRelayedRouteCallsItsUpstreamPath) {
    web.set_models({{"data", json::array({{{"id", 7}, {"kinds", {"chat"}}}, {{"id", "m-chat"}, {"kinds", {"chat"}}}})}});
    web.set_sessions("p", json::array({{{"id", "s1"}}}));
    struct Case {
        const char* method;
        std::string target;
        std::optional<json> body;
        std::string upstream_method;
        std::string upstream_target;
        std::optional<json> upstream_body;
    } cases[] = {
        {"GET", "/watch/personas", {}, "GET", "/api/web/personas?simple=false", {}},
        {"GET", "/watch/chats", {}, "GET", "/api/web/personas?simple=true", {}},
        {"POST", "/watch/chat-create", json{{"name", "   "}}, "POST", "/api/web/personas/chat",
         json{{"model", "m-chat"}, {"name", "New Chat"}}},
        {"POST", "/watch/persona-delete", json{{"persona_id", "a/b?x"}}, "DELETE", "/api/web/personas/a%2Fb%3Fx", {}},
        {"GET", "/watch/persona?persona_id=a%2Fb%3Fx", {}, "GET", "/api/web/personas/a%2Fb%3Fx/detail", {}},
        {"GET", "/watch/skills?persona_id=%C3%A9", {}, "GET", "/api/web/personas/%C3%A9/skills", {}},
        {"POST", "/watch/skills", json{{"persona_id", "p"}, {"skill", "k"}, {"action", "Uninstall"}}, "POST",
         "/api/web/personas/p/skills/install", json{{"skill_id", "k"}}},
        {"POST", "/watch/skills", json{{"persona_id", "p"}, {"skill", "k"}, {"action", "uninstall"}}, "POST",
         "/api/web/personas/p/skills/uninstall", json{{"skill_id", "k"}}},
        {"POST", "/watch/model", json{{"persona_id", "p"}, {"model", "m"}}, "POST", "/api/web/personas/p/model",
         json{{"model", "m"}}},
        {"GET", "/watch/sessions?persona_id=p&session_id=zz", {}, "GET", "/api/web/personas/p/sessions", {}},
        {"GET", "/watch/messages?persona_id=p&session_id=s%2F1", {}, "GET",
         "/api/web/personas/p/sessions/s%2F1/messages?limit=50", {}},
        {"GET", "/watch/messages?persona_id=p&session_id=s1&limit=1000", {}, "GET",
         "/api/web/personas/p/sessions/s1/messages?limit=200", {}},
        {"GET", "/watch/messages?persona_id=p&session_id=s1&limit=%2B0&other=1", {}, "GET",
         "/api/web/personas/p/sessions/s1/messages?limit=0", {}},
        {"GET", "/watch/turn-status?persona_id=p&session_id=s1&limit=3", {}, "GET",
         "/api/web/personas/p/sessions/s1/turn-status", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        backend.server().clear_requests();
        auto reply = call(c.method, c.target, c.body, token);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        auto seen = upstream();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, c.upstream_method);
        EXPECT_EQ(seen.back().target, c.upstream_target);
        EXPECT_EQ(seen.back().header("Cookie").value_or(""), "vtn_web=tok-1");
        if (c.upstream_body) {
            EXPECT_EQ(fennimar_utils::json::parse_json(seen.back().body).value(), *c.upstream_body);
        }
    }
}

TEST_F(RelayTest, QueriesAreReadBeforeTheToken) {
    const std::pair<const char*, unsigned> cases[] = {
        {"/watch/messages?persona_id=p&limit=-1", 400},  {"/watch/messages?persona_id=p&limit=abc", 400},
        {"/watch/messages?persona_id=p&limit=+1", 400},  {"/watch/messages?persona_id=p&persona_id=q", 400},
        {"/watch/persona", 400},                         {"/watch/events?persona_id=p&cursor=", 400},
        {"/watch/messages?persona_id=p&limit=%2B1", 401},
    };
    for (const auto& [target, status] : cases) EXPECT_EQ(call("GET", target).status, status) << target;
}

TEST_F(RelayTest, StatusesAndBodiesPassThrough) {
    web.reply("GET", "/api/web/personas", 204, "");
    auto empty = call("GET", "/watch/personas", {}, token);
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.body, "");
    web.reply("GET", "/api/web/personas/p/sessions", 404, R"({"error":"gone"})");
    auto gone = call("GET", "/watch/sessions?persona_id=p", {}, token);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error":"gone"})");
    // The messages route answers a failure with an empty body.
    web.reply("GET", "/api/web/personas/p/sessions/s1/messages", 404, R"({"error":"gone"})");
    auto messages = call("GET", "/watch/messages?persona_id=p&session_id=s1", {}, token);
    EXPECT_EQ(messages.status, 404);
    EXPECT_EQ(messages.body, "");
    web.reply("GET", "/api/web/personas/p/sessions/s2/messages", 200, "not json");
    EXPECT_EQ(body(call("GET", "/watch/messages?persona_id=p&session_id=s2", {}, token))["error"],
              "messages parse failed");
    web.reply("GET", "/api/web/personas/p/sessions/s3/messages", 200, R"([1,2])");
    EXPECT_EQ(call("GET", "/watch/messages?persona_id=p&session_id=s3", {}, token).body, "[1,2]");
    web.set_messages("p", "s4", json::array({{{"id", "m1"}, {"role", "assistant"}, {"reasoning", "héllo"}}}));
    auto slim = body(call("GET", "/watch/messages?persona_id=p&session_id=s4", {}, token));
    EXPECT_EQ(slim["messages"][0]["reasoning_len"], 5);
    EXPECT_FALSE(slim["messages"][0].contains("reasoning"));

    web.set_models({{"data", json::array({{{"id", 7}, {"kinds", {"chat"}}}})}});
    EXPECT_EQ(body(call("POST", "/watch/chat-create", json::object(), token))["error"], "no chat model available");
    web.reply("GET", "/api/models", 503, "{}");
    EXPECT_EQ(body(call("POST", "/watch/chat-create", json::object(), token))["error"],
              "models status 503 Service Unavailable");
}

// Each relayed read stops at its own kind's ceiling: a list of personas far
// past any account's is refused, a session page as large as the watch may
// read still passes whole.
TEST_F(RelayTest, EachReplyIsReadUpToItsKindsCeiling) {
    const auto padded = [](std::size_t bytes) {
        std::string body = R"({"pad":")";
        body.append(bytes - body.size() - 2, 'x');
        return body + "\"}";
    };
    struct Case {
        const char* target;
        const char* upstream;
        fennimar_utils::http::JsonKind kind;
        bool within;
    } cases[] = {
        {"/watch/personas", "/api/web/personas", fennimar_utils::http::JsonKind::Personas, false},
        {"/watch/persona?persona_id=p", "/api/web/personas/p/detail", fennimar_utils::http::JsonKind::Personas, false},
        {"/watch/sessions?persona_id=p", "/api/web/personas/p/sessions", fennimar_utils::http::JsonKind::Session, true},
        {"/watch/sessions?persona_id=q", "/api/web/personas/q/sessions", fennimar_utils::http::JsonKind::Session, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::size_t ceiling = fennimar_utils::http::json_ceiling(c.kind);
        const std::string sent = padded(c.within ? ceiling : ceiling + 1);
        web.reply("GET", c.upstream, 200, sent);
        auto reply = call("GET", c.target, {}, token);
        if (c.within) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body.size(), sent.size());
        } else {
            EXPECT_EQ(reply.status, 502);
            EXPECT_EQ(body(reply)["error"], "the backend's reply could not be read whole");
        }
    }
}

TEST_F(RelayTest, TrailingSlashesOnTheBackendBase) {
    ScopedEnv base("VELANTRINE_BACKEND_URL", (backend.base_url() + "//").c_str());
    backend.server().clear_requests();
    EXPECT_EQ(call("GET", "/watch/personas", {}, token).status, 200);
    ASSERT_EQ(upstream().size(), 1u);
    EXPECT_EQ(upstream()[0].target, "/api/web/personas?simple=false");
    EXPECT_EQ(ws_base(), "ws://127.0.0.1:" + std::to_string(backend.server().port()));
}

TEST_F(RelayTest, SignedOutGives502AndNoTraffic) {
    sessions->set_token(std::nullopt);
    // A session file whose token is empty counts as signed out too.
    std::ofstream(home.data_dir() / "session") << R"({"token":""})";
    backend.server().clear_requests();
    for (const char* target : {"/watch/personas", "/watch/persona?persona_id=p", "/watch/sessions?persona_id=p"}) {
        auto reply = call("GET", target, {}, token);
        EXPECT_EQ(reply.status, 502) << target;
        EXPECT_EQ(body(reply)["error"], "desktop is not signed in");
    }
    EXPECT_TRUE(upstream().empty());
    // The session file's token stands in for the store's.
    std::ofstream(home.data_dir() / "session", std::ios::trunc) << R"({"token":"from-file"})";
    EXPECT_EQ(call("GET", "/watch/personas", {}, token).status, 200);
    EXPECT_EQ(upstream().back().header("Cookie").value_or(""), "vtn_web=from-file");
}

TEST_F(RelayTest, ResolveSession) {
    struct Case {
        const char* what;
        json sessions;
        std::optional<std::pair<unsigned, std::string>> create;  // scripted create answer
        std::string expected;                                    // id or failure text
    } cases[] = {
        {"newest wins", json::array({{{"id", "a"}, {"last_message_at", 5}}, {{"id", "b"}, {"last_message_at", 9}}}),
         {}, "b"},
        {"equal times: the first", json::array({{{"id", "a"}, {"last_message_at", 5}}, {{"id", "b"}, {"last_message_at", 5}}}),
         {}, "a"},
        {"non-integer times count as 0",
         json::array({{{"id", "a"}, {"last_message_at", 1}}, {{"id", "b"}, {"last_message_at", "9"}}}), {}, "a"},
        {"'::' names and non-string ids are skipped",
         json::array({{{"id", "a"}, {"name", "x::y"}, {"last_message_at", 9}}, {{"id", 3}}, {{"id", "c"}}}), {}, "c"},
        {"only '::' names: created", json::array({{{"id", "a"}, {"name", "x::y"}}}), {}, "s-1"},
        {"nested id", json::array(), std::pair(200u, std::string(R"({"session":{"id":"n1"}})")), "n1"},
        {"no id", json::array(), std::pair(200u, std::string(R"({"ok":true})")), "session id missing in response"},
        {"create refused", json::array(), std::pair(500u, std::string("{}")),
         "session create failed: 500 Internal Server Error"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string persona = "r" + std::to_string(n++);
        web.set_sessions(persona, c.sessions);
        if (c.create) web.reply("POST", "/api/web/personas/" + persona + "/sessions", c.create->first, c.create->second);
        auto got = run(resolve_session(persona));
        EXPECT_EQ(got ? *got : got.error(), c.expected);
    }
    // A cached choice is not checked again.
    backend.server().clear_requests();
    web.set_sessions("r0", json::array());
    EXPECT_EQ(run(resolve_session("r0")).value_or(""), "b");
    EXPECT_TRUE(upstream().empty());
}

}  // namespace
}  // namespace velantrine::server::watch::testing
