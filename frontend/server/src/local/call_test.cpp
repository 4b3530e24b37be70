/*
 * Exercises the call registry and its backend against a fake tool backend and a fake model server
 * supplied by the fixtures. Some tests go through the registry and feed clips to a real engine,
 * others build a backend directly and check how each reply or stored document is mapped. Calls run
 * on the runtime's executor while the test thread watches, so results of background work are
 * polled with eventually. Each pair started is recorded and stopped on teardown. A hand-moved
 * clock lets one test cross a long stop timeout without waiting for it.
 */
#include "local/call.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/time.hpp"
#include "local/runtime/turn_fixture_test.hpp"
#include "support/fake_backend_calls.hpp"

namespace velantrine::server::local::testing {
namespace {

using namespace std::chrono_literals;
using call::EnginePtr;
using call::LocalCallBackend;
using call::Registry;
using fennimar_utils::persona::call::CallError;
using vtn::testing::eventually;
using vtn::testing::FakeModelServer;
using vtn::testing::run_async;

// Time moves only when the test moves it; waits poll it in real time.
class SteppedClock final : public fennimar_utils::persona::call::CallClock {
public:
    using Instant = fennimar_utils::persona::call::Instant;
    using Duration = fennimar_utils::persona::call::Duration;

    // The starting point is arbitrary; what counts is that now and now_ms add the same offset and
    // so move together.
    Instant now() const override { return Instant(1000h) + Duration(offset_.load()); }
    // After advance(36s) this reads 1,700,000,036,000.
    std::uint64_t now_ms() const override {
        return 1'700'000'000'000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  Duration(offset_.load()))
                                                                  .count());
    }
    // Counts sleeps still in progress, which lets a test see when a coroutine has begun to wait
    // and when it is released. The wait method below is not counted.
    asio::awaitable<void> sleep(Duration d) override {
        ++sleeping_;
        co_await until(now() + d);
        --sleeping_;
    }
    // The notification is ignored, so a wait ends only when the clock is moved past its deadline.
    asio::awaitable<void> wait(fennimar_utils::async::Notify&, Duration d) override { co_await until(now() + d); }

    void advance(Duration d) { offset_ += d.count(); }
    int sleeping() const { return sleeping_.load(); }

private:
    // The deadline is fixed on entry and now() is read again every 2 ms, so an advance is noticed
    // shortly after it is made.
    asio::awaitable<void> until(Instant deadline) {
        while (now() < deadline) co_await fennimar_utils::async::sleep_for(2ms);
    }
    // Atomic because the test thread moves the time while waiting coroutines read it elsewhere.
    std::atomic<Duration::rep> offset_{0};
    std::atomic<int> sleeping_{0};
};

class Calls : public TurnFixture {
protected:
    // Members are built before this body runs, so the temporary home is in place when the session
    // file is written. A start without a session would be refused.
    Calls() { sign_in(); }
    // The list may hold a pair twice or one whose start was refused; stop ignores pairs that are
    // not in the map.
    ~Calls() override {
        // Drivers hold the runtime's executor; end them before the context goes.
        for (const auto& [p, s] : started) registry->stop(p, s);
    }

    void sign_in() {
        backend::proxy::WebSessionStore file(default_session_file());
        file.set_session(std::string("tok"), "0xabc");
    }
    void sign_out() {
        backend::proxy::WebSessionStore file(default_session_file());
        file.set_session(std::nullopt, std::nullopt);
    }
    std::expected<EnginePtr, std::string> start(const std::string& persona_id, const std::string& session_id,
                                                bool mic = true, bool camera = false) {
        // Recorded before the start, so teardown stops the call even when a failed assertion
        // leaves the test early.
        started.emplace_back(persona_id, session_id);
        return registry->start(runtime, json{{"id", persona_id}, {"model", "m-1"}}, session_id, mic, camera);
    }
    bool gone(const std::string& p, const std::string& s) {
        return eventually([&] { return registry->engine_for(p, s) == nullptr; }, 10s);
    }
    // Gives a backend with no engine or registry around it, so its methods can be called one at a
    // time.
    LocalCallBackend backend_of(std::string persona_id = "p1") {
        return LocalCallBackend{persona_id, "s1", json{{"id", persona_id}}, runtime, backend.base_url()};
    }
    // Filler rather than real media; the tools are faked and the bytes are merely compared.
    std::vector<std::uint8_t> clip = std::vector<std::uint8_t>(64, 'a');

