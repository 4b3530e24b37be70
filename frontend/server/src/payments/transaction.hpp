// Moving value on chain: the native coin or USDT from one key to one address,
// on an EVM network (EIP-1559) or on Solana, then up to 60 seconds of waiting
// to see it confirmed. Not seen in time still counts as sent; only a failure
// the chain reports is an error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/rpc.hpp"
#include "fennimar_utils/solana.hpp"
#include "wallet/chain.hpp"

namespace velantrine::server::payments::transaction {

using fennimar_utils::crypto::ByteView;
using fennimar_utils::Result;

inline constexpr std::uint64_t kConfirmationBudgetSecs = 60;

// What a transfer came to once it went out, or may have.
struct Sent {
    enum class Standing {
        Mined,        // its receipt (or status) says it succeeded
        NotYetMined,  // the node has it; no receipt within the wait
        Unknown,      // no answer said whether the node has it
        Unseen,       // the node kept answering that it has none; it may still turn up
    };
    std::string hash;  // EVM hash or Solana signature: the transaction's own
    Standing standing = Standing::Mined;
};

// What the chain says of a transaction: mined and successful, failed, or
// nothing final yet. EVM: the receipt's status, exactly "0x1" for success
// (none counts as "0x0"). Solana: a status object with a non-null `err`
// failed; "confirmed" or "finalized" is mined.
enum class ChainVerdict { Mined, Failed, NotYet };
ChainVerdict evm_verdict(const fennimar_utils::rpc::TransactionReceipt& receipt);
ChainVerdict solana_verdict(const nlohmann::json& status);

// The answer's text for a transfer whose outcome is unknown.
std::string unknown_outcome_text(const std::string& hash);
// Why a transfer that is not mined (yet) is recorded unconfirmed.
std::string standing_text(const Sent& sent);

// What the record of a transfer is saved with before its broadcast.
struct Journal {
    std::string hash;  // of the signed bytes (EVM) or the first signature (Solana)
    std::string sender;
    std::uint64_t chain_id = 0;  // 0 on Solana
    std::optional<std::uint64_t> nonce;  // EVM
    std::string raw;  // EVM: the signed bytes, hex; empty on Solana
};

// What a caller hands a transfer besides its arguments.
struct SendHooks {
    // Saves the record of the transfer before it is broadcast; an error
    // keeps the broadcast from going out.
    std::function<fennimar_utils::Status(const Journal&)> journal;
    // The node's refusal proves nothing went out, or it cannot have reached
    // the node: the journal's record goes.
    std::function<void(const std::string& hash)> unjournal;
    // The payment journaled under the first hash (or one of its
    // replacements) is signed again at the same nonce as the second, whose
    // signed bytes (hex) join its record; an error keeps that from going
    // out. Kept by the sender's lane after the caller has gone.
    std::function<fennimar_utils::Status(const std::string& hash, const std::string& replacement,
                                         const std::string& raw)>
        rejournal;
    // EVM: the signed bytes (hex) of the sender's highest-nonce payment on the
    // chain still awaiting it, for a lane that knows no broadcast of its own
    // (a new process).
    std::function<std::optional<std::string>(const std::string& sender, std::uint64_t chain_id)> held;
    // True once whoever asked for the transfer has gone. An EVM transfer that
    // sees it when its sender's turn comes sends nothing.
    std::function<bool()> caller_gone;
};

// Whether `amount` is blank or comes to zero base units in the transfer that
// the family and `is_native` pick. Text that does not convert is left to the
// transfer, which reports why.
bool converts_to_zero(wallet::chain::ChainFamily family, bool is_native, std::uint64_t chain_id,
                      std::string_view amount);

// How many EVM transfers wait for their sender's turn, over all senders.
std::size_t waiting_for_turn();
// Tests: forgets every sender's last broadcast, as a new process would.
void reset_nonce_lanes_for_testing();

// Amounts are decimal text in whole coins or tokens. EVM transfers from one
// sender on one chain are serialised from the nonce query to the broadcast;
// every EVM node request ends after evm_request_timeout(). The journal hook
// runs before the broadcast, which goes out once; one that got no JSON-RPC
// answer may still be mined: it is looked up under the hash of the signed
// bytes during the wait. Found, it is sent; unknown to the node throughout,
// unseen; with no lookup answered, its outcome is unknown. Meanwhile the
// sender's next transfer waits. Errors after the broadcast are the chain's
// own verdict of failure.
boost::asio::awaitable<Result<Sent>> transfer_native(ByteView key, std::string from, std::string to,
                                                            std::string amount, std::string rpc_url,
                                                            std::uint64_t chain_id, std::uint64_t gas_limit,
                                                            SendHooks hooks = {});
// USDT scaled by the chain's own token decimals (18 on BNB Smart Chain).
boost::asio::awaitable<Result<Sent>> transfer_stablecoin(ByteView key, std::string from, std::string to,
                                                                wallet::chain::Token token, std::string amount,
                                                                std::string rpc_url, std::uint64_t chain_id,
                                                                std::uint64_t gas_limit,
                                                                SendHooks hooks = {});
// The network half of transfer_stablecoin; `decimals` only shapes the log line.
boost::asio::awaitable<Result<Sent>> send_erc20_transfer(ByteView key, std::string from, std::string to,
                                                                std::string contract,
                                                                fennimar_utils::evm::U256 token_amount,
                                                                std::uint8_t decimals, std::string rpc_url,
                                                                std::uint64_t chain_id, std::uint64_t gas_limit,
                                                                SendHooks hooks = {});
boost::asio::awaitable<Result<Sent>> transfer_native_solana(ByteView key, std::string from, std::string to,
                                                                   std::string amount, std::string rpc_url,
                                                                   SendHooks hooks = {});
// The recipient's associated token account is created in the same
// transaction when the recipient holds no USDT account yet.
boost::asio::awaitable<Result<Sent>> transfer_usdt_solana(ByteView key, std::string from, std::string to,
                                                                 std::string amount, std::string rpc_url,
                                                                 SendHooks hooks = {});
// Polls the signature's status every second for up to 60 seconds.
boost::asio::awaitable<Result<Sent>> wait_for_solana_signature(fennimar_utils::solana::SolanaRpcClient& client,
                                                                      std::string signature);

}  // namespace velantrine::server::payments::transaction
