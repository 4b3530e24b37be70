// JSON-RPC 2.0 client of one EVM node: balances, contract calls, nonces, gas
// price, raw transactions and receipt polling. Values stay the node's hex text.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/pacer.hpp"

namespace fennimar_utils::rpc {

struct RpcRequest {
    std::string jsonrpc = "2.0";
    std::string method;
    nlohmann::json params;
    std::uint64_t id = 0;
};
void to_json(nlohmann::ordered_json& j, const RpcRequest& r);

struct RpcError {
    std::int64_t code = 0;
    std::string message;
};
Status read_json(const json::Value& v, RpcError& out);

struct RpcResponse {
    std::string jsonrpc;
    std::optional<nlohmann::json> result;  // null counts as absent
    std::optional<RpcError> error;         // null counts as absent
    std::uint64_t id = 0;
};
Status read_json(const json::Value& v, RpcResponse& out);

struct Log {
    std::string address;
    std::vector<std::string> topics;
    std::string data;
};
Status read_json(const json::Value& v, Log& out);

struct TransactionReceipt {
    std::string transactionHash;
    std::optional<std::string> blockNumber;
    std::optional<std::string> status;  // "0x1" success, "0x0" failure
    std::optional<std::string> gasUsed;
    std::vector<Log> logs;
};
Status read_json(const json::Value& v, TransactionReceipt& out);

// The one test of whether a JSON-RPC reply answers the request with `id`:
// its `id`, read as a u64, is that id (a reply without one answers nothing).
bool answers_request(const json::Value& reply, std::uint64_t id);
// The same for a reply's body; one that does not parse answers nothing.
bool body_answers_request(std::string_view body, std::uint64_t id);
// "RPC reply id {} does not match request id {}"
NetError id_mismatch(const json::Value& reply, std::uint64_t id);

// One JSON-RPC read: the reply document of `method` sent under the next id
// of `counter`. A 2xx reply that does not pass `shape` fails as unreadable;
// one that names another request is not an answer: its connection is shut,
// and the read goes once more, under a new id, on a connection of its own.
// `status` is the HTTP status of the last reply (0: none came).
struct CallReply {
    int status = 0;
    Result<json::Value> reply;
};
boost::asio::awaitable<CallReply> read_call(const http::HttpClient& http, std::atomic<std::uint64_t>& counter,
                                            std::string method, nlohmann::json params,
                                            std::function<Status(const json::Value&)> shape);

// A JSON-RPC call sent once, sorted by the transport's account and the
// reply's body, never by an error's text.
struct SentOnce {
    enum class Kind {
        Answered,  // `result` is the reply's
        Refused,   // the node's JSON-RPC error for this call, answered 200
        Unknown,   // it may have reached the node, and no JSON-RPC answer came
        NotSent,   // it cannot have reached the node
    };
    Kind kind = Kind::NotSent;
    nlohmann::json result;
    NetError error;  // all but Answered, in the texts of call()
    int status = 0;  // the HTTP status of the reply, 0 for none
};
SentOnce sort_sent_once(std::string_view method, std::uint64_t id, http::PostOnce sent);

// What a node said when asked whether it has a transaction.
struct Lookup {
    enum class Kind { Known, NotKnown, NoAnswer };
    Kind kind = Kind::NoAnswer;
    int status = 0;  // NoAnswer: the HTTP status that came instead, 0 for none
    NetError error;  // NoAnswer
};

// What a node's refusal of a broadcast says, by its message (one table,
// kRefusalTexts in rpc.cpp). Held: the node holds the transaction or its
// nonce, and the payment may be on its way. NothingWentOut: the transaction
// cannot be in any pool. Anything else says neither.
enum class Refusal {
    None,            // not refused
    AlreadyKnown,    // held: the node has these bytes
    NonceTaken,      // held: its nonce is taken (or held in the pool), perhaps by this transaction
    Underpriced,     // held: its fee is under what the node takes now
    NothingWentOut,  // invalid signature, insufficient funds, malformed
    Other,
};
Refusal classify_refusal(std::string_view message);
// One row of the table: a refusal whose message holds `text` (letter case aside).
struct RefusalText {
    std::string_view text;
    Refusal kind;
};
std::span<const RefusalText> refusal_texts();

// What became of a transaction sent to a node.
struct Broadcast {
    enum class Outcome {
        Taken,    // the node has it
        Unknown,  // it may have gone out, and no answer says whether the node has it
        Failed,   // it cannot have gone out
    };
    Outcome outcome = Outcome::Failed;
    std::string id;  // Taken, Unknown: the transaction's own when it has one
    NetError error;  // Unknown, Failed
    int status = 0;  // Unknown: the HTTP status that came instead of an answer, 0 for none
    Refusal refusal = Refusal::None;  // the node's own refusal, when it refused
};

// What a sent-once broadcast whose own id is `own` came to. An answer that
// names another id says nothing of ours: its outcome is unknown, to be looked
// up under its own. A refusal fails it only when its text proves nothing went
// out; any other refusal leaves its outcome unknown. `no_id` is the error of
// an answer whose result is not the id text.
Broadcast settle_broadcast(SentOnce sent, std::string own, std::string_view no_id);

// The hash the network names a signed EVM transaction by: Keccak-256 of its
// bytes, known before any node is asked.
std::string transaction_hash(std::span<const std::uint8_t> raw);

// Which count of an account's transactions: those in the node's pool too, or
// only the mined ones.
enum class CountTag { Pending, Latest };

// A hex quantity text ("0x" prefixes stripped, lower case only) as u64.
Result<std::uint64_t> parse_hex_u64(const nlohmann::json& value);

// Safe to share between tasks: request ids come from an atomic counter.
class EvmRpcClient {
public:
    // No request time-out of its own.
    EvmRpcClient(boost::asio::any_io_executor executor, std::string_view url);
    static EvmRpcClient with_timeout(boost::asio::any_io_executor executor, std::string_view url,
                                     std::uint64_t timeout_secs);
    static EvmRpcClient with_timeout(boost::asio::any_io_executor executor, std::string_view url,
                                     std::chrono::milliseconds timeout);
    EvmRpcClient(const EvmRpcClient&) = delete;
    EvmRpcClient& operator=(const EvmRpcClient&) = delete;

