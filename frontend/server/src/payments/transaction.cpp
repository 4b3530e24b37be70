#include "payments/transaction.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "fennimar_utils/evm_abi.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/rpc.hpp"
#include "mining/task.hpp"
#include "payments/overrides.hpp"

namespace velantrine::server::payments::transaction {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace evm = fennimar_utils::evm;
namespace solana = fennimar_utils::solana;
using fu::extend_err;

namespace {

constexpr std::uint64_t kSolanaRequestTimeoutSecs = 15;
constexpr auto kSolanaPollInterval = std::chrono::seconds(1);
constexpr std::uint8_t kNativeDecimals = 18;
constexpr std::uint8_t kSolDecimals = 9;

// One sender on one chain. Holding `turn` from the nonce query to the
// broadcast keeps two transfers from taking the same nonce; `last_sent`
// covers a node whose count lags behind what it has just accepted, and goes
// only on a verdict: the node's count passed it, or its nonce is free again.
struct NonceLane {
    struct Sent {
        std::uint64_t nonce = 0;
        std::string hash;
        evm::Bytes raw;                  // the signed bytes, broadcast again when the node dropped them
        evm::Eip1559Transaction tx;      // unsigned, for a re-sign at a higher fee
        std::function<fu::Status(const std::string&, const std::string&, const std::string&)> rejournal;
        // Set by its own send, outside the turn, once its receipt came: the
        // nonce is spent for good.
        std::shared_ptr<std::atomic<bool>> spent = std::make_shared<std::atomic<bool>>(false);
    };
    mining::AsyncMutex turn;
    std::optional<Sent> last_sent;  // touched only while `turn` is held
};

struct NonceLanes {
    std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<NonceLane>> lanes;
};
NonceLanes& nonce_lanes() {
    static NonceLanes all;
    return all;
}

std::shared_ptr<NonceLane> nonce_lane(std::uint64_t chain_id, const std::string& sender) {
    std::string key = sender;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto& all = nonce_lanes();
    std::lock_guard lock(all.mutex);
    auto& lane = all.lanes[{chain_id, std::move(key)}];
    if (!lane) lane = std::make_shared<NonceLane>();
    return lane;
}

std::atomic<std::size_t> turn_waiters{0};

bool caller_has_gone(const SendHooks& hooks) { return hooks.caller_gone && hooks.caller_gone(); }

constexpr std::string_view kCallerGone = "the caller went away before the transaction was sent";
constexpr std::string_view kNotRecorded = "recording the transaction before sending it; not sent";
constexpr auto kEvmLookupInterval = std::chrono::milliseconds(500);
// Lookups of the lane's last broadcast, paced, before a send gives up.
constexpr int kLaneLookups = 3;

// The unsigned transaction of signed bytes this code wrote (type 2, empty
// access list); anything else, or bytes that do not encode back to
// themselves, is none.
std::optional<evm::Eip1559Transaction> unsigned_of(ByteView raw) {
    std::size_t pos = 1;
    // The length of the item at `pos`, its payload then starting at `pos`.
    const auto head = [&](bool& list) -> std::optional<std::size_t> {
        if (pos >= raw.size()) return std::nullopt;
        const std::uint8_t b = raw[pos];
        list = b >= 0xc0;
        const std::uint8_t base = list ? 0xc0 : 0x80;
        if (!list && b < 0x80) return 1;
        if (b - base <= 55) {
            ++pos;
            return static_cast<std::size_t>(b - base);
        }
        const auto n = static_cast<std::size_t>(b - base - 55);
        if (n > 4 || pos + 1 + n > raw.size()) return std::nullopt;
        std::size_t length = 0;
        for (std::size_t i = 1; i <= n; ++i) length = length << 8 | raw[pos + i];
        pos += 1 + n;
        return length;
    };
    bool list = false;
    if (raw.empty() || raw[0] != 0x02) return std::nullopt;
    const auto outer = head(list);
    if (!outer || !list || pos + *outer != raw.size()) return std::nullopt;
    std::vector<evm::Bytes> items;
    while (pos < raw.size()) {
        const auto length = head(list);
        if (!length || pos + *length > raw.size() || (list && *length != 0)) return std::nullopt;
        items.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                           raw.begin() + static_cast<std::ptrdiff_t>(pos + *length));
        pos += *length;
    }
    if (items.size() != 12 || items[5].size() != 20) return std::nullopt;
    const auto number = [](const evm::Bytes& b) -> std::optional<std::uint64_t> {
        if (b.size() > 8) return std::nullopt;
        std::uint64_t v = 0;
        for (const std::uint8_t x : b) v = v << 8 | x;
        return v;
    };
    const auto word = [](const evm::Bytes& b) -> std::optional<evm::U256> {
        if (b.size() > 32) return std::nullopt;
        evm::U256 v{};
        std::copy(b.begin(), b.end(), v.end() - static_cast<std::ptrdiff_t>(b.size()));
        return v;
    };
    evm::Eip1559Transaction tx;
    const auto chain = number(items[0]), nonce = number(items[1]), tip = number(items[2]), fee = number(items[3]),
               gas = number(items[4]), parity = number(items[9]);
    const auto value = word(items[6]), r = word(items[10]), sig_s = word(items[11]);
    if (!chain || !nonce || !tip || !fee || !gas || !parity || !value || !r || !sig_s) return std::nullopt;
    tx.chain_id = *chain;
    tx.nonce = *nonce;
    tx.max_priority_fee_per_gas = *tip;
    tx.max_fee_per_gas = *fee;
    tx.gas_limit = *gas;
    std::copy(items[5].begin(), items[5].end(), tx.to.begin());
    tx.value = *value;
    tx.data = items[7];
    const evm::Bytes again = tx.encode_signed(*parity, *r, *sig_s);
    if (!std::ranges::equal(again, raw)) return std::nullopt;
    return tx;
}

// A lane that knows no broadcast of its own (a new process) takes the
// sender's last payment still awaiting the chain, as if sent here.
void seed_lane(NonceLane& lane, const std::string& from, std::uint64_t chain_id, const SendHooks& hooks) {
    if (lane.last_sent || !hooks.held) return;
    const auto held = hooks.held(from, chain_id);
    if (!held) return;
    auto raw = evm::hexadecimal_to_bytes(*held);
    const auto tx = raw ? unsigned_of(*raw) : std::nullopt;
    if (!tx || tx->chain_id != chain_id) {
        spdlog::warn("The journaled bytes of the last payment from {} do not read back; not taken", from);
        return;
    }
    const std::string hash = fu::rpc::transaction_hash(*raw);
    spdlog::info("Last payment from {} on chain {} still awaits the chain: {} (nonce {})", from, chain_id, hash,
                 tx->nonce);
    lane.last_sent = NonceLane::Sent{tx->nonce, hash, std::move(*raw), *tx, hooks.rejournal};
}

// The fee of a payment signed again: the node's price now, and past the
// replacement margin nodes ask over the fee it had.
std::uint64_t raised_fee(std::uint64_t now, std::uint64_t before) { return std::max(now, before + before / 8 + 1); }

// The lane's last broadcast is unknown to the node while the node's count
// has not passed it: its held bytes go out again. The node taking them, or
// answering it has them or their nonce, keeps the nonce after it; a refusal
// of their fee signs the same payment again at the current fee, journaled
// under the same record; a refusal that proves nothing went out frees its
// nonce for the next send. Anything else signs nothing over it.
asio::awaitable<Result<std::uint64_t>> broadcast_held(fu::rpc::EvmRpcClient& client, NonceLane& lane,
                                                      std::uint64_t count, ByteView key) {
    using fu::rpc::Refusal;
    using Outcome = fu::rpc::Broadcast::Outcome;
    NonceLane::Sent& last = *lane.last_sent;
    const auto again = co_await client.broadcast_raw_transaction(last.raw);
    if (again.outcome == Outcome::Taken || again.refusal == Refusal::AlreadyKnown ||
        again.refusal == Refusal::NonceTaken) {
        spdlog::warn("Node did not know transaction {} (nonce {}); broadcast again: {}", last.hash, last.nonce,
                     again.outcome == Outcome::Taken ? std::string("taken") : again.error.to_string());
        co_return last.nonce + 1;
    }
    if (again.refusal == Refusal::NothingWentOut) {
        spdlog::warn("Node refuses transaction {} (nonce {}) again ({}); its nonce goes to the next send", last.hash,
                     last.nonce, again.error.to_string());
        lane.last_sent.reset();
        co_return count;
    }
    if (again.refusal != Refusal::Underpriced)
        co_return fu::err(fmt::format("could not broadcast the last transaction {} (nonce {}) again: {}; not signing "
                                      "over it",
                                      last.hash, last.nonce, again.error.to_string()));
    auto price = co_await client.gas_price();
    if (!price) co_return fu::fail(extend_err(std::move(price.error()), "querying gas price"));
    evm::Eip1559Transaction tx = last.tx;
    tx.max_fee_per_gas = raised_fee(*price, last.tx.max_fee_per_gas);
    tx.max_priority_fee_per_gas = std::min(tx.max_fee_per_gas, raised_fee(*price / 2, last.tx.max_priority_fee_per_gas));
    auto raw = tx.sign(key);
    if (!raw) co_return fu::fail(extend_err(std::move(raw.error()), "signing transaction"));
    const std::string hash = fu::rpc::transaction_hash(*raw);
    if (last.rejournal) {
        auto saved = last.rejournal(last.hash, hash, evm::bytes_to_hexadecimal(*raw));
        if (!saved) co_return fu::fail(extend_err(std::move(saved.error()), kNotRecorded));
    }
    spdlog::warn("Transaction {} (nonce {}) fell under the node's fee; signed again at {} as {}", last.hash,
                 last.nonce, tx.max_fee_per_gas, hash);
    const auto replaced = co_await client.broadcast_raw_transaction(*raw);
    if (replaced.outcome == Outcome::Failed) {
        spdlog::warn("Node refused the replacement {} ({}); its nonce goes to the next send", hash,
                     replaced.error.to_string());
        lane.last_sent.reset();
        co_return count;
    }
    last = NonceLane::Sent{last.nonce, hash, std::move(*raw), tx, last.rejournal, last.spent};
    co_return last.nonce + 1;
}

// One past our last broadcast while the node has that transaction, or takes
// it again (a pool count that lags must not hand its nonce out again); the
// node's pending count once that passed it. Asks the node only when the two
// differ; when a few lookups in a row get no answer, nothing is signed.
asio::awaitable<Result<std::uint64_t>> next_nonce(fu::rpc::EvmRpcClient& client, NonceLane& lane,
                                                  std::uint64_t count, const fu::async::Pacer& pacing, ByteView key) {
    if (!lane.last_sent || lane.last_sent->nonce + 1 <= count) co_return count;
    if (lane.last_sent->spent->load()) co_return lane.last_sent->nonce + 1;
    const std::string hash = lane.last_sent->hash;
    const std::uint64_t nonce = lane.last_sent->nonce;
    fu::rpc::Lookup known;
    for (int attempt = 0; attempt < kLaneLookups; ++attempt) {
        if (attempt > 0) co_await pacing.sleep(kEvmLookupInterval);
        known = co_await client.lookup_transaction(hash);
        switch (known.kind) {
            case fu::rpc::Lookup::Kind::Known: co_return nonce + 1;
            case fu::rpc::Lookup::Kind::NotKnown: co_return co_await broadcast_held(client, lane, count, key);
            case fu::rpc::Lookup::Kind::NoAnswer: break;
        }
    }
    co_return fu::err(fmt::format("could not look up the last transaction {} (nonce {}): {}; not signing over it",
                                  hash, nonce, known.error.to_string()));
}

// Lookups in a row refused with the broadcast's own refusal that end the
// wait early: the gateway refuses us, not the transaction.
constexpr int kSameRefusalsToGiveUp = 3;

bool is_gateway_refusal(int status) { return status == 401 || status == 403 || status == 407 || status == 429; }

enum class Seen { Sent, NotSent, Unknown };

// A broadcast that may have gone out: asks for it under its own hash until
// the node knows it or the budget is spent. Not sent only when the node
// answered that it does not know it, more than once and at the end.
asio::awaitable<Seen> wait_until_known(fu::rpc::EvmRpcClient& client, const std::string& hash,
                                       const fu::async::Pacer& pacing, std::chrono::seconds budget,
                                       int refused_status) {
    using Kind = fu::rpc::Lookup::Kind;
    const auto start = pacing.now();
    int not_known = 0;
    int same_refusals = 0;
    // Bounded by the budget, looked at after every lookup.
    for (;;) {
        const bool last = pacing.now() - start >= budget;
        const fu::rpc::Lookup found = co_await client.lookup_transaction(hash);
        if (found.kind == Kind::Known) co_return Seen::Sent;
        if (found.kind == Kind::NotKnown) {
            ++not_known;
            same_refusals = 0;
        } else {
            spdlog::warn("Looking up transaction {} failed: {}", hash, found.error.to_string());
            same_refusals = is_gateway_refusal(refused_status) && found.status == refused_status ? same_refusals + 1 : 0;
            if (same_refusals >= kSameRefusalsToGiveUp) co_return Seen::Unknown;
        }
        if (last) co_return found.kind == Kind::NotKnown && not_known >= 2 ? Seen::NotSent : Seen::Unknown;
        co_await pacing.sleep(kEvmLookupInterval);
    }
}

// Nonce, fees, signature and broadcast of a transaction whose chain id, gas
// limit, recipient, value and data are set; then the receipt wait.
asio::awaitable<Result<Sent>> sign_and_send(ByteView key, const std::string& from, evm::Eip1559Transaction tx,
                                            std::string rpc_url, std::string broadcast_line, const SendHooks& hooks) {
    auto executor = co_await asio::this_coro::executor;
    const auto timeout = evm_request_timeout();
    auto client = fu::rpc::EvmRpcClient::with_timeout(executor, rpc_url, timeout);
    auto lane = nonce_lane(tx.chain_id, from);
    {
        struct InLine {
            InLine() { turn_waiters += 1; }
            ~InLine() { turn_waiters -= 1; }
        } in_line;
        co_await lane->turn.lock();
    }
    std::optional<mining::AsyncMutex::Guard> held(std::in_place, lane->turn);
    if (caller_has_gone(hooks)) co_return fu::err(std::string(kCallerGone));

    auto count = co_await client.get_transaction_count(from);
    if (!count) co_return fu::fail(extend_err(std::move(count.error()), "querying nonce"));
    auto pacing = pacer();
    seed_lane(*lane, from, tx.chain_id, hooks);
    auto nonce = co_await next_nonce(client, *lane, *count, *pacing, key);
    if (!nonce) co_return fu::fail(extend_err(std::move(nonce.error()), "querying nonce"));
    tx.nonce = *nonce;

    auto gas_price = co_await client.gas_price();
    if (!gas_price) co_return fu::fail(extend_err(std::move(gas_price.error()), "querying gas price"));
    tx.max_priority_fee_per_gas = *gas_price / 2;
    tx.max_fee_per_gas = *gas_price;

    auto raw = tx.sign(key);
    if (!raw) co_return fu::fail(extend_err(std::move(raw.error()), "signing transaction"));
    if (caller_has_gone(hooks)) co_return fu::err(std::string(kCallerGone));
    const std::string hash = fu::rpc::transaction_hash(*raw);
    if (hooks.journal) {
        auto saved = hooks.journal(Journal{hash, from, tx.chain_id, tx.nonce, evm::bytes_to_hexadecimal(*raw)});
        if (!saved) co_return fu::fail(extend_err(std::move(saved.error()), kNotRecorded));
    }

    // Until the node's count passes it, the next send asks for this one
    // first; a stop during the broadcast leaves it so.
    const auto receipt_came = std::make_shared<std::atomic<bool>>(false);
    std::optional<NonceLane::Sent> before =
        std::exchange(lane->last_sent, NonceLane::Sent{tx.nonce, hash, *raw, tx, hooks.rejournal, receipt_came});
    spdlog::info("{}", broadcast_line);
    auto sent = co_await client.broadcast_raw_transaction(*raw);
    using Outcome = fu::rpc::Broadcast::Outcome;
    if (sent.outcome == Outcome::Failed) {
        // Nothing went out: its nonce is free, the sends before it stay known.
        lane->last_sent = std::move(before);
        if (hooks.unjournal) hooks.unjournal(hash);
        co_return fu::fail(extend_err(std::move(sent.error), "broadcasting transaction"));
    }
    const bool answered = sent.outcome == Outcome::Taken;
    if (!answered)
        spdlog::warn("No answer to the broadcast of {} ({}); looking it up", hash, sent.error.to_string());
    if (answered) held.reset();
    spdlog::info("Transaction broadcast: {}", hash);

    const auto start = pacing->now();
    const auto budget = std::chrono::seconds(kConfirmationBudgetSecs);
    if (!answered) {
        // The wallet's next send waits in the lane until this nonce is known
        // to be taken, or known to be free again.
        const Seen seen = co_await wait_until_known(client, hash, *pacing, budget, sent.status);
        if (seen == Seen::NotSent) {
            // No verdict: the lane keeps it, and the next send broadcasts
            // its bytes again before it takes a nonce.
            held.reset();
            spdlog::warn("Transaction {} is unknown to the node after {}s; kept until the chain settles it", hash,
                         kConfirmationBudgetSecs);
            co_return Sent{hash, Sent::Standing::Unseen};
        }
        held.reset();
        if (seen == Seen::Unknown) {
            spdlog::warn("Transaction {}: the node could not be asked whether it went out ({})", hash,
                         sent.error.to_string());
            co_return Sent{hash, Sent::Standing::Unknown};
        }
    }
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(pacing->now() - start);
    const std::uint64_t left = spent >= budget ? 0 : static_cast<std::uint64_t>((budget - spent).count());
    auto receipt = co_await client.wait_for_receipt(hash, left, *pacing);
    if (!receipt) {
        spdlog::warn("Transaction {} broadcast but not confirmed within 60s", hash);
        co_return Sent{hash, Sent::Standing::NotYetMined};
    }
    // Mined, or failed on chain: either way its nonce is spent.
    *receipt_came = true;
    if (evm_verdict(*receipt) != ChainVerdict::Mined)
        co_return fu::err(fmt::format("transaction {} failed with status {}", hash, receipt->status.value_or("0x0")));
    spdlog::info("Transaction confirmed: {}", hash);
    co_return Sent{hash, Sent::Standing::Mined};
}

// Whether the recipient needs its token account created: only when the node
// shows it holds none. A failed query says no, like an existing account.
asio::awaitable<bool> needs_token_account(solana::SolanaRpcClient& client, const std::string& owner,
                                          const std::string& mint) {
    nlohmann::json params = nlohmann::json::array(
        {owner, {{"mint", mint}}, {{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}});
    auto result = co_await client.call("getTokenAccountsByOwner", std::move(params));
    if (!result) co_return false;
    const nlohmann::json* value = result->is_object() && result->contains("value") ? &(*result)["value"] : nullptr;
    if (!value || !value->is_array() || value->empty()) co_return true;
    const nlohmann::json& first = value->front();
    if (!first.is_object() || !first.contains("pubkey")) co_return true;
    const nlohmann::json* at = &first;
    for (const char* step : {"account", "data", "parsed", "info", "tokenAmount"}) {
        if (!at->is_object() || !at->contains(step)) co_return true;
        at = &(*at)[step];
    }
    for (const char* member : {"amount", "decimals", "uiAmountString"})
        if (!at->is_object() || !at->contains(member)) co_return true;
    co_return false;
}

asio::awaitable<Result<Sent>> wait_for_signature(solana::SolanaRpcClient& client, std::string signature,
                                                 bool unknown, fu::NetError why);

asio::awaitable<Result<Sent>> broadcast_solana(solana::SolanaRpcClient& client, const std::string& from,
                                               solana::Bytes wire, const SendHooks& hooks) {
    const std::string signature = solana::first_signature(wire);
    if (hooks.journal) {
        auto saved = hooks.journal(Journal{signature, from, 0, std::nullopt, {}});
        if (!saved) co_return fu::fail(extend_err(std::move(saved.error()), kNotRecorded));
    }
    auto sent = co_await client.broadcast_transaction(std::move(wire));
    using Outcome = fu::rpc::Broadcast::Outcome;
    if (sent.outcome == Outcome::Failed) {
        if (hooks.unjournal) hooks.unjournal(signature);
        co_return fu::fail(std::move(sent.error));
    }
    const bool unknown = sent.outcome == Outcome::Unknown;
    if (unknown)
        spdlog::warn("No answer to the broadcast of {} ({}); waiting for it as broadcast", signature,
                     sent.error.to_string());
    spdlog::info("Solana transaction broadcast: {}", signature);
    co_return co_await wait_for_signature(client, signature, unknown, std::move(sent.error));
}

}  // namespace

void reset_nonce_lanes_for_testing() {
    auto& all = nonce_lanes();
    std::lock_guard lock(all.mutex);
    all.lanes.clear();
}

std::size_t waiting_for_turn() { return turn_waiters.load(); }

bool converts_to_zero(wallet::chain::ChainFamily family, bool is_native, std::uint64_t chain_id,
                      std::string_view amount) {
    if (amount.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return true;
    const std::string text(amount);
    if (family == wallet::chain::ChainFamily::Solana) {
        const std::uint8_t decimals =
            is_native ? kSolDecimals : wallet::chain::Token{}.decimals(wallet::chain::solana_network().chain_id);
        const auto units = solana::amount_to_raw(text, decimals);
        return units && *units == 0;
    }
    const std::uint8_t decimals = is_native ? kNativeDecimals : wallet::chain::Token{}.decimals(chain_id);
    const auto units = evm::amount_to_u256(text, decimals);
    return units && *units == evm::U256{};
}

asio::awaitable<Result<Sent>> transfer_native(ByteView key, std::string from, std::string to,
                                                     std::string amount, std::string rpc_url, std::uint64_t chain_id,
                                                     std::uint64_t gas_limit, SendHooks hooks) {
    FU_CO_TRY(evm::Address recipient, evm::parse_address(to));
    FU_CO_TRY(evm::U256 value, evm::amount_to_u256(amount, kNativeDecimals));
    evm::Eip1559Transaction tx;
    tx.chain_id = chain_id;
    tx.gas_limit = gas_limit;
    tx.to = recipient;
    tx.value = value;
    std::string line = fmt::format("Broadcasting native transfer: {} -> {} ({}) gas_limit={}", from, to,
                                   evm::u256_to_amount(value, kNativeDecimals), gas_limit);
    co_return co_await sign_and_send(key, from, std::move(tx), std::move(rpc_url), std::move(line), hooks);
}

asio::awaitable<Result<Sent>> transfer_stablecoin(ByteView key, std::string from, std::string to,
                                                         wallet::chain::Token token, std::string amount,
                                                         std::string rpc_url, std::uint64_t chain_id,
                                                         std::uint64_t gas_limit, SendHooks hooks) {
    const auto contract = token.contract_address(chain_id);
    if (!contract) co_return fu::err(fmt::format("{} is not available on chain {}", token.kSymbol, chain_id));
    const std::uint8_t decimals = token.decimals(chain_id);
    FU_CO_TRY(evm::U256 units, evm::amount_to_u256(amount, decimals));
    co_return co_await send_erc20_transfer(key, std::move(from), std::move(to), std::string(*contract), units,
                                           decimals, std::move(rpc_url), chain_id, gas_limit,
                                           std::move(hooks));
}

asio::awaitable<Result<Sent>> send_erc20_transfer(ByteView key, std::string from, std::string to,
                                                         std::string contract, evm::U256 token_amount,
                                                         std::uint8_t decimals, std::string rpc_url,
                                                         std::uint64_t chain_id, std::uint64_t gas_limit,
                                                         SendHooks hooks) {
    FU_CO_TRY(evm::Address recipient, evm::parse_address(to));
    FU_CO_TRY(evm::Address token_contract, evm::parse_address(contract));
    evm::Eip1559Transaction tx;
    tx.chain_id = chain_id;
    tx.gas_limit = gas_limit;
    tx.to = token_contract;
    tx.data = evm::abi::encode_transfer(recipient, token_amount);
    std::string line = fmt::format("Broadcasting ERC20 transfer: {} -> {} ({} {}) gas_limit={}", from, to,
                                   evm::u256_to_amount(token_amount, decimals), contract, gas_limit);
    co_return co_await sign_and_send(key, from, std::move(tx), std::move(rpc_url), std::move(line), hooks);
}

asio::awaitable<Result<Sent>> transfer_native_solana(ByteView key, std::string from, std::string to,
                                                            std::string amount, std::string rpc_url,
                                                            SendHooks hooks) {
    FU_CO_TRY(solana::Pubkey sender, solana::pubkey_from_base58(from));
    FU_CO_TRY(solana::Pubkey recipient, solana::pubkey_from_base58(to));
    FU_CO_TRY(std::uint64_t lamports, solana::amount_to_raw(amount, kSolDecimals));
    auto client =
        solana::SolanaRpcClient::with_timeout(co_await asio::this_coro::executor, rpc_url, kSolanaRequestTimeoutSecs);
    FU_CO_TRY(std::string blockhash_text, co_await client.get_latest_blockhash());
    FU_CO_TRY(solana::Pubkey blockhash, solana::pubkey_from_base58(blockhash_text));
    FU_CO_TRY(solana::Bytes wire, solana::build_native_transfer_wire(sender, recipient, lamports, blockhash, key));
    spdlog::info("Broadcasting Solana native transfer: {} -> {} ({} SOL)", from, to, amount);
    co_return co_await broadcast_solana(client, from, std::move(wire), hooks);
}

asio::awaitable<Result<Sent>> transfer_usdt_solana(ByteView key, std::string from, std::string to,
                                                          std::string amount, std::string rpc_url,
                                                          SendHooks hooks) {
    const std::string mint_text(wallet::chain::solana_network().usdt_address);
    FU_CO_TRY(solana::Pubkey sender, solana::pubkey_from_base58(from));
    FU_CO_TRY(solana::Pubkey recipient, solana::pubkey_from_base58(to));
    FU_CO_TRY(solana::Pubkey mint, solana::pubkey_from_base58(mint_text));
    const std::uint8_t decimals = wallet::chain::Token{}.decimals(wallet::chain::solana_network().chain_id);
    FU_CO_TRY(std::uint64_t units, solana::amount_to_raw(amount, decimals));
    auto client =
        solana::SolanaRpcClient::with_timeout(co_await asio::this_coro::executor, rpc_url, kSolanaRequestTimeoutSecs);
    const solana::Pubkey source = solana::derive_associated_token_address(sender, mint);
    const solana::Pubkey destination = solana::derive_associated_token_address(recipient, mint);
    const bool create = co_await needs_token_account(client, to, mint_text);
    FU_CO_TRY(std::string blockhash_text, co_await client.get_latest_blockhash());
    FU_CO_TRY(solana::Pubkey blockhash, solana::pubkey_from_base58(blockhash_text));
    FU_CO_TRY(solana::Bytes wire, solana::build_spl_transfer_wire(sender, source, destination, recipient, mint, units,
                                                                  decimals, blockhash, key, create));
    spdlog::info("Broadcasting Solana USDT transfer: {} -> {} ({} USDT, create_ata={})", from, to, amount, create);
    co_return co_await broadcast_solana(client, from, std::move(wire), hooks);
}

asio::awaitable<Result<Sent>> wait_for_solana_signature(solana::SolanaRpcClient& client, std::string signature) {
    co_return co_await wait_for_signature(client, std::move(signature), false, {});
}

ChainVerdict evm_verdict(const fu::rpc::TransactionReceipt& receipt) {
    return receipt.status.value_or("0x0") == "0x1" ? ChainVerdict::Mined : ChainVerdict::Failed;
}

ChainVerdict solana_verdict(const nlohmann::json& status) {
    if (auto e = status.find("err"); e != status.end() && !e->is_null()) return ChainVerdict::Failed;
    const auto c = status.find("confirmationStatus");
    const bool confirmed = c != status.end() && c->is_string() && (*c == "confirmed" || *c == "finalized");
    return confirmed ? ChainVerdict::Mined : ChainVerdict::NotYet;
}

std::string unknown_outcome_text(const std::string& hash) {
    return fmt::format("the node could not be asked whether transaction {} went out; check before sending again", hash);
}

std::string standing_text(const Sent& sent) {
    switch (sent.standing) {
        case Sent::Standing::Mined: return {};
        case Sent::Standing::NotYetMined:
            return fmt::format("transaction {} broadcast but not confirmed within 60s; looked up until the chain "
                               "settles it",
                               sent.hash);
        case Sent::Standing::Unknown: return unknown_outcome_text(sent.hash);
        case Sent::Standing::Unseen:
            return fmt::format("the node did not know transaction {} within 60s; looked up until the chain settles "
                               "it; check before sending again",
                               sent.hash);
    }
    return {};
}

namespace {

// `unknown`: the broadcast got no JSON-RPC answer (`why`); unless a status
// shows the node has it by the end, it was not sent when the node kept
// answering that it has none, and its outcome is unknown otherwise.
asio::awaitable<Result<Sent>> wait_for_signature(solana::SolanaRpcClient& client, std::string signature,
                                                 bool unknown, fu::NetError why) {
    auto pacing = pacer();
    const auto start = pacing->now();
    const auto budget = std::chrono::seconds(kConfirmationBudgetSecs);
    int without_status = 0;
    // Bounded by the budget, looked at before every poll.
    for (;;) {
        if (pacing->now() - start > budget) {
            if (unknown) {
                const auto found = co_await client.lookup_signature(signature);
                using Kind = fu::rpc::Lookup::Kind;
                if (found.kind == Kind::NotKnown && without_status >= 1) {
                    spdlog::warn("Solana transaction {} is unknown to the node after {}s; kept until the chain "
                                 "settles it",
                                 signature, kConfirmationBudgetSecs);
                    co_return Sent{signature, Sent::Standing::Unseen};
                }
                if (found.kind != Kind::Known) {
                    spdlog::warn("Solana transaction {}: the node could not be asked whether it went out ({})",
                                 signature, why.to_string());
                    co_return Sent{signature, Sent::Standing::Unknown};
                }
            }
            spdlog::warn("Solana transaction {} broadcast but not confirmed within 60s", signature);
            co_return Sent{signature, Sent::Standing::NotYetMined};
        }
        auto status = co_await client.get_signature_status(signature);
        if (!status) {
            spdlog::warn("Solana signature status poll error for {}: {}", signature, status.error().to_string());
        } else if (!*status) {
            ++without_status;
        } else {
            unknown = false;
            const nlohmann::json& found = **status;
            switch (solana_verdict(found)) {
                case ChainVerdict::Failed:
                    co_return fu::err(
                        fmt::format("solana transaction {} failed: {}", signature, fu::json::to_compact(found.at("err"))));
                case ChainVerdict::Mined:
                    spdlog::info("Solana transaction confirmed: {}", signature);
                    co_return Sent{signature, Sent::Standing::Mined};
                case ChainVerdict::NotYet: break;
            }
        }
        co_await pacing->sleep(kSolanaPollInterval);
    }
}

}  // namespace

}  // namespace velantrine::server::payments::transaction
