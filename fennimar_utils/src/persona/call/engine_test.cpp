/*
 * Tests the call engine with a scripted backend and, except in the last test, a clock moved by
 * hand. Clips go in through ingest_audio and ingest_video, their transcripts and descriptions
 * collect in the engine's pending state, and a turn's text leaves through take_chunk or through a
 * driver pass that delivers it. The fixture runs everything on the test's own thread, so a test
 * decides when background work proceeds and how much time has gone by. The last test uses three
 * threads and real delays to check that no accepted speech is lost.
 */
#include "fennimar_utils/persona/call/engine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/detached.hpp>

namespace fennimar_utils::persona::call {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Time moves only when a test advances it or something sleeps on it.
class ManualClock final : public CallClock {
public:
    Instant now() const override { return now_; }
    std::uint64_t now_ms() const override { return wall_ms_; }
    // The whole duration passes at once, so a loop bounded by 35 s finishes without real waiting.
    // The post then lets other ready coroutines run before this one resumes.
    asio::awaitable<void> sleep(Duration d) override {
        advance(d);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // The notification is ignored: a wait uses up its full duration even if something would have
    // woken it earlier.
    asio::awaitable<void> wait(async::Notify&, Duration d) override { co_await sleep(d); }
    void advance(Duration d) {
        now_ += d;
        // Each step is cut to whole milliseconds here, while now_ keeps the full duration, so
        // steps below 1 ms would make the two times drift apart.
        wall_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }

private:
    Instant now_ = Instant(1000h);
    std::uint64_t wall_ms_ = 1'700'000'000'000;
};

// Results are scripted by filling the queues; each call takes one from the front and falls back to
// a default success once its queue is empty.
struct FakeState {
    std::mutex mutex;
    std::deque<CallResult<std::string>> transcripts;  // "hello" when none is scripted
    // While set, transcribe stops until a value is sent, which lets a test hold a clip in flight.
    // Null means no waiting.
    std::shared_ptr<async::Channel<int>> transcribe_gate;
    std::deque<CallResult<std::string>> descriptions;
    std::vector<std::string> delivered;
    std::deque<CallResult<void>> deliver_results;
    bool working = false;
    bool pending_work = false;
    bool deny_answer = false;
    int describes = 0, continues = 0, denies = 0;
    // Slept on real timers and not on the manual clock, so it stays zero in the fixture's tests.
    Duration delay{};  // real-time runs
    std::vector<std::pair<std::string, json>> events;

    std::vector<std::string> event_names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
    // Takes no lock itself, because event_names already does and std::mutex must not be locked
    // twice by one thread.
    int count(std::string_view name) {
        const auto names = event_names();
        return static_cast<int>(std::count(names.begin(), names.end(), name));
    }
};

// Copies share one state through the pointer, so a test can script and inspect the backend after
// handing it to the engine.
struct FakeBackend {
    std::shared_ptr<FakeState> s = std::make_shared<FakeState>();

