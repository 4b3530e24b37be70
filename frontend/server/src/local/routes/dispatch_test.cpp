#include <gtest/gtest.h>

#include <thread>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "rest_app.hpp"

#include "local/routes/routes_fixture_test.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

TEST(PersonaFrame, ReadJsonLimitsAndShapes) {
    const std::string exact = "\"" + std::string(kJsonLimit - 2, 'a') + "\"";
    ASSERT_EQ(exact.size(), kJsonLimit);
    auto read = read_json(exact);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get_ref<const std::string&>().size(), kJsonLimit - 2);
    auto over = read_json(exact + " ");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 413u);
    EXPECT_EQ(over.error().body, R"({"error":"body too large"})");
    EXPECT_EQ(*read_json(""), Json::object());
    EXPECT_EQ(*read_json("[1,2]"), Json::array({1, 2}));
    EXPECT_EQ(read_json("{nope").error().body, R"({"error":"invalid JSON body"})");
    EXPECT_EQ(json_error(42, "x").status, 400u);
}

TEST(PersonaFrame, SegmentsOfTheRawPath) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"/api/web/personas", {}},
        {"/api/web/personas/", {}},
        {"/api/web/personas//", {}},
        {"/api/web/personas/new/x", {"new", "x"}},
        {"/api/web/personas/a%2Fb", {"a%2Fb"}},
        {"/api/web/personas/p//sessions/", {"p", "sessions"}},
        {"/elsewhere/p", {}},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(persona_segments(path), want) << path;
}

TEST(SessionNames, KindAndParent) {
    const std::tuple<std::string, std::string, Json> cases[] = {
        {"abc", "session", nullptr},         {"", "session", nullptr},
        {"abc::conversation", "group", "abc"}, {"abc::worker", "subagent", "abc"},
        {"a::conversation::b", "group", "a::conversation"}, {"a::b::c", "subagent", "a::b"},
        {"::x", "subagent", ""},             {"abc::", "subagent", "abc"},
    };
    for (const auto& [name, kind, parent] : cases) {
        EXPECT_EQ(session_kind(name), kind) << name;
        EXPECT_EQ(session_parent_name(name), parent) << name;
    }
}

TEST_F(PersonaRoutes, DispatchSelectors) {
    sign_in();
    add_persona("local-one");
    backend.reply_json("GET", "/api/web/personas", 200, {{"personas", Json::array({{{"id", "cloud-a"}}})}});
    backend.reply_json("POST", "/api/web/personas/new", 200, {{"id", "cloud-made"}});
    struct Case {
        std::string target;
        std::string kind;  // list, create, backend
    };
    const Case cases[] = {{"/api/web/personas/", "list"},        {"/api/web/personas//", "list"},
                          {"/api/web/personas/?x=1/2", "list"},  {"/api/web/personas/new/x", "create"},
                          {"/api/web/personas/NEW", "backend"},  {"/api/web/personas/a%2Fb", "backend"}};
    for (const auto& c : cases) {
        backend.server().clear_requests();
        auto res = call(c.kind == "create" ? "POST" : "GET", c.target, R"({"name":"x"})");
        if (c.kind != "backend") {
            EXPECT_EQ(res.status, 200u) << c.target << " " << res.body;
        }
        const auto sent = backend.requests();
        if (c.kind == "list") {
            EXPECT_EQ(parsed(res)["personas"].size(), 2u) << c.target;
        } else if (c.kind == "create") {
            // A cloud persona: the body goes to the backend's creation path.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].path, "/api/web/personas/new");
            EXPECT_EQ(Json::parse(sent[0].body), Json({{"name", "x"}}));
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.target;
            EXPECT_EQ(sent[0].path, c.target) << "forwarded as sent";
        }
    }
}

