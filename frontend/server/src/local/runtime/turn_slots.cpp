#include "local/runtime/turn_slots.hpp"

#include <mutex>
#include <set>

#include "fennimar_utils/async.hpp"

namespace velantrine::server::local {

namespace detail = fennimar_utils::async::detail;

struct TurnSlots::State {
    State(std::size_t s, std::size_t b) : slots(s), background_slots(b) {}
    const std::size_t slots;
    const std::size_t background_slots;
    std::mutex mutex;
    std::size_t running[2] = {0, 0};
    // Tickets in asking order per kind; `serving` is the next to start.
    std::uint64_t next_ticket[2] = {0, 0};
    std::uint64_t serving[2] = {0, 0};
    std::set<std::uint64_t> abandoned[2];  // tickets whose turn stopped waiting
    detail::Waiters waiters{mutex};

    static std::size_t index(TurnKind kind) { return static_cast<std::size_t>(kind); }
    std::size_t total() const { return running[0] + running[1]; }
    bool users_waiting() const { return serving[0] != next_ticket[0]; }
    // Whether the ticket of `kind` may start now (under the mutex).
    bool may_start(TurnKind kind, std::uint64_t ticket) const {
        const auto k = index(kind);
        if (serving[k] != ticket || total() >= slots) return false;
        if (kind == TurnKind::User) return true;
        return running[k] < background_slots && !users_waiting();
    }
    // Moves `serving` past tickets nobody waits for any more.
    void skip_abandoned(std::size_t k) {
        while (abandoned[k].erase(serving[k])) ++serving[k];
    }
};

TurnSlots::Slot& TurnSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        kind_ = other.kind_;
    }
    return *this;
}

void TurnSlots::Slot::release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->running[State::index(kind_)];
    state_->waiters.wake_all();
    state_.reset();
}

TurnSlots::TurnSlots(std::size_t slots, std::size_t background)
    : state_(std::make_shared<State>(slots, background)) {}

TurnSlots::~TurnSlots() {
    std::lock_guard lock(state_->mutex);
    state_->waiters.wake_all();
}

TurnSlots& TurnSlots::process() {
    static TurnSlots slots(kTurnSlots, kBackgroundSlots);
    return slots;
}

boost::asio::awaitable<TurnSlots::Slot> TurnSlots::acquire(TurnKind kind) {
    auto state = state_;
    const auto k = State::index(kind);
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(state->mutex);
        ticket = state->next_ticket[k]++;
    }
    auto waiters = std::shared_ptr<detail::Waiters>(state, &state->waiters);
    try {
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->may_start(kind, ticket)) {
                    ++state->running[k];
                    ++state->serving[k];
                    state->skip_abandoned(k);
                    state->waiters.wake_all();  // the next in line may start too
                    co_return Slot(state, kind);
                }
            }
            // A plain pointer: `state` keeps it alive, and g++ 12 may destroy
            // a coroutine's argument twice.
            co_await detail::park(waiters, [s = state.get(), kind, ticket] { return s->may_start(kind, ticket); });
        }
    } catch (...) {
        // A turn that stops waiting must not hold up the ones behind it.
        std::lock_guard lock(state->mutex);
        if (state->serving[k] == ticket) {
            ++state->serving[k];
            state->skip_abandoned(k);
        } else {
            state->abandoned[k].insert(ticket);
        }
        state->waiters.wake_all();
        throw;
    }
}

TurnSlots::Slot TurnSlots::try_acquire(TurnKind kind) {
    std::lock_guard lock(state_->mutex);
    const auto k = State::index(kind);
    if (state_->serving[k] != state_->next_ticket[k] || !state_->may_start(kind, state_->serving[k])) return Slot();
    ++state_->next_ticket[k];
    ++state_->serving[k];
    ++state_->running[k];
    return Slot(state_, kind);
}

std::size_t TurnSlots::running(TurnKind kind) const {
    std::lock_guard lock(state_->mutex);
    return state_->running[State::index(kind)];
}

}  // namespace velantrine::server::local