    asio::awaitable<CallResult<std::string>> transcribe(std::span<const std::uint8_t>, std::string_view, std::uint64_t,
                                                        std::uint64_t) {
        if (s->delay.count()) co_await async::sleep_for(s->delay);
        // The local copy keeps the channel alive while the coroutine is suspended. The mutex is
        // taken only after the waits, so it is never held across a suspension.
        if (auto gate = s->transcribe_gate) co_await gate->receive();
        std::lock_guard lock(s->mutex);
        if (s->transcripts.empty()) co_return std::string("hello");
        auto r = s->transcripts.front();
        s->transcripts.pop_front();
        co_return r;
    }
    asio::awaitable<CallResult<std::string>> describe(std::span<const std::uint8_t>, std::string_view) {
        if (s->delay.count()) co_await async::sleep_for(s->delay);
        std::lock_guard lock(s->mutex);
        ++s->describes;
        if (s->descriptions.empty()) co_return std::string("a desk");
        auto r = s->descriptions.front();
        s->descriptions.pop_front();
        co_return r;
    }
    asio::awaitable<CallResult<void>> deliver(std::string text) {
        std::lock_guard lock(s->mutex);
        // Recorded before the scripted result is looked at, so delivered counts attempts,
        // including those that fail.
        s->delivered.push_back(std::move(text));
        if (s->deliver_results.empty()) co_return CallResult<void>{};
        auto r = s->deliver_results.front();
        s->deliver_results.pop_front();
        co_return r;
    }
    asio::awaitable<bool> is_working() { co_return s->working; }
    asio::awaitable<bool> has_pending_work() { co_return s->pending_work; }
    asio::awaitable<CallResult<void>> continue_turn() {
        ++s->continues;
        co_return CallResult<void>{};
    }
    asio::awaitable<CallResult<bool>> deny_stale_approval(std::chrono::seconds max_age) {
        EXPECT_EQ(max_age, 30s);
        ++s->denies;
        co_return s->deny_answer;
    }
    void record_event(std::string_view name, json event) {
        std::lock_guard lock(s->mutex);
        s->events.emplace_back(std::string(name), std::move(event));
    }
};

using Engine = CallEngine<FakeBackend>;
const std::vector<std::uint8_t> kClip(4000, 7);

// One engine on a single-threaded context and a manual clock; coroutines run
// until they finish or have nothing left to do.
struct Call : ::testing::Test {
    asio::io_context ioc;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    FakeBackend backend;
    std::shared_ptr<FakeState> s = backend.s;
    // Members are built in declaration order, so the context, clock and backend must stay above
    // the engine that uses them; they are also destroyed after it.
    std::shared_ptr<Engine> engine = Engine::create("p", "s", backend, true, true, ioc.get_executor(), clock);
    Engine::Driver driver{engine};

    // Polls until the task's future is ready, so it suits tasks that need no outside event. One
    // held at the gate has to be spawned separately and advanced with settle.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
        for (int i = 0; i < 10000 && fut.wait_for(0s) != std::future_status::ready; ++i) {
            // An io_context that runs out of work is stopped, and poll would then return at once;
            // restart makes it usable for the next round.
            ioc.restart();
            ioc.poll();
        }
        return fut.get();
    }
    // Runs what is ready without waiting for a particular task, such as the description that
    // ingest_video leaves running after it returns.
    void settle() {
        ioc.restart();
        ioc.poll();
    }
    // A voiced value of 0 passes the length check, although 1 to 299 counts as too short, so tests
    // that don't care can leave it out.
    CallResult<std::string> audio(std::uint64_t seq, std::uint64_t start = 0, std::uint64_t end = 1000,
                                  std::uint64_t voiced = 0) {
        return run(engine->ingest_audio(kClip, "audio/webm", seq, start, end, voiced));
    }
    // True once the driver has finished; false means it wants to be called again.
    bool pass() { return run(driver.pass()); }
    std::size_t delivered() {
        std::lock_guard lock(s->mutex);
        return s->delivered.size();
    }
};

TEST_F(Call, AudioClipsAreCheckedAndDropped) {
    struct Case {
        std::uint64_t seq, start, end, voiced;
        std::optional<std::string> error;  // or the transcript
        std::string text;
    };
    // The rows run in order on one engine. The two bad spans leave seq 5 unused, so the fourth row
    // can still take it; after that both 5 and 4 are duplicates. The refused span of 10 to 10011
    // is 10,001 ms, one over the limit.
    const std::vector<Case> cases = {
        {0, 0, 1000, 0, std::nullopt, "hello"},                  // seq 0 is never a duplicate
        {5, 0, 0, 0, "invalid audio span", ""},
        {5, 10, 10011, 0, "invalid audio span", ""},
        {5, 10, 10010, 0, std::nullopt, "hello"},                // exactly 10 s
        {5, 0, 1000, 0, "duplicate audio chunk", ""},
        {4, 0, 1000, 0, "duplicate audio chunk", ""},
        {0, 0, 1000, 0, std::nullopt, "hello"},
        {6, 0, 1000, 299, std::nullopt, ""},                     // too short
        {7, 0, 1000, 300, std::nullopt, "hello"},
    };
    for (const auto& c : cases) {
        const auto got = audio(c.seq, c.start, c.end, c.voiced);
        if (c.error) {
            ASSERT_FALSE(got) << c.seq;
            EXPECT_EQ(got.error(), CallError::invalid(*c.error));
        } else {
            ASSERT_TRUE(got) << c.seq;
            EXPECT_EQ(*got, c.text) << c.seq;
        }
    }
    s->transcripts = {std::string("[BLANK_AUDIO]")};
    EXPECT_EQ(audio(8).value(), "");
    // Four rows yield "hello": both with seq 0, the accepted 5, and 7. The dropped clips are
    // reported under another event and leave nothing pending.
    EXPECT_EQ(s->count("call_chunk"), 4);
    std::vector<std::string> reasons;
    for (auto& [name, e] : s->events)
        if (name == "call_chunk_dropped") reasons.push_back(e["reason"]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"too_short", "not_speech"}));
    EXPECT_EQ(engine->lock()->pending.heard.size(), 4u);
}

