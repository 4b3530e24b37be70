/*
 * Sends requests through the persona route table and checks both the answer and what it left
 * behind in the store, the workspace folders, the scripted backend and the list of recorded
 * service calls. Most tests work on the signed-in persona "p" and add others where they need a
 * different starting state. Rows of a table often build on the rows before them, so their order is
 * part of the test. Reading the recorded calls with take() empties the list, so a comparison
 * covers what happened since the previous take(). Some tests replace the services or the whole
 * router first, and those changes hold for the requests that follow.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <sqlite3.h>

#include <future>

#include "boxes/host/local_state.hpp"
#include "fennimar_utils/persona/policy.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "local/routes/handlers.hpp"
#include "local/routes/routes_fixture_test.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

constexpr const char* kBase = "/api/web/personas/p";

// GoogleTest builds a new fixture for each test, so what one test stores in "p" is not seen by the
// next.
struct LocalRoutes : PersonaRoutes {
    LocalRoutes() {
        sign_in();
        add_persona("p");
    }
    // The tail is appended as it stands: an empty one addresses the persona itself, and doubled
    // slashes reach the router unchanged.
    net::Response on_p(std::string method, std::string tail, std::string body = {}) {
        return call(std::move(method), std::string(kBase) + tail, std::move(body));
    }
};

TEST_F(LocalRoutes, TablePrecedence) {
    add_session("p", {{"id", "s"}, {"name", "S"}});
    struct Case {
        std::string method, tail, body;
        unsigned status;
        std::string has;  // a member of the answer, or the error text
    };
    // A known path with the wrong method is a 404 with the same text as an unknown path, not a
    // 405. Paths are case-sensitive, while empty segments are ignored, so "//sessions/" is the
    // session list. "/permissions/mode/extra" answers ok with an empty body, as
    // "/permissions/anything" does with a body that is not JSON.
    const Case cases[] = {
        {"PUT", "/sessions", "", 404, "unknown local persona route"},
        {"PATCH", "", "", 404, "unknown local persona route"},
        {"GET", "/sessions/s", "", 404, "unknown local persona route"},
        {"DELETE", "/sessions", "", 404, "unknown local persona route"},
        {"POST", "/sessions/s", "", 404, "unknown local persona route"},
        {"GET", "/Sessions", "", 404, "unknown local persona route"},
        {"GET", "/canvas/media/x", "", 404, "unknown local persona route"},
        {"POST", "/sessions/s/call/state", "", 404, "unknown local persona route"},
        {"POST", "/name", R"({"name":"x"})", 404, "unknown local persona route"},
        {"POST", "/permissions/anything", "not even json", 200, "ok"},
        {"POST", "/permissions/mode/extra", "", 200, "ok"},
        {"POST", "/description", R"({"description":"d"})", 200, "description"},
        {"POST", "/boxes/attach", R"({"box_id":""})", 400, "box_id is required"},
        {"POST", "/boxes/detach", "not json", 400, "box_id is required"},
        {"GET", "/sessions", "", 200, "sessions"},
        {"GET", "/list", "", 200, "entries"},
        {"GET", "/list/a/b/c", "", 200, "entries"},
        {"GET", "/list-flat", "", 200, "flat"},
        {"GET", "//sessions/", "", 200, "sessions"},
    };
    for (const auto& c : cases) {
        auto res = on_p(c.method, c.tail, c.body);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.tail << " " << res.body;
        const Json body = parsed(res);
        // A refusal must match its whole text; a success needs only to contain the named member.
        if (c.status >= 400) {
            EXPECT_EQ(body["error"], c.has) << c.method << " " << c.tail;
        } else {
            EXPECT_TRUE(body.contains(c.has)) << c.method << " " << c.tail << " " << res.body;
        }
    }
    // Shows that the "/description" row reached the handler that stores it, rather than one that
    // merely answers 200.
    EXPECT_EQ(persona("p")["description"], "d");
}

// The store does hold a persona called "..", yet the route must refuse it: as a folder name it
// would climb out of the workspaces, and a conversion would put its memory.md directly into
// local/. The document must stay a simple chat as well.
TEST_F(LocalRoutes, AnIdThatNamesNoFolderIsNotServed) {
    add_persona("..", {{"is_simple_chat", true}, {"installed_platform_skills", Json::array()}});
    auto res = call("POST", "/api/web/personas/../convert");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(parsed(res)["error"], "persona not found");
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "local/memory.md"));
    EXPECT_EQ(persona("..")["is_simple_chat"], true);
}

// Sessions are listed by the time of their last message, newest first: z has 9, x and y have 5, w
// has 4, and e, with no messages, counts as 0 and comes last.
TEST_F(LocalRoutes, SessionListOrderAndSummaries) {
    auto msgs = [](std::vector<std::pair<std::string, std::uint64_t>> list) {
        Json out = Json::array();
        for (auto& [role, at] : list) out.push_back({{"role", role}, {"created_at", at}});
        return out;
    };
    add_session("p", {{"id", "x"}, {"name", "X"}, {"messages", msgs({{"user", 5}})}});
    add_session("p", {{"id", "y"}, {"name", "Y"}, {"messages", msgs({{"user", 5}})}});
    // The stored read mark 7 is past the five messages, so it is answered as 5 and nothing is
    // unread. The "::conversation" ending makes the kind "group", and the part before it becomes
    // the parent name.
    add_session("p", {{"id", "z"}, {"name", "Z::conversation"}, {"read_upto", 7},
                      {"messages", msgs({{"user", 1}, {"assistant", 2}, {"user", 3}, {"assistant", 4}, {"user", 9}})}});
    // With three messages read, the two assistant messages after them give an unread count of 2.
    add_session("p", {{"id", "w"}, {"name", "W"}, {"read_upto", 3},
                      {"messages", msgs({{"user", 1}, {"user", 2}, {"user", 3}, {"assistant", 4}, {"assistant", 4}})}});
    add_session("p", {{"id", "e"}, {"name", "E"}});
    auto pending = rt->begin_approval("p", "w", "web_fetch", "https://x");
    auto list = parsed(on_p("GET", "/sessions"));
    EXPECT_EQ(list["has_more"], false);
    std::vector<std::string> got;
    for (const auto& s : list["sessions"]) got.push_back(s["id"]);
    // Equal times stand in the reverse of the store's order.
    const auto order = store_order("p");
    // The store's order is looked up rather than assumed from the order of insertion. If it
    // returns x before y, the list must show y before x.
    const bool x_first = std::find(order.begin(), order.end(), "x") < std::find(order.begin(), order.end(), "y");
    const std::vector<std::string> tie = x_first ? std::vector<std::string>{"y", "x"} : std::vector<std::string>{"x", "y"};
    EXPECT_EQ(got, (std::vector<std::string>{"z", tie[0], tie[1], "w", "e"}));
    for (const auto& s : list["sessions"]) {
        if (s["id"] == "z") {
            EXPECT_EQ(s["read_upto"], 5);
            EXPECT_EQ(s["unread"], 0);
            EXPECT_EQ(s["kind"], "group");
            EXPECT_EQ(s["parent_name"], "Z");
        } else if (s["id"] == "w") {
            EXPECT_EQ(s["unread"], 2);
            EXPECT_EQ(s["pending_approval"], Json({{"id", pending->id}, {"tool_name", "web_fetch"}, {"args_summary", "https://x"}}));
        } else if (s["id"] == "e") {
            // The whole object is compared, so this fixes the defaults of an empty session and
            // fails as soon as a summary gains or loses a member.
            EXPECT_EQ(s, Json({{"id", "e"}, {"name", "E"}, {"kind", "session"}, {"parent_name", nullptr},
                               {"message_count", 0}, {"turn_count", 0}, {"created_at", 0}, {"last_message_at", 0},
                               {"state", "idle"}, {"pending_approval", nullptr}, {"read_upto", 0}, {"unread", 0},
                               {"canvas", Json::array()}}));
        }
    }
}

TEST_F(LocalRoutes, SessionLifecycle) {
    // A body that cannot be read counts as {}, which gives the default name. The empty name sent
    // next is a value of its own and is kept.
    auto made = parsed(on_p("POST", "/sessions", "not json"));
    EXPECT_EQ(made["name"], "Session");
    EXPECT_EQ(made["message_count"], 0);
    const std::string sid = made["id"];
    EXPECT_EQ(parsed(on_p("POST", "/sessions", R"({"name":""})"))["name"], "");
    // A session name is stored with its spaces, unlike a persona name, which ProfileFields expects
    // trimmed.
    EXPECT_EQ(parsed(on_p("POST", "/sessions/" + sid + "/rename", R"({"name":" spaced "})")), Json({{"ok", true}}));
    EXPECT_EQ(session("p", sid)["name"], " spaced ");
    // Renaming an unknown session answers ok but must not create it.
    EXPECT_EQ(parsed(on_p("POST", "/sessions/ghost/rename", R"({"name":"x"})")), Json({{"ok", true}}));
    EXPECT_EQ(session("p", "ghost"), nullptr);
    EXPECT_EQ(parsed(on_p("DELETE", "/sessions/" + sid)), Json({{"deleted", true}}));
    EXPECT_EQ(session("p", sid), nullptr);
    // The delete drops the canvas before it stops the session. As the whole list is compared, this
    // also shows that creating and renaming called none of the recorded services.
    EXPECT_EQ(recorded.take(), (std::vector<std::string>{"canvas p/" + sid, "stop p/" + sid}));

    add_persona("c", {{"is_simple_chat", true}});
    auto refused = call("POST", "/api/web/personas/c/sessions", R"({"name":"n"})");
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(parsed(refused)["error"], "simple chats cannot create additional sessions");
}

// A write the store did not make is answered as a failure, and the old name
// or the session stays (an unknown session is still answered ok).
TEST_F(LocalRoutes, ASessionWriteTheStoreFailedIsAFailure) {
    const std::string sid = parsed(on_p("POST", "/sessions", R"({"name":"Old"})"))["id"];
    {
        // A second connection to the same file. Triggers belong to the database's schema, so the
        // store's own connection runs into them too, while reads go on working.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((home.data_dir() / "local" / "local.db").c_str(), &db), SQLITE_OK);
        // What a full disk answers every write with.
        const char* full =
            "CREATE TRIGGER full_u BEFORE UPDATE ON sessions "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;"
            "CREATE TRIGGER full_d BEFORE DELETE ON sessions "
            "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;";
        ASSERT_EQ(sqlite3_exec(db, full, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const auto renamed = on_p("POST", "/sessions/" + sid + "/rename", R"({"name":"New"})");
    // The store's error text has to reach the caller, not just the status.
    EXPECT_EQ(renamed.status, 500u);
    EXPECT_NE(parsed(renamed)["error"].get<std::string>().find("database or disk is full"), std::string::npos)
        << renamed.body;
    EXPECT_EQ(session("p", sid)["name"], "Old");
    const auto listed = parsed(on_p("GET", "/sessions"));
    ASSERT_EQ(listed["sessions"].size(), 1u);
    EXPECT_EQ(listed["sessions"][0]["name"], "Old");
    // SQLite triggers fire per row, and "ghost" has no row to fire on, so its rename still answers
    // ok while the real one fails.
    EXPECT_EQ(parsed(on_p("POST", "/sessions/ghost/rename", R"({"name":"x"})")), Json({{"ok", true}}));

    const auto deleted = on_p("DELETE", "/sessions/" + sid);
    EXPECT_EQ(deleted.status, 500u);
    EXPECT_NE(session("p", sid), nullptr);
    EXPECT_TRUE(recorded.take().empty()) << "neither its canvas nor its call goes";
}

TEST_F(LocalRoutes, TurnRoutes) {
    Json history = Json::array();
    for (int i = 0; i < 30; ++i) {
        Json m{{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"}, {"content", "c" + std::to_string(i)}};
        // The one message that carries a token count; the turn status must report it as the
        // context used, although nineteen later messages have none.
        if (i == 10) m["total_tokens"] = 5000;
        history.push_back(m);
    }
    // Message 3 is an assistant message by its odd index and now makes call t1, which message 4
    // answers. Message 5 answers t2, a call that no message makes.
    history[3]["tool_calls"] = Json::array({{{"id", "t1"}, {"function", {{"name", "file_read"}, {"arguments", "{}"}}}}});
    history[4] = {{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "out"}};
    history[5] = {{"role", "tool"}, {"tool_call_id", "t2"}, {"content", "orphan"}};
    add_session("p", {{"id", "s"}, {"messages", history}, {"turn_count", 4}});
    ASSERT_TRUE(run_async(store->put_tool_detail({{"id", "t1"}, {"persona_id", "p"}, {"session_id", "s"}, {"x", 1}})));

    EXPECT_EQ(parsed(on_p("GET", "/sessions/s/messages"))["messages"].size(), 30u);
    EXPECT_EQ(on_p("GET", "/sessions/ghost/messages").status, 404u);
    // The tasks of an unknown session are an empty list, whereas its messages are a 404.
    EXPECT_EQ(parsed(on_p("GET", "/sessions/ghost/tasks")), Json({{"tasks", Json::array()}}));

    auto status = parsed(on_p("GET", "/sessions/s/turn-status"));
    EXPECT_EQ(status["context_used"], 5000);
    EXPECT_EQ(status["context_total"], 131072);
    EXPECT_EQ(status["state"], "idle");
    EXPECT_EQ(status["turn_count"], 4);
    rt->begin_memory_proposal("p", "s", {}, "remember");
    EXPECT_EQ(parsed(on_p("GET", "/sessions/s/turn-status"))["state"], "idle") << "a memory proposal is not a tool wait";
    // No document is stored for s2, so the waiting state and the interrupt below come from the
    // runtime alone.
    rt->session("p", "s2");
    rt->begin_approval("p", "s2", "file_delete", "a.txt");
    EXPECT_EQ(parsed(on_p("GET", "/sessions/s2/turn-status"))["state"], "awaiting_permission");
    EXPECT_EQ(parsed(on_p("POST", "/sessions/s2/interrupt")), Json({{"interrupted", true}}));
    EXPECT_TRUE(rt->is_interrupted("p", "s2"));

    auto details = parsed(on_p("POST", "/sessions/s/tool-details", R"({"ids":["t1","t2"]})"))["tool_calls"];
    ASSERT_EQ(details.size(), 1u) << "a result without its call gives nothing";
    // One entry joins three sources: the name and arguments from the assistant's call, the result
    // from the tool message, and the details from the stored record. Metadata is null because the
    // tool message has none.
    EXPECT_EQ(details[0], Json({{"id", "t1"}, {"tool_name", "file_read"}, {"arguments", "{}"},
                                {"result", {{"content", "out"}, {"metadata", nullptr}}},
                                {"details", {{"id", "t1"}, {"persona_id", "p"}, {"session_id", "s"}, {"x", 1}}}}));
    EXPECT_EQ(parsed(on_p("POST", "/sessions/s/tool-details", R"({"ids":[]})")), Json({{"tool_calls", Json::array()}}));

    // The context window is the one of the persona's model.
    Services sized = recording_services();
    // Any name other than "m" would give 1, so the 8192 below proves that the persona's own model
    // name was passed.
    sized.model_context_length = [](std::string model) -> asio::awaitable<std::uint64_t> {
        co_return model == "m" ? 8192 : 1;
    };
    use_services(std::move(sized));
    EXPECT_EQ(parsed(on_p("GET", "/sessions/s/turn-status"))["context_total"], 8192);
}

// The review digest covers up to sixteen messages ending with the one named by context_cut_id.
// When no message has that id, the last sixteen of the history are taken.
TEST_F(LocalRoutes, CompactDigestsTheWindowBeforeTheCut) {
    Json history = Json::array();
    for (int i = 1; i <= 30; ++i) history.push_back({{"id", "m" + std::to_string(i)}, {"role", "user"}, {"content", "msg" + std::to_string(i)}});
    add_session("p", {{"id", "s"}, {"messages", history}});
    std::string cut = "m20";
    bool compacts = false;
    Services s = recording_services();
    s.compact_session = [&](std::shared_ptr<LocalRuntime>, std::string, Json, Json& session) -> asio::awaitable<fennimar_utils::Result<bool>> {
        session["context_cut_id"] = cut;
        session["context_summary"] = "sum";
        session["turn_count"] = 7;
        co_return compacts;
    };
    auto made = std::make_shared<Api>(*api);
    made->services = s;
    api = made;
    RouteTable table;
    configure(table, api, 1 << 20);
    app = std::make_shared<Router>(std::move(table), RestContext{});

    EXPECT_EQ(parsed(on_p("POST", "/sessions/s/compact")), Json({{"status", "nothing_to_compact"}}));
    EXPECT_TRUE(recorded.take().empty());
    compacts = true;
    EXPECT_EQ(parsed(on_p("POST", "/sessions/s/compact")), Json({{"status", "compacted"}}));
    EXPECT_EQ(recorded.take(), std::vector<std::string>{"review p/s 7 sum"});
    cut = "nowhere";
    on_p("POST", "/sessions/s/compact");
    // Two of the three compactions reported success, and each of those gave one digest.
    ASSERT_EQ(digests.size(), 2u);
    // The ids start at m1, so index 4 is m5. The first window is indexes 4 to 19, m5 to m20,
    // ending at the cut; the second is indexes 14 to 29, m15 to m30, the end of the history.
    std::vector<Json> first(history.begin() + 4, history.begin() + 20), last(history.begin() + 14, history.end());
    EXPECT_EQ(digests[0], fennimar_utils::persona::memory::build_review_digest(first));
    EXPECT_EQ(digests[1], fennimar_utils::persona::memory::build_review_digest(last));
    EXPECT_EQ(on_p("POST", "/sessions/ghost/compact").status, 404u);
}

TEST_F(LocalRoutes, PermissionModesAndGrants) {
    add_persona("q", {{"installed_platform_skills", {"memory", "research"}}});
    add_session("q", {{"id", "s"}, {"name", "S"}});
    auto q = [&](std::string method, std::string tail, std::string body = {}) {
        return call(std::move(method), "/api/web/personas/q" + tail, std::move(body));
    };
    const std::vector<std::string> skills{"memory", "research"};
    // The expected list comes from the same policy function, so it follows changes to the tools.
    // It must not be empty, or "yolo" could not be told from "neutral" below.
    const auto permissionable = fennimar_utils::persona::policy::permissionable_tool_names(skills, false);
    ASSERT_FALSE(permissionable.empty());
    auto yolo = parsed(q("POST", "/permissions/mode", R"({"session_id":"s","mode":"yolo"})"));
    EXPECT_EQ(yolo["granted_tools"], Json(permissionable));
    EXPECT_EQ(session("q", "s")["granted_tool_permissions"], Json(permissionable));
    // Going back to neutral takes away every grant that yolo made, rather than leaving them in
    // place.
    auto neutral = parsed(q("POST", "/permissions/mode", R"({"session_id":"s","mode":"neutral"})"));
    EXPECT_EQ(neutral["granted_tools"], Json::array());
    EXPECT_EQ(session("q", "s")["permission_mode"], "neutral");
    // Both the session and the mode are wrong here. The 400 shows that the mode is checked before
    // the session is looked up.
    EXPECT_EQ(q("POST", "/permissions/mode", R"({"session_id":"ghost","mode":"YOLO"})").status, 400u);

    // The rows run in order on one session, and the last column is the list stored after each. A
    // second grant adds no duplicate, and revoking a tool that was not granted changes nothing.
    // The two "Grant" rows fix the order of checks: a wrong action is a 400 on a known session,
    // but with an unknown session the 404 comes first.
    const std::tuple<std::string, unsigned, Json> grants[] = {
        {R"({"session_id":"s","tool":"web_fetch","action":"grant"})", 200, Json::array({"web_fetch"})},
        {R"({"session_id":"s","tool":"web_fetch","action":"grant"})", 200, Json::array({"web_fetch"})},
        {R"({"session_id":"s","tool":"other","action":"revoke"})", 200, Json::array({"web_fetch"})},
        {R"({"session_id":"s","tool":"web_fetch","action":"Grant"})", 400, Json::array({"web_fetch"})},
        {R"({"session_id":"ghost","tool":"x","action":"Grant"})", 404, Json::array({"web_fetch"})},
        {R"({"session_id":"s","tool":"web_fetch","action":"revoke"})", 200, Json::array()},
    };
    for (const auto& [body, status, after] : grants) {
        EXPECT_EQ(q("POST", "/permissions", body).status, status) << body;
        EXPECT_EQ(session("q", "s")["granted_tool_permissions"], after) << body;
    }
    auto overview = parsed(q("GET", "/permissions"));
    EXPECT_EQ(overview["sessions"], Json::array({{{"session_id", "s"}, {"session_name", "S"}, {"permission_mode", "neutral"}, {"granted_tools", Json::array()}}}));

    auto approval = rt->begin_approval("q", "s", "web_fetch", "x");
    // A decision outside the known words is a 400, and the approval stays open for the valid
    // answer below.
    EXPECT_EQ(q("POST", "/sessions/s/approve", R"({"approval_id":"x","decision":"sometimes"})").status, 400u);
    const std::string approve = R"({"approval_id":")" + approval->id + R"(","decision":"once"})";
    EXPECT_EQ(parsed(q("POST", "/sessions/s/approve", approve)), Json({{"resolved", true}}));
    EXPECT_EQ(approval->decided(), ApprovalDecision::Once);

    // A decision settles only an approval of the persona and session its path names.
    const auto other_session = rt->begin_approval("q", "s2", "web_fetch", "x");
    const auto other_persona = rt->begin_approval("p", "s", "web_fetch", "x");
    for (const auto& stray : {other_session, other_persona}) {
        const std::string body = R"({"approval_id":")" + stray->id + R"(","decision":"once"})";
        EXPECT_EQ(q("POST", "/sessions/s/approve", body).status, 404u) << stray->persona_id << "/" << stray->session_id;
        // Still undecided: the refusal must not have settled the approval on its way.
        EXPECT_EQ(stray->decided(), std::nullopt);
    }
}

TEST_F(LocalRoutes, SyncSettingsStates) {
    struct Case {
        Json before;  // identity, sync
        std::string body;
        unsigned reply;  // backend status for register or unregister
        unsigned status;
        Json after;
        std::vector<std::string> backend_calls;
        bool push;
    };
    // A missing or null cloud_identity keeps the stored value, while a missing cloud_sync counts
    // as false: {true, true} with just the identity sent becomes {true, false}. Sync without an
    // identity is a 409, and turning the identity off turns sync off even when the body asks for
    // it. The backend is called only when the identity changes, and its 422 is passed on with
    // nothing stored.
    const Case cases[] = {
        {{false, false}, R"({"cloud_identity":true,"cloud_sync":true})", 200, 200, {true, true}, {"POST"}, true},
        {{true, true}, R"({"cloud_identity":true})", 200, 200, {true, false}, {}, false},
        {{false, false}, R"({"cloud_sync":true})", 200, 409, {false, false}, {}, false},
        {{false, false}, R"({"cloud_sync":false})", 200, 200, {false, false}, {}, false},
        {{true, true}, R"({"cloud_identity":false,"cloud_sync":true})", 200, 200, {false, false}, {"DELETE"}, false},
        {{false, false}, R"({"cloud_identity":true})", 422, 422, {false, false}, {"POST"}, false},
        {{true, false}, R"({"cloud_identity":null,"cloud_sync":true})", 200, 200, {true, true}, {}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each row has its own persona, so no state carries over from the row before.
        const std::string id = "sync" + std::to_string(n++);
        add_persona(id, {{"cloud_identity", c.before[0]}, {"cloud_sync", c.before[1]}});
        backend.reply_json("POST", "/api/web/personas/new", c.reply, c.reply == 422 ? Json{{"error", "bad name"}} : Json::object());
        backend.reply("DELETE", "/api/web/personas/" + id, c.reply, "");
        // The list of backend calls is compared whole, so requests left from the previous row
        // would be counted here.
        backend.server().clear_requests();
        auto res = call("POST", "/api/web/personas/" + id + "/sync-settings", c.body);
        EXPECT_EQ(res.status, c.status) << id << " " << res.body;
        const Json doc = persona(id);
        EXPECT_EQ(Json({doc["cloud_identity"], doc["cloud_sync"]}), c.after) << id;
        std::vector<std::string> methods;
        for (const auto& r : backend.requests()) methods.push_back(r.method);
        EXPECT_EQ(methods, c.backend_calls) << id;
        // Also covers the row the backend refuses, whose registration was sent all the same.
        if (methods == std::vector<std::string>{"POST"}) {
            const Json sent = Json::parse(backend.requests().front().body);
            EXPECT_EQ(sent["role"], "Assistant");
            EXPECT_EQ(sent["kind"], "local");
            EXPECT_EQ(sent["id"], id);
        }
        // A push is expected exactly where sync ends up on; a refused or local change must not
        // start one.
        EXPECT_EQ(recorded.take(), c.push ? std::vector<std::string>{"push " + id} : std::vector<std::string>{}) << id;
        if (c.status == 422) {
            EXPECT_EQ(parsed(res)["error"], "bad name");
        }
    }
}

TEST_F(LocalRoutes, ProfileFields) {
    // Each of the 64 letters takes two bytes in UTF-8, 128 bytes in all. The name is accepted, and
    // one more letter is refused, so the limit counts characters and not bytes.
    const std::string name64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        std::string field, body;
        unsigned status;
        std::string member;
        Json stored;
    };
    // The rows share persona p, so a refused row expects the value stored by the row before it. A
    // name is trimmed, then refused if empty, too long or not a string. "voice" is stored as
    // tts_voice. A flag sent as the text "true" is not a boolean. "Coding" is no known mode and
    // gives 400, while "coding" is known but refused with 409, because p has no coding skill.
    const Case cases[] = {
        {"rename", R"({"name":"  Trimmed  "})", 200, "name", "Trimmed"},
        {"rename", R"({"name":")" + name64 + R"("})", 200, "name", name64},
        {"rename", R"({"name":")" + name64 + R"(x"})", 400, "name", name64},
        {"rename", R"({"name":"   "})", 400, "name", name64},
        {"rename", R"({"name":5})", 400, "name", name64},
        {"role", R"({"role":null})", 200, "role", nullptr},
        {"voice", R"({"voice":"af_sky"})", 200, "tts_voice", "af_sky"},
        {"notifications", R"({"enabled":"true"})", 400, "notifications_enabled", nullptr},
        {"notifications", R"({"enabled":false})", 200, "notifications_enabled", false},
        {"mode", R"({"mode":"Coding"})", 400, "mode", nullptr},
        {"mode", R"({"mode":"coding"})", 409, "mode", nullptr},
    };
    for (const auto& c : cases) {
        auto res = on_p("POST", "/" + c.field, c.body);
        EXPECT_EQ(res.status, c.status) << c.field << " " << c.body << " " << res.body;
        EXPECT_EQ(copy_or(persona("p"), c.member, nullptr), c.stored) << c.field << " " << c.body;
    }
}

// Pinning p unpins the other personas of the same user. The one with a different user_address
// keeps its pin, so the change must not sweep the whole store.
TEST_F(LocalRoutes, PinIsExclusive) {
    add_persona("a", {{"pinned", true}});
    add_persona("b", {{"pinned", true}});
    add_persona("elsewhere", {{"pinned", true}, {"user_address", "0xother"}});
    EXPECT_EQ(parsed(on_p("POST", "/pin", R"({"pinned":true})"))["pinned"], true);
    EXPECT_EQ(persona("a")["pinned"], false);
    EXPECT_EQ(persona("b")["pinned"], false);
    EXPECT_EQ(persona("elsewhere")["pinned"], true);
    // A value that is not a boolean is refused rather than taken as true.
    EXPECT_EQ(on_p("POST", "/pin", R"({"pinned":"yes"})").status, 400u);
    on_p("POST", "/pin", R"({"pinned":false})");
    EXPECT_EQ(persona("p")["pinned"], false);
}

TEST_F(LocalRoutes, ModeAndSkillsWithTheCodingSkill) {
    add_persona("k", {{"installed_platform_skills", {"memory"}}, {"mode", "normal"}});
    add_session("k", {{"id", "s1"}, {"coding_posture", "build"}});
    // A posture that is not a string; it is here to show that the uninstall below leaves it as it
    // is.
    add_session("k", {{"id", "s2"}, {"coding_posture", 3}});
    auto k = [&](std::string tail, std::string body) { return call("POST", "/api/web/personas/k" + tail, std::move(body)); };
    // The rows run in order, and the second install of "coding" fails because the one before it
    // succeeded. Skill ids are trimmed, so " memory " counts as installed. An unknown skill is
    // refused before the action is looked at: "nope" with the unknown action "enable" gives 400,
    // while "coding" with it gives 404.
    const std::tuple<std::string, std::string, unsigned, std::string> checks[] = {
        {"/skills/enable", R"({"skill_id":"nope"})", 400, "unknown platform skill"},
        {"/skills/enable", R"({"skill_id":"coding"})", 404, "unknown skills action"},
        {"/skills/uninstall", R"({"skill_id":"coding"})", 404, "skill is not installed"},
        {"/skills/install", R"({"skill_id":" memory "})", 409, "skill already installed"},
        {"/skills/install", R"({"skill_id":" coding "})", 200, ""},
        {"/skills/install", R"({"skill_id":"coding"})", 409, "skill already installed"},
    };
    for (const auto& [tail, body, status, error] : checks) {
        auto res = k(tail, body);
        EXPECT_EQ(res.status, status) << tail << body << res.body;
        if (!error.empty()) {
            EXPECT_EQ(parsed(res)["error"], error);
        }
    }
    EXPECT_TRUE(std::filesystem::exists(workspace("k") / ".agent/skills/coding/SKILL.md"));
    // Accepted now that the skill is installed; without it ProfileFields gets a 409 for the same
    // body.
    EXPECT_EQ(k("/mode", R"({"mode":"coding"})").status, 200u);
    // A posture is trimmed but case-sensitive, so " plan " is accepted and "Build" is not.
    EXPECT_EQ(parsed(k("/sessions/s1/posture", R"({"posture":" plan "})"))["coding_posture"], "plan");
    EXPECT_EQ(k("/sessions/s1/posture", R"({"posture":"Build"})").status, 400u);
    EXPECT_EQ(parsed(k("/sessions/s1/posture", R"({"posture":"build"})"))["coding_posture"], "build");

    // Uninstalling undoes what depends on the skill: the mode goes back to normal, a session in
    // "build" goes back to "plan", and the skill's file leaves the workspace.
    auto removed = parsed(k("/skills/uninstall", R"({"skill_id":"coding"})"));
    EXPECT_EQ(removed["installed_platform_skills"], Json::array({"memory"}));
    EXPECT_EQ(persona("k")["mode"], "normal");
    EXPECT_EQ(session("k", "s1")["coding_posture"], "plan");
    EXPECT_EQ(session("k", "s2")["coding_posture"], 3);
    EXPECT_FALSE(std::filesystem::exists(workspace("k") / ".agent/skills/coding/SKILL.md"));
    // The session does not exist, yet the answer is 409 and not 404, because the coding mode is
    // checked first.
    EXPECT_EQ(k("/sessions/ghost/posture", R"({"posture":"plan"})").status, 409u) << "coding is off again";

    add_persona("simple", {{"is_simple_chat", true}});
    EXPECT_EQ(call("POST", "/api/web/personas/simple/skills/install", R"({"skill_id":"coding"})").status, 403u);
    // An unknown skill is a 400 even for a simple chat, so the id is checked before the kind of
    // persona.
    EXPECT_EQ(call("POST", "/api/web/personas/simple/skills/install", R"({"skill_id":"zzz"})").status, 400u);
}

// Sends the POSTs at once on one thread, so each interleaves with the others
// at every store call, and waits for all of them.
void post_all_at_once(Router& app, const std::vector<std::pair<std::string, Json>>& posts) {
    run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<void>> done;
        for (const auto& [path, body] : posts) {
            // The lambda is handed to co_spawn uncalled, and co_spawn keeps it alive as long as
            // its coroutine. The captured path and body therefore stay valid after this loop
            // iteration ends.
            done.push_back(asio::co_spawn(ex, [&app, path, body]() -> asio::awaitable<void> {
                net::Request r = request("POST", path, body.dump());
                auto res = co_await app.handle(r);
                EXPECT_EQ(res.status, 200u) << path << " " << body.dump();
            }, asio::use_future));
        }
        // This coroutine runs on the same thread as the handlers, so waiting inside a future would
        // stop them for good. It sleeps on a timer instead and gives the thread back between
        // checks.
        asio::steady_timer timer(ex);
        auto all_done = [&done] {
            return std::all_of(done.begin(), done.end(),
                               [](auto& d) { return d.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        };
        // Up to 6000 waits of 5 ms, about 30 seconds, so a handler that never finishes cannot hang
        // the loop.
        for (int i = 0; i < 6000 && !all_done(); ++i) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }());
}

// Every install or attach changes one list in one document. If two requests read the same old list
// and both wrote it back, the later write would lose the other's entry, so the final list has to
// hold them all.
TEST_F(LocalRoutes, ConcurrentSkillAndBoxChangesKeepEveryEntry) {
    add_persona("k", {{"installed_platform_skills", Json::array()}});
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, Json>> posts;
    for (const auto& skill : fennimar_utils::persona::skills::catalogue()) {
        ids.emplace_back(skill.id);
        posts.emplace_back("/api/web/personas/k/skills/install", Json{{"skill_id", skill.id}});
    }
    post_all_at_once(*app, posts);
    auto stored = texts_of(persona("k"), "installed_platform_skills");
    // Which request finishes first is not fixed, so both sides are sorted before they are
    // compared.
    std::sort(stored.begin(), stored.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(stored, ids);

    box_views = std::vector<Json>{};
    // The skill posts must go, since sending them again would answer 409 where post_all_at_once
    // expects 200.
    posts.clear();
    std::vector<std::string> boxes;
    for (int i = 0; i < 8; ++i) {
        boxes.push_back("box" + std::to_string(i));
        box_views->push_back({{"id", boxes.back()}, {"kind", "ssh"}});
        posts.emplace_back("/api/web/personas/p/boxes/attach", Json{{"box_id", boxes.back()}});
    }
    post_all_at_once(*app, posts);
    auto granted = texts_of(persona("p"), "box_ids");
    std::sort(granted.begin(), granted.end());
    EXPECT_EQ(granted, boxes);
}

TEST_F(LocalRoutes, ConvertInstallsTheMissingSkillsInCatalogueOrder) {
    // Persona p is not a simple chat, so there is nothing to convert.
    EXPECT_EQ(on_p("POST", "/convert").status, 400u);
    add_persona("c", {{"is_simple_chat", true}, {"main_session_id", "m"}, {"installed_platform_skills", {"memory", "coding"}}});
    auto res = call("POST", "/api/web/personas/c/convert");
    ASSERT_EQ(res.status, 200u) << res.body;
    const Json doc = parsed(res);
    EXPECT_EQ(doc["is_simple_chat"], false);
    EXPECT_EQ(doc["main_session_id"], nullptr);
    // Skills already installed keep their place at the front, and the missing ones follow in
    // catalogue order. "memory" and "coding" are skipped in the loop so that they are not expected
    // twice.
    std::vector<std::string> want{"memory", "coding"};
    for (const auto& skill : fennimar_utils::persona::skills::catalogue())
        if (skill.id != "memory" && skill.id != "coding") want.emplace_back(skill.id);
    EXPECT_EQ(doc["installed_platform_skills"], Json(want));
    // The folder had no memory.md, so the conversion writes the starting text. A change to that
    // text changes this size.
    EXPECT_EQ(slurp(workspace("c") / "memory.md").size(), 251u);
}

// A simple chat's folder may hold a memory.md already (the user's, or one
// restored): the conversion keeps it byte for byte, as creation does.
TEST_F(LocalRoutes, ConvertKeepsAnExistingMemory) {
    // The literal is split because a hex escape takes every hex digit after it, and the "a" of
    // "al" would become part of it. A lone \xe9 is not valid UTF-8, so passing the file through a
    // text or JSON step would not return the same bytes.
    const std::string kept = "# Memory\n- Montr\xe9" "al, not even UTF-8\n";
    add_persona("c", {{"is_simple_chat", true}});
    std::filesystem::create_directories(workspace("c"));
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the request reads it.
    std::ofstream(workspace("c") / "memory.md", std::ios::binary) << kept;
    ASSERT_EQ(call("POST", "/api/web/personas/c/convert").status, 200u);
    EXPECT_EQ(slurp(workspace("c") / "memory.md"), kept);
}

TEST_F(LocalRoutes, DeleteRemovesOnlyThePersonasFolders) {
    add_persona("gone", {{"cloud_identity", true}});
    std::filesystem::create_directories(workspace("gone") / "sub");
    std::filesystem::create_directories(home.path() / "outside");
    std::ofstream(home.path() / "outside/keep.txt") << "x";
    // The workspace holds a link to a folder outside it. Deleting must remove the link and not
    // follow it, or keep.txt would go too.
    std::filesystem::create_directory_symlink(home.path() / "outside", workspace("gone") / "link");
    // The backend's failure does not stop the local delete. The request is sent once, and the
    // persona still goes.
    backend.reply("DELETE", "/api/web/personas/gone", 500, "");
    EXPECT_EQ(parsed(call("DELETE", "/api/web/personas/gone")), Json({{"deleted", true}}));
    EXPECT_FALSE(std::filesystem::exists(workspace("gone")));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "outside/keep.txt"));
    EXPECT_EQ(backend.count("DELETE", "/api/web/personas/gone"), 1u);
    EXPECT_EQ(persona("gone"), nullptr);
    EXPECT_EQ(recorded.take(), std::vector<std::string>{"stop persona gone"});
    // A persona without a cloud identity sends nothing.
    add_persona("quiet");
    call("DELETE", "/api/web/personas/quiet");
    EXPECT_EQ(backend.count("DELETE", "/api/web/personas/quiet"), 0u);
}

// Sessions are sorted by last message, then by creation, newest first: sub has 30, t2 and t1 both
// have 20 and were created at 7 and 5, and old has 10.
TEST_F(LocalRoutes, DetailOrdersSessionsAndMergesUsage) {
    auto at = [](std::uint64_t t, std::string role = "user") { return Json::array({{{"role", role}, {"created_at", t}}}); };
    add_persona("d", {{"memory_bytes", 999}, {"installed_platform_skills", {"research"}}});
    add_session("d", {{"id", "old"}, {"name", "Old"}, {"created_at", 1}, {"messages", at(10)}});
    add_session("d", {{"id", "t1"}, {"name", "T1"}, {"created_at", 5}, {"messages", at(20)}});
    add_session("d", {{"id", "t2"}, {"name", "T2"}, {"created_at", 7}, {"messages", at(20)}});
    add_session("d", {{"id", "sub"}, {"name", "T2::worker"}, {"created_at", 9}, {"messages", at(30, "assistant")}});
    // Without an id this session is left out, although its message time of 99 would put it first.
    add_session("d", {{"name", "no id"}, {"messages", at(99)}});
    std::filesystem::create_directories(workspace("d"));
    std::ofstream(workspace("d") / "a.txt") << std::string(10, 'a');
    backend.reply_json("GET", "/api/web/tools/persona-usage", 200, {{"spend_24h", 1.5}, {"memory_bytes", 5}});
    const Json doc = parsed(call("GET", "/api/web/personas/d/detail"));
    std::vector<std::string> order;
    for (const auto& s : doc["sessions"]) order.push_back(s["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"sub", "t2", "t1", "old"}));
    // The newest session is "sub", but its "::" name marks it as a sub-session, so the last
    // session is the newest of the others.
    EXPECT_EQ(doc["last_session_id"], "t2");
    EXPECT_EQ(doc["has_unread"], false) << "unread in a sub-session only";
    EXPECT_EQ(doc["sessions"][0]["unread"], 1);
    // The size is measured from the one ten-byte file in the workspace; it wins over the 999
    // stored in the document and the 5 sent by the backend.
    EXPECT_EQ(doc["memory_bytes"], 10);
    EXPECT_EQ(doc["spend_24h"], 1.5);
    EXPECT_EQ(doc["permissions"]["sessions"].size(), 4u);
    // No posture was stored for t2, so "plan" is the default.
    EXPECT_EQ(doc["sessions"][1]["coding_posture"], "plan");
    EXPECT_EQ(call("GET", "/api/web/personas/d2/detail").status, 404u);
}

TEST_F(LocalRoutes, UsageFallbackAndLinkSizes) {
    std::filesystem::create_directories(workspace("p") / "sub");
    std::ofstream(workspace("p") / "a") << std::string(10, 'a');
    std::ofstream(workspace("p") / "b") << std::string(20, 'b');
    std::ofstream(workspace("p") / "sub/c") << std::string(5, 'c');
    std::filesystem::create_directories(home.path() / "big");
    std::ofstream(home.path() / "big/f") << std::string(100000, 'x');
    std::filesystem::create_symlink(home.path() / "big/f", workspace("p") / "to-file");
    std::filesystem::create_directory_symlink(home.path() / "big", workspace("p") / "to-dir");
    // A link counts as the length of the path it holds, not the size of its target: the first
    // holds home + "/big/f", the second home + "/big", whose last four characters are the 4 here.
    // The 100000 bytes behind them must not appear.
    const auto link_sizes = (home.path() / "big/f").string().size() + home.path().string().size() + 4;
    // The regular files add 10 + 20 + 5 = 35 bytes, including the one in the subfolder.
    const std::uint64_t want = 35 + link_sizes;
    EXPECT_EQ(run_async(workspace_dir_bytes(workspace("p"))), want);
    EXPECT_EQ(run_async(workspace_dir_bytes(workspace("none"))), 0u);

    const Json fallback{{"memory_bytes", want}, {"spend_24h", 0}, {"spend_7d", 0}, {"tokens_24h_input", 0},
                        {"tokens_24h_output", 0}, {"tokens_7d_input", 0}, {"tokens_7d_output", 0}};
    // A failing status gives zeros even when its body holds figures, so the spend of 3 is ignored.
    // A 200 that is not JSON adds nothing, not even zeros. In the last row the measured size
    // replaces the backend's memory_bytes.
    const std::tuple<unsigned, std::string, Json> cases[] = {
        {500, R"({"spend_24h":3})", fallback},
        {404, "{}", fallback},
        {200, "not json", Json{{"memory_bytes", want}}},
        {200, R"({"spend_7d":2,"memory_bytes":1})", Json{{"memory_bytes", want}, {"spend_7d", 2}}},
    };
    for (const auto& [status, body, expected] : cases) {
        backend.reply("GET", "/api/web/tools/persona-usage", status, body);
        EXPECT_EQ(parsed(on_p("GET", "/usage")), expected) << status << body;
    }
    EXPECT_EQ(backend.requests().back().target, "/api/web/tools/persona-usage?persona_id=p");
}

TEST_F(LocalRoutes, WorkspaceListings) {
    auto art = [&](std::string path, Json extra = Json::object()) {
        Json doc{{"id", "id-" + path}, {"persona_id", "p"}, {"path", path}};
        doc.update(extra);
        ASSERT_TRUE(run_async(store->put_artifact(doc)));
    };
    art("docs/a.txt", {{"mime", "text/plain"}, {"updated_at", 5}});
    art("docs/sub/b.txt", {{"mime", "text/plain"}, {"updated_at", 1}});
    art("c.png", {{"mime", "image/png"}, {"updated_at", 9}});
    art("out/videos/clip.mp4", {{"mime", "video/mp4"}, {"updated_at", 3}});
    art("Zeta", {{"is_dir", true}, {"size_bytes", 4}, {"updated_at", 2}});
    art("beta/x", {{"mime", "application/pdf"}, {"updated_at", 4}});
    art("alpha.txt", {{"mime", "text/plain"}});
    art("nomime.bin");
    art(".agent/skills/memory/SKILL.md", {{"mime", "text/markdown"}});
    auto names = [&](const std::string& tail) {
        std::vector<std::string> out;
        // The parsed answer gets a name because the loop below holds a reference into it; looping
        // over a member of the temporary would read a destroyed object.
        const Json listed = parsed(on_p("GET", tail));
        for (const auto& e : listed["entries"]) out.push_back(e["name"]);
        return out;
    };
    // Folders come first, then files, both sorted without regard to case, so "Zeta" stands after
    // "out". "beta", "docs" and "out" have no document of their own and follow from the paths of
    // the files in them. The ".agent" folder is left out.
    EXPECT_EQ(names("/list"), (std::vector<std::string>{"beta", "docs", "out", "Zeta", "alpha.txt", "c.png", "nomime.bin"}));
    EXPECT_EQ(names("/list/docs"), (std::vector<std::string>{"sub", "a.txt"}));
    EXPECT_EQ(names("/list//docs//"), names("/list/docs"));
    // A path that names a file lists nothing, the same as the hidden folder and the wrong case
    // below.
    EXPECT_TRUE(names("/list/c.png").empty());
    EXPECT_TRUE(names("/list/.agent").empty());
    EXPECT_TRUE(names("/list/Docs").empty());
    const Json root = parsed(on_p("GET", "/list"))["entries"];
    // A folder known only from its files has zero size and time; the time 5 of docs/a.txt is not
    // carried up to it.
    EXPECT_EQ(root[1], Json({{"name", "docs"}, {"path", "docs"}, {"is_dir", true}, {"size_bytes", 0}, {"updated_at", 0},
                             {"artifact_id", nullptr}, {"mime", nullptr}}));
    // "Zeta" has its own document, so its size is taken from there, but as a folder it still
    // answers no artifact id.
    EXPECT_EQ(root[3]["size_bytes"], 4);
    EXPECT_EQ(root[3]["artifact_id"], nullptr);
    EXPECT_EQ(parsed(on_p("GET", "/list/docs"))["entries"][0]["path"], "docs/sub");

    EXPECT_EQ(names("/list-flat/image"), std::vector<std::string>{"c.png"});
    EXPECT_EQ(names("/list-flat/PDF"), std::vector<std::string>{"x"});
    // The filter ignores case, as "PDF" shows, but "images" is not one of its words, so nothing is
    // narrowed. Files then come newest first, from c.png at 9 to alpha.txt, which has no time. The
    // folder "Zeta", the file without a type and the one under ".agent" are absent.
    EXPECT_EQ(names("/list-flat/images"),
              (std::vector<std::string>{"c.png", "a.txt", "x", "clip.mp4", "b.txt", "alpha.txt"}));
    EXPECT_EQ(parsed(on_p("GET", "/list-flat"))["flat"], true);
}

TEST_F(LocalRoutes, BoxGrants) {
    box_views = std::vector<Json>{{{"id", "ssh1"}, {"kind", "ssh"}}, {{"id", "vm1"}, {"kind", "vm"}}};
    auto attach = [&](std::string id) { return on_p("POST", "/boxes/attach", Json{{"box_id", id}}.dump()); };
    EXPECT_EQ(parsed(attach("ssh1"))["box_ids"], Json::array({"ssh1"}));
    // An ssh box does not count as a computer-use box, while the vm attached below does.
    EXPECT_EQ(persona("p")["has_computer_use_box"], false);
    // The first grant also installs the "boxes" skill, both in the document and as a file in the
    // workspace.
    EXPECT_TRUE(holds(texts_of(persona("p"), "installed_platform_skills"), "boxes"));
    EXPECT_TRUE(std::filesystem::exists(workspace("p") / ".agent/skills/boxes/SKILL.md"));
    EXPECT_EQ(parsed(attach("vm1"))["box_ids"], Json::array({"ssh1", "vm1"}));
    EXPECT_EQ(persona("p")["has_computer_use_box"], true);
    // Attaching a box again adds no second entry.
    EXPECT_EQ(parsed(attach("vm1"))["box_ids"], Json::array({"ssh1", "vm1"}));
    EXPECT_EQ(parsed(on_p("POST", "/boxes/detach", R"({"box_id":"vm1"})"))["box_ids"], Json::array({"ssh1"}));
    // The flag is worked out again from the boxes that remain, and ssh1 alone does not set it.
    EXPECT_EQ(persona("p")["has_computer_use_box"], false);
    EXPECT_EQ(parsed(on_p("GET", "/boxes")), Json({{"boxes", Json::array({*box_views->begin()})}, {"all", *box_views}}));

    // "remote" is not among the local views, so the attach has to ask the backend for its list.
    backend.reply_json("POST", "/api/web/tools/boxes/list", 200, {{"boxes", Json::array({{{"id", "remote"}, {"kind", "desktop"}}})}});
    EXPECT_EQ(parsed(attach("remote"))["box_ids"], Json::array({"ssh1", "remote"}));
    EXPECT_EQ(backend.bodies("POST", "/api/web/tools/boxes/list").back(), Json({{"persona_id", "p"}}));
    auto missing = attach("nowhere");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(parsed(missing)["error"], "box not found");
    EXPECT_EQ(persona("p")["box_ids"], Json::array({"ssh1", "remote"}));
    // The five are the attaches of ssh1, vm1, vm1 again and remote, and the detach of vm1. The
    // repeated attach counts too, while the one that ended in 404 stored nothing and pushes
    // nothing.
    EXPECT_EQ(recorded.take().size(), 5u) << "every stored change pushes";
    add_persona("c", {{"is_simple_chat", true}});
    EXPECT_EQ(call("POST", "/api/web/personas/c/boxes/detach", R"({"box_id":"x"})").status, 403u);
}

// The process's box views are the box list this device keeps, its own boxes
// marked: they are listed, granted without asking the backend, and a detach
// still counts the desktop box that stays granted.
TEST_F(LocalRoutes, BoxGrantsSeeTheDeviceBoxes) {
    server::boxes::local_state::write_list_cache(
        {{"boxes", Json::array({{{"id", "here"}, {"kind", "local"}}, {{"id", "ssh1"}, {"kind", "ssh"}}})}});
    // The stored record is what marks "here" as a box of this device. "ssh1" is just in the cached
    // list, so it is shown below without the local mark and status.
    ASSERT_TRUE(server::boxes::local_state::store_meta("here", {{"id", "here"}, {"kind", "local"}}));
    Services s = recording_services();
    // Just the box views come from the process; the other services stay the recording ones.
    s.local_box_views = process_services().local_box_views;
    use_services(std::move(s));

    const Json listed = parsed(on_p("GET", "/boxes"));
    ASSERT_EQ(listed["all"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["all"][0], Json({{"id", "here"}, {"kind", "local"}, {"local", true}, {"status", "online"}}));
    EXPECT_EQ(listed["all"][1], Json({{"id", "ssh1"}, {"kind", "ssh"}}));
    EXPECT_EQ(listed["boxes"], Json::array());

    auto grant = [&](const char* verb, const char* id) {
        return on_p("POST", std::string("/boxes/") + verb, Json{{"box_id", id}}.dump());
    };
    EXPECT_EQ(parsed(grant("attach", "here"))["box_ids"], Json::array({"here"}));
    EXPECT_EQ(parsed(grant("attach", "ssh1"))["box_ids"], Json::array({"here", "ssh1"}));
    EXPECT_TRUE(backend.requests().empty()) << "device boxes need no backend list";
    EXPECT_EQ(parsed(grant("detach", "ssh1"))["box_ids"], Json::array({"here"}));
    // Detaching ssh1 leaves "here", whose kind "local" counts for the flag, so the flag must stay
    // set until that box goes too.
    EXPECT_EQ(persona("p")["has_computer_use_box"], true);
    EXPECT_EQ(parsed(on_p("GET", "/boxes"))["boxes"], Json::array({listed["all"][0]}));
    EXPECT_EQ(parsed(grant("detach", "here"))["box_ids"], Json::array());
    EXPECT_EQ(persona("p")["has_computer_use_box"], false);
}

// The process's routes reach the real turn queue and compaction.
TEST_F(LocalRoutes, ProcessServicesReachTheAgent) {
    const auto& services = process_api()->services;
    auto queued = run_async(services.continue_turn(rt, Json{{"id", "p"}}, "s"));
    ASSERT_FALSE(queued);
    // The exact text shows that the call got as far as the turn queue's own refusal.
    EXPECT_EQ(queued.error().message, "persona turns are not running yet");
    // A named variable, because compaction takes the session by reference and may change it.
    Json session{{"id", "s"}, {"messages", Json::array()}};
    auto compacted = run_async(services.compact_session(rt, "p", Json{{"id", "p"}}, session));
    ASSERT_TRUE(compacted) << compacted.error().to_string();
    // A session without messages is no error: the call succeeds and reports that nothing was
    // compacted.
    EXPECT_FALSE(*compacted);
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
