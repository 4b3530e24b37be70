#include "backend/connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/fixture_test.hpp"
#include "log_capture_test.hpp"
#include "support/deep_json.hpp"

namespace velantrine::server::backend::connector {
namespace {

using testing::BackendFixture;
using vtn::testing::run_async;

nlohmann::json news_item(int i) {
    return {{"id", "n" + std::to_string(i)}, {"timestamp", 1}, {"category", "c"}, {"headline", "h"},
            {"summary", "s"}, {"source", "src"}};
}

struct Connector : BackendFixture {
    ConnectorOptions options;
    std::uint64_t now = 1'000'000;

    Connector() {
        options.now_seconds = [this] { return now; };
        backend.reply("GET", "/api/health", 200, "ok");
    }
    bool cycle() { return run_async(run_cycle(state, backend.base_url(), options)); }
    std::size_t history_requests() {
        std::size_t n = 0;
        for (const auto& r : backend.requests()) n += r.path == "/api/metrics/history";
        return n;
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : backend.requests()) out.push_back(r.target);
        return out;
    }

    void script_sync() {
        backend.reply_json("GET", "/api/credits/balance", 200,
                           {{"balance", "7.25"}, {"special_credits", {{"free_persona_credits", "1"},
                                                                       {"free_domains_credits", "2"},
                                                                       {"free_web_search_credits", "3"}}}});
        backend.reply_json("GET", "/api/points/balance", 200, {{"points", 150}});
        backend.reply_json("GET", "/api/credits/history", 200,
                           {{"transactions",
                             {{{"tx_type", "purchase"}, {"amount", 150000000}},
                              {{"tx_type", "spend"}, {"amount", 1.5}},
                              {{"tx_type", "spend"}, {"amount", -1}, {"timestamp", 5}, {"status", "done"}}}}});
        backend.reply_json("GET", "/api/feeds/news/status", 200, {{"status", "Active"}, {"hourly_cost", "0.01"}});
        nlohmann::json items = nlohmann::json::array();
        for (int i = 0; i < 20; ++i) items.push_back(news_item(i));
        items[3] = {{"id", 5}};
        backend.reply_json("GET", "/api/feeds/news", 200, {{"items", items}});
        backend.reply_json("GET", "/api/domains", 200,
                           {{"domains",
                             {{{"id", "d1"}, {"subdomain", "a"}, {"full_domain", "a.x"}, {"created_at", 1},
                               {"local_port", 8080}, {"tunnel_active", false}, {"kind", "k"}, {"verified", true}},
                              {{"id", "bad"}}}},
                            {"hourly_cost", "0.02"}});
        backend.reply_json("GET", "/api/metrics/summary", 200,
                           {{"credits_balance", "7.25"}, {"burn_rate_per_hour", "0.1"}, {"runway_hours", 70.5},
                            {"total_tokens_24h", 10}, {"total_requests_24h", 2}, {"total_cost_24h", "0.3"},
                            {"active_services", {{"domains", 1}, {"feeds", 1}, {"tunnels", 0}, {"boxes", 0}}},
                            {"cost_by_service", nlohmann::json::array()}});
        backend.reply_json("GET", "/api/metrics/history", 200, {{"period_hours", 1}, {"buckets", nlohmann::json::array()}});
    }
};

TEST_F(Connector, OneCycleLogsInAndFillsTheState) {
    unlock();
    script_login("mk-1");
    script_sync();
    testing::LogCapture log;
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(log.contains("info Authenticated with backend (master key obtained)"));
    EXPECT_FALSE(log.contains("mk-1"));
    EXPECT_EQ(log.text().find("Failed to deserialize news item: "), log.text().rfind("Failed to deserialize news item: "));

    state->read([](const state::AppState& s) {
        EXPECT_TRUE(s.backend_connected);
        EXPECT_EQ(s.master_key, "mk-1");
        EXPECT_EQ(s.credits_balance, "7.25");
        EXPECT_EQ(s.special_credits.free_web_search_credits, "3");
        EXPECT_EQ(s.points_balance, 150);
        EXPECT_EQ(s.previous_points_balance, 0);
        ASSERT_EQ(s.credit_transactions.size(), 2u);
        EXPECT_EQ(s.credit_transactions[0].amount, "1.5");
        EXPECT_EQ(s.credit_transactions[0].timestamp, 0u);
        EXPECT_EQ(s.credit_transactions[0].status, std::nullopt);
        EXPECT_EQ(s.credit_transactions[1].amount, "-0.00000001");
        EXPECT_EQ(s.credit_transactions[1].status, "done");
        EXPECT_TRUE(s.feeds_active);
        EXPECT_EQ(s.news_hourly_cost, "0.01");
        EXPECT_EQ(s.news_items.size(), 19u);
        ASSERT_EQ(s.domains.size(), 1u);
        EXPECT_EQ(s.domain_hourly_cost, "0.02");
        EXPECT_EQ(s.metrics.total_requests_24h, 2u);
        EXPECT_EQ(s.metrics_time_series.last_fetched, 1'000'000u);
    });
    for (const auto& r : backend.requests()) {
        if (r.path != "/api/health" && !r.path.starts_with("/api/auth/")) {
            EXPECT_EQ(r.header("Authorization"), "Bearer mk-1") << r.target;
        }
    }

    // The state route shows what the cycle wrote.
    auto shown = call("GET", "/api/state");
    ASSERT_EQ(shown.status, 200u);
    auto ui = nlohmann::json::parse(shown.body);
    EXPECT_EQ(ui["points_balance"], 150);
    EXPECT_EQ(ui["credits_balance"], "7.25");
    EXPECT_EQ(ui["news_items"].size(), 19u);

    // Points move into the previous balance; unusable replies change nothing.
    backend.reply_json("GET", "/api/points/balance", 200, {{"points", 200}});
    ASSERT_TRUE(cycle());
    backend.reply_json("GET", "/api/points/balance", 200, {{"points", "9"}});
    backend.reply("GET", "/api/credits/balance", 500, "{}");
    ASSERT_TRUE(cycle());
    state->read([](const state::AppState& s) {
        EXPECT_EQ(s.points_balance, 200);
        EXPECT_EQ(s.previous_points_balance, 150);
        EXPECT_EQ(s.credits_balance, "7.25");
    });
}

// A reply with a deep member is read within the reader's depth and dropped
// beyond it, like any unusable reply; the next cycle runs as usual.
TEST_F(Connector, DeepRepliesAreDroppedLikeUnusableOnes) {
    unlock();
    script_login("mk-1");
    script_sync();
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < std::size(vtn::testing::kDepths); ++i) {
        const std::size_t depth = vtn::testing::kDepths[i];
        SCOPED_TRACE(depth);
        const auto points = static_cast<std::int64_t>(1000 + i);
        backend.reply("GET", "/api/points/balance", 200,
                      vtn::testing::object_of_depth(R"("points":)" + std::to_string(points), depth));
        ASSERT_TRUE(cycle());
        if (depth <= fennimar_utils::json::kMaxDepth) expected = points;
        EXPECT_EQ(state->read([](const state::AppState& s) { return s.points_balance; }), expected);
    }
}

