// The user's persisted settings (the `settings` member of state.json) and the
// selected network's data derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wallet/chain.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "settings/themes.hpp"

namespace velantrine::server::state {

std::string default_network_id();            // "base"
std::string default_metrics_window();        // "24H"
std::string default_metrics_chart_preset();  // "all"

struct Settings {
    std::optional<std::string> cold_wallet_address;
    std::string network = default_network_id();
    std::optional<std::string> custom_rpc_url;
    settings::Theme theme = settings::Theme::default_theme();
    std::string active_theme = settings::default_active_theme();
    std::optional<std::string> domains_server_url;
    std::optional<std::uint64_t> erc20_gas_limit;
    std::optional<std::uint64_t> native_gas_limit;
    std::optional<std::string> mining_device_id;
    std::optional<std::string> mining_device_name;
    bool mining_auto_connect = true;
    std::vector<std::string> provider_running;
    std::vector<std::string> provider_desired;
    std::optional<std::string> boxes_device_id;
    std::string metrics_window = default_metrics_window();
    std::string metrics_chart_preset = default_metrics_chart_preset();

    // The record of a fresh installation.
    static Settings defaults() { return Settings{}; }

    // Views into this record or the static network table; copy them before
    // letting go of the state lock. An unknown `network` acts as "base".
    std::string_view effective_rpc_url() const;
    std::string_view native_symbol() const;
    wallet::chain::ChainFamily family() const;
    std::uint64_t chain_id() const;

    bool operator==(const Settings&) const = default;
};

// Every member may be absent (it takes its default); null only for the optional ones.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, Settings& out);
// All sixteen members in declaration order, absent ones as null.
void to_json(nlohmann::ordered_json& j, const Settings& s);

}  // namespace velantrine::server::state
