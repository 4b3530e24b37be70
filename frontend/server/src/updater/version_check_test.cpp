/*
 * Runs the check loop on its own io_context thread against a fake backend, then reads the
 * resulting notice back through the REST route for the state. Afterwards it flips the shutdown
 * flag and uses the loop's future to see that the coroutine has ended.
 */
#include "updater/version_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "rest_app.hpp"
#include "shutdown.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::updater {
namespace {

using namespace std::chrono_literals;

TEST(VersionCheckLoop, ANewerReleaseShowsInTheStateUntilShutdown) {
    vtn::testing::TempHome home;
    vtn::testing::FakeBackend backend;
    backend.use_as_backend();
    backend.reply_json("GET", "/api/version/latest", 200, {{"version", "99.0.0"}});
    auto state = std::make_shared<state::StateLock>();
    // The same token goes into the Authorization header of the request below.
    state->write([](state::AppState& s) { s.admin_tokens.insert("tok"); });
    fennimar_utils::async::Watch<bool> shutdown(false);

    boost::asio::io_context ioc;
    // A 50ms period replaces the default hour, so three checks take a fraction of a second.
    auto done = boost::asio::co_spawn(ioc, version_check_loop(state, shutdown.subscribe(), 50ms), boost::asio::use_future);
    // The run limit bounds the thread even if the loop never ends.
    std::thread runner([&] { ioc.run_for(20s); });

    // The first check runs at once, later ones every period.
    ASSERT_TRUE(vtn::testing::eventually([&] { return backend.count("GET", "/api/version/latest") >= 3; }));
    // The loop deals with one reply before it asks again, so by the third request the first reply
    // has long been written to the state.
    auto app = build_rest_app({.state = state, .shutdown = std::make_shared<ShutdownHandles>()});
    net::Request req;
    req.method = "GET";
    req.path = req.target = "/api/state";
    req.local_port = 5000;
    req.headers = {{"Host", "127.0.0.1:5000"}, {"Authorization", "Bearer tok"}};
    auto res = vtn::testing::run_async(app->handle(req));
    ASSERT_EQ(res.status, 200u);
    auto ui = nlohmann::json::parse(res.body);
    EXPECT_EQ(ui["update_version"], "99.0.0");
    EXPECT_EQ(ui["show_update_modal"], true);

    shutdown.send(true);
    // A loop that ignored the flag would still be ticking, and the wait would time out.
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    ioc.stop();
    runner.join();
}

}  // namespace
}  // namespace velantrine::server::updater
