#include "state/settings_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "wallet/chain.hpp"

namespace velantrine::server::state {
namespace {

namespace json = fennimar_utils::json;

TEST(SettingsRecordTest, EmptyObjectReadsAsDefaultsAndWritesEightNulls) {
    auto s = json::parse_record<Settings>("{}");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(*s, Settings::defaults());
    EXPECT_EQ(s->network, "base");
    EXPECT_EQ(s->theme, settings::Theme::default_theme());
    EXPECT_EQ(s->active_theme, "ayu");
    EXPECT_TRUE(s->mining_auto_connect);
    EXPECT_EQ(s->metrics_window, "24H");
    EXPECT_EQ(s->metrics_chart_preset, "all");

    auto j = nlohmann::ordered_json(*s);
    std::vector<std::string> keys, nulls;
    for (auto it = j.begin(); it != j.end(); ++it) {
        keys.push_back(it.key());
        if (it.value().is_null()) nulls.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"cold_wallet_address", "network", "custom_rpc_url", "theme",
                                              "active_theme", "domains_server_url", "erc20_gas_limit",
                                              "native_gas_limit", "mining_device_id", "mining_device_name",
                                              "mining_auto_connect", "provider_running", "provider_desired",
                                              "boxes_device_id", "metrics_window", "metrics_chart_preset"}));
    EXPECT_EQ(nulls.size(), 8u);
}

TEST(SettingsRecordTest, ReadingRules) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    for (const auto& c : std::vector<Case>{
             {R"({"cold_wallet_address": null, "erc20_gas_limit": null})", nullptr},
             {R"({"erc20_gas_limit": 18446744073709551615})", nullptr},
             {R"({"future_member": {"x": [1]}})", nullptr},
             {R"({"mining_auto_connect": null})", "invalid type: null"},
             {R"({"network": null})", "invalid type: null"},
             {R"({"erc20_gas_limit": -1})", "invalid value"},
             {R"({"erc20_gas_limit": 1.5})", "invalid type"},
             {R"({"provider_running": "chat"})", "invalid type"},
             {R"({"network": "base", "network": "bsc"})", "duplicate field `network`"},
             {R"({"theme": {"background": "#000"}})", "missing field `primary`"},
             {R"(5)", "expected struct Settings"},
         }) {
        auto s = json::parse_record<Settings>(c.text);
        if (!c.error) {
            EXPECT_TRUE(s) << c.text << ": " << s.error().to_string();
            continue;
        }
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().message->find(c.error), std::string::npos) << c.text << ": " << *s.error().message;
    }
    auto max = json::parse_record<Settings>(R"({"erc20_gas_limit": 18446744073709551615})");
    EXPECT_EQ(max->erc20_gas_limit, std::numeric_limits<std::uint64_t>::max());
    auto extra = json::parse_record<Settings>(R"({"future_member": 1})");
    EXPECT_EQ(nlohmann::ordered_json(*extra).dump().find("future_member"), std::string::npos);
}

TEST(SettingsRecordTest, SelectedNetworkFallsBackToBase) {
    struct Case {
        std::string network;
        std::uint64_t chain_id;
        std::string_view symbol;
        wallet::chain::ChainFamily family;
    };
    for (const auto& c : std::vector<Case>{{"solana", 0, "SOL", wallet::chain::ChainFamily::Solana},
                                           {"Solana", 8453, "ETH", wallet::chain::ChainFamily::Evm},
                                           {"hyperevm", 999, "HYPE", wallet::chain::ChainFamily::Evm},
                                           {"", 8453, "ETH", wallet::chain::ChainFamily::Evm},
                                           {" bsc", 8453, "ETH", wallet::chain::ChainFamily::Evm}}) {
        Settings s;
        s.network = c.network;
        EXPECT_EQ(s.chain_id(), c.chain_id) << c.network;
        EXPECT_EQ(s.native_symbol(), c.symbol) << c.network;
        EXPECT_EQ(s.family(), c.family) << c.network;
        EXPECT_EQ(s.effective_rpc_url(), (wallet::chain::network_by_id(c.network) ? wallet::chain::network_by_id(c.network)
                                                                          : &wallet::chain::base_network())
                                              ->rpc_url);
    }
    Settings s;
    s.network = "solana";
    s.custom_rpc_url = "";
    EXPECT_EQ(s.effective_rpc_url(), wallet::chain::solana_network().rpc_url) << "an empty own address counts as none";
    s.custom_rpc_url = "http://127.0.0.1:8545";
    EXPECT_EQ(s.effective_rpc_url(), "http://127.0.0.1:8545");
}

TEST(ChainTest, TableAndTokenLookups) {
    EXPECT_EQ(wallet::chain::networks().size(), 8u);
    EXPECT_EQ(wallet::chain::network_by_id("hyperevm")->chain_id, 999u);
    for (const char* id : {"Ethereum", " ethereum", ""}) EXPECT_EQ(wallet::chain::network_by_id(id), nullptr) << id;
    wallet::chain::Token usdt;
    EXPECT_EQ(usdt.contract_address(0), "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB");
    EXPECT_EQ(usdt.contract_address(8453), "0xfde4C96c8593536E31F229EA8f37b2ADa2699bb2");
    EXPECT_FALSE(usdt.contract_address(10));
    EXPECT_EQ(wallet::chain::tokens_for_chain(0).size(), 1u);
    EXPECT_EQ(wallet::chain::tokens_for_chain(56).size(), 1u);
    EXPECT_TRUE(wallet::chain::tokens_for_chain(10).empty());
    for (const auto& n : wallet::chain::networks()) EXPECT_TRUE(n.rpc_url.starts_with("https://")) << n.id;
}

}  // namespace
}  // namespace velantrine::server::state
