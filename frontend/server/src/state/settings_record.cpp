#include "state/settings_record.hpp"

namespace velantrine::server::state {

namespace json = fennimar_utils::json;

std::string default_network_id() { return "base"; }
std::string default_metrics_window() { return "24H"; }
std::string default_metrics_chart_preset() { return "all"; }

namespace {
const wallet::chain::NetworkInfo& selected(const Settings& s) {
    const auto* n = wallet::chain::network_by_id(s.network);
    return n ? *n : wallet::chain::base_network();
}
}  // namespace

std::string_view Settings::effective_rpc_url() const {
    if (custom_rpc_url && !custom_rpc_url->empty()) return *custom_rpc_url;
    return selected(*this).rpc_url;
}

std::string_view Settings::native_symbol() const { return selected(*this).native_symbol; }

wallet::chain::ChainFamily Settings::family() const { return selected(*this).family; }

std::uint64_t Settings::chain_id() const { return selected(*this).chain_id; }

fennimar_utils::Status read_json(const json::Value& v, Settings& out) {
    json::RecordReader r(v, "struct Settings");
    r.optional("cold_wallet_address", out.cold_wallet_address)
        .defaulted("network", out.network)
        .optional("custom_rpc_url", out.custom_rpc_url)
        .defaulted("theme", out.theme)
        .defaulted("active_theme", out.active_theme)
        .optional("domains_server_url", out.domains_server_url)
        .optional("erc20_gas_limit", out.erc20_gas_limit)
        .optional("native_gas_limit", out.native_gas_limit)
        .optional("mining_device_id", out.mining_device_id)
        .optional("mining_device_name", out.mining_device_name)
        .defaulted("mining_auto_connect", out.mining_auto_connect)
        .defaulted("provider_running", out.provider_running)
        .defaulted("provider_desired", out.provider_desired)
        .optional("boxes_device_id", out.boxes_device_id)
        .defaulted("metrics_window", out.metrics_window)
        .defaulted("metrics_chart_preset", out.metrics_chart_preset);
    return r.finish();
}

void to_json(nlohmann::ordered_json& j, const Settings& s) {
    j = nlohmann::ordered_json::object();
    j.emplace("cold_wallet_address", s.cold_wallet_address);
    j.emplace("network", s.network);
    j.emplace("custom_rpc_url", s.custom_rpc_url);
    j.emplace("theme", s.theme);
    j.emplace("active_theme", s.active_theme);
    j.emplace("domains_server_url", s.domains_server_url);
    j.emplace("erc20_gas_limit", s.erc20_gas_limit);
    j.emplace("native_gas_limit", s.native_gas_limit);
    j.emplace("mining_device_id", s.mining_device_id);
    j.emplace("mining_device_name", s.mining_device_name);
    j.emplace("mining_auto_connect", s.mining_auto_connect);
    j.emplace("provider_running", s.provider_running);
    j.emplace("provider_desired", s.provider_desired);
    j.emplace("boxes_device_id", s.boxes_device_id);
    j.emplace("metrics_window", s.metrics_window);
    j.emplace("metrics_chart_preset", s.metrics_chart_preset);
}

}  // namespace velantrine::server::state
