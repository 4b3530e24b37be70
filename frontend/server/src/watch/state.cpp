/*
 * Supplies the process-wide objects behind the watch server, one replaceable clock and one lazily
 * built state, plus thin helpers. The clock pointer has its own mutex, separate from the state's
 * lock.
 */
#include "watch/state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <openssl/crypto.h>

#include <atomic>

#include "fennimar_utils/time.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::watch {

namespace asio = boost::asio;

// The qualifier matters: a bare now() would find the member, which returns a monotonic time_point,
// not UNIX seconds.
std::uint64_t Clock::unix_now() const { return watch::now(); }

namespace {

class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep(duration d) override {
        // as_tuple hands back the error code instead of throwing, so a cancelled wait simply ends
        // the sleep early.
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

std::mutex clock_mu;
std::shared_ptr<Clock> current_clock = std::make_shared<SystemClock>();

}  // namespace

Clock& clock() {
    std::lock_guard lock(clock_mu);
    return *current_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
    std::lock_guard lock(clock_mu);
    current_clock = c ? std::move(c) : std::make_shared<SystemClock>();
}

void TurnSender::send_text(std::string text) const {
    net::WsMessage m;
    m.kind = net::WsMessage::Kind::Text;
    m.data = std::move(text);
    (void)queue_->try_send(std::move(m));
}

WatchState& state() {
    static WatchState instance;
    return instance;
}

std::uint64_t now() { return fennimar_utils::time::now_seconds(); }

std::string net_uid() { return provider::engines::uuid_hex(); }

bool same_secret(std::string_view a, std::string_view b) {
    // Without the empty check, two empty strings would compare zero bytes and match; CRYPTO_memcmp
    // also needs both buffers to hold a.size() bytes.
    if (a.empty() || a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

net::Response error(unsigned status, std::string_view text) { return net::Response::error(status, text); }

}  // namespace velantrine::server::watch
