// The engine of one live call: turns heard speech and seen video into update
// turns for the persona at moments when it is not busy, and watches the call
// (a silent page, stale approvals, a persona idle with work left, the end).
// One lock guards the call's state and is never held across co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/persona/call/backend.hpp"
#include "fennimar_utils/persona/call/clock.hpp"
#include "fennimar_utils/persona/call/texts.hpp"
#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::persona::call {

// What arrived since the last update turn, at most 24 of each, newest kept.
struct Pending {
    std::deque<Entry> heard;
    std::deque<Entry> seen;
    void trim() {
        while (heard.size() > 24) heard.pop_front();
        while (seen.size() > 24) seen.pop_front();
    }
    void clear() {
        heard.clear();
        seen.clear();
    }
};

struct CallSnapshot {
    std::optional<std::string> error;
    std::uint64_t started_ms = 0;
    std::uint64_t silent_secs = 0;
    std::uint64_t chunks = 0;
    bool active = false;
    bool ended = false;
    bool mic = false;
    bool camera = false;
    bool working = false;
};

// FNV-1a over one byte in 997 from the first eighth on: a repeated clip costs
// no description.
std::uint64_t sample_hash(std::span<const std::uint8_t> bytes);
// A description that says nothing is in view.
bool is_empty_scene(std::string_view text);

namespace detail {
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace detail

template <CallBackend Backend>
class CallEngine : public std::enable_shared_from_this<CallEngine<Backend>> {
public:
    struct Inner {
        Pending pending;
        std::optional<std::string> error;
        std::optional<Entry> last_scene;
        Instant last_voice;
        Instant last_touch;
        Instant last_dispatch;
        Instant last_presence;
        std::optional<Instant> last_heard;
        std::uint64_t started_ms = 0;
        std::uint64_t last_audio_seq = 0;
        std::uint64_t last_video_seq = 0;
        std::uint64_t chunks = 0;
        std::uint64_t video_in_flight = 0;
        std::uint64_t audio_in_flight = 0;
        std::uint64_t last_video_hash = 0;
        bool mic = false;
        bool camera = false;
        bool working = false;
    };

    // The call state under the lock.
    class Guard {
    public:
        Inner* operator->() { return &inner_; }
        Inner& operator*() { return inner_; }

    private:
        friend class CallEngine;
        Guard(std::mutex& m, Inner& inner) : lock_(m), inner_(inner) {}
        std::unique_lock<std::mutex> lock_;
        Inner& inner_;
    };

    const std::string persona_id;
    const std::string session_id;

    static std::shared_ptr<CallEngine> create(std::string persona_id, std::string session_id, Backend backend,
                                              bool mic, bool camera, boost::asio::any_io_executor executor,
                                              std::shared_ptr<CallClock> clock = system_call_clock()) {
        return std::shared_ptr<CallEngine>(new CallEngine(std::move(persona_id), std::move(session_id),
                                                          std::move(backend), mic, camera, std::move(executor),
                                                          std::move(clock)));
    }

    Backend& backend() { return backend_; }
    Guard lock() { return Guard(mutex_, inner_); }
    bool ended() const { return ended_.load(); }
    bool driver_done() const { return driver_done_.load(); }

    void spawn_driver() { async::spawn(executor_, run(this->shared_from_this()), "call driver"); }

