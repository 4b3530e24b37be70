// A session's events to every listener (the chat pages, a room's forwarder,
// the watch): each listener has its own queue of what it has not taken yet,
// in order, none dropped. A streaming snapshot (the text so far of one
// message) waiting last in a listener's queue is replaced by the next
// snapshot of the same message once the listener's waiting snapshots weigh
// more than `snapshot_bytes`, so a slow listener holds one large snapshot,
// not all of them. Values are shared between listeners, not copied per queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "fennimar_utils/async.hpp"

namespace velantrine::server::local {

template <class T>
class SnapshotBroadcast {
    struct Item {
        std::shared_ptr<const T> value;
        std::string key;  // empty: an event that is never replaced
        std::size_t weight = 0;  // of a snapshot
    };
    struct Queue {
        std::deque<Item> items;
        std::size_t snapshot_weight = 0;  // of the snapshots in `items`
    };
    struct State {
        State(std::size_t bytes, std::function<std::size_t(const T&)> w) : snapshot_bytes(bytes), weigh(std::move(w)) {}
        std::size_t snapshot_bytes;
        std::function<std::size_t(const T&)> weigh;
        std::mutex mutex;
        std::unordered_map<std::uint64_t, Queue> queues;
        std::uint64_t next_listener = 0;
        bool closed = false;
        fennimar_utils::async::detail::Waiters waiters{mutex};
    };

public:
    // Lagged never comes: the shape of a broadcast's receiver, for its callers.
    using Received = std::variant<T, fennimar_utils::async::Lagged, fennimar_utils::async::BroadcastClosed>;

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->queues.erase(id_);
        }

        boost::asio::awaitable<Received> receive() {
            auto state = state_;
            auto waiters = std::shared_ptr<fennimar_utils::async::detail::Waiters>(state, &state->waiters);
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (auto got = take_locked()) co_return std::move(*got);
                }
                co_await fennimar_utils::async::detail::park(waiters, [this] {
                    const auto it = state_->queues.find(id_);
                    return state_->closed || (it != state_->queues.end() && !it->second.items.empty());
                });
            }
        }
        // Without waiting: nothing when no event is in and the sender lives.
        std::optional<Received> try_receive() {
            std::lock_guard lock(state_->mutex);
            return take_locked();
        }

    private:
        friend class SnapshotBroadcast;
        Receiver(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

        std::optional<Received> take_locked() {
            auto& queue = state_->queues[id_];
            if (!queue.items.empty()) {
                Received got(std::in_place_index<0>, *queue.items.front().value);
                queue.snapshot_weight -= queue.items.front().weight;
                queue.items.pop_front();
                return got;
            }
            if (state_->closed) return Received(fennimar_utils::async::BroadcastClosed{});
            return std::nullopt;
        }

        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };

    // Without `weigh` every waiting snapshot is replaced by the next of its message.
    explicit SnapshotBroadcast(std::size_t snapshot_bytes = 0, std::function<std::size_t(const T&)> weigh = {})
        : state_(std::make_shared<State>(snapshot_bytes, std::move(weigh))) {}
    ~SnapshotBroadcast() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }
    SnapshotBroadcast(const SnapshotBroadcast&) = delete;
    SnapshotBroadcast& operator=(const SnapshotBroadcast&) = delete;

    // An event every listener receives, in order; how many will (0: dropped).
    std::size_t send(T value) { return put(std::move(value), {}, false); }
    // A snapshot of `key`: where a listener's last waiting event is an earlier
    // snapshot of `key`, this one takes its place.
    std::size_t send_snapshot(std::string key, T value) { return put(std::move(value), std::move(key), false); }
    // The last of `key` (its final message): it takes the place of a snapshot
    // of `key` waiting last in a listener's queue, and is never replaced.
    std::size_t send_final(std::string key, T value) { return put(std::move(value), std::move(key), true); }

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
    std::size_t put(T value, std::string key, bool last) {
        std::lock_guard lock(state_->mutex);
        if (state_->queues.empty()) return 0;
        const std::size_t weight = key.empty() || !state_->weigh ? 0 : state_->weigh(value);
        const std::size_t kept = last ? 0 : weight;  // a final message is no snapshot
        auto shared = std::make_shared<const T>(std::move(value));
        for (auto& [id, queue] : state_->queues) {
            auto& items = queue.items;
            const bool heavy = queue.snapshot_weight + weight > state_->snapshot_bytes;
            if (!key.empty() && heavy && !items.empty() && items.back().key == key) {
                queue.snapshot_weight -= items.back().weight;
                items.back() = Item{shared, last ? std::string() : key, kept};
            } else {
                items.push_back(Item{shared, last ? std::string() : key, kept});
            }
            queue.snapshot_weight += kept;
        }
        state_->waiters.wake_all();
        return state_->queues.size();
    }

    std::shared_ptr<State> state_;
};

}  // namespace velantrine::server::local
