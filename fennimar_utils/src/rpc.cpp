/*
 * Talks JSON-RPC to an EVM node over HTTP and sorts what comes back into values, errors and
 * verdicts on whether a transaction may have gone out. Queries run through read_call, which checks
 * the HTTP status, the shape and the id of a reply and asks once more if the id belongs to another
 * request. Broadcasts make a single post_once call instead; sort_sent_once grades the outcome and
 * settle_broadcast decides whether the transaction has failed or must still be looked up. Both
 * paths draw request ids from the client's one atomic counter. The receipt and lookup methods at
 * the end tell a null answer from no answer, which polling relies on.
 */
#include "fennimar_utils/rpc.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/evm.hpp"
#include "fennimar_utils/log.hpp"

namespace fennimar_utils::rpc {

namespace asio = boost::asio;

namespace {

// This is the pause after a query has finished, not a fixed rate, so a slow node is asked less
// often than twice a second.
constexpr auto kReceiptPollInterval = std::chrono::milliseconds(500);
// Keeps the deadline arithmetic far from overflow.
constexpr std::uint64_t kMaxWaitSecs = 100ull * 365 * 24 * 3600;

constexpr std::string_view kBalanceNotString = "expected hex string in balance response";
constexpr std::string_view kEthCallNotString = "expected hex string in eth_call response";
constexpr std::string_view kTxHashNotString = "expected tx hash in sendRawTransaction response";

// Returns 0 to 15, or -1 for any other character, which parse_u64_hex turns into its invalid digit
// error.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Base-16 text to u64 with the integer reader's error texts.
Result<std::uint64_t> parse_u64_hex(std::string_view text) {
    if (text.empty()) return fail(NetError::from_text("cannot parse integer from empty string"));
    // A lone "+" is kept, so it fails below as an invalid digit rather than as an empty string.
    if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return fail(NetError::from_text("invalid digit found in string"));
        // Shifting in another digit would push out the top four bits, so they must still be zero.
        // Sixteen f digits pass, since the value is below 2^60 before the last one; a seventeenth
        // digit is refused. Leading zeros never count towards the limit.
        if (value >> 60 != 0) return fail(NetError::from_text("number too large to fit in target type"));
        value = value << 4 | static_cast<std::uint64_t>(d);
    }
    return value;
}

// The reply's result; null or absent is an error unless `null_ok`.
Result<nlohmann::json> take_result(std::string_view method, RpcResponse reply, bool null_ok) {
    // The error is looked at before the result, so a reply that carries both counts as a failure.
    if (reply.error)
        return err(fmt::format("RPC error in {} ({}): {}", method, reply.error->code, reply.error->message));
    if (reply.result) return std::move(*reply.result);
    if (null_ok) return nlohmann::json();
    return fail(NetError::from_text(fmt::format("RPC response for {} missing result", method)));
}

// Hashes as the node writes them: hex text, letter case aside.
bool same_hash(std::string_view a, std::string_view b) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values, and this text comes from outside. The length test comes first because std::equal
    // reads b for the whole length of a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// How a node's refusal of a broadcast is read; the first row whose text the
// message holds wins. Held rows keep the payment's journal and look it up;
// only the rows of nothing-went-out remove it.
constexpr RefusalText kRefusalTexts[] = {
    // Held: the node has the transaction, or its nonce.
    {"already known", Refusal::AlreadyKnown},
    {"known transaction", Refusal::AlreadyKnown},
    {"already been processed", Refusal::AlreadyKnown},  // Solana
    {"nonce too low", Refusal::NonceTaken},
    // Another transaction of the sender holds the nonce in the pool: never signed over.
    {"replacement transaction underpriced", Refusal::NonceTaken},
    {"underpriced", Refusal::Underpriced},  // "transaction underpriced": under the pool's price
    {"less than block base fee", Refusal::Underpriced},
    // Nothing went out: no pool takes these bytes.
    {"insufficient funds", Refusal::NothingWentOut},
    {"insufficient lamports", Refusal::NothingWentOut},  // Solana
    {"invalid signature", Refusal::NothingWentOut},
    {"invalid sender", Refusal::NothingWentOut},
    {"signature verification failure", Refusal::NothingWentOut},  // Solana
    {"malformed", Refusal::NothingWentOut},
    {"failed to deserialize", Refusal::NothingWentOut},  // Solana
    {"simulation failed", Refusal::NothingWentOut},      // Solana's preflight: refused before it was forwarded
    {"rlp:", Refusal::NothingWentOut},  // the node could not decode the bytes
};

}  // namespace