    vtn::testing::TempHome home;
    vtn::testing::FakeCallTools tools{backend};
    std::shared_ptr<SteppedClock> stepped = std::make_shared<SteppedClock>();
    // Uses the system clock by default. The lambda reads the address at each new start, while the
    // fixture is still alive.
    std::shared_ptr<Registry> registry = Registry::create({.base_url = [this] { return backend.base_url(); }});
    std::vector<std::pair<std::string, std::string>> started;
};

TEST_F(Calls, StartIsRefusedWhileSignedOutOrWithoutAPersonaId) {
    // Started while signed in, to show below that a refused start leaves a running call in place.
    auto running = start("p1", "s1");
    ASSERT_TRUE(running) << running.error();
    sign_out();
    // The sign-in check comes before the map lookup, so even a pair with a running call is
    // refused.
    EXPECT_EQ(start("p1", "s1").error(), "sign in to use call mode");
    EXPECT_EQ(registry->engine_for("p1", "s1"), *running);

    sign_in();
    // No id, an id that is a number, an empty id, and a persona that is no object. The registry is
    // called directly because the helper supplies a string id.
    for (const json& persona : {json::object(), json{{"id", 5}}, json{{"id", ""}}, json("p1")})
        EXPECT_EQ(registry->start(runtime, persona, "s2", true, false).error(), "persona id missing") << persona.dump();
    EXPECT_EQ(registry->engine_for("p1", "s2"), nullptr);
}

TEST_F(Calls, ConcurrentStartsShareOneEngine) {
    constexpr int kStarters = 8;
    std::vector<EnginePtr> engines(kStarters);
    std::barrier line(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i)
        starters.emplace_back([&, i] {
            // Releases all the threads together, to make their starts race for the lock.
            line.arrive_and_wait();
            auto got = registry->start(runtime, json{{"id", "p1"}}, "s1", true, false);
            // Each thread writes its own slot, so the vector needs no lock. A refused start leaves
            // a null pointer there.
            if (got) engines[i] = *got;
        });
    for (auto& t : starters) t.join();
    // Added after the join, because the threads bypass the helper and the list is not guarded.
    started.emplace_back("p1", "s1");
    // Needed before the loop: if every start had failed, all the slots would be null and compare
    // equal.
    ASSERT_NE(engines[0], nullptr);
    for (const auto& e : engines) EXPECT_EQ(e, engines[0]);
}

TEST_F(Calls, StartingARunningCallOnlyChangesItsMedia) {
    auto first = start("p1", "s1", true, false);
    ASSERT_TRUE(first);
    const auto before = (*first)->snapshot();
    // Both flags are flipped, so a start that ignored either one would be caught.
    auto again = start("p1", "s1", false, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    const auto after = (*again)->snapshot();
    // An unchanged start time shows that the call was carried on and not begun again.
    EXPECT_EQ(after.started_ms, before.started_ms);
    EXPECT_FALSE(after.mic);
    EXPECT_TRUE(after.camera);
    EXPECT_TRUE(after.active);
}

TEST_F(Calls, ACallEndedByLackOfCreditsIsRefusedUntilStopped) {
    // The 402 travels through post_clip as a payment error, which makes the engine end the call on
    // its own.
    tools.script_stt({velantrine::net::Response::json(402, json{{"error", "no credits"}})});
    auto engine = start("p1", "s1");
    ASSERT_TRUE(engine);
    const auto heard = run_async((*engine)->ingest_audio(clip, "audio/webm", 1, 0, 1000, 0));
    EXPECT_EQ(heard.error(), CallError::payment("insufficient credits"));
    const auto state = (*engine)->snapshot();
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.error, "insufficient credits");

    EXPECT_EQ(start("p1", "s1").error(), "the call is ending");
    // Ending by itself does not take the engine out of the map; only the stop below frees the
    // pair.
    EXPECT_EQ(registry->engine_for("p1", "s1"), *engine);
    registry->stop("p1", "s1");
    ASSERT_TRUE(gone("p1", "s1"));
    auto fresh = start("p1", "s1");
    ASSERT_TRUE(fresh);
    // The test still holds the old engine, so the new one cannot have been given the same address.
    EXPECT_NE(*fresh, *engine);
}

