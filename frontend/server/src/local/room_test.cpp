#include "local/room.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/cloud.hpp"
#include "fennimar_utils/json.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/runtime/turn_slots.hpp"
#include "support/fake_backend_room.hpp"
#include "support/heap_peak.hpp"

namespace velantrine::server::local::room {
namespace {

using nlohmann::json;
using vtn::testing::eventually;
using vtn::testing::run_async;
using Clock = std::chrono::steady_clock;

class Room : public testing::TurnFixture {
protected:
    Room() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        EXPECT_TRUE(run_async(store->insert_persona(json{{"id", "p1"}, {"model", "m-1"}, {"name", "Ada"}, {"user_address", "0xabc"}})));
        sign_in();
    }
    ~Room() override { backend::credentials::set_credential_store(nullptr); }

    void sign_in() {
        backend::proxy::WebSessionStore sessions(default_session_file());
        sessions.set_session("tok", std::string("0xabc"));
    }
    Options fast() const {
        Options o;
        o.poll_period = std::chrono::milliseconds(5);
        o.turn_poll = std::chrono::milliseconds(2);
        o.settle = std::chrono::milliseconds(1);
        // A turn too quick for any poll to see it working is read after the grace.
        o.start_grace = std::chrono::milliseconds(500);
        o.now_seconds = [] { return kNow; };
        o.device_id = [] { return std::string("dev-1"); };
        return o;
    }
    // A unique turn id: the relay's sets live as long as the process.
    std::string turn_id(const char* name) const {
        std::string id = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
        std::ranges::replace(id, ' ', '_');
        return id;
    }
    std::optional<json> room_session(const std::string& name = "room") {
        auto all = run_async(store->list_sessions("p1"));
        for (auto& s : *all)
            if (s.value("name", json()) == name) return s;
        return std::nullopt;
    }
    json reply(const std::string& text) {
        return json::array({vtn::testing::FakeModelServer::text(text), vtn::testing::FakeModelServer::finish("stop")});
    }

