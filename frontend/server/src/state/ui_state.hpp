// The picture of the state the UI receives (no wallet secrets), and its route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "router.hpp"
#include "state/state.hpp"

namespace velantrine::server::state {

struct UiState {
    std::string credits_balance;
    SpecialCredits special_credits;
    std::int64_t points_balance = 0;
    bool feeds_active = false;
    Settings settings;
    bool backend_connected = false;
    bool session_active = false;
    std::optional<std::string> external_address;
    std::vector<wallet::WalletListEntry> wallets;
    std::vector<TransactionRecord> transactions;
    std::vector<CreditTransactionEntry> credit_transactions;
    std::vector<PendingPurchase> pending_purchases;
    std::vector<DomainEntry> domains;
    std::vector<NewsItem> news_items;
    std::string news_hourly_cost;
    std::string domain_hourly_cost;
    MetricsSummary metrics;
    MetricsTimeSeries metrics_time_series;
    bool show_points_earned_modal = false;
    bool show_update_modal = false;
    std::string update_version;
    std::string update_release_notes;
};

// The 22 members in declaration order.
void to_json(nlohmann::ordered_json& j, const UiState& ui);

// GET /api/state: the snapshot, built and written under one read-lock hold.
boost::asio::awaitable<net::Response> get_state(Call& call);

}  // namespace velantrine::server::state
