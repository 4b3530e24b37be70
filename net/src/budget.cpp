/*
 * Counts bytes against a limit per share and one reserve common to all shares. A Hold asks its
 * Budget only for the difference to what it already has, and remembers which part came from where,
 * so each part returns to its source.
 */
#include "velantrine/net/budget.hpp"

#include <algorithm>

namespace velantrine::net {

namespace {
constexpr std::size_t kMiB = 1u << 20;
}  // namespace

// The user's own programs and pages hold the most; the watch server's
// neighbours little; tunnels and guests what the tunnel queues alone held before.
const std::shared_ptr<Budget>& Budget::process() {
    static const auto budget =
        std::make_shared<Budget>(BudgetLimits{.shares = {160 * kMiB, 32 * kMiB, 128 * kMiB}, .reserve = 16 * kMiB});
    return budget;
}

bool Budget::take_from(std::atomic<std::size_t>& used, std::size_t limit, std::size_t n) {
    auto now = used.load(std::memory_order_relaxed);
    do {
        // Testing now > limit first keeps limit - now from wrapping; with limit 100 and now 90, n
        // = 10 passes and 11 fails.
        if (now > limit || n > limit - now) return false;
    } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

// A snapshot that takes nothing, so a later take can still fail.
bool Budget::fits(Share share, std::size_t n) const {
    const auto used = used_[index(share)].load(std::memory_order_relaxed);
    const auto limit = limits_.shares[index(share)];
    if (used <= limit && n <= limit - used) return true;
    const auto reserved = reserve_used_.load(std::memory_order_relaxed);
    return n <= kSmallHold && reserved <= limits_.reserve && n <= limits_.reserve - reserved;
}

bool Hold::grow_to(std::size_t bytes) {
    if (bytes <= held()) return true;
    const std::size_t more = bytes - held();
    if (budget_->take(share_, more)) {
        from_share_ += more;
        return true;
    }
    // Tests the whole hold, not the increment, so a large hold cannot draw on the reserve in small
    // steps.
    if (reserve_ == Reserve::Allowed && bytes <= kSmallHold && budget_->take_reserve(more)) {
        from_reserve_ += more;
        return true;
    }
    return false;
}

void Hold::force_to(std::size_t bytes) {
    if (bytes <= held()) return;
    budget_->force(share_, bytes - held());
    from_share_ += bytes - held();
}

void Hold::shrink_to(std::size_t bytes) {
    if (bytes >= held()) return;
    std::size_t less = held() - bytes;
    // The reserve is repaid first: 10 from the share and 4 reserved, shrunk to 8, returns 4 there
    // and 2 to the share.
    const std::size_t reserve = std::min(less, from_reserve_);
    if (reserve) budget_->give_reserve(reserve), from_reserve_ -= reserve, less -= reserve;
    if (less) budget_->give(share_, less), from_share_ -= less;
}

}  // namespace velantrine::net