    vtn::testing::TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    vtn::testing::FakeRoomCloud room{backend};
};

TEST_F(Room, ReportBuildsFromTheTurnsOwnMessages) {
    const json user{{"id", "room-t"}, {"role", "user"}, {"content", "hi"}};
    const auto call = [](const char* name) { return json{{"function", {{"name", name}}}}; };
    struct Case {
        const char* what;
        json after;  // messages after the turn's own message
        json error;  // last_turn_error
        json want_reply;
        bool tool_work;
        const char* status;
    };
    const Case cases[] = {
        {"plain answer", {{{"role", "assistant"}, {"content", "hello"}}}, nullptr, "hello", false, "done"},
        {"empty tool call list is not a reply",
         {{{"role", "assistant"}, {"content", "early"}}, {{"role", "assistant"}, {"content", "late"}, {"tool_calls", json::array()}}},
         nullptr, "early", false, "done"},
        {"respond is a reply", {{{"role", "assistant"}, {"content", "said"}, {"tool_calls", {call("respond")}}}}, nullptr,
         "said", false, "done"},
        {"respond and done are no tool work",
         {{{"role", "assistant"}, {"content", ""}, {"tool_calls", {call("respond"), call("done")}}}}, nullptr, nullptr,
         false, "done"},
        {"another tool is work", {{{"role", "assistant"}, {"content", "x"}, {"tool_calls", {call("shell")}}}}, nullptr,
         nullptr, true, "done"},
        {"a call without a name is work", {{{"role", "assistant"}, {"tool_calls", {json{{"function", json::object()}}}}}},
         nullptr, nullptr, true, "done"},
        {"nothing new and an error", json::array(), {{"message", "model down"}}, nullptr, false, "failed"},
        {"messages and an error", {{{"role", "tool"}, {"content", "ok"}}}, {{"message", "model down"}}, nullptr, false,
         "done"},
    };
    for (const auto& c : cases) {
        json messages = json::array({json{{"id", "older"}, {"role", "assistant"}, {"content", "before"}}, user});
        for (const auto& m : c.after) messages.push_back(m);
        messages.push_back(json{{"role", "user"}, {"content", "later user"}});
        const Report report = report_of(json{{"messages", messages}, {"last_turn_error", c.error}}, "room-t");
        json want_messages = c.after;
        EXPECT_EQ(report.messages, want_messages) << c.what;
        EXPECT_EQ(report.reply() ? *report.reply() : json(), c.want_reply) << c.what;
        EXPECT_EQ(report.tool_work, c.tool_work) << c.what;
        EXPECT_EQ(report.failed() ? "failed" : "done", std::string(c.status)) << c.what;
        EXPECT_EQ(report.error, std::string(c.status) == "failed" ? json("model down") : json()) << c.what;
    }
    EXPECT_EQ(report_of(json{{"messages", {json{{"role", "assistant"}, {"content", "x"}}}}}, "room-t").messages,
              json::array())
        << "before its own message is stored a turn has no messages";
}

TEST_F(Room, ATurnRunsEndToEndWithItsAttachments) {
    backend.set_chat_models(json::array());  // the persona's model is not listed: images count as accepted
    room.set_artifact("img", "PNGDATA", "image/png");
    room.set_artifact("doc", "PDFDATA", "");
    room.set_artifact("bare", "BYTES", "", 200);
    room.set_artifact("empty", "", "text/plain");
    room.set_artifact("gone", "x", "text/plain", 404);
    model.push_stream(reply("Here you go"));
    const std::string id = turn_id("t");
    const json turn{{"id", id},
                    {"persona_id", "p1"},
                    {"payload", "look at these"},
                    {"conversation_name", "Planning"},
                    {"attachments",
                     {{{"artifact_id", "img"}, {"workspace_path", "shared/pics/cat.png"}},
                      {{"artifact_id", "doc"}, {"workspace_path", "docs/plan.pdf"}},
                      {{"artifact_id", "bare"}, {"mime", "audio/ogg"}},
                      {{"artifact_id", "empty"}},
                      {{"artifact_id", "gone"}},
                      {{"artifact_id", 7}}}}};
    ASSERT_TRUE(run_async(run_turn(runtime, "dev-1", turn, fast())));

    const auto session = room_session();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["permission_mode"], "neutral");
    EXPECT_EQ((*session)["conversation_name"], "Planning");
    EXPECT_EQ((*session)["created_at"], kNow);
    const json& user = (*session)["messages"][0];
    EXPECT_EQ(user["id"], "room-" + id);
    EXPECT_EQ(user["content"], "look at these");
    const auto record = [](const char* path, const char* mime, int size, const char* artifact, bool pixels) {
        return json{{"path", path},       {"workspace_path", path},     {"mime", mime},
                    {"size_bytes", size}, {"artifact_id", artifact}, {"attach_pixels", pixels}};
    };
    const json want = json::array({record("user/images/cat.png", "image/png", 7, "img", true),
                                   record("user/files/plan.pdf", "application/octet-stream", 7, "doc", false),
                                   record("user/audio/bare", "audio/ogg", 5, "bare", false)});
    json got = user.value("image_attachments", json());
    for (auto& a : got) a.erase("id");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::filesystem::exists(workspaces() / "p1" / "user/images/cat.png"));

    const auto reports = room.posted(id, "report");
    ASSERT_EQ(reports.size(), 1u);
    const json& report = reports[0];
    std::set<std::string> members;
    for (const auto& [key, value] : report.items()) members.insert(key);
    EXPECT_EQ(members, (std::set<std::string>{"attachments", "device_id", "error", "has_tool_work", "messages",
                                              "reply_text", "status", "voice_file"}));
    EXPECT_EQ(report["device_id"], "dev-1");
    EXPECT_EQ(report["status"], "done");
    EXPECT_EQ(report["reply_text"], "Here you go");
    EXPECT_EQ(report["messages"].size(), 1u);
    EXPECT_EQ(report["error"], nullptr);
    EXPECT_EQ(report["voice_file"], nullptr);
    EXPECT_TRUE(eventually([&] { return !room.posted(id, "delta").empty(); }));
    EXPECT_EQ(room.posted(id, "delta").back()["messages"][0]["content"], "Here you go");
    EXPECT_EQ(records().back(), "push:p1");

    // A second turn of the session name reuses the session.
    model.push_stream(reply("again"));
    for (const char* name : {"Renamed", ""}) {
        const std::string next = turn_id(name[0] ? "renamed" : "unnamed");
        ASSERT_TRUE(run_async(run_turn(runtime, "dev-1",
                                       json{{"id", next}, {"persona_id", "p1"}, {"payload", "more"},
                                            {"conversation_name", name}},
                                       fast())));
        model.push_stream(reply("again"));
    }
    EXPECT_EQ(run_async(store->list_sessions("p1"))->size(), 1u);
    EXPECT_EQ(room_session()->value("conversation_name", json()), "Renamed");
}