TEST_F(Connector, BackendDownSendsOnlyTheHealthCheck) {
    state->write([](state::AppState& s) { s.backend_connected = true; });
    backend.reply("GET", "/api/health", 503, "");
    EXPECT_FALSE(cycle());
    EXPECT_EQ(targets(), std::vector<std::string>{"/api/health"});
    EXPECT_FALSE(state->read([](const state::AppState& s) { return s.backend_connected; }));
}

TEST_F(Connector, LockedWalletSendsNoAuthenticatedRequestButRefreshesWallets) {
    int refreshed = 0;
    options.refresh_all_balances = [&refreshed](state::SharedState) -> boost::asio::awaitable<void> {
        ++refreshed;
        co_return;
    };
    ASSERT_TRUE(cycle());
    EXPECT_EQ(targets(), std::vector<std::string>{"/api/health"});
    EXPECT_EQ(refreshed, 1);
    EXPECT_TRUE(state->read([](const state::AppState& s) { return s.backend_connected; }));
}

TEST_F(Connector, FailedLoginIsLoggedAndTheCycleGoesOn) {
    unlock();
    backend.reply("GET", "/api/auth/challenge", 503, "");
    testing::LogCapture log;
    ASSERT_TRUE(cycle());
    EXPECT_TRUE(log.contains("debug Backend auth failed: || CODE: General || Message: `challenge request failed: 503 "
                             "Service Unavailable` ||"))
        << log.text();
    EXPECT_EQ(master_key(), std::nullopt);
    EXPECT_TRUE(state->read([](const state::AppState& s) { return s.backend_connected; }));
}