// The ordered JSON type keeps the members in the order they are assigned here, so the request text
// has a fixed layout.
void to_json(nlohmann::ordered_json& j, const RpcRequest& r) {
    j = nlohmann::ordered_json::object();
    j["jsonrpc"] = r.jsonrpc;
    j["method"] = r.method;
    j["params"] = nlohmann::ordered_json(r.params);
    j["id"] = r.id;
}

Status read_json(const json::Value& v, RpcError& out) {
    json::RecordReader r(v, "struct RpcError");
    r.required("code", out.code);
    r.required("message", out.message);
    return r.finish();
}

// Result and error are both optional, so a reply with neither still reads as a record; take_result
// is what turns it into a value, a null or an error.
Status read_json(const json::Value& v, RpcResponse& out) {
    json::RecordReader r(v, "struct RpcResponse");
    r.required("jsonrpc", out.jsonrpc);
    r.optional("result", out.result);
    r.optional("error", out.error);
    r.required("id", out.id);
    return r.finish();
}

Status read_json(const json::Value& v, Log& out) {
    json::RecordReader r(v, "struct Log");
    r.required("address", out.address);
    r.required("topics", out.topics);
    r.required("data", out.data);
    return r.finish();
}

// Only the hash and the logs must be there. A receipt without block number, status or gas still
// reads, so callers have to check those fields before using them.
Status read_json(const json::Value& v, TransactionReceipt& out) {
    json::RecordReader r(v, "struct TransactionReceipt");
    r.required("transactionHash", out.transactionHash);
    r.optional("blockNumber", out.blockNumber);
    r.optional("status", out.status);
    r.optional("gasUsed", out.gasUsed);
    r.required("logs", out.logs);
    return r.finish();
}

// A reply that is no object, has no id, or has an id that does not read as an unsigned 64-bit
// number counts as not ours.
bool answers_request(const json::Value& reply, std::uint64_t id) {
    const json::Value* member = reply.is_object() ? reply.find("id") : nullptr;
    std::uint64_t named = 0;
    return member && json::read_value(*member, named) && named == id;
}

// Text that does not parse as JSON gives false, the same as a foreign id.
bool body_answers_request(std::string_view body, std::uint64_t id) {
    auto reply = json::parse(body);
    return reply && answers_request(*reply, id);
}

// Words the mismatch for the log and the caller: a missing id shows as "none", a readable one as
// its number, anything else by its description. Reply id 4 to request 5 gives "RPC reply id 4 does
// not match request id 5". The id is outside text, hence the cut to 80.
NetError id_mismatch(const json::Value& reply, std::uint64_t id) {
    const json::Value* member = reply.is_object() ? reply.find("id") : nullptr;
    std::uint64_t named = 0;
    std::string shown = !member                             ? std::string("none")
                        : json::read_value(*member, named) ? std::to_string(named)
                                                            : member->describe();
    return NetError::from_text(fmt::format("RPC reply id {} does not match request id {}", log::cut(shown, 80), id));
}