TEST_F(Calls, StopPersonaEndsEveryCallOfThatPersonaOnly) {
    // p2 shares the session id s1 with p1, so a stop that matched on the session alone would be
    // caught.
    for (const auto& [p, s] : {std::pair{"p1", "s1"}, {"p1", "s2"}, {"p2", "s1"}}) ASSERT_TRUE(start(p, s));
    registry->stop_persona("p1");
    EXPECT_TRUE(gone("p1", "s1"));
    EXPECT_TRUE(gone("p1", "s2"));
    EXPECT_NE(registry->engine_for("p2", "s1"), nullptr);
    registry->stop("p2", "unknown");  // nothing to stop
    EXPECT_NE(registry->engine_for("p2", "s1"), nullptr);
}

TEST_F(Calls, AStoppedCallIsGoneAtOnceAndItsLateEndKeepsTheNextCall) {
    // Swapped before the first start, so the helper and the teardown both work on the registry
    // with the stepped clock.
    registry = Registry::create({.base_url = [this] { return backend.base_url(); }, .clock = stepped});
    // A busy persona keeps the old call's driver from finishing: its stop
    // waits the full 35 s.
    runtime->session("p1", "s1")->working->store(true);
    auto old_call = start("p1", "s1");
    ASSERT_TRUE(old_call);
    registry->stop("p1", "s1");
    EXPECT_EQ(registry->engine_for("p1", "s1"), nullptr);
    EXPECT_FALSE(registry->prompt_for("p1", "s1"));
    // One sleeper means that the old call's stop has reached its wait, so the new call below
    // starts while the old one is still winding down.
    ASSERT_TRUE(eventually([&] { return stepped->sleeping() == 1; }));
    registry->stop("p1", "s1");  // nothing left to stop
    auto newer = start("p1", "s1");
    ASSERT_TRUE(newer);
    // The old engine has not finished yet, but its entry is gone, so the start builds a new engine
    // instead of refusing.
    ASSERT_NE(*newer, *old_call);

    // One second more than the 35 s wait, so its deadline is passed.
    stepped->advance(36s);  // the old stop gives up waiting and ends
    ASSERT_TRUE(eventually([&] { return stepped->sleeping() == 0; }));
    // Watches for 300 ms of real time and passes if the entry does not change: the old stop must
    // not remove the newer call when it ends.
    EXPECT_FALSE(eventually([&] { return registry->engine_for("p1", "s1") != *newer; }, 300ms));
    // Clears the busy flag before teardown, since the clock now stands still and a stop waiting on
    // a busy persona would not run out of time.
    runtime->session("p1", "s1")->working->store(false);
}