TEST_F(PersonaRoutes, WithoutTheRuntimeEveryRequestReachesTheBackendUnchanged) {
    sign_in();
    add_persona("local-one");
    runtime_on = false;
    backend.server().on("*", "/api/web/personas*", [](const vtn::testing::Request&) {
        return net::Response::json(201, Json{{"from", "backend"}});
    });
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"POST", "/api/web/personas/new", R"({"kind":"local","name":"n","model":"m"})"},
        {"POST", "/api/web/personas/chat?x=1", R"({"kind":"local"})"},
        {"GET", "/api/web/personas/local-one/sessions", ""},
        {"DELETE", "/api/web/personas/local-one", ""},
        {"PUT", "/api/web/personas/", "raw bytes"},
    };
    for (const auto& [method, target, body] : cases) {
        backend.server().clear_requests();
        auto res = call(method, target, body);
        EXPECT_EQ(res.status, 201u) << method << " " << target;
        const auto sent = backend.requests();
        ASSERT_EQ(sent.size(), 1u) << target;
        EXPECT_EQ(sent[0].method, method);
        EXPECT_EQ(sent[0].target, target);
        EXPECT_EQ(sent[0].body, body);
    }
    EXPECT_TRUE(run_async(store->get_persona("local-one"))->has_value());
}

TEST_F(PersonaRoutes, CreatesASimpleChatWithItsMainSession) {
    sign_in();
    auto res = call("POST", "/api/web/personas/chat", R"({"kind":"local","name":"  Chatty  ","model":"m1"})");
    ASSERT_EQ(res.status, 200u) << res.body;
    const Json doc = parsed(res);
    EXPECT_EQ(doc["name"], "Chatty");
    EXPECT_EQ(doc["is_simple_chat"], true);
    EXPECT_EQ(doc["installed_platform_skills"], Json(fennimar_utils::persona::skills::default_chat_installed_platform_skills()));
    EXPECT_EQ(doc.size(), 29u);
    const std::string id = doc["id"];
    const auto sessions = *run_async(store->list_sessions(id));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["name"], "Main");
    EXPECT_EQ(sessions[0].size(), 12u);
    EXPECT_EQ(doc["main_session_id"], sessions[0]["id"]);
    EXPECT_EQ(persona(id)["main_session_id"], sessions[0]["id"]);
    EXPECT_FALSE(std::filesystem::exists(workspace(id) / "memory.md"));
    EXPECT_TRUE(recorded.take().empty()) << "no push without cloud_sync";
}

TEST_F(PersonaRoutes, CreatesAnOrdinaryPersonaWithMemoryAndSkills) {
    sign_in();
    auto res = call("POST", "/api/web/personas/chat/",
                    R"({"kind":"local","name":"Full","model":"m1","role":null,"cloud_sync":true})");
    ASSERT_EQ(res.status, 200u) << res.body;
    const Json doc = parsed(res);
    const std::string id = doc["id"];
    EXPECT_EQ(doc["is_simple_chat"], false) << "a trailing slash is no simple-chat marker";
    EXPECT_EQ(doc["role"], nullptr);
    EXPECT_EQ(doc["tts_voice"], "af_heart");
    EXPECT_EQ(doc["cloud_sync"], false) << "sync needs an identity";
    EXPECT_EQ(doc["main_session_id"], nullptr);
    EXPECT_EQ(doc["user_address"], "0xabc");
    EXPECT_EQ(doc["installed_platform_skills"], Json(fennimar_utils::persona::skills::default_installed_platform_skills()));
    EXPECT_EQ(slurp(workspace(id) / "memory.md").size(), 251u);
    for (const auto& skill : fennimar_utils::persona::skills::default_installed_platform_skills())
        EXPECT_TRUE(std::filesystem::exists(workspace(id) / ".agent/skills" / skill / "SKILL.md")) << skill;
    EXPECT_TRUE(run_async(store->list_sessions(id))->empty());
    EXPECT_TRUE(recorded.take().empty());
}

