#include "provider/engine/download_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace velantrine::server::provider::engine {
namespace {

// A download waiting on the control, driven by hand on one io_context.
class PausedDownload {
public:
    explicit PausedDownload(DownloadControl& control) {
        boost::asio::co_spawn(ioc_, wait(control, &result_), boost::asio::detached);
        settle();
    }
    void settle() {
        ioc_.restart();
        ioc_.poll();
    }
    const std::optional<bool>& result() const { return result_; }

private:
    static boost::asio::awaitable<void> wait(DownloadControl& control, std::optional<bool>* out) {
        *out = co_await control.wait_while_paused();
    }
    boost::asio::io_context ioc_;
    std::optional<bool> result_;
};

TEST(DownloadControl, WaitsWhilePausedAndCancelWins) {
    DownloadControl running;
    EXPECT_EQ(PausedDownload(running).result(), true) << "not paused: goes on at once";

    DownloadControl control;
    control.pause();
    PausedDownload resumed(control);
    EXPECT_FALSE(resumed.result()) << "waits while paused";
    control.resume();
    resumed.settle();
    EXPECT_EQ(resumed.result(), true);

    control.pause();
    PausedDownload cancelled(control);
    control.cancel();
    cancelled.settle();
    EXPECT_EQ(cancelled.result(), false) << "cancel wins over pause";
    EXPECT_TRUE(control.is_paused());

    control.reset();
    EXPECT_FALSE(control.is_paused());
    EXPECT_FALSE(control.is_cancelled());
    EXPECT_EQ(PausedDownload(control).result(), true);
}

}  // namespace
}  // namespace velantrine::server::provider::engine
