// Small async building blocks on Asio: a lock that cannot be held across
// co_await, a notifier, a watched value, bounded channels, a first-come
// semaphore, a broadcast channel that reports lag, a blocking-work pool,
// sleeps, time-outs and detached tasks that log what escapes them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fennimar_utils/strand.hpp"

namespace fennimar_utils::async {

// A value behind a reader-writer lock. The lock is taken only inside read/write
// with a plain (non-coroutine) function, so it is never held across co_await.
template <class T>
class RwLock {
public:
    template <class... A>
    explicit RwLock(A&&... args) : value_(std::forward<A>(args)...) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

namespace detail {

// Resumes one parked coroutine on its own executor; called at most once.
using Wake = std::move_only_function<void(boost::system::error_code)>;

// Coroutines parked on one primitive. Every member runs under the primitive's
// mutex (mutex()); waking only posts, so it is safe under that lock.
class Waiters {
public:
    // Few wait at once on most primitives, and many primitives never see a
    // waiter: a vector takes no memory until the first one comes.
    using List = std::vector<std::pair<std::uint64_t, Wake>>;
    explicit Waiters(std::mutex& mutex) : mutex_(mutex) {}
    Waiters(const Waiters&) = delete;
    Waiters& operator=(const Waiters&) = delete;

    std::mutex& mutex() const { return mutex_; }
    std::uint64_t add(Wake wake);
    // The id the next add() will return.
    std::uint64_t next_id() const { return next_id_; }
    // Wakes the waiter `id` with `ec` if it still waits.
    void wake(std::uint64_t id, boost::system::error_code ec);
    void wake_one();
    void wake_all(boost::system::error_code ec = {});
    bool empty() const { return list_.empty(); }
    // Hands the waiters over unresumed, for when their execution context is
    // going away; the caller destroys them outside the lock.
    List take_all() { return std::exchange(list_, {}); }
    // Hands one waiter over unresumed, if it still waits.
    std::optional<Wake> take(std::uint64_t id);

private:
    std::mutex& mutex_;
    std::uint64_t next_id_ = 1;
    List list_;
};

// Parks the caller on `waiters` unless `ready()`, run under the waiters' mutex,
// says there is nothing to wait for. Any wake-up returns, so callers re-check
// their condition in a loop. Throws operation_aborted when cancelled or when
// the primitive goes away.
boost::asio::awaitable<void> park(std::shared_ptr<Waiters> waiters,
                                  std::move_only_function<bool()> ready);

boost::asio::thread_pool& blocking_pool();

}  // namespace detail

// Wakes one waiter, or keeps one permit for the next notified() when nobody
// waits. notify_waiters() wakes everyone waiting now and keeps nothing.
class Notify {
public:
    Notify();
    ~Notify();  // waiters get operation_aborted
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_waiters();
    boost::asio::awaitable<void> notified();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A single value broadcast to subscribers, who learn of every change (not every
// value). The Watch is the sending side; destroying or closing it ends
// subscribers' changed() with false. Receivers keep the last value alive.
template <class T>
class Watch {
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool closed = false;
        detail::Waiters waiters{mutex};
    };

public:
    class Receiver {
    public:
        // True once a value newer than the last one seen here is in (marking it
        // seen); false when the sender is gone and every value was seen.
        boost::asio::awaitable<bool> changed() {
            auto waiters = std::shared_ptr<detail::Waiters>(state_, &state_->waiters);
            for (;;) {
                {
                    std::lock_guard lock(state_->mutex);
                    if (state_->version != seen_) {
                        seen_ = state_->version;
                        co_return true;
                    }
                    if (state_->closed) co_return false;
                }
                co_await detail::park(waiters, [this] { return state_->version != seen_ || state_->closed; });
            }
        }
        T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}
        std::shared_ptr<State> state_;
        std::uint64_t seen_;
    };

    explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
    ~Watch() { close(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void send(T value) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->waiters.wake_all();
    }
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A receiver that waits for values sent after this call.
    Receiver subscribe() const {
        std::lock_guard lock(state_->mutex);
        return Receiver(state_, state_->version);
    }
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }

private:
    std::shared_ptr<State> state_;
};

// A bounded FIFO between tasks, any number of senders and receivers. Items
// queued before close() are still received; destroying the channel aborts
// whoever still waits on it.
template <class T>
class Channel {
    struct State {
        explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
        std::mutex mutex;
        std::size_t capacity;
        std::deque<T> items;
        bool closed = false;
        detail::Waiters senders{mutex};
        detail::Waiters receivers{mutex};
    };

public:
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    ~Channel() {
        std::lock_guard lock(state_->mutex);
        state_->senders.wake_all(boost::asio::error::operation_aborted);
        state_->receivers.wake_all(boost::asio::error::operation_aborted);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for room; false (value dropped) once the channel is closed.
    boost::asio::awaitable<bool> send(T value) {
        auto state = state_;
        auto senders = std::shared_ptr<detail::Waiters>(state, &state->senders);
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(value));
                    state->receivers.wake_one();
                    co_return true;
                }
            }
            co_await detail::park(senders, [s = state.get()] { return s->closed || s->items.size() < s->capacity; });
        }
    }
    // False when full or closed; the value is dropped then.
    bool try_send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(value));
        state_->receivers.wake_one();
        return true;
    }
    // The next item; std::nullopt once closed and drained.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        auto receivers = std::shared_ptr<detail::Waiters>(state, &state->receivers);
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->items.empty()) {
                    std::optional<T> item(std::move(state->items.front()));
                    state->items.pop_front();
                    state->senders.wake_one();
                    co_return item;
                }
                if (state->closed) co_return std::nullopt;
            }
            co_await detail::park(receivers, [s = state.get()] { return s->closed || !s->items.empty(); });
        }
    }
    // The next item if one is queued, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->senders.wake_one();
        return item;
    }
    // Without waiting: the next item, an empty one once closed and drained,
    // or nothing while the channel is open and empty.
    std::optional<std::optional<T>> poll() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) {
            if (state_->closed) return std::optional<T>{};
            return std::nullopt;
        }
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->senders.wake_one();
        return item;
    }
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->senders.wake_all();
        state_->receivers.wake_all();
    }

private:
    std::shared_ptr<State> state_;
};

// A counting semaphore whose permits go strictly first come, first served: a
// released permit passes to the longest waiter, never to a newcomer. A Permit
// gives its permit back when destroyed; destroying the semaphore aborts its
// waiters (operation_aborted), a cancelled waiter gives up its place.
class Semaphore {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }
        explicit operator bool() const { return state_ != nullptr; }
        void release();

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t permits);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    boost::asio::awaitable<Permit> acquire();
    // A permit when one is free and nobody waits for it.
    std::optional<Permit> try_acquire();
    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

// What a broadcast receiver gets: the next value, the number of values it
// lost by falling more than the channel's capacity behind (the following
// receive goes on with the oldest value kept), or the end.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
struct BroadcastClosed {
    bool operator==(const BroadcastClosed&) const = default;
};

// Every value sent reaches every receiver subscribed before the send. The
// channel keeps the last `capacity` values, and with a `weigh` of its values
// no more than `max_bytes` of them besides the latest `keep`; a receiver further
// behind is told how many it lost. A send while nobody is subscribed is
// dropped. Destroying the Broadcast (the sending side) ends receivers once
// they have read the rest.
template <class T>
class Broadcast {
    struct State {
        State(std::size_t cap, std::size_t bytes, std::function<std::size_t(const T&)> w, std::size_t k)
            : capacity(cap == 0 ? 1 : cap), max_bytes(bytes), weigh(std::move(w)), keep(k == 0 ? 1 : k) {}
        std::mutex mutex;
        std::size_t capacity;
        std::size_t max_bytes;
        std::function<std::size_t(const T&)> weigh;
        std::size_t keep;
        // Whether the values before the latest `keep` weigh more than max_bytes.
        bool over_bytes() const {
            if (!weigh || items.size() <= keep) return false;
            std::size_t newest = 0;
            for (std::size_t i = weights.size() - keep; i < weights.size(); ++i) newest += weights[i];
            return held - newest > max_bytes;
        }
        std::deque<T> items;
        std::deque<std::size_t> weights;  // of items, when weighed
        std::size_t held = 0;             // their sum
        std::uint64_t first = 0;  // sequence number of items.front()
        std::uint64_t next = 0;   // sequence number of the next send
        std::size_t receivers = 0;
        bool closed = false;
        detail::Waiters waiters{mutex};
    };

public:
    using Received = std::variant<T, Lagged, BroadcastClosed>;

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), pos_(other.pos_) {}
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            // Nobody left to read what is kept.
            if (--state_->receivers == 0) {
                state_->items.clear();
                state_->weights.clear();
                state_->held = 0;
                state_->first = state_->next;
            }
        }

        boost::asio::awaitable<Received> receive() {
            auto state = state_;
            auto waiters = std::shared_ptr<detail::Waiters>(state, &state->waiters);
            for (;;) {
                {
                    std::lock_guard lock(state->mutex);
                    if (auto got = take_locked()) co_return std::move(*got);
                }
                co_await detail::park(waiters, [this] { return pos_ < state_->next || state_->closed; });
            }
        }
        // Without waiting: nothing when no new value is in and the sender lives.
        std::optional<Received> try_receive() {
            std::lock_guard lock(state_->mutex);
            return take_locked();
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> state, std::uint64_t pos) : state_(std::move(state)), pos_(pos) {}

        std::optional<Received> take_locked() {
            if (pos_ < state_->first) {
                const std::uint64_t missed = state_->first - pos_;
                pos_ = state_->first;
                return Received(Lagged{missed});
            }
            if (pos_ < state_->next) {
                Received got(std::in_place_index<0>, state_->items[static_cast<std::size_t>(pos_ - state_->first)]);
                ++pos_;
                return got;
            }
            if (state_->closed) return Received(BroadcastClosed{});
            return std::nullopt;
        }

        std::shared_ptr<State> state_;
        std::uint64_t pos_;
    };

    explicit Broadcast(std::size_t capacity, std::size_t max_bytes = SIZE_MAX,
                       std::function<std::size_t(const T&)> weigh = {}, std::size_t keep = 1)
        : state_(std::make_shared<State>(capacity, max_bytes, std::move(weigh), keep)) {}
    ~Broadcast() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // How many receivers will see the value; 0 when there are none (dropped).
    std::size_t send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        if (state_->weigh) {
            state_->weights.push_back(state_->weigh(value));
            state_->held += state_->weights.back();
        }
        state_->items.push_back(std::move(value));
        ++state_->next;
        while (state_->items.size() > state_->capacity || state_->over_bytes()) {
            state_->items.pop_front();
            if (state_->weigh) {
                state_->held -= state_->weights.front();
                state_->weights.pop_front();
            }
            ++state_->first;
        }
        state_->waiters.wake_all();
        return state_->receivers;
    }
    // A receiver of the values sent after this call.
    Receiver subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return Receiver(state_, state_->next);
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<State> state_;
};

