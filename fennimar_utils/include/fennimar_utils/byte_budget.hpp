// A count of bytes that many holders take from and give back to at once, never
// past its limit: what they hold together, whatever their number.
#pragma once

#include <atomic>
#include <cstddef>

namespace fennimar_utils {

class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    // False, taking nothing, when `n` more would pass the limit.
    bool take(std::size_t n) {
        auto used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace fennimar_utils