TEST_F(Call, TranscriptTimesAreClampedAndBuffersCapped) {
    clock->advance(10s);
    ASSERT_TRUE(audio(1, 60000, 61000));
    EXPECT_EQ(engine->lock()->pending.heard.back().at_ms, 12000u);  // at most 2 s after the call time
    // These 38 clips and the first make 39, of which 24 remain pending.
    for (std::uint64_t seq = 2; seq < 40; ++seq) ASSERT_TRUE(audio(seq, 100, 200));
    EXPECT_EQ(engine->lock()->pending.heard.size(), 24u);
}

TEST_F(Call, VideoIsDescribedOnceAndEmptyScenesAreDropped) {
    ASSERT_TRUE(engine->ingest_video(kClip, "video/webm", 1, 100));
    settle();
    ASSERT_TRUE(engine->ingest_video(kClip, "video/webm", 2, 200));  // the same picture
    settle();
    // The second clip has the same bytes, so it costs no description, yet its number is used up:
    // the third clip with seq 2 is refused as a duplicate.
    EXPECT_EQ(s->describes, 1);
    EXPECT_EQ(s->count("call_vision"), 1);
    EXPECT_EQ(engine->ingest_video(kClip, "video/webm", 2, 300).error(), CallError::invalid("duplicate video chunk"));

    for (std::string empty : {"Nothing visible here", "NOTHING VISIBLE", " No visible content. ", "no visible content"}) {
        s->descriptions = {empty};
        // Filling the clip with the text's length makes each picture differ from the one before
        // (20, 15, 21, 18, after 7 in kClip). A repeated picture would not be described and the
        // scripted text would stay unused.
        std::vector<std::uint8_t> clip(4000, static_cast<std::uint8_t>(empty.size()));
        const auto seq = engine->lock()->last_video_seq + 1;
        ASSERT_TRUE(engine->ingest_video(clip, "video/webm", seq, 0));
        settle();
        EXPECT_EQ(s->events.back().second["described"], false) << empty;
    }
    EXPECT_EQ(engine->lock()->pending.seen.size(), 1u);
    EXPECT_EQ(sample_hash({}), 0xcbf29ce484222325ULL);
}

TEST_F(Call, SpeechWaitsAtMostABitOverOneSecondForVision) {
    ASSERT_TRUE(audio(1));
    // Set by hand, so no description ever arrives and only the clock can release the speech, at
    // 1199 + 1 = 1200 ms.
    engine->lock()->video_in_flight = 1;  // a description still runs
    EXPECT_EQ(engine->take_chunk(false), std::nullopt);
    clock->advance(1199ms);
    EXPECT_EQ(engine->take_chunk(false), std::nullopt);
    clock->advance(1ms);
    const auto text = engine->take_chunk(false);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"hello\""), std::string::npos);
    EXPECT_EQ(s->events.back().second, (json{{"chunk", 1}, {"heard", 1}, {"seen", 0}}));
}