// Runs f on the process-wide pool of blocking threads and resumes the caller on
// its own executor with f's result; an exception from f is rethrown here.
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    Slot out;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        [&f, &out](auto handler) {
            auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            boost::asio::post(detail::blocking_pool(), [&f, &out, handler = std::move(handler),
                                                        work = std::move(work)]() mutable {
                std::exception_ptr error;
                try {
                    if constexpr (std::is_void_v<R>) f();
                    else out.emplace(f());
                } catch (...) {
                    error = std::current_exception();
                }
                // The work guard goes along with the completion, so that it ends
                // on the caller's context: once the caller has resumed, this thread
                // holds nothing of a context that may then go away.
                auto target = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
                boost::asio::post(target, [handler = std::move(handler), error, work = std::move(work)]() mutable {
                    std::move(handler)(error);
                });
            });
        },
        boost::asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

// The limit's timer and the caller's cancellation both end the operation
// through `signal`, only while it runs.
struct Deadline {
    boost::asio::cancellation_signal signal;
    bool passed = false;
    bool over = false;
};

// On a strand: the timer, the operation and the caller's cancellation all
// run there. An operation that ends first resumes its caller in place, with
// no turn of the queue for the timer's cancelled wait: what the operation
// queued for later (a connection opened ahead, a close) stays behind the
// caller's next steps.
template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> op,
                                                    std::chrono::steady_clock::duration timeout) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(ex, timeout);
    timer.async_wait([deadline](const boost::system::error_code& ec) {
        if (ec || deadline->over) return;
        deadline->passed = true;
        deadline->signal.emit(asio::cancellation_type::terminal);
    });
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = caller.slot();
    if (slot.is_connected())
        slot.assign([deadline](asio::cancellation_type type) {
            if (!deadline->over) deadline->signal.emit(type);
        });
    // Also when op throws: the timer's handler no longer cancels, the
    // caller's slot no longer points here.
    struct Over {
        Deadline& deadline;
        asio::steady_timer& timer;
        asio::cancellation_slot& slot;
        ~Over() {
            deadline.over = true;
            timer.cancel();
            if (slot.is_connected()) slot.clear();
        }
    } over{*deadline, timer, slot};
    std::optional<T> result;
    std::exception_ptr failure;
    try {
        auto running = asio::co_spawn(ex, std::move(op),
                                      asio::bind_cancellation_slot(deadline->signal.slot(), asio::use_awaitable));
        result.emplace(co_await std::move(running));
    } catch (...) {
        failure = std::current_exception();
    }
    if (deadline->passed) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace detail

// Runs `task` on a strand of the caller's executor and resumes the caller
// with its result. Await a parallel group there when the executor may be
// multi-threaded: the group can complete on another thread while it is still
// being launched, which frees what the launch still writes to. A caller on a
// strand already runs it in place.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    if (is_strand(ex)) co_return co_await std::move(task);
    auto running = asio::co_spawn(make_strand(ex), std::move(task), asio::use_awaitable);
    co_return co_await std::move(running);
}

// The result of `op`, or std::nullopt when `timeout` passed first (op is then
// cancelled). An exception from op propagates at once.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration timeout) {
    return on_strand(detail::race_timer(std::move(op), timeout));
}

// For void operations: true when op finished in time.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration timeout);

// Runs `task` detached on `executor`. An exception that escapes it is logged as
// "task {name} failed: {what}"; cancellation (operation_aborted) is not.
void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string name);

}  // namespace fennimar_utils::async