TEST_F(PersonaRoutes, CreationValidatesInOrder) {
    const std::tuple<std::string, unsigned, std::string> cases[] = {
        {R"({"kind":"local","name":"   ","model":""})", 400, "name is required"},
        {R"({"kind":"local","name":"n"})", 400, "model is required"},
        {R"({"kind":"local","name":"n","model":"m"})", 401, "not signed in"},
        {"{bad", 400, "invalid JSON body"},
    };
    for (const auto& [body, status, error] : cases) {
        auto res = call("POST", "/api/web/personas/new", body);
        EXPECT_EQ(res.status, status) << body;
        EXPECT_EQ(parsed(res)["error"], error) << body;
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(PersonaRoutes, CloudIdentityAtCreation) {
    sign_in();
    struct Case {
        unsigned status;
        Json reply;
        unsigned want_status;
        std::string want;  // the adopted id, or the error
    };
    const Case cases[] = {
        {200, {{"id", "backend-id"}}, 200, "backend-id"},
        {409, {{"error", "taken"}}, 409, "taken"},
        {409, Json::object(), 409, "backend rejected the persona"},
        {200, {{"id", ".."}}, 502, "backend returned an invalid persona id"},
        {200, {{"id", "a/b"}}, 502, "backend returned an invalid persona id"},
    };
    for (const auto& c : cases) {
        backend.reply_json("POST", "/api/web/personas/new", c.status, c.reply);
        backend.server().clear_requests();
        auto res = call("POST", "/api/web/personas/new",
                        R"({"kind":"local","name":"n","model":"m","cloud_identity":true,"cloud_sync":true})");
        EXPECT_EQ(res.status, c.want_status) << res.body;
        const Json sent = Json::parse(backend.requests().at(0).body);
        EXPECT_EQ(sent["kind"], "local");
        EXPECT_EQ(sent["cloud_sync"], true);
        EXPECT_EQ(sent["host_device_id"], device_id().value());
        if (c.want_status == 200) {
            EXPECT_EQ(parsed(res)["id"], c.want);
            EXPECT_EQ(recorded.take(), std::vector<std::string>{"push " + c.want});
        } else {
            EXPECT_EQ(parsed(res)["error"], c.want);
        }
    }
    EXPECT_EQ(run_async(store->list_personas("0xabc"))->size(), 1u) << "only the adopted id was stored";
}

TEST_F(PersonaRoutes, ACloudIdEchoingAStoredPersonaIsRefusedAndTheStoredOneKept) {
    sign_in();
    const Json ada = add_persona("ada", {{"bio", "the first"}});
    const std::string memory = "Name: Ada. Allergic to peanuts.\n";
    std::filesystem::create_directories(workspace("ada"));
    std::ofstream(workspace("ada") / "memory.md", std::ios::binary) << memory;
    backend.reply_json("POST", "/api/web/personas/new", 200, {{"id", "ada"}});
    auto res = call("POST", "/api/web/personas/new", R"({"kind":"local","name":"n","model":"m","cloud_identity":true})");
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(parsed(res)["error"], "a persona with this id already exists");
    EXPECT_EQ(persona("ada"), ada);
    EXPECT_EQ(slurp(workspace("ada") / "memory.md"), memory);
    EXPECT_TRUE(recorded.take().empty());
}

TEST_F(PersonaRoutes, MergedListDecoratesLocalPersonas) {
    sign_in();
    backend.reply_json("GET", "/api/web/personas", 200,
                       {{"personas", Json::array({{{"id", "twin"}, {"cloud", true}}, {{"id", "only-cloud"}}})}});
    add_persona("twin", {{"canvas", {{"blob_key", "x"}}}});
    add_persona("chat", {{"is_simple_chat", true}});
    add_session("twin", {{"id", "s1"}, {"name", "research::step1"}, {"read_upto", 0},
                         {"messages", Json::array({{{"role", "assistant"}, {"created_at", 900}}})}});
    add_session("twin", {{"id", "s2"}, {"name", "Main"}, {"read_upto", 1},
                         {"messages", Json::array({{{"role", "user"}, {"created_at", 10}},
                                                   {{"role", "assistant"}, {"created_at", 20}}})}});
    rt->session("twin", "s1")->working->store(true);
    ASSERT_TRUE(run_async(store->set_canvas("twin", "s2", Json::array({{{"slide", 1}}}))));

    auto all = parsed(call("GET", "/api/web/personas"))["personas"];
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["id"], "only-cloud");
    const Json& twin = all[1];
    EXPECT_EQ(twin["id"], "twin");
    EXPECT_EQ(twin.count("cloud"), 0u) << "the local entry replaces its cloud twin";
    EXPECT_EQ(twin["has_unread"], true);
    EXPECT_EQ(twin["state"], "working") << "a turn in a sub-session counts";
    EXPECT_EQ(twin["last_message_at"], 900);
    EXPECT_EQ(twin["last_session_id"], "s2") << "a sub-session is never reopened";
    EXPECT_EQ(twin.count("canvas"), 0u);
    EXPECT_EQ(twin["canvases"], Json({{"s2", Json::array({{{"slide", 1}}})}}));
    EXPECT_EQ(all[2]["last_session_id"], nullptr);
    EXPECT_EQ(all[2]["canvases"], Json::object());

    const std::pair<std::string, std::vector<std::string>> filters[] = {
        {"?simple=true", {"twin", "only-cloud", "chat"}},
        {"?simple=1", {"only-cloud", "twin"}},
        {"?a=b&simple=", {"only-cloud", "twin"}},
    };
    for (const auto& [query, ids] : filters) {
        std::vector<std::string> got;
        const Json listed = parsed(call("GET", "/api/web/personas" + query));
        for (const auto& p : listed["personas"]) got.push_back(p["id"]);
        EXPECT_EQ(got, ids) << query;
    }
}

TEST_F(PersonaRoutes, MergedListWhenSignedOutOrTheCloudFails) {
    add_persona("p");
    EXPECT_EQ(parsed(call("GET", "/api/web/personas")), Json({{"personas", Json::array()}}));
    sign_in();
    backend.reply_json("GET", "/api/web/personas", 500, {{"personas", Json::array({{{"id", "x"}}})}});
    auto all = parsed(call("GET", "/api/web/personas"))["personas"];
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], "p");
}

