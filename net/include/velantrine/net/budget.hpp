// The process's account of buffers whose size a peer decides (request bodies,
// WebSocket messages being joined, file-answer pieces, tunnel queues): what
// they hold, charged as they fill, in a share per kind of sender so that one
// kind cannot spend another's, with a reserve that small holds always find.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velantrine::net {

// Who sends what fills a buffer: a process of this computer; a neighbour on
// the LAN (the watch server); the internet through a tunnel, or a local VM
// guest (its own user is an outsider too).
enum class Share : std::uint8_t { Local, Lan, Outside };
inline constexpr std::size_t kShareCount = 3;

// A hold of at most this much in all may take from the reserve once its share
// is full, unless it is one that never may (a file answer's piece).
inline constexpr std::size_t kSmallHold = 1u << 20;

// Whether a hold may take from the reserve: request bodies and WebSocket
// messages may; what the server sends of its own (a file answer) never does,
// so many downloads cannot leave requests without room.
enum class Reserve : std::uint8_t { Allowed, Never };

struct BudgetLimits {
    std::array<std::size_t, kShareCount> shares{};
    std::size_t reserve = 0;
    // Every share `share` bytes, and an eighth of that as the reserve (tests).
    static BudgetLimits uniform(std::size_t share) { return {.shares = {share, share, share}, .reserve = share / 8}; }
};

class Budget {
public:
    explicit Budget(BudgetLimits limits) : limits_(limits) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // The one budget of the process.
    static const std::shared_ptr<Budget>& process();

    bool take(Share share, std::size_t n) { return take_from(used_[index(share)], limits_.shares[index(share)], n); }
    bool take_reserve(std::size_t n) { return take_from(reserve_used_, limits_.reserve, n); }
    // Past the limit: for a cut already under way elsewhere, whose room comes back in a moment.
    void force(Share share, std::size_t n) { used_[index(share)].fetch_add(n, std::memory_order_relaxed); }
    void give(Share share, std::size_t n) { used_[index(share)].fetch_sub(n, std::memory_order_relaxed); }
    void give_reserve(std::size_t n) { reserve_used_.fetch_sub(n, std::memory_order_relaxed); }

    // Whether a hold of `n` in all would find room now.
    bool fits(Share share, std::size_t n) const;
    std::size_t used(Share share) const { return used_[index(share)].load(std::memory_order_relaxed); }
    std::size_t limit(Share share) const { return limits_.shares[index(share)]; }

private:
    static std::size_t index(Share s) { return static_cast<std::size_t>(s); }
    static bool take_from(std::atomic<std::size_t>& used, std::size_t limit, std::size_t n);

    const BudgetLimits limits_;
    std::array<std::atomic<std::size_t>, kShareCount> used_{};
    std::atomic<std::size_t> reserve_used_{0};
};

// What one buffer holds of a budget, grown as it fills and given back when it goes.
class Hold {
public:
    Hold(Budget& budget, Share share, Reserve reserve = Reserve::Allowed)
        : budget_(&budget), share_(share), reserve_(reserve) {}
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // False, holding what it held, when there is no room for `bytes` in all.
    bool grow_to(std::size_t bytes);
    // Grows past the limit (see Budget::force).
    void force_to(std::size_t bytes);
    // Gives back what is over `bytes`.
    void shrink_to(std::size_t bytes);
    void release() { shrink_to(0); }
    std::size_t held() const { return from_share_ + from_reserve_; }
    Share share() const { return share_; }

private:
    Budget* budget_;
    Share share_;
    Reserve reserve_;
    std::size_t from_share_ = 0;
    std::size_t from_reserve_ = 0;
};

}  // namespace velantrine::net
