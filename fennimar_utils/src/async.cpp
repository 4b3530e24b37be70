#include "fennimar_utils/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

namespace fennimar_utils::async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

std::uint64_t Waiters::add(Wake wake) {
    const auto id = next_id_++;
    list_.emplace_back(id, std::move(wake));
    return id;
}

void Waiters::wake(std::uint64_t id, error_code ec) {
    auto it = std::find_if(list_.begin(), list_.end(), [id](const auto& w) { return w.first == id; });
    if (it == list_.end()) return;
    Wake wake = std::move(it->second);
    list_.erase(it);
    wake(ec);
}

void Waiters::wake_one() {
    if (list_.empty()) return;
    Wake wake = std::move(list_.front().second);
    list_.pop_front();
    wake(error_code{});
}

void Waiters::wake_all(error_code ec) {
    auto list = std::move(list_);
    list_.clear();
    for (auto& entry : list) entry.second(ec);
}

asio::awaitable<void> park(std::shared_ptr<Waiters> waiters, std::move_only_function<bool()> ready) {
    {
        std::lock_guard lock(waiters->mutex());
        if (ready()) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [&waiters, &ready](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            auto resume = [handler = std::move(handler), work = std::move(work)](error_code ec) mutable {
                // Never inline: the waker may hold the primitive's lock.
                asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
            };
            std::lock_guard lock(waiters->mutex());
            // The state may have changed since the first look.
            if (ready()) {
                resume(error_code{});
                return;
            }
            const auto id = waiters->add(std::move(resume));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Waiters>(waiters), id](asio::cancellation_type) {
                    if (auto w = weak.lock()) {
                        std::lock_guard lock(w->mutex());
                        w->wake(id, asio::error::operation_aborted);
                    }
                });
            }
        },
        asio::use_awaitable);
}

asio::thread_pool& blocking_pool() {
    // Blocking work (files, hashing, databases) must not stall the I/O threads;
    // sized generously because a task may block for long.
    static asio::thread_pool pool(std::max(16u, 4 * std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace detail

struct Notify::State {
    std::mutex mutex;
    bool permit = false;
    detail::Waiters waiters{mutex};
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
    std::lock_guard lock(state_->mutex);
    state_->waiters.wake_all(asio::error::operation_aborted);
}

void Notify::notify_one() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) state_->permit = true;
    else state_->waiters.wake_one();
}

void Notify::notify_waiters() {
    std::lock_guard lock(state_->mutex);
    state_->waiters.wake_all();
}

asio::awaitable<void> Notify::notified() {
    auto state = state_;
    co_await detail::park(std::shared_ptr<detail::Waiters>(state, &state->waiters), [s = state.get()] {
        if (!s->permit) return false;
        s->permit = false;
        return true;
    });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, sleep_for(timeout), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)timer_error;
    if (order[0] != 0) co_return false;
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
}

void spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string name) {
    asio::co_spawn(std::move(executor), std::move(task), [name = std::move(name)](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) return;
            spdlog::error("task {} failed: {}", name, e.what());
        } catch (const std::exception& e) {
            spdlog::error("task {} failed: {}", name, e.what());
        } catch (...) {
            spdlog::error("task {} failed: {}", name, "unknown exception");
        }
    });
}

}  // namespace fennimar_utils::async