TEST_F(Connector, NewsStatusRules) {
    set_master_key("mk");
    script_sync();
    ASSERT_TRUE(cycle());
    backend.reply_json("GET", "/api/feeds/news/status", 200, {{"status", "active"}});
    backend.server().clear_requests();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(backend.count("GET", "/api/feeds/news"), 0u);
    state->read([](const state::AppState& s) {
        EXPECT_FALSE(s.feeds_active);
        EXPECT_TRUE(s.news_items.empty());
        EXPECT_EQ(s.news_hourly_cost, "0.01");
    });
}

TEST_F(Connector, HistoryIsDueAfterTheAgeOrWhileTheMetricsPageIsOpen) {
    set_master_key("mk");
    script_sync();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(history_requests(), 2u);
    now += 299;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(history_requests(), 2u);
    now += 1;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(history_requests(), 4u);

    // A clock that moved back counts as age 0.
    now -= 10'000;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(history_requests(), 4u);

    // The page open: hourly, daily and the window every cycle until the window is fresh.
    state->write([](state::AppState& s) {
        s.metrics_view_open = true;
        s.data.settings.metrics_window = "7D";
    });
    backend.server().clear_requests();
    ASSERT_TRUE(cycle());
    auto t = targets();
    EXPECT_NE(std::find(t.begin(), t.end(), "/api/metrics/history?period=168&bucket_minutes=1440"), t.end());
    backend.server().clear_requests();
    now += 59;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(history_requests(), 2u);
    state->write([](state::AppState& s) { s.data.settings.metrics_window = "1h"; });
    backend.server().clear_requests();
    ASSERT_TRUE(cycle());
    t = targets();
    EXPECT_NE(std::find(t.begin(), t.end(), "/api/metrics/history?period=24&bucket_minutes=60"), t.end());
    EXPECT_EQ(state->read([](const state::AppState& s) { return s.metrics_time_series.window; }), "1h");
}

TEST_F(Connector, FailedSyncRequestsKeepWhatTheLastGoodCycleWrote) {
    set_master_key("mk-secret");
    script_sync();
    ASSERT_TRUE(cycle());
    struct Written {
        std::string credits;
        std::int64_t points, previous;
        std::size_t transactions, news, domains;
        std::uint64_t requests_24h, history_fetched;
    };
    const auto before = state->read([](const state::AppState& s) {
        return Written{s.credits_balance, s.points_balance, s.previous_points_balance, s.credit_transactions.size(),
                       s.news_items.size(), s.domains.size(), s.metrics.total_requests_24h,
                       s.metrics_time_series.last_fetched};
    });

    // Each sync request fails in its own way; the history is due again.
    backend.reply("GET", "/api/credits/balance", 200, R"({"balance":7})");
    backend.reply("GET", "/api/points/balance", 503, "");
    backend.reply("GET", "/api/credits/history", 200, R"({"transactions":{}})");
    backend.reply("GET", "/api/feeds/news/status", 200, "not json");
    backend.reply("GET", "/api/feeds/news", 200, R"({"items":null})");
    backend.reply("GET", "/api/domains", 200, R"({"hourly_cost":"0.05"})");
    backend.reply("GET", "/api/metrics/summary", 200, R"({"credits_balance":"1"})");
    backend.reply("GET", "/api/metrics/history", 500, "{}");
    now += 300;
    testing::LogCapture log;
    ASSERT_TRUE(cycle());
    state->read([&](const state::AppState& s) {
        EXPECT_EQ(s.credits_balance, before.credits);
        EXPECT_EQ(s.points_balance, before.points);
        EXPECT_EQ(s.previous_points_balance, before.previous);
        EXPECT_EQ(s.credit_transactions.size(), before.transactions);
        EXPECT_TRUE(s.feeds_active);
        EXPECT_EQ(s.news_items.size(), before.news);
        EXPECT_EQ(s.domains.size(), before.domains);
        EXPECT_EQ(s.domain_hourly_cost, "0.05");  // the one usable member
        EXPECT_EQ(s.metrics.total_requests_24h, before.requests_24h);
        EXPECT_EQ(s.metrics_time_series.last_fetched, before.history_fetched);
    });
    // Sync failures are not logged, and the master key never is.
    EXPECT_EQ(log.text(), "");

    // The history stays due: the next cycle asks again.
    backend.server().clear_requests();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(history_requests(), 2u);
}

