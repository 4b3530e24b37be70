// The watch server's one shared state (`WATCH`), its clock seam and the small
// helpers every watch file uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/log.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::backend::proxy {
class WebSessionStore;
}

namespace velantrine::server::watch {

// Monotonic time and waits; tests swap in a clock whose waits pass at once.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    virtual boost::asio::awaitable<void> sleep(duration d) = 0;
    // UNIX seconds on this clock's run: what times kept on disk are written in.
    virtual std::uint64_t unix_now() const;
};
// The clock in use (the system's steady clock unless a test set another).
Clock& clock();
void set_clock(std::shared_ptr<Clock> clock);  // nullptr: back to the system clock

struct WatchStats {
    std::uint8_t battery_pct = 0;
    std::uint64_t ping_ms = 0;
    std::uint64_t steps = 0;
    std::uint64_t heart_rate = 0;
    std::uint64_t ts = 0;
};

struct PairedWatch {
    std::string id;
    std::string name;
    std::string token;
    std::uint64_t paired_at = 0;
    std::uint64_t last_seen = 0;
    // The account it was paired under, lower-cased; empty until bound.
    std::string address;
};

// The sending end of a turn's frame queue: the writer ends once every copy is gone.
class TurnSender {
public:
    using Queue = fennimar_utils::async::Channel<net::WsMessage>;
    explicit TurnSender(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    ~TurnSender() { queue_->close(); }
    TurnSender(const TurnSender&) = delete;
    TurnSender& operator=(const TurnSender&) = delete;
    // Queues a text frame without waiting; dropped when the writer is gone.
    void send_text(std::string text) const;

private:
    std::shared_ptr<Queue> queue_;
};

struct TurnStream {
    std::string status;
    // What the turn's socket delivered, each message once: a newer form of a
    // message (its id again, as a streamed answer sends its text so far) takes
    // the older one's place at a new position. Positions only grow, so a
    // reader of what came after N misses nothing and gets the newest text.
    std::vector<nlohmann::json> messages;
    std::vector<std::uint64_t> positions;  // of `messages`, ascending
    std::uint64_t next_position = 0;
    std::map<std::string, nlohmann::json> details;
    std::shared_ptr<TurnSender> sender;
};

// Failed pairing attempts: per client address and in total.
struct PairingGuard {
    struct Peer {
        unsigned failures = 0;
        Clock::time_point locked_until{};
        std::uint64_t since = 0;  // creation order: the oldest goes first when the table is full
    };
    std::unordered_map<std::string, Peer> peers;
    std::uint64_t created = 0;
    // "refused a watch pairing attempt": a neighbour guessing would fill the log.
    std::shared_ptr<fennimar_utils::log::RepeatedWarning> refused_warning =
        std::make_shared<fennimar_utils::log::RepeatedWarning>([] { return clock().now(); });
    unsigned total_failures = 0;  // wrong codes in the open window
    // A window ended by wrong codes: until `paused_until` the page's reads open
    // none (only the desktop window's own control does). `pause` is the last
    // pause's length, doubled by the next.
    Clock::time_point paused_until{};
    std::chrono::seconds pause{0};
};

struct WatchInner {
    std::optional<WatchStats> stats;
    std::uint64_t stats_at = 0;
    std::string server_id;
    std::string fingerprint;
    // The code of the pairing window, open until `pairing_until`; none open
    // before the user asks for one.
    std::string pairing_code;
    Clock::time_point pairing_until{};
    std::vector<PairedWatch> paired;
    std::optional<std::string> active_persona;
    std::unordered_map<std::string, std::string> session_cache;
    std::unordered_map<std::string, TurnStream> turns;
    std::shared_ptr<backend::proxy::WebSessionStore> web_session_store;
    bool listening = false;
    PairingGuard pairing_guard;
};

// `WATCH`: never held across an await or a file write.
class WatchState {
public:
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mu_);
        return f(inner_);
    }

private:
    std::mutex mu_;
    WatchInner inner_;
};
WatchState& state();

// UNIX seconds; 0 before 1970.
std::uint64_t now();
// A random v4 UUID without hyphens: 32 lowercase hex digits.
std::string net_uid();
// Equal texts, compared in constant time for equal lengths; an empty token never matches.
bool same_secret(std::string_view a, std::string_view b);

// {"error": text}
net::Response error(unsigned status, std::string_view text);

}  // namespace velantrine::server::watch