// Only an id mismatch leads to a second attempt; a transport error, a status outside 2xx, and a
// body that fails to parse or has the wrong shape end the call at once. As the same call may reach
// the node twice, this is for queries and not for broadcasts. The client and the counter are held
// by reference across suspension, so both must outlive the call. An empty shape function means any
// valid JSON will do.
asio::awaitable<CallReply> read_call(const http::HttpClient& http, std::atomic<std::uint64_t>& counter,
                                     std::string method, nlohmann::json params,
                                     std::function<Status(const json::Value&)> shape) {
    std::optional<NetError> mismatch;
    // Twice at most: the second on a connection of its own.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each attempt takes a new id, so a late reply to the first attempt cannot pass for an
        // answer to the second. The method and params are copied, not moved, because the second
        // attempt and the warning below need them again.
        RpcRequest body{.method = method, .params = params, .id = counter.fetch_add(1)};
        const std::uint64_t id = body.id;
        std::string text = json::to_compact(nlohmann::ordered_json(body));
        std::string path;  // the node URL itself
        std::function<bool(std::string_view)> answers = [id](std::string_view reply) {
            return body_answers_request(reply, id);
        };
        auto sent = co_await http.post_read_checked(path, std::move(text), std::move(answers), attempt > 0);
        // Status 0 marks a call for which no HTTP status is at hand.
        if (!sent) co_return CallReply{0, fail(std::move(sent.error()))};
        if (!http::is_2xx(sent->status))
            co_return CallReply{sent->status, err(fmt::format("POST {} returned {}: {}", path,
                                                              http::status_text(sent->status), sent->body))};
        auto reply = json::parse(sent->body);
        // The parse error or the shape error is settled before the id is compared, so past this
        // check the reply is known to hold a value and can be dereferenced.
        Status shaped = reply ? (shape ? shape(*reply) : Status{}) : Status(fail(std::move(reply.error())));
        if (!shaped)
            co_return CallReply{sent->status,
                                fail(extend_err(std::move(shaped.error()), "could not parse POST  response"))};
        if (answers_request(*reply, id)) co_return CallReply{sent->status, std::move(*reply)};
        mismatch = id_mismatch(*reply, id);
        spdlog::warn("{}: {} {}", method, mismatch->message.value_or(""),
                     attempt == 0 ? "(asking again on a new connection)" : "");
    }
    // The loop runs out only after two mismatches, so the error is set here, and it describes the
    // second reply.
    co_return CallReply{200, fail(std::move(*mismatch))};
}

// Grades a call that was posted once, where the main question is whether the node may have acted
// on it. NotSent is given only when the post failed at a stage other than waiting for the reply;
// Refused needs status 200 and our id; Answered needs a 2xx, our id and a result. Everything else
// is Unknown, which callers must treat as possibly done.
SentOnce sort_sent_once(std::string_view method, std::uint64_t id, http::PostOnce sent) {
    using Kind = SentOnce::Kind;
    if (sent.stage != http::PostOnce::Stage::Replied)
        return {sent.stage == http::PostOnce::Stage::NoReply ? Kind::Unknown : Kind::NotSent, {}, std::move(sent.error),
                0};
    const bool ok = http::is_2xx(sent.status);
    const auto returned = [&] {
        return NetError::from_text(fmt::format("POST  returned {}: {}", http::status_text(sent.status), sent.body));
    };
    // Outside text: through the reader and its depth limit; what does not
    // read is no JSON-RPC reply.
    auto parsed = json::parse(sent.body);
    // Reads a null member as absent, so a reply with "error": null beside a result is not taken
    // for a refusal.
    const auto member = [&](const char* name) -> const json::Value* {
        if (!parsed || !parsed->is_object()) return nullptr;
        const json::Value* found = parsed->find(name);
        return !found || found->is_null() ? nullptr : found;
    };
    // A reply to another call (or to none) says nothing about this one.
    const bool ours = member("jsonrpc") && answers_request(*parsed, id);
    if (ours) {
        // Only the node's own answer refuses: a gateway's 429 or 5xx may carry
        // a JSON-RPC error body after the node took the call.
        if (const json::Value* error = member("error"); error && error->is_object() && sent.status == 200) {
            // A refusal with odd fields is still a refusal: an unreadable code becomes 0 and a
            // message that is no string becomes "unknown". That text matches no row of the refusal
            // table, so it is classified as Other and the transaction gets looked up.
            const json::Value* code = error->find("code");
            const json::Value* message = error->find("message");
            std::int64_t number = 0;
            if (!code || !json::read_value(*code, number)) number = 0;
            return {Kind::Refused,
                    {},
                    NetError::from_text(fmt::format("RPC error in {} ({}): {}", method, number,
                                                    message && message->is_string() ? message->as_string()
                                                                                    : std::string("unknown"))),
                    sent.status};
        }
        // A null result is a result: what it means is the method's to say.
        if (const json::Value* result = parsed->find("result"); result && ok) {
            nlohmann::json value;
            if (json::read_value(*result, value)) return {Kind::Answered, std::move(value), {}, sent.status};
        }
    }
    // No JSON-RPC answer: a gateway's time-out, failure or refusal, a
    // redirect, or a 2xx that is none, may come after the node took it.
    NetError why = !ok                   ? returned()
                   : ours                ? NetError::from_text(fmt::format("RPC response for {} missing result", method))
                   : parsed && member("jsonrpc") ? id_mismatch(*parsed, id)
                                         : NetError::from_text("could not parse POST  response");
    // The reason is picked from the outside in: bad HTTP status first, then our reply without a
    // usable result, then a reply with another id, and last a body that is no JSON-RPC reply.
    return {Kind::Unknown, {}, std::move(why), sent.status};
}

