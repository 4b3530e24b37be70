// Agent wallet creation over HTTP: indexes, labels, concurrent creations, and
// a manifest without its main wallet.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "fennimar_utils/fs.hpp"
#include "payments/chain_decode_test.hpp"
#include "payments/rig_test.hpp"

namespace velantrine::server::payments::testing {
namespace {

namespace fs = std::filesystem;
using Agents = PaymentsRig;

// Four creations in a row start above the highest index held, 5, and leave the gap from 2 to 4
// alone. The last wallet is then funded, which shows that its keys reached the open session.
TEST_F(Agents, CreationTakesTheNextIndexAndCanBeFundedAtOnce) {
    unlock({1, 5});
    struct Case {
        json body;
        std::uint32_t index;
        std::string label;
    };
    // An absent and a null label both give the default text, an empty one stays empty, and a JSON
    // array is read as the record's fields in order.
    for (const Case& c : {Case{json::object(), 6, "Agent Wallet 6"}, Case{{{"label", nullptr}}, 7, "Agent Wallet 7"},
                          Case{{{"label", ""}}, 8, ""}, Case{json::array({"Trader"}), 9, "Trader"}}) {
        const auto a = call("POST", "/api/wallet/create-agent", c.body);
        ASSERT_EQ(a.status, 200u) << a.text;
        // The expected address is derived from the phrase here rather than taken from the reply.
        auto seed = fennimar_utils::crypto::mnemonic_to_seed(kPhrase);
        const auto expected = fennimar_utils::crypto::derive_evm_key_at_index(*seed, c.index);
        EXPECT_EQ(a.text, json({{"address", expected->address}, {"id", wallet::wallet_id(c.index)}, {"label", c.label}})
                              .dump());  // members in this order
        EXPECT_EQ(wallet::load_manifest().wallets.back(),
                  (wallet::WalletEntry{c.index, wallet::WalletType::Agent, c.label}));
    }
    // Funded in the next request, without a new unlock.
    use_network("base");
    script_evm();
    const auto funded = call("POST", "/api/wallet/fund-agent",
                             {{"agent_wallet_id", "wallet-9"}, {"token", "ETH"}, {"amount", "0.1"}});
    ASSERT_EQ(funded.status, 200u) << funded.text;
    auto seed = fennimar_utils::crypto::mnemonic_to_seed(kPhrase);
    // The recipient is read from the raw transaction the fake node received, so the reply alone
    // cannot satisfy this.
    EXPECT_EQ(decode_evm(last_raw()).to, fennimar_utils::crypto::derive_evm_key_at_index(*seed, 9)->address);
    EXPECT_EQ(history().at(0).to_label, "Trader");
}

// Eight threads create at once; two that worked from the same manifest state would return the same
// id and shrink the set.
TEST_F(Agents, ParallelCreationsGetDistinctIndexes) {
    unlock({});
    std::vector<std::future<Answer>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return call("POST", "/api/wallet/create-agent", json::object()); }));
    std::set<std::string> ids;
    for (auto& r : runs) {
        const auto a = r.get();
        ASSERT_EQ(a.status, 200u) << a.text;
        ids.insert(a.body["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 8u);
    // The set sorts as text, which matches the numeric order only while indexes have one digit:
    // wallet-10 would come before wallet-2.
    EXPECT_EQ(*ids.rbegin(), "wallet-8");
    EXPECT_EQ(wallet::load_manifest().wallets.size(), 9u);
    const auto held = shared->read([](const state::AppState& s) { return s.evm_keys.size() + s.solana_keys.size(); });
    // Nine wallets, the main one and eight agents, with an EVM and a Solana key each.
    EXPECT_EQ(held, 18u);
}

TEST_F(Agents, ManifestWithoutItsMainWalletIsNeverReplaced) {
    unlock({});
    const fs::path manifest = home.data_dir() / "wallets.json";
    // Unreadable: the loader moves it aside; creation is refused and writes nothing.
    std::ofstream(manifest) << "{\"wallets\": [";
    auto a = call("POST", "/api/wallet/create-agent", json::object());
    EXPECT_EQ(a.status, 500u);
    EXPECT_EQ(a.body, json({{"error", "wallet manifest has no main wallet"}}));
    EXPECT_FALSE(fs::exists(manifest));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(home.data_dir())) {
        if (!e.path().filename().string().starts_with("wallets.json.corrupt-")) continue;
        ++aside;
        // The moved file still holds the broken text unchanged, so nothing of it is lost.
        EXPECT_EQ(fennimar_utils::fs::read_file_to_string(e.path()).value_or(""), "{\"wallets\": [");
    }
    EXPECT_EQ(aside, 1);
    // Readable but missing the main entry, or no file at all: the same.
    ASSERT_TRUE(wallet::save_manifest({{{3, wallet::WalletType::Agent, "A"}}}));
    EXPECT_EQ(call("POST", "/api/wallet/create-agent", json::object()).status, 500u);
    // Still the one entry saved above: the refusal comes before the new entry is added.
    EXPECT_EQ(wallet::load_manifest().wallets.size(), 1u);
    fs::remove(manifest);
    EXPECT_EQ(call("POST", "/api/wallet/create-agent", json::object()).status, 500u);
    EXPECT_FALSE(fs::exists(manifest));

    // The last index below the hardened range is refused too.
    ASSERT_TRUE(wallet::save_manifest(
        {{{0, wallet::WalletType::Main, "Main"}, {2147483647u, wallet::WalletType::Agent, "Last"}}}));
    // 2147483647 + 1 is 2147483648, which equals kIndexLimit and is refused, although index 1 is
    // free.
    EXPECT_EQ(call("POST", "/api/wallet/create-agent", json::object()).body, json({{"error", "no free wallet index"}}));
}

}  // namespace
}  // namespace velantrine::server::payments::testing
