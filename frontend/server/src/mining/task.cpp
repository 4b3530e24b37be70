/*
 * Runs coroutines detached on a strand, with a shared state through which copies of a handle abort
 * them or see that they ended, and provides a mutex whose waiters park instead of blocking a
 * thread. Abort requests travel over the same strand as the start, and the completion handler
 * reports the end back through the state.
 */
#include "mining/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <atomic>

#include "fennimar_utils/strand.hpp"

namespace velantrine::server::mining {

namespace asio = boost::asio;

struct TaskHandle::State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // touched on the strand only
    std::atomic<bool> aborted{false};
    std::atomic<bool> done{false};
};

void TaskHandle::abort() const {
    // Only the first abort of a task passes the exchange; an empty handle has nothing to abort.
    if (!state_ || state_->aborted.exchange(true)) return;
    // The start was posted to this strand before the caller got the handle, so the slot is already
    // bound when the signal fires.
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

// After abort() this stays false until the coroutine has really unwound.
bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
    return spawn_task_on(fennimar_utils::async::make_strand(executor), std::move(task), std::move(name));
}

TaskHandle spawn_task_on(asio::any_io_executor strand, asio::awaitable<void> task, std::string name) {
    TaskHandle handle;
    handle.state_ = std::make_shared<TaskHandle::State>(std::move(strand));
    auto state = handle.state_;
    // Started from the strand's queue, never inline: the caller may hold a
    // lock that the task's first step takes.
    asio::post(state->strand, [state, task = std::move(task), name = std::move(name)]() mutable {
        // The handler's copy of the state keeps the signal alive while the task runs, so dropping
        // every handle neither ends nor endangers it.
        asio::co_spawn(state->strand, std::move(task),
                       asio::bind_cancellation_slot(state->signal.slot(), [state, name](std::exception_ptr e) {
                           // Set before the exception is looked at, so failed and aborted tasks
                           // count as finished too.
                           state->done = true;
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const boost::system::system_error& error) {
                               if (error.code() != asio::error::operation_aborted)
                                   spdlog::error("task {} failed: {}", name, error.what());
                           } catch (const std::exception& error) {
                               spdlog::error("task {} failed: {}", name, error.what());
                           }
                       }));
    });
    return handle;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<void> AsyncMutex::lock() {
    auto state = state_;
    // Points at the waiter list but owns the whole state, which thus outlives the AsyncMutex while
    // somebody is parked.
    auto waiters = std::shared_ptr<fennimar_utils::async::detail::Waiters>(state, &state->waiters);
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (!state->locked) {
                state->locked = true;
                co_return;
            }
        }
        // Waking does not hand the lock over: the loop tries again under the mutex and parks anew
        // if the flag is set by then.
        co_await fennimar_utils::async::detail::park(waiters, [s = state.get()] { return !s->locked; });
    }
}

void AsyncMutex::unlock() {
    std::lock_guard lock(state_->mutex);
    // Cleared before the wake, or the woken waiter could still find it locked and park with no
    // further wake due.
    state_->locked = false;
    state_->waiters.wake_one();
}

}  // namespace velantrine::server::mining