// Only the message is lowered, so the table's texts must be in lower case to match. Row order
// matters too: "replacement transaction underpriced" also holds "underpriced" and gives NonceTaken
// only because its longer row comes first.
Refusal classify_refusal(std::string_view message) {
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string said = lower(message);
    for (const RefusalText& row : refusal_texts())
        if (said.find(row.text) != std::string::npos) return row.kind;
    return Refusal::Other;
}

std::span<const RefusalText> refusal_texts() { return kRefusalTexts; }

// Turns a graded call into Taken, Failed or Unknown. Failed drops the transaction's id, while
// Unknown keeps it so that the caller can look it up. An empty own id means the caller has none to
// compare, and the node's answer is then taken as the id.
Broadcast settle_broadcast(SentOnce sent, std::string own, std::string_view no_id) {
    using Outcome = Broadcast::Outcome;
    switch (sent.kind) {
        case SentOnce::Kind::Answered: {
            // This covers a null result as well: the node answered but named no transaction, so
            // whether it took this one stays open.
            if (!sent.result.is_string())
                return Broadcast{Outcome::Unknown, std::move(own), NetError::from_text(std::string(no_id)),
                                 sent.status};
            std::string named = sent.result.get<std::string>();
            if (own.empty()) return Broadcast{Outcome::Taken, std::move(named), {}, sent.status};
            // The id is handed back in our own spelling, not the node's, so later text comparisons
            // do not depend on the node's letter case.
            if (same_hash(named, own)) return Broadcast{Outcome::Taken, std::move(own), {}, sent.status};
            // The id is the transaction's own by its bytes: an answer naming
            // another is not about ours, which is looked up under its own.
            std::string why = fmt::format("the node answered the broadcast of {} with another id: {}", own,
                                          log::cut(named));
            spdlog::error("{}", why);
            return Broadcast{Outcome::Unknown, std::move(own), NetError::from_text(std::move(why)), sent.status};
        }
        case SentOnce::Kind::NotSent: return Broadcast{Outcome::Failed, {}, std::move(sent.error), 0};
        case SentOnce::Kind::Unknown:
            return Broadcast{Outcome::Unknown, std::move(own), std::move(sent.error), sent.status};
        case SentOnce::Kind::Refused: break;
    }
    // Only a refusal that proves nothing went out settles it here; one that
    // says the node holds it, or its nonce, and any other, is looked up, as
    // a lookup that lags may answer null for what the node has.
    const Refusal said = classify_refusal(sent.error.message.value_or(""));
    // For example, "insufficient funds for gas" ends as Failed, while "nonce too low" falls
    // through to Unknown with the id kept and NonceTaken as the reason.
    if (said == Refusal::NothingWentOut) return Broadcast{Outcome::Failed, {}, std::move(sent.error), sent.status, said};
    return Broadcast{Outcome::Unknown, std::move(own), std::move(sent.error), sent.status, said};
}

