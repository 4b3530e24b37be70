/*
 * Builds the view of AppState that the UI receives, turns it into JSON and serves it over REST.
 * get_state checks the caller and builds the reply under a single read lock, going through
 * to_ui_state and then to_json. The snapshot is a copy, so it stays valid after the lock is
 * released.
 */
#include "state/ui_state.hpp"

#include "auth.hpp"

namespace velantrine::server::state {

// Fields are picked one by one, so a new AppState member stays out of the snapshot until it is
// added here. Keys, seed, passphrase, master key and admin tokens are left out on purpose and must
// stay so.
UiState AppState::to_ui_state() const {
    UiState ui;
    ui.credits_balance = credits_balance;
    ui.special_credits = special_credits;
    ui.points_balance = points_balance;
    ui.feeds_active = feeds_active;
    ui.settings = data.settings;
    ui.backend_connected = backend_connected;
    ui.session_active = session_active;
    ui.external_address = external_address;
    ui.wallets = wallets;
    ui.transactions = data.transactions;
    ui.credit_transactions = credit_transactions;
    ui.pending_purchases = data.pending_purchases;
    ui.domains = domains;
    ui.news_items = news_items;
    ui.news_hourly_cost = news_hourly_cost;
    ui.domain_hourly_cost = domain_hourly_cost;
    ui.metrics = metrics;
    ui.metrics_time_series = metrics_time_series;
    // Offered after the update that took the points from 0 to positive, until acknowledged.
    ui.show_points_earned_modal =
        previous_points_balance == 0 && points_balance > 0 && !data.has_seen_points_earned_modal;
    // The flag follows the presence of a version, not its text, because the next line turns an
    // absent one into an empty string.
    ui.show_update_modal = update_version.has_value();
    ui.update_version = update_version.value_or("");
    ui.update_release_notes = update_release_notes;
    return ui;
}

// The emplace order is the member order clients receive, and the snapshot test pins it.
void to_json(nlohmann::ordered_json& j, const UiState& ui) {
    j = nlohmann::ordered_json::object();
    j.emplace("credits_balance", ui.credits_balance);
    j.emplace("special_credits", ui.special_credits);
    j.emplace("points_balance", ui.points_balance);
    j.emplace("feeds_active", ui.feeds_active);
    j.emplace("settings", ui.settings);
    j.emplace("backend_connected", ui.backend_connected);
    j.emplace("session_active", ui.session_active);
    j.emplace("external_address", ui.external_address);
    j.emplace("wallets", ui.wallets);
    j.emplace("transactions", ui.transactions);
    j.emplace("credit_transactions", ui.credit_transactions);
    j.emplace("pending_purchases", ui.pending_purchases);
    j.emplace("domains", ui.domains);
    j.emplace("news_items", ui.news_items);
    j.emplace("news_hourly_cost", ui.news_hourly_cost);
    j.emplace("domain_hourly_cost", ui.domain_hourly_cost);
    j.emplace("metrics", ui.metrics);
    j.emplace("metrics_time_series", ui.metrics_time_series);
    j.emplace("show_points_earned_modal", ui.show_points_earned_modal);
    j.emplace("show_update_modal", ui.show_update_modal);
    j.emplace("update_version", ui.update_version);
    j.emplace("update_release_notes", ui.update_release_notes);
}

boost::asio::awaitable<net::Response> get_state(Call& call) {
    // The lambda must stay free of co_await: the read lock is recorded per thread, and a coroutine
    // may resume on another one. Authorisation and snapshot see the same state, since no writer
    // can get in between them.
    co_return call.ctx.state->read([&](const AppState& s) {
        if (auto refusal = auth::require_auth(call.request, s)) return std::move(*refusal);
        return net::Response::json_text(200, fennimar_utils::json::to_compact(nlohmann::ordered_json(s.to_ui_state())));
    });
}

}  // namespace velantrine::server::state
