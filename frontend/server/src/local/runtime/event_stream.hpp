// A session's events to every listener (the chat pages, a room's forwarder,
// the watch): each listener has its own queue of what it has not taken yet,
// in order, none dropped, except that a streaming snapshot (the text so far
// of one message) waiting last in a listener's queue gives way to the next
// snapshot of that message. Events are shared between listeners, never
// copied per queue; a streamed message holds no text of its own, only how far
// into the turn's growing text it reaches, and becomes JSON or a page's frame
// only when a listener takes it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "local/growing_text.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::local {

// The first `length` bytes of a growing text.
struct TextPrefix {
    std::shared_ptr<const GrowingText> text;
    std::size_t length = 0;

    std::string copy() const { return text ? text->copy(length) : std::string(); }
};

// A delta event of one message whose "content" (and "reasoning", when it has
// one) are prefixes of growing texts.
struct StreamedMessage {
    nlohmann::json head;  // every member but "content" and "reasoning"
    TextPrefix content;
    std::optional<TextPrefix> reasoning;  // none: "reasoning" is null

    // {"type":"delta","messages":[message]} with the texts copied in.
    nlohmann::json to_json() const;
    // The same event as compact JSON text, the message first passed through
    // `shape` (which sees both texts as empty strings; a "reasoning_len" it
    // adds is set to the reasoning's length in characters). Built at its
    // exact size: the texts are escaped straight from their blocks.
    std::string frame(const std::function<nlohmann::json(nlohmann::json)>& shape) const;
};

class SessionEvent {
public:
    SessionEvent(nlohmann::json value) : event_(std::move(value)) {}  // NOLINT: any JSON value is an event
    SessionEvent(StreamedMessage message) : event_(std::move(message)) {}  // NOLINT

    nlohmann::json to_json() const {
        if (const auto* streamed = std::get_if<StreamedMessage>(&event_)) return streamed->to_json();
        return std::get<nlohmann::json>(event_);
    }
    const StreamedMessage* streamed() const { return std::get_if<StreamedMessage>(&event_); }
    const nlohmann::json* value() const { return std::get_if<nlohmann::json>(&event_); }

private:
    std::variant<nlohmann::json, StreamedMessage> event_;
};

// An event's frame made piece by piece, each piece when the socket is ready
// for it: a streamed message's texts are escaped straight from their blocks,
// a plain event's long strings from where they lie, so no whole frame exists. It keeps the texts it reads alive, so the event
// itself may go before the frame is written.
class FramePieces final : public net::WsPieces {
public:
    static constexpr std::size_t kPiece = std::size_t{512} << 10;

    // The frame a page gets (see page_frame).
    FramePieces(const SessionEvent& event, bool details, std::size_t piece = kPiece);
    // A streamed message's frame, the message first passed through `shape`
    // (see StreamedMessage::frame).
    FramePieces(const StreamedMessage& message, const std::function<nlohmann::json(nlohmann::json)>& shape,
                std::size_t piece = kPiece);
    FramePieces(const FramePieces&) = delete;  // the runs point into its own texts
    FramePieces& operator=(const FramePieces&) = delete;

    bool next(std::string& piece) override {
        piece.clear();
        return append_to(piece, piece_);
    }
    // Appends at most `room` more bytes of the frame (at least one while any
    // are left, when `room` is 6 or more); false once the frame is whole.
    bool append_to(std::string& out, std::size_t room);
    // Every byte of the frame left, at its exact size.
    std::string rest();

private:
    struct Run {
        std::string_view bytes;
        bool escaped = false;  // written as JSON string text
    };
    void build(const StreamedMessage& message, const std::function<nlohmann::json(nlohmann::json)>& shape);
    void add(std::string_view fixed) { pending_.append(fixed); }
    void add_value(const nlohmann::json& value);
    void add_text(const TextPrefix& text);
    void add_string(const std::vector<std::string_view>& parts);  // escaped where they lie, between quotes
    void flush();
    std::size_t size_left() const;

    std::size_t piece_;
    std::vector<std::shared_ptr<const GrowingText>> texts_;
    nlohmann::json value_;  // a plain event, gated: its long strings are written from here
    std::deque<std::string> fixed_;  // stable: runs point into it
    std::vector<Run> runs_;
    std::string pending_;
    std::size_t run_ = 0;
    std::size_t offset_ = 0;  // into runs_[run_].bytes
};