TEST_F(Room, ARoomTakesNeitherTheUsersSessionNorTheUsersFiles) {
    // The user's own session of the turn's name, and an upload of the attachment's name.
    const json secret{{"id", "m0"}, {"role", "user"}, {"content", "my private note"}};
    ASSERT_TRUE(run_async(store->upsert_session(
        "p1", json{{"id", "own"}, {"persona_id", "p1"}, {"name", "s"}, {"messages", {secret}}})));
    const Workspace workspace(store, "p1", workspaces(), runtime->blobs_root());
    ASSERT_TRUE(run_async(workspace.write("user/images/cat.png", "MINE", "image/png")));
    room.set_artifact("img", "THEIRS", "image/png");
    room.set_artifact("doc", "NOTES", "text/plain");
    model.push_stream(reply("seen"));
    const std::string id = turn_id("t");
    const json attachments{{{"artifact_id", "img"}, {"workspace_path", "shared/cat.png"}},
                           {{"artifact_id", "doc"}, {"workspace_path", "notes"}}};
    ASSERT_TRUE(run_async(run_turn(
        runtime, "dev-1", json{{"id", id}, {"persona_id", "p1"}, {"session_name", "s"}, {"attachments", attachments}},
        fast())));

    const auto own = run_async(store->get_session("p1", "own"));
    ASSERT_TRUE(own && *own);
    EXPECT_EQ((**own)["messages"], json::array({secret})) << "the turn ran in a session of its own";
    const auto sessions = *run_async(store->list_sessions("p1"));
    ASSERT_EQ(sessions.size(), 2u);
    const auto room_made = std::ranges::find_if(sessions, [](const json& s) { return s.value("id", "") != "own"; });
    EXPECT_EQ(room_made->value("name", ""), "s");
    EXPECT_EQ((*room_made)["messages"][0]["id"], "room-" + id);
    // The model saw the turn, not the user's history.
    const auto requests = model.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().dump().find("my private note"), std::string::npos);

    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto mirror = std::filesystem::path(runtime->blobs_root()) / "p1";
    EXPECT_EQ(read(workspaces() / "p1" / "user/images/cat.png"), "MINE");
    EXPECT_EQ(read(mirror / "user/images/cat.png"), "MINE");
    EXPECT_EQ(read(workspaces() / "p1" / "user/images/cat (2).png"), "THEIRS");
    EXPECT_EQ(read(mirror / "user/images/cat (2).png"), "THEIRS");
    const auto reports = room.posted(id, "report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["attachments"], (json{{{"artifact_id", "img"}, {"path", "user/images/cat (2).png"}},
                                               {{"artifact_id", "doc"}, {"path", "user/files/notes"}}}));

    // The next turn finds both names taken, a file only in the mirror as well.
    std::filesystem::create_directories(mirror / "user/files");
    std::ofstream(mirror / "user/files/notes (2)") << "mirror only";
    const auto again = run_async(resolve_attachments(runtime, "p1", json{{"model", "m-1"}}, attachments));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["path"], "user/images/cat (3).png");
    EXPECT_EQ(again[1]["path"], "user/files/notes (3)");
    EXPECT_EQ(read(mirror / "user/files/notes (2)"), "mirror only");
    EXPECT_EQ(read(workspaces() / "p1" / "user/files/notes"), "NOTES");
}

// Another account signs in while the turn runs: nothing of the turn (its
// messages, its report) goes to the room under that account's session.
TEST_F(Room, WhatATurnSendsTheRoomWaitsForItsOwner) {
    model.server().on("POST", "*", [](const net::Request&) {
        backend::proxy::WebSessionStore(default_session_file()).set_session("tok-b", std::string("0xbbb"));
        net::Response r;
        r.headers.emplace_back("Content-Type", "text/event-stream");
        r.body = "data: " + vtn::testing::FakeModelServer::text("for A only").dump() + "\n\ndata: " +
                 vtn::testing::FakeModelServer::finish("stop").dump() + "\n\ndata: [DONE]\n\n";
        return r;
    });
    const std::string id = turn_id("t");
    ASSERT_TRUE(run_async(run_turn(runtime, "dev-1", json{{"id", id}, {"persona_id", "p1"}, {"payload", "hi"}}, fast())));
    const auto session = room_session();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["messages"].back()["content"], "for A only") << "the turn ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a late delta would have been posted by now
    EXPECT_TRUE(room.posted(id, "report").empty());
    EXPECT_TRUE(room.posted(id, "delta").empty());
}

