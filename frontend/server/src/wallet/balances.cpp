/*
 * Queries wallet balances over EVM and Solana RPC and serves them as the wallet list. A refresh
 * copies settings and addresses out of the state, builds one job per wallet, and each job starts
 * its own token and native queries; both levels run through gather, and the finished list replaces
 * the stored one in a single write. The plain listing handlers answer from that stored list
 * without any RPC. A query whose RPC call returns an error yields a zero amount, so the rest of
 * the list still gets through.
 */
#include "wallet/balances.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/evm_abi.hpp"
#include "fennimar_utils/rpc.hpp"
#include "fennimar_utils/solana.hpp"

namespace velantrine::server::wallet {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using wallet::chain::ChainFamily;

namespace {

constexpr std::uint64_t kRpcTimeoutSecs = 8;
// Reported both for a real zero and for a query that got no usable answer, so the list alone
// cannot tell the two apart.
constexpr std::string_view kZero = "0.00";

template <class T>
asio::awaitable<std::vector<T>> gather_here(std::vector<asio::awaitable<T>> tasks) {
    std::vector<T> out;
    // Reached when a refresh finds no wallet to show; the caller gets an empty list and no group
    // is formed.
    if (tasks.empty()) co_return out;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(tasks.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    // With the deferred token co_spawn only packages the work; the tasks start together once the
    // group is awaited.
    for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // Errors and results are indexed by input position, whatever order the tasks finish in; only
    // the first element records the completion order.
    auto [order, errors, results] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    // Every task has finished by now, so an exception in one does not cut the others short. The
    // first one in input order is passed on and the results are dropped.
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    out = std::move(results);
    co_return out;
}

// Runs every operation at once; results in input order.
template <class T>
asio::awaitable<std::vector<T>> gather(std::vector<asio::awaitable<T>> tasks) {
    return fu::async::on_strand(gather_here(std::move(tasks)));
}

}  // namespace

// Turns a hex quantity from a node into a decimal amount. For example "0xf4240" loses its prefix,
// is padded with 59 zeros to 64 digits, and gives the value 1000000, which is one whole token at 6
// decimals.
std::string hex_to_amount(std::string_view hex, std::uint8_t decimals) {
    while (hex.starts_with("0x")) hex.remove_prefix(2);
    // Also true for an empty string, so a bare "0x" counts as zero just like "0x0".
    if (hex.find_first_not_of('0') == std::string_view::npos) return std::string(kZero);
    // Nodes drop leading zeros, so the digit count may be odd; padding to 64 gives whole bytes at
    // the full 32-byte width.
    std::string padded = hex.size() < 64 ? std::string(64 - hex.size(), '0') + std::string(hex) : std::string(hex);
    auto bytes = fu::evm::hexadecimal_to_bytes(padded);
    // More than 64 digits would make more than 32 bytes. Such input is turned down here, because
    // the copy below does not check the size of its target.
    if (!bytes || bytes->size() != 32) return std::string(kZero);
    fu::evm::U256 value{};
    std::copy(bytes->begin(), bytes->end(), value.begin());
    return fu::evm::u256_to_amount(value, decimals);
}

// The query coroutines take their strings by value: an awaitable does not run until it is awaited,
// and by then a caller's temporaries would be gone.
asio::awaitable<std::string> query_token_balance(std::string rpc_url, std::string address, std::uint64_t chain_id) {
    auto ex = co_await asio::this_coro::executor;
    auto client = fu::rpc::EvmRpcClient::with_timeout(ex, rpc_url, kRpcTimeoutSecs);
    auto owner = fu::evm::parse_address(address);
    if (!owner) co_return std::string(kZero);
    auto contract = wallet::chain::Token{}.contract_address(chain_id);
    // A chain without a known contract reports zero and no request is sent.
    if (!contract) co_return std::string(kZero);
    std::string data = fu::evm::bytes_to_hexadecimal(fu::evm::abi::encode_balance_of(*owner));
    std::string to(*contract);
    auto result = co_await client.eth_call(std::move(to), std::move(data));
    if (!result) {
        spdlog::debug("Balance query failed for {} {}: {}", address, wallet::chain::Token::kSymbol, result.error().to_string());
        co_return std::string(kZero);
    }
    // The decimals come from the same chain_id as the contract, since a raw integer means nothing
    // without the matching scale.
    co_return hex_to_amount(*result, wallet::chain::Token{}.decimals(chain_id));
}

asio::awaitable<std::string> query_native_balance(std::string rpc_url, std::string address) {
    auto ex = co_await asio::this_coro::executor;
    auto client = fu::rpc::EvmRpcClient::with_timeout(ex, rpc_url, kRpcTimeoutSecs);
    // This copy is moved into the call; address itself must stay intact for the log line.
    std::string who = address;
    auto result = co_await client.get_balance(std::move(who));
    if (!result) {
        spdlog::debug("Native balance query failed for {}: {}", address, result.error().to_string());
        co_return std::string(kZero);
    }
    // EVM balances come in wei, 10^18 to one native coin, so a raw 1500000000000000000 is 1.5
    // coins.
    co_return hex_to_amount(*result, 18);
}

asio::awaitable<std::string> query_solana_native_balance(std::string rpc_url, std::string address) {
    auto ex = co_await asio::this_coro::executor;
    auto client = fu::solana::SolanaRpcClient::with_timeout(ex, rpc_url, kRpcTimeoutSecs);
    nlohmann::json params = nlohmann::json::array({address, {{"commitment", "confirmed"}}});
    std::string method = "getBalance";
    auto result = co_await client.call(std::move(method), std::move(params));
    // Starts out as the error and is replaced only by the RPC error or by a well-formed number. A
    // reply that is no object, lacks the value, or holds a negative or fractional one thus ends in
    // the same failure branch.
    fu::Result<std::uint64_t> lamports = fu::err("getBalance response missing value");
    if (!result) lamports = fu::fail(std::move(result.error()));
    else if (result->is_object() && result->contains("value") && (*result)["value"].is_number_unsigned())
        lamports = (*result)["value"].get<std::uint64_t>();
    if (!lamports) {
        spdlog::debug("Solana native balance query failed for {}: {}", address, lamports.error().to_string());
        co_return std::string(kZero);
    }
    // One SOL is 10^9 lamports, so 2500000000 is 2.5 SOL.
    co_return fu::solana::raw_to_amount(*lamports, 9);
}

asio::awaitable<std::string> query_solana_token_balance(std::string rpc_url, std::string owner, std::string mint) {
    auto ex = co_await asio::this_coro::executor;
    auto client = fu::solana::SolanaRpcClient::with_timeout(ex, rpc_url, kRpcTimeoutSecs);
    std::string who = owner;
    auto account = co_await client.get_token_account(std::move(who), std::move(mint));
    if (!account) {
        spdlog::debug("Solana token balance query failed for {}: {}", owner, account.error().to_string());
        co_return std::string(kZero);
    }
    // The lookup succeeded but the owner has no account for this mint: a genuine zero, so it is
    // not logged as a failure.
    if (!*account) co_return std::string(kZero);
    co_return fu::solana::raw_to_amount((*account)->amount, (*account)->decimals);
}

asio::awaitable<WalletListEntry> build_evm_wallet_list_entry(WalletEntry entry, std::string rpc_url,
                                                             std::string native_symbol, std::string evm_address,
                                                             std::optional<std::string> solana_address,
                                                             std::uint64_t chain_id) {
    const auto tokens = wallet::chain::tokens_for_chain(chain_id);
    // Token queries go in first and the native one last. Since gather keeps that order, the
    // leading amounts pair with the tokens and back() is the native balance; with one token, index
    // 0 is the token and index 1 the native coin.
    std::vector<asio::awaitable<std::string>> queries;
    for (std::size_t i = 0; i < tokens.size(); ++i) queries.push_back(query_token_balance(rpc_url, evm_address, chain_id));
    queries.push_back(query_native_balance(rpc_url, evm_address));
    auto amounts = co_await gather(std::move(queries));
    WalletListEntry out{.id = wallet_id(entry.index),
                        .wallet_type = entry.wallet_type,
                        .label = entry.label,
                        .address = evm_address,
                        .solana_address = std::move(solana_address)};
    for (std::size_t i = 0; i < tokens.size(); ++i)
        out.balances.push_back({std::string(wallet::chain::Token::kSymbol), std::move(amounts[i])});
    out.balances.push_back({native_symbol, std::move(amounts.back())});
    co_return out;
}

asio::awaitable<WalletListEntry> build_solana_wallet_list_entry(WalletEntry entry, std::string rpc_url,
                                                                std::string native_symbol,
                                                                std::string solana_address) {
    std::vector<asio::awaitable<std::string>> queries;
    // The order matters: the token amount is read from index 0 below and the native amount from
    // index 1.
    queries.push_back(
        query_solana_token_balance(rpc_url, solana_address, std::string(wallet::chain::solana_network().usdt_address)));
    queries.push_back(query_solana_native_balance(rpc_url, solana_address));
    auto amounts = co_await gather(std::move(queries));
    WalletListEntry out{.id = wallet_id(entry.index),
                        .wallet_type = entry.wallet_type,
                        .label = entry.label,
                        .address = solana_address,
                        .solana_address = solana_address};
    out.balances.push_back({std::string(wallet::chain::Token::kSymbol), std::move(amounts[0])});
    out.balances.push_back({std::move(native_symbol), std::move(amounts[1])});
    co_return out;
}

asio::awaitable<void> refresh_all_balances(state::SharedState state) {
    // Holds copies of what the jobs need, so no state access spans the RPC waits. A settings
    // change during a refresh does not affect the jobs already built.
    struct Snapshot {
        bool active = false;
        std::string rpc_url;
        ChainFamily family = ChainFamily::Evm;
        std::uint64_t chain_id = 0;
        std::string native_symbol;
        state::AddressMap evm;
        state::AddressMap solana;
    };
    Snapshot snap = state->read([](const state::AppState& s) {
        const auto& st = s.data.settings;
        return Snapshot{s.session_active, std::string(st.effective_rpc_url()), st.family(), st.chain_id(),
                        std::string(st.native_symbol()), s.evm_addresses, s.solana_addresses};
    });
    auto external = state->read([](const state::AppState& s) { return s.external_address; });

    std::vector<asio::awaitable<WalletListEntry>> jobs;
    if (snap.active) {
        for (const auto& entry : load_manifest().wallets) {
            const std::string id = wallet_id(entry.index);
            auto evm = snap.evm.find(id);
            auto sol = snap.solana.find(id);
            if (snap.family == ChainFamily::Evm) {
                // A wallet without an address for the current chain family is left out rather than
                // listed empty.
                if (evm == snap.evm.end()) continue;
                std::optional<std::string> sol_addr;
                if (sol != snap.solana.end()) sol_addr = sol->second;
                jobs.push_back(build_evm_wallet_list_entry(entry, snap.rpc_url, snap.native_symbol, evm->second,
                                                           std::move(sol_addr), snap.chain_id));
            } else {
                if (sol == snap.solana.end()) continue;
                jobs.push_back(build_solana_wallet_list_entry(entry, snap.rpc_url, snap.native_symbol, sol->second));
            }
        }
    } else if (external && snap.family == ChainFamily::Evm) {
        // Without an active session the external address is the single entry, under index 0. It is
        // queried on EVM only; on Solana no job is made.
        jobs.push_back(build_evm_wallet_list_entry(WalletEntry{0, WalletType::Main, "External Wallet"}, snap.rpc_url,
                                                   snap.native_symbol, *external, std::nullopt, snap.chain_id));
    }
    auto list = co_await gather(std::move(jobs));
    // The list is replaced whole, so skipped wallets disappear from it and a refresh without jobs
    // empties it. If two refreshes overlap, the one that writes last wins.
    state->write([&](state::AppState& s) { s.wallets = std::move(list); });
}

// Keeps the first 6 and last 4 characters, so a 42-character address shrinks to 13 with the dots.
// At 10 or fewer the two pieces would meet or overlap, so the text is returned as it is.
std::string shorten_address(std::string_view address) {
    if (address.size() <= 10) return std::string(address);
    return std::string(address.substr(0, 6)) + "..." + std::string(address.substr(address.size() - 4));
}

// An extra pair brings "status" with it; without a key the body holds the wallets alone. Because
// ordered_json keeps insertion order, the name order holds only for an extra_key that sorts before
// "status".
net::Response wallet_list_answer(const state::SharedState& state, std::string_view extra_key,
                                 std::string_view extra_value) {
    auto wallets = state->read([](const state::AppState& s) { return s.wallets; });
    // Members in name order; the entries keep their own field order.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (!extra_key.empty()) {
        body.emplace(std::string(extra_key), std::string(extra_value));
        body.emplace("status", "ok");
    }
    body.emplace("wallets", wallets);
    return net::Response::json_text(200, body.dump());
}

asio::awaitable<net::Response> list_all(Call& call) { co_return wallet_list_answer(call.ctx.state); }

asio::awaitable<net::Response> agent_balances(Call& call) { co_return wallet_list_answer(call.ctx.state); }

asio::awaitable<net::Response> refresh(Call& call) {
    auto state = call.ctx.state;
    // The answer waits for the slowest query. Balances that could not be read appear as zero in a
    // 200 response.
    co_await refresh_all_balances(state);
    co_return wallet_list_answer(state);
}

}  // namespace velantrine::server::wallet
