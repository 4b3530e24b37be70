// How many persona turns run at once in the process: a fixed number of
// slots, of which background turns (a room's, the inbox's, a routine's) take
// at most a part, waiting in order, so that a turn the user waits on (the chat
// page, a call's utterance, the watch) never waits behind them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velantrine::server::local {

enum class TurnKind : std::uint8_t { User, Background };

inline constexpr std::size_t kTurnSlots = 8;
inline constexpr std::size_t kBackgroundSlots = 6;

class TurnSlots {
    struct State;

public:
    // Held while a turn runs; dropping it frees the slot.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot() { release(); }
        void release();
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class TurnSlots;
        Slot(std::shared_ptr<State> state, TurnKind kind) : state_(std::move(state)), kind_(kind) {}
        std::shared_ptr<State> state_;
        TurnKind kind_ = TurnKind::User;
    };

    TurnSlots(std::size_t slots, std::size_t background);
    ~TurnSlots();
    TurnSlots(const TurnSlots&) = delete;
    TurnSlots& operator=(const TurnSlots&) = delete;

    // The process's slots: kTurnSlots, kBackgroundSlots of them for background turns.
    static TurnSlots& process();

    // Waits for a slot: turns of one kind in the order they asked; a user
    // turn before any background one.
    boost::asio::awaitable<Slot> acquire(TurnKind kind);
    // A slot now, if one of `kind` would start at once (nobody of the kind
    // waiting); an empty one otherwise. For a turn claimed from elsewhere
    // only while it can start, and handed the slot it was claimed with.
    Slot try_acquire(TurnKind kind);
    std::size_t running(TurnKind kind) const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velantrine::server::local