TEST_F(Room, ImagesOfAModelWithoutImageInputAreNotAttachedAsPixels) {
    backend.set_chat_models(json::array({json{{"id", "m-1"}, {"input_modalities", {"text"}}}}));
    room.set_artifact("img", "PNG", "image/png");
    const auto records = run_async(resolve_attachments(runtime, "p1", json{{"model", "m-1"}},
                                                       json::array({json{{"artifact_id", "img"}}})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["path"], "user/images/img");
    EXPECT_EQ(records[0]["attach_pixels"], false);
    const auto before = backend.count("GET", "/api/models");
    EXPECT_TRUE(run_async(resolve_attachments(runtime, "p1", json{{"model", "m-1"}}, json::array())).empty());
    EXPECT_EQ(backend.count("GET", "/api/models"), before) << "no attachments, no model question";
}

TEST_F(Room, EarlyEndsAreReported) {
    struct Case {
        const char* what;
        json turn;
        const char* error;  // nullptr: nothing reported
    };
    const Case cases[] = {
        {"no persona id", {{"persona_id", 5}}, nullptr},
        {"unknown persona", {{"persona_id", "nobody"}}, "persona not found"},
    };
    for (const auto& c : cases) {
        json turn = c.turn;
        turn["id"] = turn_id(c.what);
        ASSERT_TRUE(run_async(run_turn(runtime, "dev-1", turn, fast()))) << c.what;
        const auto reports = room.posted(turn["id"], "report");
        if (!c.error) {
            EXPECT_TRUE(reports.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(reports.size(), 1u) << c.what;
        EXPECT_EQ(reports[0], (json{{"device_id", "dev-1"}, {"status", "failed"}, {"error", c.error}})) << c.what;
    }
}

TEST_F(Room, ATurnPastItsDeadlineIsInterruptedAndReportedOnce) {
    model.set_delay(std::chrono::milliseconds(300));
    model.push_stream(reply("too late"));
    auto options = fast();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto start = Clock::now();
    // Submission, then 901 s later at once.
    options.clock = [calls, start] { return (*calls)++ == 0 ? start : start + std::chrono::seconds(901); };
    const std::string id = turn_id("t");
    ASSERT_TRUE(run_async(run_turn(runtime, "dev-1", json{{"id", id}, {"persona_id", "p1"}, {"payload", "hi"}}, options)));
    const auto reports = room.posted(id, "report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["error"], "the turn timed out");
    const auto sid = *room_session()->find("id");
    EXPECT_TRUE(eventually([&] { return !runtime->is_working("p1", sid); }));
    EXPECT_EQ(room.posted(id, "report").size(), 1u);
}

TEST_F(Room, ApprovalsArePostedOncePerApproval) {
    model.set_delay(std::chrono::milliseconds(150));
    model.push_stream(reply("done"));
    const std::string id = turn_id("t");
    auto running = std::async(std::launch::async, [&] {
        return run_async(run_turn(runtime, "dev-1", json{{"id", id}, {"persona_id", "p1"}, {"session_name", "lab"}}, fast()));
    });
    ASSERT_TRUE(eventually([&] {
        const auto s = room_session("lab");
        return s && runtime->is_working("p1", (*s)["id"]);
    }));
    const std::string sid = (*room_session("lab"))["id"];
    const auto approval = runtime->begin_approval("p1", sid, "shell", "ls -la");
    ASSERT_TRUE(eventually([&] { return room.posted(id, "status").size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // several polls see the same approval
    runtime->remove_approval(approval->id);
    ASSERT_TRUE(running.get());
    const auto posts = room.posted(id, "status");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0], (json{{"device_id", "dev-1"},
                              {"status", "awaiting_permission"},
                              {"approval", {{"id", approval->id}, {"tool_name", "shell"}, {"args_summary", "ls -la"},
                                            {"session_name", "lab"}}}}));
    EXPECT_EQ(posts[1], (json{{"device_id", "dev-1"}, {"status", "working"}, {"approval", nullptr}}));
}

TEST_F(Room, ATurnBehindABusySessionReportsOnlyItsOwnMessages) {
    const std::string sid = *run_async(ensure_named_session(store, "p1", "room", "", kNow));
    auto& session = *runtime->session("p1", sid);
    auto held = std::make_optional(run_async(session.turn_lock->acquire()));
    session.working->store(true);
    model.push_stream(reply("mine"));
    const std::string id = turn_id("t");
    auto running = std::async(std::launch::async, [&] {
        return run_async(run_turn(runtime, "dev-1", json{{"id", id}, {"persona_id", "p1"}}, fast()));
    });
    // The other turn answers and ends while this one waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(run_async(store->update_session("p1", sid, [](json& doc) {
        doc["messages"].push_back(json{{"id", "other"}, {"role", "assistant"}, {"content", "not mine"}});
    })));
    session.working->store(false);
    held.reset();
    ASSERT_TRUE(running.get());
    const auto reports = room.posted(id, "report");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0]["messages"].size(), 1u) << reports[0].dump();
    EXPECT_EQ(reports[0]["reply_text"], "mine");
}

