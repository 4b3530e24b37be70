// Solana: legacy-format transactions with one signer (SOL and SPL token
// transfers, associated token accounts), amount and address conversions, and
// the JSON-RPC client of one node.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/rpc.hpp"

namespace fennimar_utils::solana {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Pubkey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSystemProgramId = "11111111111111111111111111111111";
inline constexpr std::string_view kTokenProgramId = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";
inline constexpr std::string_view kAssociatedTokenProgramId = "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL";

struct AccountMeta {
    bool is_signer = false;
    bool is_writable = false;
    Pubkey pubkey{};
};

struct Instruction {
    Pubkey program_id{};
    std::vector<AccountMeta> accounts;  // in the order the program expects
    Bytes data;
};

struct CompiledMessage {
    Bytes message;
    std::vector<Pubkey> account_keys;  // in message order, fee payer first
};

// The legacy message: header, account keys, blockhash, instructions.
CompiledMessage compile_message(const std::vector<Instruction>& instructions, const Pubkey& fee_payer,
                                const Pubkey& recent_blockhash);

// compact-u16 of `length` taken as an unsigned 16-bit number (1 to 3 bytes).
void push_short_vec_length(Bytes& out, std::size_t length);

// The wire transaction: 0x01, the ed25519 signature (first 32 key bytes as
// the seed), the message.
Result<Bytes> sign_message(ByteView message, ByteView secret_key);

// A signed wire transaction's id: its first signature in base58; empty when
// the wire holds none.
std::string first_signature(const Bytes& wire);

Result<Bytes> build_native_transfer_wire(const Pubkey& from, const Pubkey& to, std::uint64_t lamports,
                                         const Pubkey& recent_blockhash, ByteView secret_key);

// A checked token transfer, preceded when `create` is set by an idempotent
// creation of the destination token account, paid by the owner.
Result<Bytes> build_spl_transfer_wire(const Pubkey& owner, const Pubkey& source, const Pubkey& destination,
                                      const Pubkey& recipient, const Pubkey& mint, std::uint64_t amount,
                                      std::uint8_t decimals, const Pubkey& recent_blockhash,
                                      ByteView secret_key, bool create);

// The owner's token account for `mint`: the first program-derived address
// (bump 255 down to 0) that is not an ed25519 curve point.
Pubkey derive_associated_token_address(const Pubkey& owner, const Pubkey& mint);

// Decimal text to raw units; extra fraction digits are cut.
Result<std::uint64_t> amount_to_raw(std::string_view amount, std::uint8_t decimals);
// Raw units to decimal text with at least two fraction digits.
std::string raw_to_amount(std::uint64_t raw, std::uint8_t decimals);

Result<Pubkey> pubkey_from_base58(std::string_view address);
bool is_valid_address(std::string_view address);

// ---- JSON-RPC client ----

using RpcRequest = rpc::RpcRequest;

struct TokenAccountBalance {
    std::string pubkey;
    std::uint64_t amount = 0;
    std::uint8_t decimals = 0;
    std::string ui_amount_string;
};

// Safe to share between tasks: request ids come from an atomic counter.
class SolanaRpcClient {
public:
    // No request time-out of its own.
    SolanaRpcClient(boost::asio::any_io_executor executor, std::string_view url);
    static SolanaRpcClient with_timeout(boost::asio::any_io_executor executor, std::string_view url,
                                        std::uint64_t timeout_secs);
    SolanaRpcClient(const SolanaRpcClient&) = delete;
    SolanaRpcClient& operator=(const SolanaRpcClient&) = delete;

    // The reply's "result" (null included); any "error" member fails.
    boost::asio::awaitable<Result<nlohmann::json>> call(std::string method, nlohmann::json params);
    // Submits a signed wire transaction once, never resent; the signature text.
    boost::asio::awaitable<Result<std::string>> send_transaction(Bytes wire);
    // The same, sorted as the EVM broadcast is: its id is the transaction's
    // first signature, under which the caller looks up an unknown outcome.
    boost::asio::awaitable<rpc::Broadcast> broadcast_transaction(Bytes wire);
    // getSignatureStatuses: whether the node knows the signature.
    boost::asio::awaitable<Result<bool>> knows_signature(std::string signature);
    boost::asio::awaitable<rpc::Lookup> lookup_signature(std::string signature);
    // The node's status object for this one signature (searching its
    // history), none while it has none; a reply of another shape fails.
    boost::asio::awaitable<Result<std::optional<nlohmann::json>>> get_signature_status(std::string signature);
    boost::asio::awaitable<Result<std::string>> get_latest_blockhash();
    // The first token account of `owner` for `mint`, or none.
    boost::asio::awaitable<Result<std::optional<TokenAccountBalance>>> get_token_account(std::string owner,
                                                                                         std::string mint);

private:
    explicit SolanaRpcClient(http::HttpClient http) : http_(std::move(http)) {}
    boost::asio::awaitable<rpc::SentOnce> send_once(Bytes wire);

    http::HttpClient http_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace fennimar_utils::solana