TEST_F(Calls, OneClipBecomesATaggedTurnAndTheCallStops) {
    model.push_stream({FakeModelServer::text("I hear you")});
    // Subscribed before the clip is sent, so that no event of the turn is missed.
    auto receiver = runtime->subscribe("p1", "s1");
    auto engine = start("p1", "s1");
    ASSERT_TRUE(engine);
    EXPECT_EQ(registry->prompt_for("p1", "s1")->started_ms, (*engine)->snapshot().started_ms);

    const auto heard = run_async((*engine)->ingest_audio(clip, "audio/webm", 1, 0, 1500, 900));
    ASSERT_TRUE(heard) << heard.error().text();
    EXPECT_EQ(*heard, "hello there");
    const auto forms = tools.stt_forms();
    ASSERT_EQ(forms.size(), 1u);
    // These are the plain form fields; the clip itself arrives as the file part checked below.
    EXPECT_EQ(forms[0].fields, (std::map<std::string, std::string>{{"model", "stt-1"}, {"response_format", "json"}}));
    EXPECT_EQ(forms[0].file_name, "call.wav");
    EXPECT_EQ(forms[0].content_type, "audio/webm");
    EXPECT_EQ(forms[0].data, std::string(clip.begin(), clip.end()));

    // The stored session is read only after the turn has gone idle; earlier, the persona's answer
    // might not be in it.
    events_until_idle(receiver);
    const auto stored = session();
    ASSERT_TRUE(stored);
    const json& messages = (*stored)["messages"];
    ASSERT_EQ(messages.size(), 2u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["input_mode"], "call");
    // Checks for a substring, which leaves room for other text around the transcription.
    EXPECT_THAT(messages[0]["content"].get<std::string>(), ::testing::HasSubstr("hello there"));
    EXPECT_EQ(messages[1]["content"], "I hear you");
    EXPECT_EQ((*engine)->snapshot().chunks, 1u);

    registry->stop("p1", "s1");
    EXPECT_EQ(registry->engine_for("p1", "s1"), nullptr);
    EXPECT_EQ(registry->prompt_for("p1", "s1"), std::nullopt);
    // The map entry goes at once, but the engine stops in a spawned task, so this has to be
    // polled.
    EXPECT_TRUE(eventually([&] { return !(*engine)->snapshot().active; }, 10s));
}

TEST_F(Calls, ToolRepliesMapOntoCallErrors) {
    using velantrine::net::Response;
    // An empty replies list marks a case that must be refused before any request reaches the tool
    // route.
    struct Case {
        const char* what;
        std::vector<Response> replies;
        std::string type = "audio/webm";
        std::expected<std::string, CallError> result;
    };
    // The expected text for a refused type repeats it unchanged, line break included. A 2xx reply
    // without a usable text gives an empty string, not an error.
    const std::vector<Case> cases{
        {"text", {Response::json(200, json{{"text", "hi"}})}, "audio/webm", "hi"},
        {"2xx without text", {Response::json(201, json{{"words", "hi"}})}, "audio/webm", ""},
        {"text not a string", {Response::json(200, json{{"text", 5}})}, "audio/webm", ""},
        {"out of credits", {Response::json(402, json::object())}, "audio/webm",
         std::unexpected(CallError::payment("insufficient credits"))},
        {"other status", {Response::json(503, json{{"text", "x"}})}, "audio/webm",
         std::unexpected(CallError::upstream("speech recognition failed (503)"))},
        {"type with a line break", {}, "audio/webm; codecs=\"a\r\nX-Evil: 1\"",
         std::unexpected(CallError::invalid("invalid content type 'audio/webm; codecs=\"a\r\nX-Evil: 1\"'"))},
        {"type that is no media type", {}, "audio webm", std::unexpected(CallError::invalid("invalid content type 'audio webm'"))},
    };
    for (const auto& c : cases) {
        // Nothing is queued for the refused types, as an unused reply would be left over for a
        // later request.
        if (!c.replies.empty()) tools.script_stt(c.replies);
        auto b = backend_of();
        EXPECT_EQ(run_async(b.transcribe(clip, c.type, 0, 1)), c.result) << c.what;
    }
    // The types refused above never reached the tool route.
    EXPECT_EQ(tools.stt_forms().size(), 5u);

    // A reply that is not JSON, or a tool route that is gone.
    tools.script_stt({Response::text(200, "plain")});
    auto b = backend_of();
    auto garbled = run_async(b.transcribe(clip, "audio/webm", 0, 1));
    ASSERT_FALSE(garbled);
    // Compares the kind alone, since the message comes from the JSON parser.
    EXPECT_EQ(garbled.error().kind, CallError::Kind::Upstream);
    // With an empty model list the lookup finds nothing, and the unreachable address below ends in
    // the same error.
    backend.reply_json("GET", "/api/stt/models", 200, json{{"data", json::array()}});
    EXPECT_EQ(run_async(b.transcribe(clip, "audio/webm", 0, 1)).error(),
              CallError::upstream("speech recognition is unavailable"));
    b.base_url = vtn::testing::kNoBackend;
    EXPECT_EQ(run_async(b.transcribe(clip, "audio/webm", 0, 1)).error(),
              CallError::upstream("speech recognition is unavailable"));
}