TEST_F(Room, TheForwarderPostsEachMessageOnceWithAllSoFar) {
    auto forwarder = spawn_delta_forwarder(runtime, "p1", "s1", "fwd", "dev-1");
    auto& events = *runtime->session("p1", "s1")->events;
    const json a{{"id", "a"}, {"role", "assistant"}, {"content", "one"}};
    const json b{{"id", "b"}, {"role", "tool"}, {"content", "two"}};
    events.send(json{{"type", "delta"}, {"messages", {json{{"id", "u"}, {"role", "user"}}, a}}});
    ASSERT_TRUE(eventually([&] { return room.posted("fwd", "delta").size() == 1; }));
    events.send(json{{"type", "delta"}, {"messages", {a}}});
    events.send(json{{"type", "state"}, {"state", "working"}});
    events.send(json{{"type", "delta"}, {"messages", {a, b}}});
    ASSERT_TRUE(eventually([&] { return room.posted("fwd", "delta").size() == 2; }));
    events.send(json{{"type", "state"}, {"state", "idle"}});
    events.send(json{{"type", "delta"}, {"messages", {json{{"id", "c"}, {"role", "assistant"}}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto posts = room.posted("fwd", "delta");
    ASSERT_EQ(posts.size(), 2u) << "idle ends the forwarder";
    EXPECT_EQ(posts[0], (json{{"device_id", "dev-1"}, {"messages", {a}}}));
    EXPECT_EQ(posts[1], (json{{"device_id", "dev-1"}, {"messages", {a, b}}}));

    auto aborted = spawn_delta_forwarder(runtime, "p1", "s1", "fwd2", "dev-1");
    aborted->abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    events.send(json{{"type", "delta"}, {"messages", {a}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(room.posted("fwd2", "delta").empty());
}

TEST_F(Room, TheLoopClaimsOnceAndRelaysDecisionsOnce) {
    const std::string queued = turn_id("queued"), refused = turn_id("refused"), empty = turn_id("empty");
    // The queued turn waits behind a held session, so it stays active.
    const std::string sid = *run_async(ensure_named_session(store, "p1", "room", "", kNow));
    auto held = std::make_optional(run_async(runtime->session("p1", sid)->turn_lock->acquire()));
    runtime->session("p1", sid)->working->store(true);
    room.set_claim(queued, json{{"id", queued}, {"persona_id", "p1"}, {"payload", "hi"}});
    room.set_claim(refused, json{{"error", "taken"}}, 409);
    room.set_claim(empty, nullptr, 200);
    room.set_turns(json::array({
        json{{"id", queued}, {"status", "queued"}, {"persona_id", "p1"}},
        json{{"id", refused}, {"status", "queued"}, {"persona_id", "p1"}},
        json{{"id", empty}, {"status", "queued"}, {"persona_id", "p1"}},
        json{{"id", turn_id("nopersona")}, {"status", "queued"}, {"decision", {{"approval_id", "a"}, {"decision", "deny"}}}},
    }));
    ASSERT_TRUE(run_async(tick(runtime, fast())));
    EXPECT_EQ(room.last_list_device(), "dev-1");
    EXPECT_TRUE(is_active(queued));
    EXPECT_FALSE(is_active(refused));
    for (int i = 0; i < 9; ++i) {
        // The empty claim's task ends at once, on the runtime's thread: a
        // later tick, not necessarily the next one, may claim it again.
        ASSERT_TRUE(eventually([&] { return !is_active(empty); })) << "an empty claim ends at once";
        ASSERT_TRUE(run_async(tick(runtime, fast())));
    }
    EXPECT_EQ(room.posted(queued, "claim").size(), 1u);
    EXPECT_EQ(room.posted(refused, "claim").size(), 10u);
    EXPECT_EQ(room.posted(empty, "claim").size(), 10u);
    EXPECT_TRUE(room.posted(empty, "report").empty());
    EXPECT_TRUE(room.posted(turn_id("nopersona"), "claim").empty());

    // The claimed turn has started (its message is in, the session works)
    // and waits for an approval, which its runner reports to the room.
    ASSERT_TRUE(run_async(store->update_session("p1", sid, [&](json& doc) {
        doc["messages"].push_back(json{{"id", "room-" + queued}, {"role", "user"}, {"content", "hi"}});
    })));
    const auto mine = runtime->begin_approval("p1", sid, "shell", "ls");
    ASSERT_TRUE(eventually([&] { return room.posted(queued, "status").size() == 1; }));
    const auto relay = [&](const std::string& turn, const std::string& approval, const char* decision) {
        room.set_turns(json::array({json{{"id", turn}, {"status", turn == queued ? "working" : "other"},
                                         {"persona_id", "p1"},
                                         {"decision", {{"approval_id", approval}, {"decision", decision}}}}}));
        return run_async(tick(runtime, fast()));
    };
    const auto elsewhere = runtime->begin_approval("p1", "s-other", "shell", "ls");
    const auto foreign = runtime->begin_approval("p2", sid, "shell", "ls");
    struct Stray {
        const char* what;
        std::string turn;
        std::shared_ptr<PendingApproval> approval;
        const char* decision;
    };
    const Stray strays[] = {
        {"an approval of another session", queued, elsewhere, "once"},
        {"an approval of another persona", queued, foreign, "always"},
        {"a turn this device did not claim", turn_id("unclaimed"), mine, "deny"},
        {"no known decision", queued, mine, "maybe"},
        {"no approval id", queued, nullptr, "deny"},
    };
    for (const auto& stray : strays) ASSERT_TRUE(relay(stray.turn, stray.approval ? stray.approval->id : "", stray.decision));
    for (const auto& approval : {mine, elsewhere, foreign}) EXPECT_EQ(approval->decided(), std::nullopt);

    ASSERT_TRUE(relay(queued, mine->id, "once"));
    EXPECT_EQ(mine->decided(), ApprovalDecision::Once);
    mine->decide(ApprovalDecision::Deny);  // a second relay would turn it back into "once"
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(relay(queued, mine->id, "once"));
    EXPECT_EQ(mine->decided(), ApprovalDecision::Deny);

    // A new approval of the same turn is relayed again.
    runtime->remove_approval(mine->id);
    ASSERT_TRUE(eventually([&] { return room.posted(queued, "status").size() == 2; }));
    const auto next = runtime->begin_approval("p1", sid, "shell", "pwd");
    ASSERT_TRUE(eventually([&] { return room.posted(queued, "status").size() == 3; }));
    ASSERT_TRUE(relay(queued, next->id, "once"));
    EXPECT_EQ(next->decided(), ApprovalDecision::Once);
    runtime->remove_approval(next->id);
    ASSERT_TRUE(eventually([&] { return room.posted(queued, "status").size() == 4; }));

    // Cancelled: interrupted and out of ACTIVE at once; the runner still reports.
    model.push_stream(reply("cut short"));
    room.set_turns(json::array({json{{"id", queued}, {"status", "cancelled"}, {"persona_id", "p1"}, {"session_name", "room"}}}));
    ASSERT_TRUE(run_async(tick(runtime, fast())));
    EXPECT_FALSE(is_active(queued));
    EXPECT_TRUE(runtime->is_interrupted("p1", sid));
    // Its approvals are no longer the room's to settle.
    const auto late = runtime->begin_approval("p1", sid, "shell", "late");
    ASSERT_TRUE(eventually([&] { return room.posted(queued, "status").size() == 5; }));
    ASSERT_TRUE(relay(queued, late->id, "once"));
    EXPECT_EQ(late->decided(), std::nullopt);
    runtime->remove_approval(late->id);
    runtime->session("p1", sid)->working->store(false);
    held.reset();
    EXPECT_TRUE(eventually([&] { return room.posted(queued, "report").size() == 1; }, std::chrono::seconds(10)));
}

TEST_F(Room, TurnsLostToARestartAreReportedPastThirtySeconds) {
    struct Case {
        const char* what;
        json created_at;
        bool reported;
    };
    const Case cases[] = {
        {"31 s old", kNow - 31, true},
        {"30 s old", kNow - 30, false},
        {"no creation time", nullptr, false},
        {"negative", -5, false},
        {"from the future", kNow + 100, false},
    };
    json turns = json::array();
    for (const auto& c : cases) {
        json turn{{"id", turn_id(c.what)}, {"status", "awaiting_permission"}, {"persona_id", "p1"}};
        if (!c.created_at.is_null()) turn["created_at"] = c.created_at;
        turns.push_back(turn);
    }
    room.set_turns(turns);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_async(tick(runtime, fast())));
    for (const auto& c : cases) {
        const auto reports = room.posted(turn_id(c.what), "report");
        EXPECT_EQ(reports.size(), c.reported ? 2u : 0u) << c.what;
        if (!c.reported) continue;
        EXPECT_EQ(reports[0], (json{{"device_id", "dev-1"},
                                        {"status", "failed"},
                                        {"error", "the host restarted before the turn finished"}}));
    }
}

// A report whose post may not have reached the room (a server error) is
// sent again, the same, while the room lists its turn as working; once the
// room lists the turn otherwise, or has not listed it for a quarter hour, it
// is let go, and a turn still listed working later is the lost kind. One
// listing without the turn is no answer.
TEST_F(Room, AReportTheRoomMayNotHaveIsSentAgainWhileItListsTheTurnWorking) {
    const char* lost = "the host restarted before the turn finished";
    struct Case {
        const char* what;
        unsigned answer;            // to the first report
        const char* listed;         // the turn's status at the next poll; nullptr: not listed
        std::uint64_t unlisted_for; // not listed again this much later, then listed working
        bool same;                  // the poll sends the same report; else the lost one
    };
    const Case cases[] = {
        {"server error then still working", 503, "working", 0, true},
        {"server error then awaiting permission", 502, "awaiting_permission", 0, true},
        {"refused", 409, "working", 0, false},
        {"server error then done", 503, "done", 0, false},
        {"server error then unlisted a while", 503, nullptr, 14 * 60, true},
        {"server error then unlisted a quarter hour", 503, nullptr, 15 * 60, false},
    };
    const auto listing = [&](const std::string& id, const char* status, std::uint64_t later) {
        json turns = json::array();
        if (status)
            turns.push_back(json{{"id", id}, {"status", status}, {"persona_id", "p1"}, {"created_at", kNow - 60}});
        room.set_turns(turns);
        auto options = fast();
        options.now_seconds = [later] { return kNow + later; };
        return run_async(tick(runtime, options));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = turn_id(c.what);
        room.fail_reports(id, c.answer);
        model.push_stream(reply("kept for you"));
        ASSERT_TRUE(run_async(run_turn(runtime, "dev-1", json{{"id", id}, {"persona_id", "p1"}, {"payload", "hi"}}, fast())));
        const auto first = room.posted(id, "report");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0]["reply_text"], "kept for you");

        ASSERT_TRUE(listing(id, c.listed, 0));
        if (!c.listed || std::string(c.listed) == "done") {
            if (!c.listed) {
                ASSERT_TRUE(listing(id, nullptr, c.unlisted_for));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a send would be in by now
            EXPECT_EQ(room.posted(id, "report").size(), 1u) << "nothing sent while the turn is not listed working";
            ASSERT_TRUE(listing(id, "working", c.unlisted_for));
        }
        ASSERT_TRUE(eventually([&] { return room.posted(id, "report").size() == 2; }));
        const auto after = room.posted(id, "report");
        if (c.same) EXPECT_EQ(after[1], first[0]);
        else EXPECT_EQ(after[1]["error"], lost);
    }
    // Nothing of the reports is left beside the workspaces.
    for (const auto& entry : std::filesystem::directory_iterator(workspaces().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".upload")) << entry.path();
}

TEST_F(Room, TheLoopAsksOnlyWhileSignedIn) {
    backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt);
    spawn_room_loop(runtime, fast());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(room.list_count(), 0u);
    sign_in();
    EXPECT_TRUE(eventually([&] { return room.list_count() > 0; }));
}


// --- turns in total ------------------------------------------------------------

// How many stand-in answers are being sent now, and the most at once.
struct Live {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    void enter() {
        const int n = ++now;
        for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
        }
    }
};

// A stand-in model's streamed answer of `total` bytes of text in 1 MiB
// chunks: the first at once, the rest once `go` is set.
class GatedAnswer final : public net::BodySource {
public:
    GatedAnswer(std::uint64_t total, std::shared_ptr<std::atomic<bool>> go, std::shared_ptr<Live> live)
        : left_(total), go_(std::move(go)), live_(std::move(live)) {
        live_->enter();
    }
    ~GatedAnswer() override { --live_->now; }
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (done_) co_return std::optional<std::string>();
        if (first_) {
            first_ = false;
        } else {
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
            while (!go_->load()) {
                wait.expires_after(std::chrono::milliseconds(5));
                co_await wait.async_wait(boost::asio::use_awaitable);
            }
        }
        if (left_ == 0) {
            done_ = true;
            co_return std::optional<std::string>("data: " + vtn::testing::FakeModelServer::finish("stop").dump() +
                                                 "\n\ndata: [DONE]\n\n");
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 1u << 20));
        left_ -= n;
        co_return std::optional<std::string>("data: " + vtn::testing::FakeModelServer::text(std::string(n, 'r')).dump() +
                                             "\n\n");
    }

private:
    std::uint64_t left_;
    bool first_ = true;
    bool done_ = false;
    std::shared_ptr<std::atomic<bool>> go_;
    std::shared_ptr<Live> live_;
};

// A stand-in room: turns listed queued until claimed, working until
// reported. It reads each body in pieces as it arrives and drops it, a
// report's into a file of its own, so the heap figures below are the
// relay's, not the room's; it keeps counts.
struct StandInRoom {
    std::mutex mutex;
    std::vector<std::string> ids;
    std::map<std::string, int> claims, reports;
    std::filesystem::path dir;

    std::filesystem::path report_file(const std::string& id, int n) const {
        return dir / (id + "." + std::to_string(n) + ".json");
    }
    boost::asio::awaitable<net::Response> answer(const net::Request& r) {
        if (r.method == "GET") {
            std::lock_guard lock(mutex);
            json turns = json::array();
            for (const auto& id : ids)
                if (!reports[id])
                    turns.push_back({{"id", id}, {"status", claims[id] ? "working" : "queued"}, {"persona_id", "p1"}});
            co_return net::Response::json(200, {{"turns", turns}});
        }
        const std::string rest = r.path.substr(std::string_view("/api/web/tools/local-turns/").size());
        const std::string id = rest.substr(0, rest.rfind('/'));
        const std::string action = rest.substr(rest.rfind('/') + 1);
        std::optional<std::ofstream> out;
        if (action == "report") {
            std::lock_guard lock(mutex);
            out.emplace(report_file(id, reports[id] + 1), std::ios::binary);
        }
        while (r.body_stream) {
            auto piece = co_await r.body_stream->next();
            if (!piece) co_return net::Response::json(400, {{"error", "body cut off"}});
            if (!*piece) break;
            if (out) out->write((*piece)->data(), static_cast<std::streamsize>((*piece)->size()));
        }
        std::lock_guard lock(mutex);
        if (action == "claim") {
            ++claims[id];
            const auto n = std::to_string(std::ranges::find(ids, id) - ids.begin());
            co_return net::Response::json(200, {{"id", id}, {"persona_id", "p1"}, {"payload", "room turn " + n},
                                                {"session_name", "hall-" + n}});
        }
        if (action == "report") ++reports[id];
        co_return net::Response::json(200, {{"ok", true}});
    }
    int sum(const std::map<std::string, int>& m) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [id, count] : m) n += count;
        return n;
    }
};