// The event as the text frame a page gets: compact JSON, its messages shrunk
// by the history gate unless the page shows details.
std::string page_frame(const SessionEvent& event, bool details);

class EventChannel {
    struct Item {
        std::shared_ptr<const SessionEvent> event;
        std::string key;  // empty: an event that is never replaced
    };
    struct State {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::deque<Item>> queues;
        std::uint64_t next_listener = 0;
        bool closed = false;
        fennimar_utils::async::detail::Waiters waiters{mutex};
    };

public:
    // Lagged never comes: the shape of a broadcast's receiver, for its callers.
    using Received = std::variant<nlohmann::json, fennimar_utils::async::Lagged, fennimar_utils::async::BroadcastClosed>;

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->queues.erase(id_);
        }

        // The next event, shared with the other listeners; null once the
        // channel is closed and this queue empty.
        boost::asio::awaitable<std::shared_ptr<const SessionEvent>> receive_event() {
            auto state = state_;
            auto waiters = std::shared_ptr<fennimar_utils::async::detail::Waiters>(state, &state->waiters);
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    auto& queue = state->queues[id_];
                    if (!queue.empty()) co_return take_locked(queue);
                    if (state->closed) co_return nullptr;
                }
                co_await fennimar_utils::async::detail::park(waiters, [this] {
                    const auto it = state_->queues.find(id_);
                    return state_->closed || (it != state_->queues.end() && !it->second.empty());
                });
            }
        }
        // The next event as a JSON value of its own.
        boost::asio::awaitable<Received> receive() {
            auto event = co_await receive_event();
            if (!event) co_return Received(fennimar_utils::async::BroadcastClosed{});
            co_return Received(std::in_place_index<0>, event->to_json());
        }
        // Without waiting: null when no event is in.
        std::shared_ptr<const SessionEvent> try_receive_event() {
            std::lock_guard lock(state_->mutex);
            auto& queue = state_->queues[id_];
            return queue.empty() ? nullptr : take_locked(queue);
        }
        // Without waiting: nothing when no event is in and the sender lives.
        std::optional<Received> try_receive() {
            std::shared_ptr<const SessionEvent> event;
            {
                std::lock_guard lock(state_->mutex);
                auto& queue = state_->queues[id_];
                if (queue.empty())
                    return state_->closed ? std::optional<Received>(fennimar_utils::async::BroadcastClosed{})
                                          : std::nullopt;
                event = take_locked(queue);
            }
            return Received(std::in_place_index<0>, event->to_json());
        }

    private:
        friend class EventChannel;
        Receiver(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

        static std::shared_ptr<const SessionEvent> take_locked(std::deque<Item>& queue) {
            auto event = std::move(queue.front().event);
            queue.pop_front();
            return event;
        }

        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };

    EventChannel() : state_(std::make_shared<State>()) {}
    ~EventChannel() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // An event every listener receives, in order; how many will (0: dropped).
    std::size_t send(SessionEvent event) { return put(std::move(event), {}, false); }
    // A snapshot of `key`: where a listener's last waiting event is an earlier
    // snapshot of `key`, this one takes its place.
    std::size_t send_snapshot(std::string key, SessionEvent event) { return put(std::move(event), std::move(key), false); }
    // The last of `key` (its final message): it takes the place of a snapshot
    // of `key` waiting last in a listener's queue, and is never replaced.
    std::size_t send_final(std::string key, SessionEvent event) { return put(std::move(event), std::move(key), true); }

    // A listener of the events sent after this call.
    Receiver subscribe() {
        std::lock_guard lock(state_->mutex);
        const auto id = state_->next_listener++;
        state_->queues[id];
        return Receiver(state_, id);
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->queues.size();
    }

private:
    std::size_t put(SessionEvent event, std::string key, bool last) {
        auto shared = std::make_shared<const SessionEvent>(std::move(event));
        std::lock_guard lock(state_->mutex);
        if (state_->queues.empty()) return 0;
        for (auto& [id, items] : state_->queues) {
            Item item{shared, last ? std::string() : key};
            if (!key.empty() && !items.empty() && items.back().key == key) items.back() = std::move(item);
            else items.push_back(std::move(item));
        }
        state_->waiters.wake_all();
        return state_->queues.size();
    }

    std::shared_ptr<State> state_;
};

}  // namespace velantrine::server::local