// Needs only the signed bytes, so the id is known before anything is sent and does not depend on
// the node's answer.
std::string transaction_hash(std::span<const std::uint8_t> raw) {
    return evm::bytes_to_hexadecimal(crypto::keccak256(raw));
}

// Gives 26 for "0x1a" and also for "1a", as the prefix is optional. A bare "0x" leaves nothing to
// read and fails with the empty string error, so it is not taken as zero.
Result<std::uint64_t> parse_hex_u64(const nlohmann::json& value) {
    if (!value.is_string()) return fail(NetError::from_text("expected hex string in RPC response"));
    std::string_view text = value.get_ref<const std::string&>();
    while (text.starts_with("0x")) text.remove_prefix(2);
    return extend_err(parse_u64_hex(text), "could not parse hex u64 from RPC response");
}

EvmRpcClient::EvmRpcClient(asio::any_io_executor executor, std::string_view url)
    : http_(std::move(executor), url) {}

EvmRpcClient EvmRpcClient::with_timeout(asio::any_io_executor executor, std::string_view url,
                                        std::uint64_t timeout_secs) {
    return EvmRpcClient(http::HttpClient::with_timeout(std::move(executor), url, timeout_secs));
}

EvmRpcClient EvmRpcClient::with_timeout(asio::any_io_executor executor, std::string_view url,
                                        std::chrono::milliseconds timeout) {
    return EvmRpcClient(http::HttpClient::with_timeout(std::move(executor), url, timeout));
}

// Hands back the raw reply along with its HTTP status, which request drops and lookup_transaction
// needs. The shape function reads the record only to check it, so a malformed reply already fails
// inside read_call; callers read it again for its values.
asio::awaitable<CallReply> EvmRpcClient::exchange(std::string method, nlohmann::json params) {
    std::function<Status(const json::Value&)> shape = [](const json::Value& reply) -> Status {
        FU_CHECK(json::read_record<RpcResponse>(reply));
        return {};
    };
    co_return co_await read_call(http_, next_id_, std::move(method), std::move(params), std::move(shape));
}

asio::awaitable<Result<RpcResponse>> EvmRpcClient::request(std::string method, nlohmann::json params) {
    auto exchanged = co_await exchange(std::move(method), std::move(params));
    if (!exchanged.reply) co_return fail(std::move(exchanged.reply.error()));
    co_return json::read_record<RpcResponse>(*exchanged.reply);
}

asio::awaitable<Result<nlohmann::json>> EvmRpcClient::call(std::string method, nlohmann::json params) {
    // The method is copied into the request because take_result still needs it for its error texts
    // after the reply has come.
    FU_CO_TRY(RpcResponse reply, co_await request(method, std::move(params)));
    co_return take_result(method, std::move(reply), false);
}

// The not_string text is only viewed while the call is suspended, so it must point to storage that
// lasts; the callers here pass constants.
asio::awaitable<Result<std::string>> EvmRpcClient::call_for_string(std::string method, nlohmann::json params,
                                                                   std::string_view not_string) {
    FU_CO_TRY(nlohmann::json result, co_await call(std::move(method), std::move(params)));
    if (!result.is_string()) co_return fail(NetError::from_text(std::string(not_string)));
    co_return result.get<std::string>();
}

// The balance stays hex text. In wei, an unsigned 64-bit number ends at about 18.4 ether, so
// parse_hex_u64 would refuse larger balances.
asio::awaitable<Result<std::string>> EvmRpcClient::get_balance(std::string address) {
    std::string method = "eth_getBalance";
    nlohmann::json params = nlohmann::json::array({std::move(address), "latest"});
    co_return co_await call_for_string(std::move(method), std::move(params), kBalanceNotString);
}