TEST(WindowQuery, Table) {
    struct Case {
        const char* window;
        int period, minutes;
        std::uint64_t refresh;
    };
    for (const Case c : {Case{"1H", 1, 5, 30}, {"24H", 24, 60, 30}, {"7D", 168, 1440, 60}, {"30D", 720, 1440, 60},
                         {"12H", 24, 60, 60}, {"1h", 24, 60, 60}, {"", 24, 60, 60}}) {
        const auto q = window_query(c.window);
        EXPECT_EQ(q.period, c.period) << c.window;
        EXPECT_EQ(q.bucket_minutes, c.minutes) << c.window;
        EXPECT_EQ(q.refresh_secs, c.refresh) << c.window;
    }
}

TEST_F(Connector, NudgesCollapseAndShutdownWaitsForTheCycle) {
    // A slow backend keeps the first cycle busy while ten nudges arrive.
    backend.set_delay(std::chrono::milliseconds(150));
    options.period = std::chrono::hours(1);
    fennimar_utils::async::Watch<bool> shutdown(false);
    testing::LogCapture log;

    boost::asio::io_context ioc;
    bool done = false;
    boost::asio::co_spawn(ioc, backend_connector(state, nudge, shutdown.subscribe(), options),
                          [&](std::exception_ptr) {
                              done = true;
                              ioc.stop();
                          });
    std::thread runner([&] { ioc.run_for(std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 10; ++i) nudge->notify_one();
    // First cycle ~150 ms, one nudged cycle ~150 ms, then the hour-long wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(backend.count("GET", "/api/health"), 2u);
    shutdown.send(true);
    runner.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.contains("info Backend connector started"));
    EXPECT_TRUE(log.contains("debug Backend connector nudged, syncing immediately"));
    EXPECT_TRUE(log.contains("info Backend connector received shutdown signal"));
}

TEST_F(Connector, NudgeWhileUnreachableRetriesAtOnce) {
    backend.reply("GET", "/api/health", 503, "");
    options.period = std::chrono::hours(1);
    fennimar_utils::async::Watch<bool> shutdown(false);
    testing::LogCapture log;

    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, backend_connector(state, nudge, shutdown.subscribe(), options),
                          [&](std::exception_ptr) { ioc.stop(); });
    std::thread runner([&] { ioc.run_for(std::chrono::seconds(20)); });
    for (int i = 0; i < 100 && backend.count("GET", "/api/health") < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    nudge->notify_one();
    for (int i = 0; i < 100 && backend.count("GET", "/api/health") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shutdown.send(true);
    runner.join();
    EXPECT_EQ(backend.count("GET", "/api/health"), 2u);
    EXPECT_EQ(targets(), (std::vector<std::string>{"/api/health", "/api/health"}));
    EXPECT_TRUE(log.contains("info Backend URL: " + backend.base_url()));
    EXPECT_TRUE(log.contains("debug Backend connector nudged (unhealthy, retrying now)"));
    EXPECT_FALSE(state->read([](const state::AppState& s) { return s.backend_connected; }));
}

}  // namespace
}  // namespace velantrine::server::backend::connector
