// Detached tasks that can be aborted through a handle and asked whether they
// have ended, and the async mutex that orders the writes of one connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/strand.hpp"

namespace velantrine::server::mining {

// Abort takes effect at the task's next wait. Copies share the task.
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    bool finished() const;
    bool valid() const { return state_ != nullptr; }

    struct State;

private:
    friend TaskHandle spawn_task_on(boost::asio::any_io_executor, boost::asio::awaitable<void>, std::string);
    std::shared_ptr<State> state_;
};

// Runs `task` on a strand of its own; what escapes it is logged as in
// fennimar_utils::async::spawn (an abort is not).
TaskHandle spawn_task(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, std::string name);
// The same on `strand` itself, beside what else runs there.
TaskHandle spawn_task_on(boost::asio::any_io_executor strand, boost::asio::awaitable<void> task, std::string name);

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> op,
                                     std::shared_ptr<fennimar_utils::async::Channel<T>> result) {
    T value = co_await std::move(op);
    result->try_send(std::move(value));
}
}  // namespace detail

namespace detail {
// A limit's timer and the caller's cancellation both end the operation
// through `signal`, only while it runs.
struct Deadline {
    boost::asio::cancellation_signal signal;
    bool passed = false;
    bool over = false;
};

template <class T>
boost::asio::awaitable<std::optional<T>> within_here(boost::asio::awaitable<T> op,
                                                     std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(executor, limit);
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
        auto running =
            asio::co_spawn(executor, std::move(op), asio::bind_cancellation_slot(deadline->signal.slot(), asio::use_awaitable));
        result.emplace(co_await std::move(running));
    } catch (...) {
        failure = std::current_exception();
    }
    if (deadline->passed) co_return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    co_return result;
}
}  // namespace detail

// The result of `op`, or none when `limit` passed first (op is then
// cancelled and its end awaited); the caller's cancellation reaches op, and
// what op throws propagates. As with_timeout, but an op that ends first
// resumes its caller in place, with no turn of the queue between: what op
// queued for later (the next connection opened ahead, a close) stays behind
// the caller's next steps. In place on a strand only; elsewhere with_timeout.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto racing = fennimar_utils::async::is_strand(executor)
                      ? detail::within_here(std::move(op), limit)
                      : fennimar_utils::async::with_timeout(std::move(op), limit);
    co_return co_await std::move(racing);
}

// Awaits `op` without handing it the caller's cancellation: an aborted caller
// stops waiting, and the operation finishes on its own. For operations that
// run on another executor (socket strands), whose cancellation forwarding
// can outlive them.
template <class T>
boost::asio::awaitable<T> outside_cancellation(boost::asio::awaitable<T> op) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto result = std::make_shared<fennimar_utils::async::Channel<T>>(1);
    fennimar_utils::async::spawn(executor, detail::deliver(std::move(op), result), "mining socket operation");
    auto receiving = result->receive();
    std::optional<T> value = co_await std::move(receiving);
    if (!value) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*value);
}

// Waiters are served in arrival order. Never held across anything but writes.
class AsyncMutex {
public:
    AsyncMutex();
    boost::asio::awaitable<void> lock();
    void unlock();

    // Unlocks on scope exit, also when the holder is aborted.
    class Guard {
    public:
        explicit Guard(AsyncMutex& m) : m_(&m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

    private:
        AsyncMutex* m_;
    };

private:
    struct State {
        std::mutex mutex;
        bool locked = false;
        fennimar_utils::async::detail::Waiters waiters{mutex};
    };
    std::shared_ptr<State> state_;
};

}  // namespace velantrine::server::mining