    boost::asio::awaitable<CallResult<std::string>> ingest_audio(std::span<const std::uint8_t> audio,
                                                                 std::string content_type, std::uint64_t seq,
                                                                 std::uint64_t start_ms, std::uint64_t end_ms,
                                                                 std::uint64_t voiced_ms) {
        auto self = this->shared_from_this();
        if (ended_) co_return std::unexpected(CallError::ended());
        if (!(start_ms < end_ms) || end_ms - start_ms > 10000)
            co_return std::unexpected(CallError::invalid("invalid audio span"));
        {
            auto in = lock();
            if (seq - 1 < in->last_audio_seq) co_return std::unexpected(CallError::invalid("duplicate audio chunk"));
            in->last_audio_seq = std::max(in->last_audio_seq, seq);
            in->last_touch = clock_->now();
        }
        if (voiced_ms >= 1 && voiced_ms <= 299) {
            record_audio_drop(seq, start_ms, end_ms, voiced_ms, "too_short");
            co_return std::string();
        }
        lock()->audio_in_flight += 1;
        CallResult<std::string> heard = co_await backend_.transcribe(audio, content_type, start_ms, end_ms);
        if (!heard) {
            {
                auto in = lock();
                in->audio_in_flight = detail::saturating_sub(in->audio_in_flight, 1);
            }
            fail_if_terminal(heard.error());
            co_return std::unexpected(heard.error());
        }
        std::string text = sanitize_transcript(*heard);
        bool kept = false;
        {
            // Out of flight and into the buffer under one hold, so the driver
            // never sees neither; after the final flush nothing would take it.
            auto in = lock();
            in->audio_in_flight = detail::saturating_sub(in->audio_in_flight, 1);
            if (!text.empty() && !final_flushed_) {
                const std::uint64_t at = std::min(start_ms, detail::saturating_add(now_offset_ms(*in), 2000));
                in->pending.heard.push_back({at, text});
                in->pending.trim();
                in->last_voice = clock_->now();
                in->last_heard = clock_->now();
                kept = true;
            }
        }
        if (text.empty()) {
            wake_.notify_waiters();
            record_audio_drop(seq, start_ms, end_ms, voiced_ms, "not_speech");
            co_return text;
        }
        wake_.notify_waiters();
        if (kept)
            backend_.record_event("call_chunk", {{"kind", "audio"}, {"seq", seq}, {"started_ms", start_ms},
                                                 {"ended_ms", end_ms}, {"voiced_ms", voiced_ms},
                                                 {"chars", utf8::count_chars(text)}});
        co_return text;
    }

    // Returns at once; the description runs in a task of its own, which owns
    // the bytes.
    CallResult<void> ingest_video(std::vector<std::uint8_t> video, std::string content_type, std::uint64_t seq,
                                  std::uint64_t at_ms) {
        if (ended_) return std::unexpected(CallError::ended());
        const std::uint64_t hash = sample_hash(video);
        {
            auto in = lock();
            if (seq - 1 < in->last_video_seq) return std::unexpected(CallError::invalid("duplicate video chunk"));
            in->last_video_seq = std::max(in->last_video_seq, seq);
            in->last_touch = clock_->now();
            if (hash != 0 && hash == in->last_video_hash) return {};
            in->last_video_hash = hash;
            in->video_in_flight += 1;
        }
        async::spawn(executor_, describe_task(this->shared_from_this(), std::move(video), std::move(content_type), seq, at_ms),
                     "call vision");
        return {};
    }

    std::optional<std::string> take_chunk(bool force) {
        std::string text;
        std::size_t heard = 0, seen = 0;
        std::uint64_t chunk = 0;
        {
            auto in = lock();
            const Instant now = clock_->now();
            Pending& p = in->pending;
            if (!p.heard.empty()) {
                const bool take = force || !in->last_heard || in->video_in_flight == 0 ||
                                  now - *in->last_heard >= std::chrono::milliseconds(1200);
                if (!take) return std::nullopt;
            } else if (force) {
                p.clear();
                return std::nullopt;
            } else {
                const bool take = !p.seen.empty() && in->camera && whole_seconds(now - in->last_dispatch) >= 15 &&
                                  whole_seconds(now - in->last_voice) >= 6;
                if (!take) return std::nullopt;
            }
            const std::uint64_t call_ms = now_offset_ms(*in);
            std::vector<Entry> seen_copy(p.seen.begin(), p.seen.end());
            if (seen_copy.empty() && in->camera && in->last_scene &&
                detail::saturating_sub(call_ms, in->last_scene->at_ms) <= 30000)
                seen_copy.push_back(*in->last_scene);
            const std::vector<Entry> heard_copy(p.heard.begin(), p.heard.end());
            text = format_chunk(heard_copy, seen_copy, call_ms, silent_secs(*in), in->mic, in->camera);
            heard = p.heard.size();
            seen = p.seen.size();
            p.clear();
            in->chunks = detail::saturating_add(in->chunks, 1);
            chunk = in->chunks;
            in->last_dispatch = now;
            in->last_heard.reset();
        }
        backend_.record_event("call_dispatch", {{"chunk", chunk}, {"heard", heard}, {"seen", seen}});
        return text;
    }

