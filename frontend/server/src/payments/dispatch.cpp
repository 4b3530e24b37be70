/*
 * Looks up what a wallet transfer needs and picks the chain operation that sends it. The token and
 * agent-wallet checks yield either a value or a finished HTTP error, so a route can answer with it
 * directly. The token check's bool has the same meaning as is_native in dispatch_transfer, and a
 * Sender can own the key bytes that function only views. No state is kept here: the AppState and
 * manifest are read, never changed.
 */
#include "payments/dispatch.hpp"

#include <fmt/format.h>

#include "fennimar_utils/utf8.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::payments {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using wallet::chain::ChainFamily;

namespace {
constexpr std::uint64_t kDefaultGasLimit = 200'000;
}

std::optional<Sender> resolve_sender(const state::AppState& s, std::string_view wallet_id, ChainFamily family) {
    const auto& keys = family == ChainFamily::Evm ? s.evm_keys : s.solana_keys;
    const auto& addresses = family == ChainFamily::Evm ? s.evm_addresses : s.solana_addresses;
    const std::string id(wallet_id);
    const auto key = keys.find(id);
    if (key == keys.end()) return std::nullopt;
    // The key is copied before the address is known, so a wallet with a key but no address still
    // yields nothing.
    Sender out{key->second, {}};
    const auto address = addresses.find(id);
    if (address == addresses.end()) return std::nullopt;  // the copy wipes itself
    out.address = address->second;
    return out;
}

// False is a successful result here, so test the expected for a value before reading the bool:
// "usdt" gives a value of false, an unknown token gives no value.
std::expected<bool, net::Response> validate_transferable_token(std::string_view token, const state::AppState& s) {
    const std::string upper = fu::utf8::to_upper(token);
    if (upper == s.data.settings.native_symbol()) return true;
    if (upper == wallet::chain::Token::kSymbol) return false;
    return std::unexpected(net::Response::error(400, fmt::format("unsupported token: {}", token)));
}

std::expected<std::uint32_t, net::Response> require_agent_wallet(std::string_view wallet_id,
                                                                 const wallet::WalletManifest& manifest) {
    const auto refused = [] { return std::unexpected(net::Response::error(403, "operation restricted to agent wallets")); };
    constexpr std::string_view kPrefix = "wallet-";
    if (!wallet_id.starts_with(kPrefix)) return refused();
    const auto index = provider::engines::parse_unsigned(wallet_id.substr(kPrefix.size()));
    // Refuses an index too large for the 32-bit return type, such as "wallet-4294967296", before
    // the manifest is searched.
    if (!index || *index > UINT32_MAX) return refused();
    for (const auto& entry : manifest.wallets) {
        if (entry.index != *index) continue;
        // The first entry with this index decides. A wrong type, a malformed id and an unknown
        // index all get the same 403.
        if (entry.wallet_type != wallet::WalletType::Agent) return refused();
        return entry.index;
    }
    return refused();
}

std::uint64_t gas_limit_or_default(const std::optional<std::uint64_t>& setting) {
    // Only an unset limit gets the default; an explicit 0 is passed on as 0.
    return setting.value_or(kDefaultGasLimit);
}

// The strings are taken by value so that they live in the coroutine across suspensions. The key is
// just a view: its buffer must outlive the awaited transfer.
asio::awaitable<fu::Result<transaction::Sent>> dispatch_transfer(fu::crypto::ByteView key, std::string from, std::string to,
                                                           std::string token, std::string amount, std::string rpc_url,
                                                           std::uint64_t chain_id, ChainFamily family, bool is_native,
                                                           std::uint64_t erc20_gas_limit,
                                                           std::uint64_t native_gas_limit,
                                                           transaction::SendHooks hooks) {
    if (family == ChainFamily::Solana) {
        if (is_native)
            co_return co_await transaction::transfer_native_solana(key, std::move(from), std::move(to),
                                                                   std::move(amount), std::move(rpc_url), std::move(hooks));
        // On Solana every non-native transfer goes out as USDT without looking at the token, so
        // the caller must have validated it.
        co_return co_await transaction::transfer_usdt_solana(key, std::move(from), std::move(to), std::move(amount),
                                                             std::move(rpc_url), std::move(hooks));
    }
    if (is_native)
        co_return co_await transaction::transfer_native(key, std::move(from), std::move(to), std::move(amount),
                                                        std::move(rpc_url), chain_id, native_gas_limit,
                                                        std::move(hooks));
    // Unlike the Solana branch, this one checks the token again.
    if (fu::utf8::to_upper(token) != wallet::chain::Token::kSymbol)
        co_return fu::err(fmt::format("unsupported token: {}", token));
    co_return co_await transaction::transfer_stablecoin(key, std::move(from), std::move(to), wallet::chain::Token{},
                                                        std::move(amount), std::move(rpc_url), chain_id,
                                                        erc20_gas_limit, std::move(hooks));
}

}  // namespace velantrine::server::payments
