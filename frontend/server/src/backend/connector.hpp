// The long-running task that keeps the backend-derived fields of AppState
// (connection, points, credits, news, domains, metrics) in step with the
// cloud backend: one cycle every period, or at once when nudged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fennimar_utils/async.hpp"
#include "state/state.hpp"

namespace velantrine::server::backend::connector {

struct ConnectorOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(10);
    std::uint64_t history_age_secs = 300;
    std::function<std::uint64_t()> now_seconds;  // UNIX seconds; the system clock when empty
    // Work of other modules run in each reachable cycle; skipped while unset.
    std::function<boost::asio::awaitable<void>(state::SharedState)> retry_pending_purchases;
    std::function<boost::asio::awaitable<void>(state::SharedState)> refresh_all_balances;
};

// `period` and `bucket_minutes` of a metrics window; unknown windows count as "24H".
struct WindowQuery {
    int period;
    int bucket_minutes;
    std::uint64_t refresh_secs;
};
WindowQuery window_query(const std::string& window);

// One cycle against `base_url`; false when the health check failed.
boost::asio::awaitable<bool> run_cycle(state::SharedState state, std::string base_url,
                                       const ConnectorOptions& options);

// Runs until the shutdown flag changes or closes.
boost::asio::awaitable<void> backend_connector(state::SharedState state,
                                               std::shared_ptr<fennimar_utils::async::Notify> nudge,
                                               fennimar_utils::async::Watch<bool>::Receiver shutdown,
                                               ConnectorOptions options = {});

}  // namespace velantrine::server::backend::connector