TEST_F(Call, SceneOnlyTurnsNeedQuietAndTheCamera) {
    ASSERT_TRUE(audio(1));
    ASSERT_TRUE(engine->take_chunk(false));  // dispatch at t0, voice at t0
    ASSERT_TRUE(engine->ingest_video(kClip, "video/webm", 1, 0));
    settle();
    clock->advance(14s);
    EXPECT_EQ(engine->take_chunk(false), std::nullopt);  // 15 s since the last turn not yet
    clock->advance(1s);
    engine->set_media(true, false);
    EXPECT_EQ(engine->take_chunk(false), std::nullopt);  // camera off: scenes alone never make a turn
    engine->set_media(true, true);
    ASSERT_TRUE(audio(2));  // the user just spoke
    ASSERT_TRUE(engine->take_chunk(false));
    // Stamps the scene with the call time now, 15,000 ms. At the carry-over check 21 s later it is
    // 21 s old, inside the 30 s limit; a stamp of 0 would make it 36 s.
    const std::uint64_t call_ms = clock->now_ms() - engine->lock()->started_ms;
    ASSERT_TRUE(engine->ingest_video(std::vector<std::uint8_t>(4000, 9), "video/webm", 2, call_ms));
    settle();
    clock->advance(15s);
    ASSERT_TRUE(audio(3));
    // Removes the words but keeps the moment of speech, so the quiet period is the one condition
    // still blocking a scene-only turn.
    engine->lock()->pending.heard.clear();
    clock->advance(5s);
    EXPECT_EQ(engine->take_chunk(false), std::nullopt);  // 6 s of quiet not yet
    clock->advance(1s);
    const auto scene = engine->take_chunk(false);
    ASSERT_TRUE(scene);
    EXPECT_NE(scene->find("The user is not speaking.\n\nWhat you saw:\n"), std::string::npos);

    // A later turn with nothing new seen carries the last scene while it is at most 30 s old.
    ASSERT_TRUE(audio(4));
    EXPECT_NE(engine->take_chunk(true)->find("What you saw:"), std::string::npos);
    clock->advance(31s);
    ASSERT_TRUE(audio(5));
    EXPECT_EQ(engine->take_chunk(true)->find("What you saw:"), std::string::npos);
}

TEST_F(Call, OneTurnOutstandingAtATime) {
    engine->set_media(true, false);
    ASSERT_TRUE(audio(1));
    EXPECT_FALSE(pass());
    EXPECT_EQ(delivered(), 1u);
    ASSERT_TRUE(audio(2));
    s->working = true;
    // Twenty seconds is well past the 5 s wait used when no work is seen, so a persona seen
    // working holds back the next turn for longer than that.
    for (int i = 0; i < 20; ++i, clock->advance(1s)) EXPECT_FALSE(pass());
    EXPECT_EQ(delivered(), 1u);  // busy: speech merges into the next turn
    ASSERT_TRUE(audio(3));
    s->working = false;
    EXPECT_FALSE(pass());  // seen idle: Busy settles, the next pass delivers
    EXPECT_FALSE(pass());
    ASSERT_EQ(delivered(), 2u);
    // Both clips heard during the busy stretch arrive in one text, each under its own start time
    // of 00:00.
    EXPECT_NE(s->delivered[1].find("What you heard:\n- 00:00 \"hello\"\n- 00:00 \"hello\"\n"), std::string::npos);

    // Never seen working: the next turn waits 5 s.
    ASSERT_TRUE(audio(4));
    clock->advance(4s);
    EXPECT_FALSE(pass());
    EXPECT_EQ(delivered(), 2u);
    clock->advance(1s);
    EXPECT_FALSE(pass());
    EXPECT_FALSE(pass());
    EXPECT_EQ(delivered(), 3u);

    // A failed delivery that ends the call.
    ASSERT_TRUE(audio(5));
    clock->advance(5s);
    // The first pass only settles the previous turn; the second one delivers, receives this
    // failure and ends the call with its message as the error.
    s->deliver_results = {std::unexpected(CallError::payment("no credits"))};
    EXPECT_FALSE(pass());
    EXPECT_FALSE(pass());
    EXPECT_TRUE(engine->ended());
    EXPECT_EQ(engine->snapshot().error, "no credits");
}

