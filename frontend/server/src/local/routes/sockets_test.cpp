/*
 * Exercises the chat and state websockets of the persona routes over real connections. The fixture
 * binds the app to a loopback port and runs its io_context on a second thread, while the test
 * thread acts as a blocking client. Tests seed the store, open a socket, read the first frame and
 * then compare replies. Because the server works on another thread, effects that produce no reply
 * frame are polled for with eventually. Events are also pushed straight into a session's channel
 * to see what the socket relays, and the last test runs a competing save after every store
 * request.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "local/connection.hpp"
#include "local/routes/handlers.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "rest_app.hpp"
#include "support/eventually.hpp"
#include "support/ws_client.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

using namespace std::chrono_literals;
using vtn::testing::eventually;
using vtn::testing::WsClient;

// The fixture creates persona p but not session s, so a test that needs stored messages calls
// add_messages before it opens this path.
constexpr const char* kChat = "/api/web/personas/p/sessions/s/chat-ws";
constexpr const char* kState = "/api/native/personas/ws";

// The persona routes behind a real server on 127.0.0.1.
struct Sockets : PersonaRoutes {
    // Seeding and the service replacement come before the server thread starts, so no request can
    // meet a half-prepared fixture.
    Sockets() {
        sign_in();
        add_persona("p");
        Services s = recording_services();
        // Takes the place of a real turn: it records the session id and text as one string, such
        // as "send s hello", and reports success so the route treats the message as accepted.
        s.send_message = [this](std::shared_ptr<LocalRuntime>, Json, std::string session, std::string text,
                                std::vector<Json>) -> fennimar_utils::Result<std::string> {
            recorded.add("send " + session + " " + text);
            return std::string("t");
        };
        use_services(std::move(s));
        // Port 0 lets the system pick a free port, so runs side by side don't collide; clients ask
        // the server for the real one.
        auto bound = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        EXPECT_TRUE(bound);
        server = *bound;
        server->start();
        thread = std::thread([this] { ioc.run(); });
    }
    // The order matters: the guard is released and the loop stopped before the join, which would
    // otherwise wait for run() to return. Destroying a std::thread that is still joinable ends the
    // process. The store is drained once no server handler can run any more.
    ~Sockets() override {
        server->stop();
        work.reset();
        ioc.stop();
        thread.join();
        drain_store();
    }
    // Gives null after recording a failure, because a gtest ASSERT can't be used in a function
    // that returns a value. Callers therefore check the pointer with ASSERT_TRUE before using it.
    std::unique_ptr<WsClient> open(const std::string& target) {
        auto ws = WsClient::connect(server->port(), target);
        EXPECT_TRUE(ws) << (ws ? "" : ws.error().to_string());
        return ws ? std::move(*ws) : nullptr;
    }
    // A timeout or a closed socket comes back as a JSON null, which callers can test with
    // is_null(). Text that isn't JSON makes the parse throw.
    static Json next(WsClient& ws, std::chrono::milliseconds wait = 5s) {
        auto text = ws.read(wait);
        if (!text) return Json(nullptr);
        return Json::parse(*text);
    }
    // Ids run from m0 to m(n-1), oldest first, so the paging tests can work out which ids to
    // expect. Each reasoning is "why", which is where the expected length of 3 comes from.
    void add_messages(std::size_t n) {
        Json messages = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            messages.push_back({{"id", "m" + std::to_string(i)}, {"role", "assistant"}, {"content", "c"}, {"reasoning", "why"}});
        add_session("p", {{"id", "s"}, {"name", "S"}, {"created_at", 5}, {"turn_count", 3}, {"messages", messages}});
    }
    // Runs on the test thread and puts the event into the session's channel directly, without
    // going through a route.
    void publish(Json event) { rt->session("p", "s")->events->send(std::move(event)); }

    asio::io_context ioc;
    // Keeps ioc.run() from returning when there is momentarily nothing to do. It is declared after
    // ioc so that it is destroyed before it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::shared_ptr<net::HttpServer> server;
    std::thread thread;
};

// Joins ids with commas, as in "m3,m4"; a message without an id shows up as "?" instead of
// vanishing from the comparison.
std::string ids_of(const Json& messages) {
    std::string out;
    for (const auto& m : messages) out += (out.empty() ? "" : ",") + m.value("id", "?");
    return out;
}

TEST_F(Sockets, ChatInitCarriesTheWholeConversationAsStubs) {
    add_messages(120);
    auto ws = open(kChat);
    ASSERT_TRUE(ws);
    const Json init = next(*ws);
    EXPECT_EQ(init["type"], "init");
    EXPECT_EQ(init["mode"], "resync");
    EXPECT_EQ(init["has_more"], false);
    EXPECT_EQ(init["coding_posture"], nullptr);
    // add_messages passes no message_count, so 120 here has to agree with the number of messages
    // seeded.
    EXPECT_EQ(init["session"], (Json{{"id", "s"}, {"name", "S"}, {"created_at", 5}, {"message_count", 120}, {"turn_count", 3}}));
    ASSERT_EQ(init["messages"].size(), 120u);
    // A stub leaves the reasoning text out and gives its length in its place.
    EXPECT_FALSE(init["messages"][0].contains("reasoning"));
    EXPECT_EQ(init["messages"][0]["reasoning_len"], 3);
}

TEST_F(Sockets, ChatOnAMissingSessionStartsANewOne) {
    auto ws = open("/api/web/personas/p/sessions/gone/chat-ws");
    ASSERT_TRUE(ws);
    const Json init = next(*ws);
    // The init frame names a fresh session, yet the send below is still recorded under "gone", the
    // id in the path.
    EXPECT_NE(init["session"]["id"], "gone");
    EXPECT_EQ(init["session"]["name"], "Main");
    EXPECT_EQ(init["session"]["message_count"], 0);
    ASSERT_TRUE(ws->send_text(R"({"type":"send","content":" hi "})"));
    EXPECT_TRUE(eventually([&] { return recorded.take() == std::vector<std::string>{"send gone hi"}; }));
}

TEST_F(Sockets, ChatPagesBackThroughTheHistory) {
    add_messages(120);
    auto ws = open(kChat);
    ASSERT_TRUE(ws);
    // The init frame is read and dropped, so that the next read gets the reply to the first
    // request.
    next(*ws);
    struct Case {
        std::string frame;
        std::size_t count;
        std::string first, last;
        bool has_more;
    };
    // With m0 to m119 stored, the default page of 50 starts at 120 - 50 = m70. A limit that is a
    // string, negative or fractional falls back to 50, while 0 is honoured and gives an empty page
    // with more to come. before_id is exclusive: 3 before m9 are m6 to m8, and 9 before it reach
    // m0, so nothing older is left. An unknown before_id pages from the newest end, 120 - 10 =
    // m110.
    const std::vector<Case> cases{
        {R"({"type":"fetch"})", 50, "m70", "m119", true},
        {R"({"type":"fetch","limit":500})", 120, "m0", "m119", false},
        {R"({"type":"fetch","limit":0})", 0, "", "", true},
        {R"({"type":"fetch","limit":"50"})", 50, "m70", "m119", true},
        {R"({"type":"fetch","limit":-5})", 50, "m70", "m119", true},
        {R"({"type":"fetch","limit":2.5})", 50, "m70", "m119", true},
        {R"({"type":"fetch","limit":3,"before_id":"m9"})", 3, "m6", "m8", true},
        {R"({"type":"fetch","limit":9,"before_id":"m9"})", 9, "m0", "m8", false},
        {R"({"type":"fetch","before_id":"nope","limit":10})", 10, "m110", "m119", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ws->send_text(c.frame));
        const Json page = next(*ws);
        EXPECT_EQ(page["type"], "history") << c.frame;
        ASSERT_EQ(page["messages"].size(), c.count) << c.frame;
        // front() and back() need a non-empty array, and the case with limit 0 has no ids to
        // compare.
        if (c.count) {
            EXPECT_EQ(page["messages"].front()["id"], c.first) << c.frame;
            EXPECT_EQ(page["messages"].back()["id"], c.last) << c.frame;
        }
        EXPECT_EQ(page["has_more"], c.has_more) << c.frame;
    }
}

TEST_F(Sockets, ChatAnswersPingsDetailsAndReads) {
    add_messages(5);
    auto ws = open(kChat);
    ASSERT_TRUE(ws);
    next(*ws);
    // Frames it ignores leave the socket open.
    ASSERT_TRUE(ws->send_text("not json"));
    ASSERT_TRUE(ws->send_binary("bin"));
    ASSERT_TRUE(ws->send_text(R"({"type":"unknown"})"));
    ASSERT_TRUE(ws->send_text(R"({"type":"ping"})"));
    // The pong being the very next frame also shows that the three frames before it drew no reply.
    EXPECT_EQ(ws->read().value_or(""), R"({"type":"pong"})");

    // Optionally changes the visibility setting, then reports whether reasoning is present in a
    // fetched page and in a relayed event. Both paths have to follow the same setting.
    const auto details = [&](const std::string& visible) {
        if (!visible.empty()) {
            // The argument is a raw JSON fragment with its leading comma, so passing
            // ,"visible":true gives {"type":"details_visible","visible":true}.
            EXPECT_TRUE(ws->send_text(R"({"type":"details_visible")" + visible + "}"));
        }
        // Waiting for this page also orders the steps: by the time it arrives the earlier
        // visibility frame has been handled, so the event published next meets the new setting.
        EXPECT_TRUE(ws->send_text(R"({"type":"fetch","limit":1})"));
        const Json paged = next(*ws);
        publish({{"type", "delta"}, {"messages", {{{"id", "x"}, {"role", "assistant"}, {"reasoning", "r"}}}}});
        const Json relayed = next(*ws);
        return std::pair{paged["messages"][0].contains("reasoning"), relayed["messages"][0].contains("reasoning")};
    };
    // Details start hidden. The string "yes" comes after true on purpose: it has to turn them off
    // again, not merely leave a default untouched.
    EXPECT_EQ(details(""), std::pair(false, false));
    EXPECT_EQ(details(R"(,"visible":true)"), std::pair(true, true));
    EXPECT_EQ(details(R"(,"visible":"yes")"), std::pair(false, false));

    // The unknown id "zz" and the number 7 are skipped without failing the request, so m3 comes
    // back alone, with its full reasoning.
    ASSERT_TRUE(ws->send_text(R"({"type":"details_fetch","ids":["m3","zz",7]})"));
    const Json backfill = next(*ws);
    EXPECT_EQ(backfill["type"], "details_backfill");
    EXPECT_EQ(ids_of(backfill["messages"]), "m3");
    EXPECT_EQ(backfill["messages"][0]["reasoning"], "why");

    ASSERT_TRUE(ws->send_text(R"({"type":"read","read_upto":"4"})"));
    ASSERT_TRUE(ws->send_text(R"({"type":"read","read_upto":-1})"));
    ASSERT_TRUE(ws->send_text(R"({"type":"read","read_upto":2})"));
    // Reads get no reply, so the stored row is polled. The fallback of 99 keeps a row without
    // read_upto from passing as 2.
    EXPECT_TRUE(eventually([&] { return session("p", "s").value("read_upto", 99) == 2; }));
    ASSERT_TRUE(ws->send_text(R"({"type":"send","content":"   "})"));
    ASSERT_TRUE(ws->send_text(R"({"type":"send","content":" two words "})"));
    // The blank message records nothing, and the other loses its outer spaces but keeps the inner
    // one, which leaves exactly one entry.
    EXPECT_TRUE(eventually([&] { return recorded.take() == std::vector<std::string>{"send s two words"}; }));
}

// Events that are not streaming snapshots are never dropped: a reader that
// falls behind gets each of them, in order, and its socket stays open.
TEST_F(Sockets, ASlowChatReaderGetsEveryEventInOrderAndStaysOpen) {
    auto ws = open(kChat);
    ASSERT_TRUE(ws);
    next(*ws);
    // Large events fill the socket buffers and the queue while nobody reads.
    const std::string filler(60'000, 'f');
    // 400 events of about 60 kB make some 24 MB, published before the first of them is read.
    constexpr int kEvents = 400;
    for (int i = 0; i < kEvents; ++i) publish({{"type", "tick"}, {"n", i}, {"filler", filler}});
    std::vector<int> seen;
    for (int i = 0; i < kEvents; ++i) {
        const Json event = next(*ws);
        // Stops at the first gap, so a lost connection costs one read timeout instead of up to 400
        // and shows as a short list below.
        if (event.is_null() || event["type"] != "tick") break;
        seen.push_back(event["n"]);
    }
    std::vector<int> all(kEvents);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(seen, all);
    // An answered ping shows the connection outlived the backlog.
    ASSERT_TRUE(ws->send_text(R"({"type":"ping"})"));
    EXPECT_EQ(ws->read().value_or(""), R"({"type":"pong"})");
}

// A streamed answer to a page that reads slowly: each time the page is ready
// it gets the newest snapshot, made into its frame then; a tool call and its
// result come in their place; the final text arrives whole.
TEST_F(Sockets, ASlowChatReaderGetsTheNewestSnapshotsInOrderAndTheFinalTextWhole) {
    auto ws = open(kChat);
    ASSERT_TRUE(ws);
    next(*ws);
    auto events = rt->session("p", "s")->events;
    constexpr int kPieces = 100;
    constexpr std::size_t kPiece = 64 * 1024;
    // Appends 100 pieces of 64 KiB to one shared text and sends a message after each. Pieces cycle
    // through 20 letters from the given one, so 'a' gives a to t and 'A' gives A to T, and the two
    // texts can't be mistaken for each other. With last set, the final piece goes out through
    // send_final.
    const auto stream = [&](const std::shared_ptr<GrowingText>& text, char first, bool last) {
        for (int i = 0; i < kPieces; ++i) {
            text->append(std::string(kPiece, static_cast<char>(first + i % 20)));
            Json head{{"id", "a"}, {"role", "assistant"}};
            // Marks the final message, so the reader can tell it from a snapshot with the same id.
            if (last && i + 1 == kPieces) head["total_tokens"] = 7;
            // The prefix records the length at this moment, while the shared text goes on growing
            // with later pieces.
            StreamedMessage message{std::move(head), TextPrefix{text, text->size()}, std::nullopt};
            if (last && i + 1 == kPieces) events->send_final("a", std::move(message));
            else events->send_snapshot("a", std::move(message));
        }
    };
    auto before = std::make_shared<GrowingText>(), after = std::make_shared<GrowingText>();
    stream(before, 'a', false);
    publish({{"type", "delta"}, {"messages", {{{"id", "c"}, {"role", "assistant"}, {"tool_calls", Json::array()}}}}});
    publish({{"type", "delta"}, {"messages", {{{"id", "r"}, {"role", "tool"}}}}});
    stream(after, 'A', true);
    // Sent last, so its arrival ends the read loop below.
    publish({{"type", "state"}, {"state", "idle"}});
    const std::string first = before->copy(before->size()), second = after->copy(after->size());

    std::vector<std::string> kinds;
    std::size_t snapshots = 0;
    bool prefixes = true;
    std::string final_text;
    for (;;) {
        // Slows the reader down so that newer snapshots can overtake those still waiting.
        std::this_thread::sleep_for(20ms);
        const Json event = next(*ws);
        if (event.is_null()) break;
        if (event["type"] == "state") {
            kinds.push_back("idle");
            break;
        }
        const Json& m = event["messages"][0];
        if (m["id"] != "a") {
            kinds.push_back(m["id"]);
            continue;
        }
        const std::string text = m["content"];
        if (m.contains("total_tokens")) {
            kinds.push_back("final");
            final_text = text;
            continue;
        }
        ++snapshots;
        // Snapshots before the tool call show the first text, after it the second.
        const std::string& whole = kinds.empty() ? first : second;
        // A snapshot must be a non-empty prefix made of whole pieces, for instance 131072 bytes
        // after two; any other length would mean it was cut in the middle of one.
        prefixes = prefixes && whole.starts_with(text) && text.size() % kPiece == 0 && !text.empty();
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"c", "r", "final", "idle"}));
    EXPECT_TRUE(prefixes);
    // 199 snapshots are sent, 100 for the first text and 99 for the second, whose last piece is
    // the final message.
    EXPECT_LT(snapshots, std::size_t{kPieces}) << "older snapshots gave way to newer ones";
    EXPECT_EQ(final_text.size(), second.size());
    // Compared through a bool, because EXPECT_EQ would print both texts of 6,553,600 bytes on
    // failure.
    EXPECT_TRUE(final_text == second);
}

TEST_F(Sockets, AnOversizedChatFrameEndsTheSocket) {
    auto ws = open(kChat);
    ASSERT_TRUE(ws);
    next(*ws);
    // One byte more than 64 KiB.
    ASSERT_TRUE(ws->send_text(std::string(65'537, ' ')));
    EXPECT_TRUE(ws->closed_by_peer());
}

TEST_F(Sockets, StateSnapshotsGoOutOnlyWhenTheyChange) {
    add_persona("c", {{"is_simple_chat", true}, {"last_active_at", 77}, {"last_message_at", 0}, {"main_session_id", "m"}});
    // The string "yes" isn't the boolean true, so d counts among the personas but not among the
    // chats.
    add_persona("d", {{"is_simple_chat", "yes"}});
    auto ws = open(kState);
    ASSERT_TRUE(ws);
    const auto start = std::chrono::steady_clock::now();
    const Json first = next(*ws);
    // The first snapshot isn't sent on connect; it takes at least 1.5 seconds to come.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(first["type"], "local_personas");
    EXPECT_EQ(first["personas"].size(), 3u);
    ASSERT_EQ(first["chats"].size(), 1u);
    EXPECT_EQ(first["chats"][0], (Json{{"id", "c"}, {"name", "c"}, {"model", "m"}, {"created_at", nullptr},
                                       {"updated_at", 77}, {"main_session_id", "m"}, {"unread", 0},
                                       {"has_unread", false}, {"state", "idle"}}));
    // A client frame checks at once; nothing changed, so nothing is sent: the
    // next frame already lists the persona added afterwards.
    ASSERT_TRUE(ws->send_text("anything"));
    // Gives the check time to finish before e is added; otherwise it could already see e and send
    // a frame of its own.
    std::this_thread::sleep_for(500ms);
    add_persona("e");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(ws->send_text("check"));
    const Json second = next(*ws);
    // Arriving sooner than the first frame's minimum wait shows that the client's frame set off
    // the check.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
    EXPECT_EQ(second["personas"].size(), 4u);
}

TEST_F(Sockets, StateSocketOfAnotherAddressIsEmpty) {
    sign_in("0xother");
    auto ws = open(kState);
    ASSERT_TRUE(ws);
    // An address without personas still gets a snapshot, with both lists empty.
    EXPECT_EQ(ws->read().value_or(""), R"({"chats":[],"personas":[],"type":"local_personas"})");
}

TEST_F(Sockets, UpgradesRefusedBeforeTheyStart) {
    struct Case {
        const char* what;
        std::string target;
        std::function<void()> arrange;
        int status;
        std::string body;
    };
    // The cases share state and run in order: the second turns the runtime back on, since the 503
    // would otherwise hide the 401 it looks for.
    const std::vector<Case> cases{
        {"state without the runtime", kState, [&] { runtime_on = false; }, 503,
         R"({"error":"local persona runtime is not running"})"},
        {"state signed out", kState, [&] {
             runtime_on = true;
             backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt);
         }, 401, R"({"error":"not signed in"})"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto answer = WsClient::try_handshake(server->port(), c.target);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_EQ(answer->body, c.body) << c.what;
    }
    // Both upgrades stay behind the loopback guard, and a plain GET is no upgrade.
    for (const char* target : {kChat, kState}) {
        // Handed to the app directly, so the test can set the Origin header and the upgrade flag
        // itself.
        net::Request foreign = request("GET", target, "");
        foreign.websocket_upgrade = true;
        foreign.headers.emplace_back("Origin", "http://evil.example");
        EXPECT_EQ(run_async(app->handle(foreign)).status, 403u) << target;
    }
    // The cases above ended signed out, which would answer these GETs before the upgrade check is
    // reached.
    sign_in();
    EXPECT_EQ(text_of(parsed(call("GET", kChat)), "error"), "websocket upgrade failed");
    EXPECT_EQ(text_of(parsed(call("GET", kState)), "error"), "websocket upgrade failed");

    // Plain GETs of unknown sessions leave no session behind.
    for (int i = 0; i < 50; ++i) {
        const std::string target = "/api/web/personas/p/sessions/nosuch" + std::to_string(i) + "/chat-ws";
        EXPECT_EQ(call("GET", target).status, 400u) << target;
    }
    EXPECT_TRUE(run_async(store->list_sessions("p"))->empty());
}

// After every request of the store, a turn's save of p/s: one more message
// on the row as it is stored then, the way the turn merges its members.
class TurnSaves {
public:
    // The hook captures this, so finish() has to run before the object goes out of scope.
    explicit TurnSaves(const LocalStore& store) : store_(store) {
        store_.set_after_each_request_for_testing([this](sqlite3* db) { save(db); });
    }
    // The session once no save runs any more (a save under way ends before
    // the store answers this read), and how many saves found it.
    std::pair<Json, int> finish() {
        store_.set_after_each_request_for_testing({});
        // The count is loaded after this read returns, so it covers the saves the returned row
        // contains.
        auto got = vtn::testing::run_async(store_.get_session("p", "s"));
        return {got && *got ? **got : Json(nullptr), added_.load()};
    }

private:
    // Works on the raw database handle inside the hook instead of going through store_. Without a
    // p/s row it returns before counting.
    void save(sqlite3* db) {
        const std::vector<Param> key{std::string("p"), std::string("s")};
        auto text = sql::first_text(db, "SELECT doc FROM sessions WHERE persona_id = ?1 AND id = ?2", key);
        if (!text || !*text) return;
        Json doc = Json::parse(**text);
        // The counter rises before the update is written, so an update that fails shows later as
        // fewer messages than saves.
        doc["messages"].push_back({{"id", "turn" + std::to_string(++added_)}, {"role", "assistant"}});
        doc["message_count"] = doc["messages"].size();
        (void)sql::exec(db, "UPDATE sessions SET doc = ?3 WHERE persona_id = ?1 AND id = ?2",
                        {key[0], key[1], doc.dump()});
    }
    const LocalStore& store_;
    std::atomic<int> added_{0};
};

// Each writer may change its own member but must not write back an old copy of the whole row. If
// one read the row at n messages, the save after that read would make n + 1; writing the old copy
// back returns it to n, and the next save ends at n + 1 although n + 2 were added.
TEST_F(Sockets, MemberWritersKeepTheTurnsMessages) {
    // tail and body are captured by value, because the returned function runs after this call's
    // arguments are gone.
    const auto post = [&](std::string tail, std::string body) {
        return [this, tail, body] { EXPECT_EQ(call("POST", std::string("/api/web/personas/p") + tail, body).status, 200u); };
    };
    struct Writer {
        const char* name;
        Json posture;  // the session's coding posture before the write
        std::function<void()> write;
        const char* member;
        Json value;
    };
    const std::vector<Writer> writers{
        {"chat read frame", "plan", [&] {
             auto ws = open(kChat);
             ASSERT_TRUE(ws);
             next(*ws);
             ASSERT_TRUE(ws->send_text(R"({"type":"read","read_upto":3})"));
             // Waiting inside the writer keeps the hook in place until the read position is
             // stored; finish() would otherwise remove it too early.
             EXPECT_TRUE(eventually([&] { return session("p", "s").value("read_upto", 0) == 3; }));
         }, "read_upto", 3},
        {"rename", "plan", post("/sessions/s/rename", R"({"name":"Renamed"})"), "name", "Renamed"},
        {"grant", "plan", post("/permissions", R"({"session_id":"s","tool":"web_fetch","action":"grant"})"),
         "granted_tool_permissions", Json::array({"web_fetch"})},
        {"permission mode", "plan", post("/permissions/mode", R"({"session_id":"s","mode":"strict"})"),
         "permission_mode", "strict"},
        {"posture", "plan", post("/sessions/s/posture", R"({"posture":"build"})"), "coding_posture", "build"},
        {"posture reset", "build", post("/mode", R"({"mode":"normal"})"), "coding_posture", "plan"},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        // Restored before each writer, since a writer may change the persona's mode. The session
        // also starts with no messages, so those found at the end come from the saves.
        ASSERT_TRUE(run_async(store->update_persona("p", Json{{"mode", "coding"}, {"installed_platform_skills", {"coding"}}})));
        add_session("p", {{"id", "s"}, {"name", "S"}, {"messages", Json::array()}, {"message_count", 0},
                          {"coding_posture", w.posture}, {"permission_mode", "neutral"}});
        // Created after the seeding, so the seeding requests aren't counted as saves.
        TurnSaves saves(*store);
        w.write();
        const auto [stored, added] = saves.finish();
        EXPECT_EQ(stored[w.member], w.value);
        // Without a single save the comparisons below would pass as 0 == 0 and prove nothing.
        ASSERT_GT(added, 0);
        EXPECT_EQ(stored["messages"].size(), static_cast<std::size_t>(added));
        EXPECT_EQ(stored["message_count"], added);
    }
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