// Main sessions tie on their last message: the later created wins, then the first listed.
TEST_F(PersonaRoutes, LastSessionOfTheMergedList) {
    sign_in();
    add_persona("p");
    auto at = [](std::uint64_t t) { return Json::array({{{"role", "user"}, {"created_at", t}}}); };
    add_session("p", {{"id", "a"}, {"name", "A"}, {"created_at", 1}, {"messages", at(50)}});
    add_session("p", {{"id", "b"}, {"name", "B"}, {"created_at", 2}, {"messages", at(50)}});
    add_session("p", {{"id", "c"}, {"name", "C"}, {"created_at", 2}, {"messages", at(50)}});
    add_session("p", {{"id", "d"}, {"name", "D"}, {"created_at", 9}, {"messages", at(40)}});
    const auto order = store_order("p");
    std::string first_of_bc;
    for (const auto& id : order)
        if (id == "b" || id == "c") {
            first_of_bc = id;
            break;
        }
    EXPECT_EQ(parsed(call("GET", "/api/web/personas"))["personas"][0]["last_session_id"], first_of_bc);
}

TEST_F(PersonaRoutes, OverHttpWithTheLoopbackGuard) {
    sign_in();
    add_persona("p");
    add_session("p", {{"id", "s"}, {"name", "S"}});
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    auto server = *bound;
    server->start();
    std::thread thread([&ioc] { ioc.run(); });
    auto send = [&](std::string method, std::string path, std::string body, fennimar_utils::http::Headers headers) {
        fennimar_utils::http::HttpRequest req;
        req.method = std::move(method);
        req.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
        req.body = std::move(body);
        req.headers = std::move(headers);
        req.total_timeout = std::chrono::seconds(30);
        return run_async([req]() -> asio::awaitable<fennimar_utils::http::HttpResponse> {
            fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
            auto res = co_await client.send(req, fennimar_utils::http::kJsonReplyLimit);
            if (!res) throw std::runtime_error(res.error().to_string());
            co_return *res;
        }());
    };
    const auto own = "http://127.0.0.1:" + std::to_string(server->port());
    auto listed = send("GET", "/api/web/personas/p/sessions", "", {{"Origin", own}});
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(Json::parse(listed.body)["sessions"][0]["id"], "s");
    auto renamed = send("POST", "/api/web/personas/p/rename", R"({"name":"Over HTTP"})", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(renamed.status, 200);
    EXPECT_EQ(persona("p")["name"], "Over HTTP");
    auto foreign = send("POST", "/api/web/personas/p/permissions/mode", R"({"session_id":"s","mode":"yolo"})",
                        {{"Origin", "https://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(session("p", "s").count("permission_mode"), 0u);
    EXPECT_EQ(send("GET", "/api/web/personas", "", {{"Origin", "https://evil.example"}}).status, 403);
    server->stop();
    work.reset();
    ioc.stop();
    thread.join();
    drain_store();
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
