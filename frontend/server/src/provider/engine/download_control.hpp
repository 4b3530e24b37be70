// The pause and cancel wishes for one model's download, carried from the
// provider routes to the running fetch. Cancelling wins over pausing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

#include "fennimar_utils/async.hpp"

namespace velantrine::server::provider::engine {

class DownloadControl {
public:
    DownloadControl() = default;
    DownloadControl(const DownloadControl&) = delete;
    DownloadControl& operator=(const DownloadControl&) = delete;

    bool is_paused() const { return paused_.load(std::memory_order_acquire); }
    bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Each writer wakes every waiter afterwards.
    void pause();
    void resume();
    void cancel();
    // Both flags clear, before every provisioning run.
    void reset();

    // True when the download may go on, false once cancelled; while paused it
    // does not return.
    boost::asio::awaitable<bool> wait_while_paused();

private:
    void wake();

    std::atomic<bool> paused_{false};
    std::atomic<bool> cancelled_{false};
    fennimar_utils::async::Watch<std::uint64_t> wakeups_{0};
};

}  // namespace velantrine::server::provider::engine
