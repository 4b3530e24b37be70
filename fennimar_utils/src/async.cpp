#include "fennimar_utils/async.hpp"
#include "fennimar_utils/cpu.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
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

std::optional<Wake> Waiters::take(std::uint64_t id) {
    auto it = std::find_if(list_.begin(), list_.end(), [id](const auto& w) { return w.first == id; });
    if (it == list_.end()) return std::nullopt;
    Wake wake = std::move(it->second);
    list_.erase(it);
    return wake;
}

void Waiters::wake_one() {
    if (list_.empty()) return;
    Wake wake = std::move(list_.front().second);
    list_.erase(list_.begin());
    wake(error_code{});
}

void Waiters::wake_all(error_code ec) {
    auto list = std::move(list_);
    list_.clear();
    for (auto& entry : list) entry.second(ec);
}

namespace {

// The waits parked on primitives, per execution context. A parked coroutine is
// owned by its primitive's waiter list, and it often owns that primitive in
// turn (through the object it works for), so such a cycle would outlive the
// context. When the context shuts down its parked waits are destroyed like
// Asio's own pending operations, which frees the coroutines and what they hold.
class ParkedWaits final : public asio::execution_context::service {
public:
    using key_type = ParkedWaits;
    static inline asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& context) : service(context) {}

    // Token for a parked wait; 0 when the context is already shutting down.
    std::uint64_t add(std::weak_ptr<Waiters> waiters, std::uint64_t wait_id) {
        std::lock_guard lock(mutex_);
        if (shut_down_) return 0;
        const auto token = next_++;
        waits_.emplace(token, Entry{std::move(waiters), wait_id});
        return token;
    }

    void remove(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        waits_.erase(token);
    }

private:
    struct Entry {
        std::weak_ptr<Waiters> waiters;
        std::uint64_t wait_id;
    };

    void shutdown() override {
        std::unordered_map<std::uint64_t, Entry> waits;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            waits = std::move(waits_);
            waits_.clear();
        }
        for (auto& [token, entry] : waits) {
            auto waiters = entry.waiters.lock();
            if (!waiters) continue;
            std::optional<Wake> doomed;
            {
                std::lock_guard lock(waiters->mutex());
                doomed = waiters->take(entry.wait_id);
            }
            // Destroyed here, outside every lock: this may free the coroutine.
        }
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, Entry> waits_;
};

// Keeps a parked wait known to its context while its wake-up exists.
class ParkedToken {
public:
    ParkedToken(ParkedWaits* service, std::uint64_t token) : service_(service), token_(token) {}
    ParkedToken(ParkedToken&& other) noexcept
        : service_(std::exchange(other.service_, nullptr)), token_(other.token_) {}
    ParkedToken& operator=(ParkedToken&&) = delete;
    ~ParkedToken() {
        if (service_ && token_ != 0) service_->remove(token_);
    }

private:
    ParkedWaits* service_;
    std::uint64_t token_;
};

}  // namespace

asio::awaitable<void> park(std::shared_ptr<Waiters> waiters, std::move_only_function<bool()> ready) {
    {
        std::lock_guard lock(waiters->mutex());
        if (ready()) co_return;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
        [&waiters, &ready](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            auto& service = asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
            auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            std::lock_guard lock(waiters->mutex());
            // The state may have changed since the first look.
            if (ready()) {
                asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(error_code{}); });
                return;
            }
            // Ids are handed out in order, so the next one is known before adding.
            const auto id = waiters->next_id();
            ParkedToken token(&service, service.add(waiters, id));
            auto resume = [handler = std::move(handler), work = std::move(work),
                           token = std::move(token)](error_code ec) mutable {
                // Never inline: the waker may hold the primitive's lock.
                asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
            };
            waiters->add(std::move(resume));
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
    static asio::thread_pool pool(std::max(16u, 4 * cpu::usable_processors()));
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

struct Semaphore::State {
    explicit State(std::size_t n) : permits(n) {}
    std::mutex mutex;
    std::size_t permits;
    bool closed = false;
    std::uint64_t next_ticket = 1;
    std::deque<std::uint64_t> queue;           // tickets waiting, oldest first
    std::unordered_set<std::uint64_t> granted;  // tickets handed a permit, not yet woken
    detail::Waiters waiters{mutex};

    // Under the mutex: the permit goes to the oldest waiter, else back to the pool.
    void release_locked() {
        if (queue.empty()) {
            ++permits;
            return;
        }
        granted.insert(queue.front());
        queue.pop_front();
        // Waiters parked in another order than they queued: each looks for its ticket.
        waiters.wake_all();
    }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Semaphore::Permit::release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->release_locked();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all(asio::error::operation_aborted);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->permits == 0 || !state_->queue.empty()) return std::nullopt;
    --state_->permits;
    return Permit(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
    auto state = state_;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty() && state->permits > 0) {
            --state->permits;
            co_return Permit(state);
        }
        ticket = state->next_ticket++;
        state->queue.push_back(ticket);
    }
    auto waiters = std::shared_ptr<detail::Waiters>(state, &state->waiters);
    try {
        for (;;) {
            co_await detail::park(waiters, [s = state.get(), ticket] { return s->granted.contains(ticket); });
            std::lock_guard lock(state->mutex);
            if (state->granted.erase(ticket)) co_return Permit(state);
        }
    } catch (...) {
        // Cancelled or the semaphore went away: leave the queue, and pass on
        // a permit that was granted in the meantime.
        std::lock_guard lock(state->mutex);
        if (state->granted.erase(ticket)) state->release_locked();
        else std::erase(state->queue, ticket);
        throw;
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<std::monostate> as_value(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return std::monostate{};
}

}  // namespace

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
    auto timed = with_timeout(as_value(std::move(op)), timeout);
    co_return (co_await std::move(timed)).has_value();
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