asio::awaitable<Result<std::string>> EvmRpcClient::eth_call(std::string to, std::string data) {
    std::string method = "eth_call";
    nlohmann::json call_object = {{"to", std::move(to)}, {"data", std::move(data)}};
    nlohmann::json params = nlohmann::json::array({std::move(call_object), "latest"});
    co_return co_await call_for_string(std::move(method), std::move(params), kEthCallNotString);
}

// Latest counts mined transactions only, while pending adds those waiting in the node's pool. With
// five mined and two waiting, they give 5 and 7, and a new transaction that should queue behind
// the others takes nonce 7.
asio::awaitable<Result<std::uint64_t>> EvmRpcClient::get_transaction_count(std::string address, CountTag tag) {
    std::string method = "eth_getTransactionCount";
    nlohmann::json params =
        nlohmann::json::array({std::move(address), tag == CountTag::Pending ? "pending" : "latest"});
    FU_CO_TRY(nlohmann::json result, co_await call(std::move(method), std::move(params)));
    co_return parse_hex_u64(result);
}

asio::awaitable<Result<std::uint64_t>> EvmRpcClient::gas_price() {
    std::string method = "eth_gasPrice";
    nlohmann::json params = nlohmann::json::array();
    FU_CO_TRY(nlohmann::json result, co_await call(std::move(method), std::move(params)));
    co_return parse_hex_u64(result);
}

asio::awaitable<Result<std::uint64_t>> EvmRpcClient::block_number() {
    FU_CO_TRY(nlohmann::json result, co_await call("eth_blockNumber", nlohmann::json::array()));
    co_return parse_hex_u64(result);
}

// Has no retry loop: a reply with a foreign id comes back as Unknown instead of being asked for
// again, because a second post could repeat the effect of the first.
asio::awaitable<SentOnce> EvmRpcClient::call_once(std::string method, nlohmann::json params) {
    RpcRequest body{.method = method, .params = std::move(params), .id = next_id_.fetch_add(1)};
    const std::uint64_t id = body.id;
    std::string text = json::to_compact(nlohmann::ordered_json(body));
    std::string path;  // the node URL itself
    auto sent = co_await http_.post_once(std::move(path), std::move(text));
    co_return sort_sent_once(method, id, std::move(sent));
}

// Every outcome but an answer becomes a plain error, and the kind is lost. An error from here
// therefore does not prove that the transaction stayed unsent; broadcast_raw_transaction keeps
// that distinction.
asio::awaitable<Result<std::string>> EvmRpcClient::send_raw_transaction(std::string raw_hex) {
    nlohmann::json params = nlohmann::json::array({std::move(raw_hex)});
    auto sent = co_await call_once("eth_sendRawTransaction", std::move(params));
    if (sent.kind != SentOnce::Kind::Answered) co_return fail(std::move(sent.error));
    if (sent.result.is_null())
        co_return fail(NetError::from_text("RPC response for eth_sendRawTransaction missing result"));
    if (!sent.result.is_string()) co_return fail(NetError::from_text(std::string(kTxHashNotString)));
    co_return sent.result.get<std::string>();
}

asio::awaitable<Broadcast> EvmRpcClient::broadcast_raw_transaction(std::span<const std::uint8_t> raw) {
    // Computed before the call, so even a broadcast that gets no reply leaves an id to look up.
    // The raw bytes are viewed, not copied, and must live until the coroutine has started and
    // encoded them.
    std::string own = transaction_hash(raw);
    nlohmann::json params = nlohmann::json::array({evm::bytes_to_hexadecimal(raw)});
    auto sent = co_await call_once("eth_sendRawTransaction", std::move(params));
    co_return settle_broadcast(std::move(sent), std::move(own), kTxHashNotString);
}

