#include "provider/engine/download_control.hpp"

namespace velantrine::server::provider::engine {

void DownloadControl::wake() { wakeups_.send(wakeups_.get() + 1); }

void DownloadControl::pause() {
    paused_.store(true, std::memory_order_release);
    wake();
}

void DownloadControl::resume() {
    paused_.store(false, std::memory_order_release);
    wake();
}

void DownloadControl::cancel() {
    cancelled_.store(true, std::memory_order_release);
    wake();
}

void DownloadControl::reset() {
    paused_.store(false, std::memory_order_release);
    cancelled_.store(false, std::memory_order_release);
    wake();
}

boost::asio::awaitable<bool> DownloadControl::wait_while_paused() {
    for (;;) {
        // Subscribed before the flags are read, so a wake-up in between is not lost.
        auto wakeup = wakeups_.subscribe();
        if (is_cancelled()) co_return false;
        if (!is_paused()) co_return true;
        co_await wakeup.changed();
    }
}

}  // namespace velantrine::server::provider::engine