    void fail_if_terminal(const CallError& e) {
        if (!e.terminal()) return;
        const std::string message = e.text();
        {
            auto in = lock();
            if (!in->error) in->error = message;
        }
        backend_.record_event("call_failed", {{"error", message}});
        ended_ = true;
        wake_.notify_waiters();
    }

    void record_audio_drop(std::uint64_t seq, std::uint64_t started_ms, std::uint64_t ended_ms,
                           std::uint64_t voiced_ms, std::string_view reason) {
        backend_.record_event("call_chunk_dropped", {{"kind", "audio"}, {"seq", seq}, {"started_ms", started_ms},
                                                     {"ended_ms", ended_ms}, {"voiced_ms", voiced_ms},
                                                     {"reason", reason}});
    }

    void touch() { lock()->last_touch = clock_->now(); }

    void set_media(bool mic, bool camera) {
        {
            auto in = lock();
            in->mic = mic;
            in->camera = camera;
            in->last_touch = clock_->now();
        }
        wake_.notify_waiters();
    }

    CallPrompt prompt() {
        auto in = lock();
        return {in->started_ms, silent_secs(*in), in->mic, in->camera};
    }

    CallSnapshot snapshot() {
        auto in = lock();
        return {in->error, in->started_ms, silent_secs(*in), in->chunks, !driver_done_, ended_.load(),
                in->mic,   in->camera,     in->working};
    }

    // Ends the call and waits up to 35 s for the driver's final flush.
    boost::asio::awaitable<void> stop() {
        auto self = this->shared_from_this();
        ended_ = true;
        wake_.notify_waiters();
        const Instant start = clock_->now();
        while (!driver_done_ && clock_->now() - start < std::chrono::seconds(35))
            co_await clock_->sleep(std::chrono::milliseconds(50));
        std::uint64_t started = 0, chunks = 0;
        {
            auto in = lock();
            started = in->started_ms;
            chunks = in->chunks;
        }
        backend_.record_event("call_stop", {{"started_at_ms", started}, {"chunks", chunks}});
    }

    // The driver's state between passes; tests run passes one by one.
    class Driver {
    public:
        explicit Driver(std::shared_ptr<CallEngine> engine)
            : engine_(std::move(engine)), last_housekeeping_(engine_->clock_->now()) {}

        // One pass; true once the call is over and everything is delivered.
        boost::asio::awaitable<bool> pass() {
            CallEngine& e = *engine_;
            const auto now = [&] { return e.clock_->now(); };
            if (!e.ended_ && now() - e.lock()->last_touch >= std::chrono::seconds(60)) {
                e.backend_.record_event("call_watchdog", nlohmann::json::object());
                e.ended_ = true;
                e.wake_.notify_waiters();
            }
            if (now() - last_housekeeping_ >= std::chrono::seconds(5)) {
                last_housekeeping_ = now();
                const auto denied = co_await e.backend_.deny_stale_approval(std::chrono::seconds(30));
                if (denied && *denied) e.backend_.record_event("call_approval_denied", nlohmann::json::object());
            }
            const bool working = co_await e.backend_.is_working();
            e.lock()->working = working;

            const Settle before = settle_;
            if (settle_ == Settle::Delivered) {
                if (working) settle_ = Settle::Busy;
                else if (now() - delivered_at_ >= std::chrono::seconds(5)) settle_ = Settle::Idle;
            } else if (settle_ == Settle::Busy && !working) {
                settle_ = Settle::Idle;
            }
            if (before == Settle::Idle) co_await idle_step(working);

            {
                auto in = e.lock();
                if (!e.ended_ || settle_ != Settle::Idle || !in->pending.heard.empty() || !in->pending.seen.empty() ||
                    in->audio_in_flight != 0 || !e.final_flushed_)
                    co_return false;
            }
            e.driver_done_ = true;
            e.done_.notify_waiters();
            co_return true;
        }

    private:
        enum class Settle { Idle, Delivered, Busy };