TEST_F(Call, WatchdogApprovalsAndTheMicOffNudge) {
    engine->set_media(false, false);
    s->pending_work = true;
    s->deny_answer = true;
    for (int i = 0; i < 59; ++i, clock->advance(1s)) {
        // Without this the 60 s watchdog, which counts from the last touch, would end the call
        // during the loop.
        engine->touch();
        EXPECT_FALSE(pass());
    }
    // The passes run at seconds 0 to 58, so denials fall at 5, 10 and so on up to 55, which makes
    // 11.
    EXPECT_EQ(s->denies, 11);  // every 5 s
    EXPECT_EQ(s->count("call_approval_denied"), 11);
    EXPECT_EQ(s->continues, 1);  // at 30 s; a nudge delivered waits 5 s, then again 30 s later
    clock->advance(2s);
    EXPECT_FALSE(pass());
    EXPECT_EQ(s->continues, 2);
    engine->set_media(true, false);  // microphone on: no nudges
    for (int i = 0; i < 40; ++i, clock->advance(1s)) {
        engine->touch();
        EXPECT_FALSE(pass());
    }
    EXPECT_EQ(s->continues, 2);

    engine->touch();
    clock->advance(59s);
    EXPECT_FALSE(pass());
    EXPECT_FALSE(engine->ended());
    clock->advance(1s);
    pass();
    EXPECT_TRUE(engine->ended());
    EXPECT_EQ(s->count("call_watchdog"), 1);
    // Ending through the watchdog is no failure, so no error is reported.
    EXPECT_EQ(engine->snapshot().error, std::nullopt);
}

TEST_F(Call, OneFinalFlushAndNoHangAfterALateTranscript) {
    engine->set_media(true, false);
    ASSERT_TRUE(audio(1));
    // Installed after the first clip, which would otherwise wait here too. The second clip now
    // stays in flight until a value is sent.
    s->transcribe_gate = std::make_shared<async::Channel<int>>(4);
    auto late = asio::co_spawn(ioc, engine->ingest_audio(kClip, "audio/webm", 2, 0, 1000, 0), asio::use_future);
    settle();
    EXPECT_EQ(engine->lock()->audio_in_flight, 1u);
    // Empties the pending speech without delivering it, so the one delivery expected below can
    // come only from the late transcript.
    ASSERT_TRUE(engine->take_chunk(true));  // what was heard so far went out

    run(engine->stop());  // the driver never ran: stop gives up after 35 s
    ASSERT_TRUE(engine->ended());
    EXPECT_EQ(s->count("call_stop"), 1);
    EXPECT_EQ(engine->ingest_video(kClip, "video/webm", 9, 0).error(), CallError::ended());
    EXPECT_EQ(audio(9).error(), CallError::ended());

    // Nothing is flushed while a transcription runs.
    EXPECT_FALSE(pass());
    EXPECT_EQ(delivered(), 0u);

    // The transcription lands after the end and before the flush: it is flushed, once.
    s->transcribe_gate->try_send(1);
    settle();
    ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(pass());
    EXPECT_EQ(delivered(), 1u);
    // The flushed turn still has to settle before the driver can finish, so passes go on with the
    // clock moving; none of them may deliver again.
    for (int i = 0; i < 10 && !pass(); ++i) clock->advance(1s);
    EXPECT_TRUE(engine->driver_done());
    EXPECT_EQ(delivered(), 1u);
}