// Eight room turns of large answers: six run at once, the others stay
// queued in the room until a slot frees, and the memory follows the six; a
// typed turn and a call's utterance started meanwhile run at once, ending
// before any room turn does; every turn is reported once, whole. The heap
// counted is the relay's and the runtime's: the stand-in room drops what it
// reads. (Answers of 40 MiB take about 14 minutes in a sanitized build,
// each stored and read back whole, at 3.5 times; 8 MiB show the same.)
TEST_F(Room, RoomTurnsTakeSixSlotsAndTheUsersTurnsStartBesideThem) {
    constexpr int kTurns = 8;
    static constexpr std::uint64_t kAnswer = 8u << 20;
    ASSERT_TRUE(eventually([] {
        return TurnSlots::process().running(TurnKind::Background) == 0 && TurnSlots::process().running(TurnKind::User) == 0;
    }));
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto live = std::make_shared<Live>();
    model.server().on("POST", "*", [go, live](const net::Request& r) {
        if (r.body.find("room turn ") != std::string::npos) {
            net::Response res = net::Response::empty(200);
            res.headers.emplace_back("Content-Type", "text/event-stream");
            res.stream = std::make_shared<GatedAnswer>(kAnswer, go, live);
            return res;
        }
        std::string body;
        for (const auto& chunk : {vtn::testing::FakeModelServer::text("heard you"), vtn::testing::FakeModelServer::finish("stop")})
            body += "data: " + chunk.dump() + "\n\n";
        return net::Response::text(200, body + "data: [DONE]\n\n", "text/event-stream");
    });
    auto stand_in = std::make_shared<StandInRoom>();
    stand_in->dir = home.path();
    for (int i = 0; i < kTurns; ++i) stand_in->ids.push_back(turn_id(("r" + std::to_string(i)).c_str()));
    backend.server().on_async("*", "/api/web/tools/local-turns*",
                              [stand_in](const net::Request& r) { return stand_in->answer(r); });
    backend.server().stream_bodies([](const net::Request& r) { return r.path.starts_with("/api/web/tools/local-turns/"); });

    // Six answers at a time keep the turns' thread busy: a turn starts late.
    auto options = fast();
    options.start_grace = std::chrono::seconds(120);
    ASSERT_TRUE(run_async(tick(runtime, options)));
    EXPECT_EQ(stand_in->sum(stand_in->claims), 6) << "claimed only with a slot in hand";
    ASSERT_TRUE(eventually([&] { return live->now == 6; }, std::chrono::seconds(30)));
    ASSERT_TRUE(run_async(tick(runtime, options)));
    EXPECT_EQ(stand_in->sum(stand_in->claims), 6) << "the rest stay queued in the room";
    EXPECT_EQ(TurnSlots::process().running(TurnKind::Background), 6u);

    // The user's turns, while the six run.
    auto persona = run_async(store->get_persona("p1"));
    ASSERT_TRUE(persona && *persona);
    ASSERT_TRUE(enqueue(runtime, **persona, "s-typed", "typed now", std::nullopt, {}, std::nullopt, true));
    ASSERT_TRUE(send_tagged(runtime, **persona, "s-call", "spoken now", std::nullopt, {}, "call"));
    const auto answered = [&](const char* sid) {
        const auto doc = session(sid);
        return doc && (*doc)["messages"].is_array() && (*doc)["messages"].size() >= 2 &&
               (*doc)["messages"].back().value("content", json()) == "heard you";
    };
    EXPECT_TRUE(eventually([&] { return answered("s-typed") && answered("s-call"); }, std::chrono::seconds(30)));
    EXPECT_EQ(stand_in->sum(stand_in->reports), 0) << "no room turn ended before them";
    EXPECT_EQ(live->now, 6);

    std::atomic<std::size_t> most_slots{0};
    const std::size_t growth = vtn::testing::heap_growth_during([&] {
        go->store(true);
        // Until every turn was claimed and its runner is done (its report built and sent).
        const auto running = [&] {
            if (stand_in->sum(stand_in->claims) < kTurns) return true;
            return std::ranges::any_of(stand_in->ids, [](const std::string& id) { return is_active(id); });
        };
        const auto deadline = Clock::now() + std::chrono::seconds(300);
        while (running() && Clock::now() < deadline) {
            most_slots = std::max(most_slots.load(), TurnSlots::process().running(TurnKind::Background));
            ASSERT_TRUE(run_async(tick(runtime, options)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const double per_answer = static_cast<double>(growth) / static_cast<double>(6 * kAnswer);
    std::cout << "8 room turns of " << (kAnswer >> 20) << " MiB, 6 at once: heap +" << (growth >> 20) << " MiB (" << per_answer
              << " x the answers running at once), " << stand_in->sum(stand_in->reports) << " reports\n";
    EXPECT_LE(live->most, 6);
    EXPECT_LE(most_slots, 6u);
    for (int i = 0; i < kTurns; ++i) {
        const auto& id = stand_in->ids[i];
        SCOPED_TRACE(id);
        EXPECT_FALSE(is_active(id)) << "ended";
        {
            std::lock_guard lock(stand_in->mutex);
            EXPECT_EQ(stand_in->claims[id], 1);
            EXPECT_EQ(stand_in->reports[id], 1) << "reported once";
        }
        // The report as the room received it: the answer whole, as its reply and its message.
        std::ifstream in(stand_in->report_file(id, 1), std::ios::binary);
        const auto report = fennimar_utils::json::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
        ASSERT_TRUE(report && report->is_object());
        EXPECT_EQ((*report)["status"], "done");
        EXPECT_EQ((*report)["error"], nullptr);
        const json& reply = (*report)["reply_text"];
        EXPECT_TRUE(reply.is_string() && reply.get_ref<const std::string&>() == std::string(kAnswer, 'r'));
        EXPECT_TRUE((*report)["messages"].is_array() && !(*report)["messages"].empty() &&
                    (*report)["messages"].back().value("content", json()) == reply);
        // Each answer whole, where the turn keeps it.
        const auto hall = room_session("hall-" + std::to_string(i));
        ASSERT_TRUE(hall);
        const json& last = (*hall)["messages"].back();
        const json content = last.value("content", json());
        EXPECT_EQ(last.value("role", json()), "assistant");
        EXPECT_TRUE(content.is_string() && content.get_ref<const std::string&>().size() == kAnswer);
    }
    // A streamed answer costs a few times its length in the turn and its
    // report (2.9 to 3.5 alone, 4.1 after the rest of the suite in the same
    // process); the slots above bound how many such costs there are at once.
    EXPECT_LT(growth, 5 * 6 * kAnswer);
}

}  // namespace
}  // namespace velantrine::server::local::room