    // The reply's `result`; an `error` member, or no result, fails.
    boost::asio::awaitable<Result<nlohmann::json>> call(std::string method, nlohmann::json params);

    // Wei as the node's hex text.
    boost::asio::awaitable<Result<std::string>> get_balance(std::string address);
    // Return data as hex text.
    boost::asio::awaitable<Result<std::string>> eth_call(std::string to, std::string data);
    // The pool's count by default: a nonce taken from it is one the node holds nothing under.
    boost::asio::awaitable<Result<std::uint64_t>> get_transaction_count(std::string address,
                                                                        CountTag tag = CountTag::Pending);
    boost::asio::awaitable<Result<std::uint64_t>> gas_price();
    // eth_blockNumber
    boost::asio::awaitable<Result<std::uint64_t>> block_number();
    // The transaction hash the node returns. Sent once, never resent.
    boost::asio::awaitable<Result<std::string>> send_raw_transaction(std::string raw_hex);
    // Sends the signed bytes once; with no answer, or a refusal that does not
    // prove nothing went out, its outcome is unknown, for the caller to look
    // up under their own hash (Keccak-256).
    boost::asio::awaitable<Broadcast> broadcast_raw_transaction(std::span<const std::uint8_t> raw);
    // eth_getTransactionByHash: whether the node has the transaction, pending or mined.
    boost::asio::awaitable<Result<bool>> knows_transaction(std::string hash);
    boost::asio::awaitable<Lookup> lookup_transaction(std::string hash);
    // One eth_getTransactionReceipt: the receipt of `hash`, none while it is
    // not mined; a receipt of another transaction fails.
    boost::asio::awaitable<Result<std::optional<TransactionReceipt>>> get_receipt(std::string hash);
    // Polls every 500 ms until a receipt of `hash` reads or `timeout_secs`
    // passed (checked before each query); failures, and receipts of other
    // transactions, are logged, never returned.
    boost::asio::awaitable<std::optional<TransactionReceipt>> wait_for_receipt(
        std::string hash, std::uint64_t timeout_secs, const async::Pacer& pacer = async::Pacer::system());

private:
    explicit EvmRpcClient(http::HttpClient http) : http_(std::move(http)) {}
    boost::asio::awaitable<CallReply> exchange(std::string method, nlohmann::json params);
    boost::asio::awaitable<Result<RpcResponse>> request(std::string method, nlohmann::json params);
    boost::asio::awaitable<SentOnce> call_once(std::string method, nlohmann::json params);
    boost::asio::awaitable<Result<std::string>> call_for_string(std::string method, nlohmann::json params,
                                                                std::string_view not_string);

    http::HttpClient http_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace fennimar_utils::rpc
