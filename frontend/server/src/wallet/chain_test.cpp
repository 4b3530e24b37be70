#include "wallet/chain.hpp"

#include <gtest/gtest.h>

namespace velantrine::server::wallet::chain {
namespace {

// The USDT of BNB Smart Chain counts 18 decimals; scaling it by 6 would show
// and send 10^12 times the real amount.
TEST(ChainTable, UsdtDecimalsFollowTheTokenOfEachChain) {
    EXPECT_EQ(Token{}.decimals(56), 18);
    for (std::uint64_t id : {0u, 1u, 137u, 143u, 999u, 8453u, 42161u}) EXPECT_EQ(Token{}.decimals(id), 6) << id;
}

}  // namespace
}  // namespace velantrine::server::wallet::chain
