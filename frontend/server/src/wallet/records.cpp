/*
 * Writes wallet entries and token balances as JSON objects whose members keep the order of the
 * emplace calls, since ordered_json preserves insertion order.
 */
#include "wallet/records.hpp"

namespace velantrine::server::wallet {

std::string_view to_string(WalletType t) { return t == WalletType::Agent ? "Agent" : "Main"; }

void to_json(nlohmann::ordered_json& j, const TokenBalance& b) {
    j = nlohmann::ordered_json::object();
    j.emplace("token", b.token);
    j.emplace("balance", b.balance);
}

void to_json(nlohmann::ordered_json& j, const WalletListEntry& e) {
    j = nlohmann::ordered_json::object();
    j.emplace("id", e.id);
    j.emplace("wallet_type", to_string(e.wallet_type));
    j.emplace("label", e.label);
    j.emplace("address", e.address);
    if (e.solana_address) j.emplace("solana_address", *e.solana_address);
    // Each element goes through the TokenBalance overload; no balances give an empty array.
    j.emplace("balances", e.balances);
}

}  // namespace velantrine::server::wallet
