// Detached tasks that can be aborted through a handle and asked whether they
// have ended, and the async mutex that orders the writes of one connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "fennimar_utils/async.hpp"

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