// NotKnown is reported only when the node itself answered null. Transport failures, bad statuses
// and RPC errors all become NoAnswer, so a node in trouble is not mistaken for one that lacks the
// transaction. An RPC error sent with status 200 gives NoAnswer with status 200.
asio::awaitable<Lookup> EvmRpcClient::lookup_transaction(std::string hash) {
    const std::string method = "eth_getTransactionByHash";
    nlohmann::json params = nlohmann::json::array({std::move(hash)});
    auto exchanged = co_await exchange(method, std::move(params));
    Result<nlohmann::json> result =
        !exchanged.reply ? Result<nlohmann::json>(fail(std::move(exchanged.reply.error())))
                         : [&]() -> Result<nlohmann::json> {
                               // The lambda confines the early exit of FU_TRY to this expression,
                               // so a failure lands in the result and is returned with its status
                               // below.
                               FU_TRY(RpcResponse reply, json::read_record<RpcResponse>(*exchanged.reply));
                               return take_result(method, std::move(reply), true);
                           }();
    if (!result) co_return Lookup{Lookup::Kind::NoAnswer, exchanged.status, std::move(result.error())};
    co_return Lookup{result->is_null() ? Lookup::Kind::NotKnown : Lookup::Kind::Known, exchanged.status, {}};
}

asio::awaitable<Result<bool>> EvmRpcClient::knows_transaction(std::string hash) {
    const Lookup found = co_await lookup_transaction(std::move(hash));
    // No answer must surface as an error; returning false would claim that the node lacks the
    // transaction.
    if (found.kind == Lookup::Kind::NoAnswer) co_return fail(found.error);
    co_return found.kind == Lookup::Kind::Known;
}

// An empty optional means that the node has no receipt yet, which is a success and not an error. A
// returned receipt says that the transaction was mined, not that it succeeded; its status field
// tells that.
asio::awaitable<Result<std::optional<TransactionReceipt>>> EvmRpcClient::get_receipt(std::string hash) {
    const std::string method = "eth_getTransactionReceipt";
    // The hash is copied here because it is compared with the receipt's own hash further down.
    nlohmann::json params = nlohmann::json::array({hash});
    FU_CO_TRY(RpcResponse reply, co_await request(method, std::move(params)));
    FU_CO_TRY(nlohmann::json result, take_result(method, std::move(reply), true));
    if (result.is_null()) co_return std::optional<TransactionReceipt>();
    auto receipt = json::read_record<TransactionReceipt>(result);
    if (!receipt) co_return fail(extend_err(std::move(receipt.error()), "could not parse transaction receipt"));
    // Another transaction's receipt says nothing of ours.
    if (!same_hash(receipt->transactionHash, hash))
        co_return fail(NetError::from_text(
            fmt::format("the node answered with the receipt of {}", log::cut(receipt->transactionHash))));
    co_return std::optional<TransactionReceipt>(std::move(*receipt));
}

// Gives nothing once the time is up, and a timeout of 0 returns without asking at all. Clock and
// sleep both come from the pacer, which is held by reference and must outlive the wait. A receipt
// with a failed status ends the wait too.
asio::awaitable<std::optional<TransactionReceipt>> EvmRpcClient::wait_for_receipt(std::string hash,
                                                                                  std::uint64_t timeout_secs,
                                                                                  const async::Pacer& pacer) {
    const auto start = pacer.now();
    const auto limit = std::chrono::seconds(std::min(timeout_secs, kMaxWaitSecs));
    // Bounded by the deadline, which is looked at before every query.
    for (;;) {
        // The limit is not applied to a query already under way, so the call can return later than
        // the timeout. With a limit of 1 second and instant replies, queries go out at about 0 and
        // 0.5 seconds, and the check at 1 second gives up.
        if (pacer.now() - start >= limit) co_return std::nullopt;
        auto receipt = co_await get_receipt(hash);
        if (receipt && *receipt) co_return std::move(**receipt);
        // A failed query does not end the wait, as a later one may succeed. The caller sees such
        // errors only in the log; if they go on to the deadline, the result is the same as for a
        // transaction that was never mined.
        if (!receipt) spdlog::warn("receipt poll error for {}: {}, retrying...", hash, receipt.error().to_string());
        co_await pacer.sleep(kReceiptPollInterval);
    }
}

}  // namespace fennimar_utils::rpc