TEST_F(Call, ATranscriptAfterTheFinalFlushIsDropped) {
    s->transcribe_gate = std::make_shared<async::Channel<int>>(4);
    auto late = asio::co_spawn(ioc, engine->ingest_audio(kClip, "audio/webm", 1, 0, 1000, 0), asio::use_future);
    settle();
    // On another thread the flush can check just before this clip counts
    // itself in; here that is played by hand.
    engine->lock()->audio_in_flight = 0;
    run(engine->stop());
    EXPECT_TRUE(pass());  // the final flush, with nothing heard
    // Restores the count before the clip finishes, so that its own count-out starts from 1 and not
    // from 0.
    engine->lock()->audio_in_flight = 1;
    s->transcribe_gate->try_send(1);
    settle();
    ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(engine->lock()->pending.heard.empty());
    EXPECT_TRUE(pass());  // the driver finishes instead of keeping the late transcript forever
    EXPECT_FALSE(engine->snapshot().active);
}

TEST_F(Call, StopReturnsAfterThirtyFiveSecondsOnAHungDriver) {
    s->working = true;  // the persona never goes idle, so no final flush
    const Instant start = clock->now();
    run(engine->stop());
    EXPECT_GE(clock->now() - start, 35s);
    // The upper bound also limits how far stop may overshoot: less than 100 ms past its 35 s.
    EXPECT_LT(clock->now() - start, 35s + 100ms);
    EXPECT_FALSE(pass());
    EXPECT_FALSE(engine->driver_done());
}

// Real time, several threads: clips arrive concurrently while the driver runs,
// then the call stops; the driver finishes and everything heard was delivered.
TEST(CallRealTime, ConcurrentClipsAndStop) {
    asio::io_context ioc;
    FakeBackend backend;
    backend.s->delay = 2ms;
    auto engine = Engine::create("p", "s", backend, true, true, ioc.get_executor());
    engine->spawn_driver();
    std::atomic<int> finished = 0, accepted = 0;
    for (std::uint64_t seq = 1; seq <= 20; ++seq) {
        // The lambda itself goes to co_spawn, not the coroutine it returns, so its captures live
        // as long as the coroutine. The counters taken by reference outlast it because the threads
        // are joined before they go away.
        asio::co_spawn(ioc, [engine, seq, &finished, &accepted]() -> asio::awaitable<void> {
            // Clips overtaking each other on other threads are refused as duplicates.
            const auto heard = co_await engine->ingest_audio(kClip, "audio/webm", seq, seq * 100, seq * 100 + 500, 0);
            accepted += heard.has_value();
            // A different fill byte per clip keeps the pictures distinct, so repeated content does
            // not spare the backend its work.
            engine->ingest_video(std::vector<std::uint8_t>(4000, static_cast<std::uint8_t>(seq)), "video/webm", seq, seq * 100);
            ++finished;
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    // Keeps run from returning in a moment without work, so threads are still there when stop is
    // spawned.
    auto guard = asio::make_work_guard(ioc);
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
    // Waits up to 500 * 10 ms = 5 s for the clips, so that stop does not cut off those still being
    // sent in.
    for (int i = 0; i < 500 && finished < 20; ++i) std::this_thread::sleep_for(10ms);
    auto stopped = asio::co_spawn(ioc, engine->stop(), asio::use_future);
    // stop waits about 5 s for the persona to settle; its own bound is 35 s.
    EXPECT_EQ(stopped.wait_for(40s), std::future_status::ready);
    EXPECT_TRUE(engine->driver_done());
    guard.reset();
    ioc.stop();
    // After the joins no other thread touches the backend, so the delivered texts can be read
    // below without the mutex.
    for (auto& t : threads) t.join();
    std::size_t heard = 0;
    for (auto& text : backend.s->delivered)
        for (std::size_t at = text.find("\"hello\""); at != std::string::npos; at = text.find("\"hello\"", at + 1)) ++heard;
    EXPECT_GT(accepted, 0);
    EXPECT_EQ(heard, static_cast<std::size_t>(accepted.load()));
    EXPECT_EQ(backend.s->count("call_stop"), 1);
}

}  // namespace
}  // namespace fennimar_utils::persona::call
