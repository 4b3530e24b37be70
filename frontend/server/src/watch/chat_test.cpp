/*
 * Checks the chat code at two levels: the message functions and the TurnStream are called
 * directly, while the ChatTest cases go through the /watch routes to a scripted fake persona
 * backend. That backend records the frames, sockets and requests it sees, and the tests compare
 * those with the replies. Socket work runs in the background, so its effects are awaited with
 * eventually. Cases whose waits would be long install a FakeClock; the read mark test measures
 * real time instead.
 */
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "watch/chat.hpp"
#include "watch/watch_fixture_test.hpp"

namespace velantrine::server::watch::testing {
namespace {

using nlohmann::json;
using vtn::testing::eventually;

TEST(WatchMessages, StripForWatch) {
    // Each input is paired with its complete expected output, so a field that is wrongly kept,
    // dropped or added fails the comparison.
    struct Case {
        const char* what;
        json in;
        json out;
    } cases[] = {
        {"reasoning counted in characters", {{"role", "assistant"}, {"reasoning", "héllo"}},
         {{"role", "assistant"}, {"reasoning_len", 5}}},
        {"non-string reasoning stays", {{"reasoning", 3}}, {{"reasoning", 3}}},
        {"tool arguments blanked except done and respond",
         {{"tool_calls", {{{"function", {{"name", "search"}, {"arguments", "{\"q\":1}"}}}},
                          {{"function", {{"name", "respond"}, {"arguments", "{\"m\":1}"}}}},
                          {{"function", {{"name", "done"}}}},
                          {{"function", {{"name", "x"}}}},
                          {{"id", "no function"}}}}},
         {{"tool_calls", {{{"function", {{"name", "search"}, {"arguments", "{}"}}}},
                          {{"function", {{"name", "respond"}, {"arguments", "{\"m\":1}"}}}},
                          {{"function", {{"name", "done"}}}},
                          {{"function", {{"name", "x"}, {"arguments", "{}"}}}},
                          {{"id", "no function"}}}}}},
        {"image_view loses its attachment",
         {{"role", "tool"}, {"tool_name", "image_view"}, {"content", "c"}, {"tool_metadata", {{"file_attachment", 1}}}},
         {{"role", "tool"}, {"tool_name", "image_view"}, {"content", ""}}},
        {"another tool keeps a null attachment",
         {{"role", "tool"}, {"tool_name", "files"}, {"content", "c"}, {"tool_metadata", {{"file_attachment", nullptr}}}},
         {{"role", "tool"}, {"tool_name", "files"}, {"content", "c"}, {"tool_metadata", {{"file_attachment", nullptr}}}}},
        {"tool result without attachment blanked", {{"role", "tool"}, {"content", "c"}, {"tool_metadata", json::object()}},
         {{"role", "tool"}, {"content", ""}}},
        {"array passes", json::array({1, 2}), json::array({1, 2})},
        {"string passes", "text", "text"},
    };
    // The label is printed on failure, as the JSON alone doesn't tell which rule broke.
    for (const auto& c : cases) EXPECT_EQ(strip_message_for_watch(c.in), c.out) << c.what;
}

TEST(WatchMessages, AssistantReply) {
    // Takes the arguments as raw text, so a case can also pass something that isn't JSON.
    auto respond = [](std::string args) { return json{{"function", {{"name", "respond"}, {"arguments", args}}}}; };
    // In the third case blank content sends the search to the tool calls, "not json" is skipped,
    // and " yo " from the next call comes back trimmed. The last case has usable text, but under a
    // tool name that doesn't count.
    struct Case {
        json message;
        std::optional<std::string> reply;
    } cases[] = {
        {{{"role", "assistant"}, {"content", "  hi  "}}, "hi"},
        {{{"role", "user"}, {"content", "hi"}}, std::nullopt},
        {{{"role", "assistant"}, {"content", " "}, {"tool_calls", {respond("not json"), respond(R"({"message":" yo "})")}}},
         "yo"},
        {{{"role", "assistant"}, {"tool_calls", {respond(R"({"content":"","text":"t"})")}}}, "t"},
        {{{"role", "assistant"}, {"tool_calls", {{{"function", {{"name", "other"}, {"arguments", R"({"text":"t"})"}}}}}}},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(assistant_reply(c.message), c.reply) << c.message.dump();
}

// Each test gets a started server, a paired watch's token and persona p with the single session
// s1, which requests fall back to when they name no session.
struct ChatTest : WatchFixture {
    std::string token;
    ChatTest() {
        start();
        // Needs the running server, so it follows start(); the constructor body also ensures that
        // the base fixture is complete.
        token = pair_watch();
        web.set_sessions("p", json::array({{{"id", "s1"}}}));
    }
};

// A streamed answer arrives as many deltas of one message id, each with the
// text so far: the turn keeps the newest form of each message, at a new
// position, and every other message where it came. A watch polling after its
// cursor misses none and gets the newest text; what is held stays the
// messages, not the snapshots.
TEST(WatchTurnStream, KeepsTheNewestFormOfEachMessageAtANewPosition) {
    // The stream lives in shared state under its session id, so an id of its own keeps this record
    // apart from the s1 used elsewhere.
    const std::string sid = "stream-positions";
    const auto delta = [](json message) { return json{{"type", "delta"}, {"messages", json::array({std::move(message)})}}; };
    const auto after = [&](std::uint64_t cursor) {
        // turn_events returns a finished JSON value, so nothing refers to the stream once
        // state().with has ended.
        return state().with([&](WatchInner& w) { return turn_events(w.turns[sid], cursor); });
    };
    const auto texts = [](const json& answer) {
        std::vector<std::string> out;
        // Joins id and text so that one comparison covers the order, the identity and the newest
        // form; a message without content would show as empty text.
        for (const auto& m : answer["messages"]) out.push_back(m["id"].get<std::string>() + ":" + m.value("content", ""));
        return out;
    };
    // u takes position 0 and a takes 1, which makes the first cursor 2.
    apply_turn_event(sid, json{{"type", "init"}, {"messages", {{{"id", "u"}, {"content", "hi"}}}}});
    apply_turn_event(sid, delta({{"id", "a"}, {"content", "He"}}));
    const json first = after(0);
    EXPECT_EQ(texts(first), (std::vector<std::string>{"u:hi", "a:He"}));
    EXPECT_EQ(first["cursor"], 2);

    // The new form of a moves to position 2 and the old one at 1 is erased, so a poll at cursor 2
    // sees just this text and gets cursor 3.
    apply_turn_event(sid, delta({{"id", "a"}, {"content", "Hello"}}));
    const json second = after(2);
    EXPECT_EQ(texts(second), (std::vector<std::string>{"a:Hello"}));
    apply_turn_event(sid, delta({{"id", "t1"}, {"content", "Hello"}, {"tool_calls", json::array()}}));
    apply_turn_event(sid, delta({{"id", "t2"}, {"content", "done"}}));
    // t1 and t2 hold positions 3 and 4. The thousand deltas use 5 to 1004 and "Fine" takes 1005,
    // hence the cursor 1006 below.
    for (int i = 0; i < 1000; ++i) apply_turn_event(sid, delta({{"id", "a"}, {"content", "F" + std::string(i, 'i')}}));
    apply_turn_event(sid, delta({{"id", "a"}, {"content", "Fine"}}));
    // A watch at either cursor gets both tool messages and the newest text.
    for (const json& seen : {first, second}) {
        const json next = after(seen["cursor"]);
        EXPECT_EQ(texts(next), (std::vector<std::string>{"t1:Hello", "t2:done", "a:Fine"})) << seen["cursor"];
        EXPECT_EQ(next["cursor"], 1006);
    }
    // u has kept its place at the front, while a now comes after both tool messages because each
    // new form is appended.
    EXPECT_EQ(texts(after(0)), (std::vector<std::string>{"u:hi", "t1:Hello", "t2:done", "a:Fine"}));
    EXPECT_EQ(after(1006)["messages"], json::array());
    // Over a thousand events leave four messages, so memory grows with the messages and not with
    // the deltas.
    EXPECT_EQ(state().with([&](WatchInner& w) { return w.turns[sid].messages.size(); }), 4u);
}

TEST_F(ChatTest, ChatWaitsForTheReplyAfterTheSnapshot) {
    // Lets the pauses between polls pass at once, so the test doesn't wait 1.5 s for each.
    set_clock(std::make_shared<FakeClock>());
    // This assistant message is already there before the turn. Getting "earlier" back would mean
    // that the baseline was ignored.
    web.set_messages("p", "s1", json::array({{{"id", "old"}, {"role", "assistant"}, {"content", "earlier"}}}));
    vtn::testing::FakePersonaWeb::ChatScript script;
    // Blank content makes the reply come from the respond arguments, so polling and the fallback
    // of assistant_reply are tested together.
    script.reply = json{{"id", "new"}, {"role", "assistant"}, {"content", " "},
                        {"tool_calls", {{{"function", {{"name", "respond"}, {"arguments", R"({"message":"pong"})"}}}}}}};
    web.set_chat(script);
    // The persona and the message are padded to check trimming. The session_id is a decoy: the
    // frame below arrives at s1, the session that relay_chat resolves itself.
    auto reply = call("POST", "/watch/chat", json{{"persona_id", " p "}, {"message", " ping "}, {"session_id", "zz"}}, token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body(reply)["reply"], "pong");
    auto frames = web.chat_frames();
    ASSERT_FALSE(frames.empty());
    // The exact text fixes the key order and shows that the message was trimmed before sending.
    EXPECT_EQ(frames[0].text, R"({"content":"ping","type":"send"})");
    EXPECT_EQ(frames[0].session, "s1");
    EXPECT_EQ(frames[0].cookie, "vtn_web=tok-1");
    // The socket must also be closed after a successful reply. The backend notices this on its own
    // time, hence the wait.
    EXPECT_TRUE(eventually([&] { return web.chats_ended() == 1; }));
    EXPECT_EQ(body(call("POST", "/watch/chat", json{{"persona_id", "p"}, {"message", "  "}}, token))["error"],
              "persona_id and message are required");
}

TEST_F(ChatTest, ChatTimesOutAndClosesTheSocket) {
    set_clock(std::make_shared<FakeClock>());
    // The list never changes after this, so each poll finds nothing behind the baseline message.
    web.set_messages("p", "s1", json::array({{{"id", "old"}, {"role", "assistant"}, {"content", "earlier"}}}));
    auto reply = call("POST", "/watch/chat", json{{"persona_id", "p"}, {"message", "hello"}}, token);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(body(reply)["error"], "timed out waiting for the persona reply");
    // One baseline fetch plus 180 s / 1.5 s = 120 polls. Changing kReplyWait or kPollEvery changes
    // this number.
    EXPECT_EQ(backend.count("GET", "/api/web/personas/p/sessions/s1/messages"), 1u + 120u);
    EXPECT_TRUE(eventually([&] { return web.chats_ended() == 1; }));
}

TEST_F(ChatTest, SendEventsAndDetails) {
    vtn::testing::FakePersonaWeb::ChatScript script;
    // a, b and c take positions 0, 1 and 2. The backfill adds details for b without using a
    // position, and the unknown type at the end must be ignored.
    script.events = {
        {{"type", "init"}, {"messages", {{{"id", "a"}, {"role", "user"}}}}},
        {{"type", "delta"}, {"messages", {{{"id", "b"}, {"role", "assistant"}}, {{"id", "c"}}}}},
        {{"type", "state"}, {"state", "thinking"}},
        {{"type", "details_backfill"}, {"messages", {{{"id", "b"}, {"full", true}}}}},
        {{"type", "mystery"}},
    };
    web.set_chat(script);
    // An empty session_id is treated like a missing one, and the answer names the session that was
    // chosen.
    auto sent = call("POST", "/watch/send", json{{"persona_id", "p"}, {"message", " hi "}, {"session_id", ""}}, token);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(body(sent), (json{{"ok", true}, {"session_id", "s1"}}));
    // Events are applied in the order they arrive, so once this status shows, the init and delta
    // before it are in the stream.
    ASSERT_TRUE(eventually([&] {
        return body(call("GET", "/watch/events?persona_id=p&session_id=s1", {}, token))["status"] == "thinking";
    }));
    auto all = body(call("GET", "/watch/events?persona_id=p", {}, token));
    EXPECT_EQ(all["cursor"], 3);
    // The detailed b stands in for the whole message rather than being merged into it, so its role
    // is gone. It keeps its place between a and c.
    EXPECT_EQ(all["messages"], json::array({{{"id", "a"}, {"role", "user"}}, {{"full", true}, {"id", "b"}}, {{"id", "c"}}}));
    auto tail = body(call("GET", "/watch/events?persona_id=p&cursor=1", {}, token));
    EXPECT_EQ(tail["cursor"], 3);
    EXPECT_EQ(tail["messages"].size(), 2u);
    // A cursor beyond the end is no error: the watch gets an empty list and the real cursor, from
    // which it can go on.
    auto past = body(call("GET", "/watch/events?persona_id=p&cursor=5", {}, token));
    EXPECT_EQ(past["cursor"], 3);
    EXPECT_EQ(past["messages"], json::array());
    // A session without a turn answers with the same shape and empty values.
    EXPECT_EQ(body(call("GET", "/watch/events?persona_id=p&session_id=none", {}, token)),
              (json{{"cursor", 0}, {"messages", json::array()}, {"status", ""}}));

    // Details go into the open socket: visible first, then the fetch.
    EXPECT_EQ(call("POST", "/watch/details", json{{"persona_id", "p"}, {"ids", {"b", "c"}}, {"visible", true}}, token).status,
              200);
    // The first of the three frames is the turn itself; the other two come from the single details
    // request, through the sender's queue.
    ASSERT_TRUE(eventually([&] { return web.chat_frames().size() == 3; }));
    auto frames = web.chat_frames();
    EXPECT_EQ(frames[1].text, R"({"type":"details_visible","visible":true})");
    EXPECT_EQ(frames[2].text, R"({"type":"details_fetch","ids":["b","c"]})");

    // A status event without a state empties the status; "idle" (either spelling) drops the sender.
    web.push_to_chats(R"({"type":"status"})");
    ASSERT_TRUE(eventually([&] { return body(call("GET", "/watch/events?persona_id=p", {}, token))["status"] == ""; }));
    web.push_to_chats(R"({"type":"status","state":"idle"})");
    ASSERT_TRUE(eventually([&] { return body(call("GET", "/watch/events?persona_id=p", {}, token))["status"] == "idle"; }));
    // With the sender gone, the request still succeeds but has no socket to go to.
    EXPECT_EQ(call("POST", "/watch/details", json{{"persona_id", "p"}, {"ids", {"b"}}}, token).status, 200);
    // Absence can't be awaited, so a stray frame gets 200 ms to arrive before the count is checked
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(web.chat_frames().size(), 3u);
    EXPECT_FALSE(state().with([](WatchInner& w) { return static_cast<bool>(w.turns["s1"].sender); }));
}

TEST_F(ChatTest, IdleFrameAndResetOnSend) {
    vtn::testing::FakePersonaWeb::ChatScript script;
    script.events = {{{"type", "init"}, {"messages", {{{"id", "a"}}}}}, {{"type", "idle"}}};
    web.set_chat(script);
    ASSERT_EQ(call("POST", "/watch/send", json{{"persona_id", "p"}, {"message", "hi"}, {"session_id", " "}}, token).status, 200);
    // The + in a query string stands for a space, matching the session_id " " that was sent.
    ASSERT_TRUE(eventually([&] { return body(call("GET", "/watch/events?persona_id=p&session_id=+", {}, token))["status"] == "idle"; }));
    // A failed send leaves the record alone.
    sessions->set_token(std::nullopt);
    // Without a token open_chat_socket fails before ws_send_turn resets the record. If the reset
    // came first, the status below would be "working".
    auto failed = call("POST", "/watch/send", json{{"persona_id", "p"}, {"message", "again"}, {"session_id", " "}}, token);
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(body(call("GET", "/watch/events?persona_id=p&session_id=+", {}, token))["status"], "idle");
    EXPECT_EQ(body(call("POST", "/watch/send", json{{"persona_id", "p"}, {"message", " "}}, token))["error"],
              "message is required");
}

TEST_F(ChatTest, TheTurnReaderStopsAfterItsTimeLimit) {
    set_clock(std::make_shared<FakeClock>());  // the 600 s pass at once
    // The default script sends no idle event and doesn't close, so the end seen below has to come
    // from cut_after.
    ASSERT_EQ(call("POST", "/watch/send", json{{"persona_id", "p"}, {"message", "hi"}}, token).status, 200);
    EXPECT_TRUE(eventually([&] { return web.chats_ended() == 1; }));
}

TEST_F(ChatTest, ReadMark) {
    // s1 appears twice to show that the first entry wins, with 12 and not 99. The other sessions
    // cover a zero, fractional, negative and missing count.
    web.set_sessions("p", json::array({{{"id", "s0"}, {"message_count", 0}},
                                       {{"id", "s1"}, {"message_count", 12}},
                                       {{"id", "s1"}, {"message_count", 99}},
                                       {{"id", "sf"}, {"message_count", 1.5}},
                                       {{"id", "sn"}, {"message_count", -3}},
                                       {{"id", "sx"}}}));
    // With no usable count, or no such session, there is nothing to mark, yet the answer is still
    // ok.
    for (const char* s : {"s0", "sf", "sn", "sx", "missing"}) {
        auto reply = call("POST", std::string("/watch/read?persona_id=p&session_id=") + s, {}, token);
        EXPECT_EQ(reply.body, R"({"ok":true})") << s;
    }
    // Proves that the early return comes before any connection, not just that the replies look
    // right.
    EXPECT_EQ(web.chats_opened(), 0u);

    // A peer that closes at once ends the wait early.
    vtn::testing::FakePersonaWeb::ChatScript quick;
    quick.close_after_events = true;
    web.set_chat(quick);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("POST", "/watch/read?persona_id=p&session_id=s1", {}, token).body, R"({"ok":true})");
    // Clearly below the 3 s linger, so passing means that drain returned on the close and didn't
    // wait for the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_EQ(web.chat_frames().size(), 1u);
    EXPECT_EQ(web.chat_frames()[0].text, R"({"read_upto":12,"type":"read"})");

    // A chattering peer is left after the 3 s.
    vtn::testing::FakePersonaWeb::ChatScript chatty;
    // Steady traffic means that drain never sees an end of its own; only the time limit can finish
    // the request.
    chatty.chatter = R"({"type":"delta"})";
    web.set_chat(chatty);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("POST", "/watch/read?persona_id=p&session_id=s1", {}, token).body, R"({"ok":true})");
    const auto took = std::chrono::steady_clock::now() - t1;
    // Set a little under 3 s to allow for timer differences, and the upper bound leaves room for a
    // slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(6));

    // A failed session list is reported with its status, unlike a session missing from a good
    // list, which counts as ok.
    web.reply("GET", "/api/web/personas/q/sessions", 404, "{}");
    EXPECT_EQ(body(call("POST", "/watch/read?persona_id=q&session_id=s", {}, token))["error"], "sessions status 404 Not Found");
}

// The route first reads turn-status for the pending approval and then posts its id with the
// decision. Only a string id counts as pending, and an empty string is still one.
TEST_F(ChatTest, Approve) {
    const std::string base = "/api/web/personas/p/sessions/s1";
    struct Case {
        const char* what;
        unsigned status;
        std::string turn_status;
        std::optional<std::string> posted_id;
    } cases[] = {
        {"pending", 200, R"({"pending_approval":{"id":"ap1"}})", "ap1"},
        {"empty id is posted", 200, R"({"pending_approval":{"id":""}})", ""},
        {"null", 200, R"({"pending_approval":null})", std::nullopt},
        {"numeric id", 200, R"({"pending_approval":{"id":3}})", std::nullopt},
        {"session gone", 404, R"({"error":"session not found"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        web.reply("GET", base + "/turn-status", c.status, c.turn_status);
        // A refusal makes the relay visible: status 409 and this body can only reach the watch if
        // the backend's answer is passed on unchanged.
        web.reply("POST", base + "/approve", 409, R"({"error":"refused"})");
        // The request log runs on across the loop, so without this a later case would count the
        // posts of an earlier one.
        backend.server().clear_requests();
        auto reply = call("POST", "/watch/approve", json{{"persona_id", "p"}, {"decision", "always"}, {"session_id", "s1"}}, token);
        if (!c.posted_id) {
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(body(reply)["error"], "no pending approval");
            // A missing approval must stop the route before it posts, not merely change its
            // answer.
            EXPECT_EQ(backend.count("POST", base + "/approve"), 0u);
            continue;
        }
        EXPECT_EQ(reply.status, 409);
        EXPECT_EQ(reply.body, R"({"error":"refused"})");
        auto posted = backend.bodies("POST", base + "/approve");
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0], (json{{"approval_id", *c.posted_id}, {"decision", "always"}}));
    }
    // The same 404 that approve turns into "no pending approval" is passed through as it is by the
    // turn-status route.
    web.reply("GET", base + "/turn-status", 404, R"({"error":"session not found"})");
    auto relayed = call("GET", "/watch/turn-status?persona_id=p&session_id=s1", {}, token);
    EXPECT_EQ(relayed.status, 404);
    EXPECT_EQ(relayed.body, R"({"error":"session not found"})");
}

TEST_F(ChatTest, MessageDetailsPicksById) {
    web.set_messages("p", "s1", json::array({{{"id", "a"}, {"reasoning", "r"}}, {{"id", "b"}}, {{"id", 3}}}));
    // The id "3" is text while the stored id is the number 3, so it doesn't match; b is left out
    // because it wasn't asked for.
    auto picked = body(call("POST", "/watch/message-details", json{{"persona_id", "p"}, {"ids", {"a", "3"}}}, token));
    // The reasoning comes back in full, where strip_message_for_watch would have left only its
    // length.
    EXPECT_EQ(picked, (json{{"messages", {{{"id", "a"}, {"reasoning", "r"}}}}}));
    EXPECT_EQ(body(call("POST", "/watch/message-details", json{{"persona_id", "p"}}, token)),
              (json{{"messages", json::array()}}));
    EXPECT_EQ(backend.requests().back().target, "/api/web/personas/p/sessions/s1/messages?limit=200");
    // A null ids is refused, whereas leaving the field out, as above, means an empty selection.
    EXPECT_EQ(call("POST", "/watch/message-details", json{{"persona_id", "p"}, {"ids", nullptr}}, token).status, 400);
}

}  // namespace
}  // namespace velantrine::server::watch::testing