        boost::asio::awaitable<void> idle_step(bool working) {
            CallEngine& e = *engine_;
            if (e.ended_) {
                bool flush = false;
                {
                    auto in = e.lock();
                    flush = !working && in->audio_in_flight == 0 && !e.final_flushed_.exchange(true);
                }
                if (!flush) co_return;
                if (auto text = e.take_chunk(true))
                    if (co_await e.backend_.deliver(std::move(*text))) delivered();
                co_return;
            }
            if (working) co_return;
            if (auto text = e.take_chunk(false)) {
                const auto sent = co_await e.backend_.deliver(std::move(*text));
                if (sent) delivered();
                else e.fail_if_terminal(sent.error());
                co_return;
            }
            bool due = false;
            {
                auto in = e.lock();
                if (e.clock_->now() - in->last_presence >= std::chrono::seconds(30) && !in->mic) {
                    in->last_presence = e.clock_->now();
                    due = true;
                }
            }
            if (!due || !co_await e.backend_.has_pending_work()) co_return;
            const auto continued = co_await e.backend_.continue_turn();
            if (continued) delivered();
            else e.fail_if_terminal(continued.error());
        }

        void delivered() {
            settle_ = Settle::Delivered;
            delivered_at_ = engine_->clock_->now();
        }

        std::shared_ptr<CallEngine> engine_;
        Settle settle_ = Settle::Idle;
        Instant delivered_at_{};
        Instant last_housekeeping_;
    };

private:
    CallEngine(std::string persona, std::string session, Backend backend, bool mic, bool camera,
               boost::asio::any_io_executor executor, std::shared_ptr<CallClock> clock)
        : persona_id(std::move(persona)),
          session_id(std::move(session)),
          backend_(std::move(backend)),
          executor_(std::move(executor)),
          clock_(std::move(clock)) {
        const Instant now = clock_->now();
        inner_.last_voice = inner_.last_touch = inner_.last_presence = now;
        inner_.last_dispatch = now - std::chrono::seconds(15);
        inner_.started_ms = clock_->now_ms();
        inner_.mic = mic;
        inner_.camera = camera;
    }

    static std::uint64_t whole_seconds(Duration d) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0));
    }
    std::uint64_t now_offset_ms(const Inner& in) const { return detail::saturating_sub(clock_->now_ms(), in.started_ms); }
    std::uint64_t silent_secs(const Inner& in) const { return whole_seconds(clock_->now() - in.last_voice); }

    static boost::asio::awaitable<void> describe_task(std::shared_ptr<CallEngine> self, std::vector<std::uint8_t> video,
                                                      std::string content_type, std::uint64_t seq, std::uint64_t at_ms) {
        CallResult<std::string> seen = co_await self->backend_.describe(video, content_type);
        bool kept = false;
        {
            auto in = self->lock();
            in->video_in_flight = detail::saturating_sub(in->video_in_flight, 1);
            if (!self->ended_ && seen) {
                const std::string_view text = utf8::trim_white_space(*seen);
                if (!text.empty() && !is_empty_scene(text)) {
                    const Entry entry{std::min(at_ms, detail::saturating_add(self->now_offset_ms(*in), 2000)),
                                      std::string(text)};
                    in->pending.seen.push_back(entry);
                    in->pending.trim();
                    in->last_scene = entry;
                    kept = true;
                }
            }
        }
        if (!self->ended_ && !seen) self->fail_if_terminal(seen.error());
        self->wake_.notify_waiters();
        self->backend_.record_event("call_vision", {{"seq", seq}, {"at_ms", at_ms}, {"described", kept}});
    }

    static boost::asio::awaitable<void> run(std::shared_ptr<CallEngine> self) {
        Driver driver(self);
        while (!co_await driver.pass()) co_await self->clock_->wait(self->wake_, std::chrono::milliseconds(250));
    }

    Backend backend_;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<CallClock> clock_;
    std::mutex mutex_;
    Inner inner_;
    async::Notify wake_;
    async::Notify done_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> driver_done_{false};
    std::atomic<bool> final_flushed_{false};
};

}  // namespace fennimar_utils::persona::call