TEST_F(Calls, DescribeAsksTheVisionRouteWithTheFixedPrompt) {
    auto b = backend_of();
    EXPECT_EQ(run_async(b.describe(clip, "video/webm")), "a cup on a desk");
    const auto forms = tools.vision_forms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].fields.at("model"), "vision-1");
    EXPECT_EQ(forms[0].fields.at("prompt"), call::kDescribePrompt);
    EXPECT_EQ(forms[0].file_name, "call.webm");
    EXPECT_EQ(forms[0].content_type, "video/webm");

    // The status of a failed reply becomes part of the message, here 500.
    tools.script_vision({velantrine::net::Response::json(500, json::object())});
    EXPECT_EQ(run_async(b.describe(clip, "video/webm")).error(), CallError::upstream("camera description failed (500)"));
    // Fails one step earlier, at the model lookup, so the message differs from that of a failed
    // clip request.
    backend.reply_json("GET", "/api/v1/vision/models", 404, json::object());
    EXPECT_EQ(run_async(b.describe(clip, "video/webm")).error(), CallError::upstream("vision is unavailable"));
}

TEST_F(Calls, PendingWorkIsATaskPendingOrInProgressInAnyCase) {
    // Braces decide the shape here: the sixth case makes "tasks" an object rather than an array,
    // so it does not count. The fifth holds a finished task, a numeric status and a bare string,
    // none of which is pending.
    const std::vector<std::pair<json, bool>> cases{
        {json{{"tasks", {{{"status", "IN_PROGRESS"}}}}}, true},
        {json{{"tasks", {{{"status", "done"}}, {{"status", "Pending"}}}}}, true},
        {json{{"tasks", {{{"status", "inprogress"}}}}}, true},
        {json{{"tasks", {{{"status", "in progress"}}}}}, false},
        {json{{"tasks", {{{"status", "done"}}, {{"status", 1}}, "pending"}}}, false},
        {json{{"tasks", {{"status", "pending"}}}}, false},
        {json::object(), false},
    };
    for (const auto& [doc, pending] : cases) {
        json session = doc;
        // Stored under the session id that backend_of uses, so the backend reads this document.
        session["id"] = "s1";
        ASSERT_TRUE(run_async(store->upsert_session("p1", session)));
        auto b = backend_of();
        EXPECT_EQ(run_async(b.has_pending_work()), pending) << doc.dump();
    }
    auto b = backend_of();
    // A session that is not in the store means no pending work, not an error.
    b.session_id = "missing";
    EXPECT_FALSE(run_async(b.has_pending_work()));
}

TEST_F(Calls, AnApprovalWaitingThirtySecondsIsDenied) {
    const auto fresh = runtime->begin_approval("p1", "s1", "shell", "run ls");
    // The creation time is set back instead of waiting. At 25 s there are five seconds to spare
    // before the limit, so a slow run should not tip it over.
    fresh->created_at = fennimar_utils::time::now_seconds() - 25;
    auto b = backend_of();
    EXPECT_EQ(run_async(b.deny_stale_approval(30s)), false);
    EXPECT_EQ(fresh->decided(), std::nullopt);

    // Exactly at the limit, which counts as stale; a clock tick before the call just makes the
    // approval older.
    fresh->created_at = fennimar_utils::time::now_seconds() - 30;
    EXPECT_EQ(run_async(b.deny_stale_approval(30s)), true);
    EXPECT_EQ(fresh->decided(), ApprovalDecision::Deny);

    // With no approval waiting in the session there is no age to compare, so the answer is false.
    b.session_id = "quiet";
    EXPECT_EQ(run_async(b.deny_stale_approval(30s)), false);
}

}  // namespace
}  // namespace velantrine::server::local::testing
