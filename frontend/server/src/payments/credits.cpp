/*
 * Answers the credit routes: balance, history, and a purchase paid in stablecoin from the main
 * wallet. A purchase runs in a fixed order: check the body, take wallet and network out of the
 * state, ask the backend where to pay, queue the purchase, broadcast the payment, and submit its
 * hash once it is mined. The saved list `pending_purchases` ties this route to the retry pass,
 * which picks up whatever the route leaves there. Helpers that can refuse return either their
 * value or a finished response, which the route passes on unchanged.
 */
#include "payments/credits.hpp"

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <variant>

#include "backend/client.hpp"
#include "fennimar_utils/derive.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "payments/confirmation.hpp"
#include "payments/dispatch.hpp"
#include "payments/overrides.hpp"
#include "payments/route_common.hpp"
#include "payments/transaction.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::payments::credits {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
using state::AppState;
using wallet::chain::ChainFamily;

// `token` and `amount` must be present, while `chain` may be left out. The amount stays text here
// and is checked as a number later.
fu::Status read_json(const fu::json::Value& v, PurchaseRequest& out) {
    fu::json::RecordReader r(v, "struct PurchaseRequest");
    r.required("token", out.token).required("amount", out.amount).optional("chain", out.chain);
    return r.finish();
}

// Parses the whole record but keeps only the outcome: the error is handed on, a good record is
// dropped.
fu::Status check_purchase_body(std::string_view body) {
    auto parsed = fu::json::parse_record<PurchaseRequest>(body);
    if (!parsed) return fu::fail(std::move(parsed.error()));
    return {};
}

// Nothing returned means the token is accepted. The comparison ignores the case of the request,
// and the refusal quotes the token as it was sent.
std::optional<net::Response> validate_purchase_token(std::string_view token) {
    if (fu::utf8::to_upper(token) == wallet::chain::Token::kSymbol) return std::nullopt;
    return net::Response::error(400, "unsupported token: " + std::string(token));
}

namespace {

// True only when the whole text is a number too large or too small for a double. `from_chars`
// takes no leading plus, so one is cut off first. "1e999" is read to its end and is out of range;
// "1e999x" stops before the x, so it is not counted and is refused as malformed instead.
bool out_of_double_range(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc::result_out_of_range && end == text.data() + text.size();
}

}  // namespace

// Takes whole values from 5 up: "5" passes, "4" is too small, and "7.5" is refused because it
// truncates to 7. The purchase uses this only as a check and pays with the request's own text, so
// the double never becomes the amount sent.
std::expected<double, net::Response> validate_purchase_amount(std::string_view amount) {
    const auto whole_dollars = [] {
        return std::unexpected(net::Response::error(400, "amount must be a whole dollar value of $5 or more"));
    };
    const auto value = provider::engines::parse_double(amount);
    if (!value) {
        // A number whose exponent a double cannot hold reads as infinity or
        // zero in the float grammar: neither is a whole amount of $5 or more.
        if (out_of_double_range(amount)) return whole_dollars();
        return std::unexpected(invalid_amount());
    }
    // NaN fails both comparisons; infinities have no whole value.
    if (!(*value >= 5.0) || !std::isfinite(*value) || std::trunc(*value) != *value) return whole_dollars();
    return *value;
}

// Falls back to the balance held in the state when the backend fails or answers outside 2xx. Both
// ways answer 200, so the status does not tell a caller which of the two it got.
asio::awaitable<net::Response> balance(Call& call) {
    auto res = co_await backend::backend_get(call.ctx.state, "/api/credits/balance", fennimar_utils::http::JsonKind::Forwarded);
    if (res && res->status >= 200 && res->status <= 299) co_return net::Response::json_text(200, backend::reply_text(*res));
    co_return call.ctx.state->read([](const AppState& s) {
        return net::Response::json(200, nlohmann::json{{"balance", s.credits_balance}, {"currency", "USD"}});
    });
}

asio::awaitable<net::Response> history(Call& call) {
    co_return co_await backend::proxy_get(call.ctx.state, "/api/credits/history");
}

namespace {

// What the purchase takes out of the state in one read.
struct PurchaseContext {
    std::string address;
    // Signs the Solana link message as well as the payment, so it has to live until the transfer
    // returns.
    fu::crypto::SecureBuffer key;
    std::string rpc_url;
    // Stays 0 for Solana, where the transfer call takes no chain id.
    std::uint64_t chain_id = 0;
    // Used by the EVM transfer only.
    std::uint64_t gas_limit = 0;
    ChainFamily family = ChainFamily::Evm;
};

// The main wallet is the one with index 0; the flag only selects which family's address and key
// are resolved for it.
std::optional<Sender> find_main_wallet_info(const AppState& s, bool solana) {
    return resolve_sender(s, wallet::wallet_id(0), solana ? ChainFamily::Solana : ChainFamily::Evm);
}

// Yields the context or the refusal to send. Refusals come in a set order: locked wallet, no main
// wallet, then 403 when there is no master key.
std::variant<PurchaseContext, net::Response> prepare_purchase_context(const state::SharedState& st,
                                                                      const std::optional<std::string>& chain) {
    // One read covers settings, address and key, so they belong together even if the settings
    // change while the route later waits on the network.
    auto taken = st->read([&](const AppState& s) -> std::variant<PurchaseContext, net::Response> {
        if (!s.session_active) return wallet_locked();
        const auto& settings = s.data.settings;
        PurchaseContext ctx;
        // Only the exact text "solana" overrides the settings; a missing chain or any other value
        // follows the family set there.
        ctx.family = chain == "solana" ? ChainFamily::Solana : settings.family();
        // Solana takes the built-in node address, not the one from the settings, which serves the
        // EVM case alone.
        if (ctx.family == ChainFamily::Solana) {
            ctx.rpc_url = builtin_rpc_url(wallet::chain::solana_network());
            ctx.chain_id = 0;
        } else {
            ctx.rpc_url = std::string(settings.effective_rpc_url());
            ctx.chain_id = settings.chain_id();
        }
        ctx.gas_limit = gas_limit_or_default(settings.erc20_gas_limit);
        auto main = find_main_wallet_info(s, ctx.family == ChainFamily::Solana);
        if (!main) return net::Response::error(400, "no main wallet found");
        ctx.address = std::move(main->address);
        ctx.key = std::move(main->key);
        return ctx;
    });
    if (std::holds_alternative<net::Response>(taken)) return taken;
    if (!st->read([](const AppState& s) { return s.master_key.has_value(); }))
        return net::Response::error(403, "not authenticated with backend — wallet may need unlocking");
    return taken;
}

// Every failure becomes a 502. It runs before anything is queued or signed, so a refusal here
// leaves nothing to undo.
asio::awaitable<std::variant<std::string, net::Response>> fetch_receiving_address(const state::SharedState& st,
                                                                                  bool solana) {
    auto res = co_await backend::backend_get(
        st, solana ? "/api/credits/receiving-address?chain=solana" : "/api/credits/receiving-address", fennimar_utils::http::JsonKind::Credits);
    if (!res || res->status < 200 || res->status > 299)
        co_return net::Response::error(502, "could not fetch backend receiving address");
    auto doc = fu::http::parse_reply(fennimar_utils::http::JsonKind::Credits, res->body);
    if (!doc) co_return net::Response::error(502, "invalid response from backend");
    // A reply that is valid JSON but no object, such as an array, is given the end iterator, and
    // the next test refuses it before the iterator is dereferenced.
    const auto address = doc->is_object() ? doc->find("address") : doc->end();
    if (!doc->is_object() || address == doc->end() || !address->is_string())
        co_return net::Response::error(502, "backend did not return a receiving address");
    co_return address->get<std::string>();
}

// Appended and saved before the payment goes out: when the file cannot be
// written, nothing is queued and the payment is not made. The same signed
// bytes queued already are the same payment: it joins that entry (true).
fu::Result<bool> enqueue_pending_purchase(const state::SharedState& st, state::PendingPurchase purchase) {
    // Looking for the hash, appending and saving happen inside one write, so the duplicate check
    // still holds when the entry is added.
    return st->write([&](AppState& s) -> fu::Result<bool> {
        auto& queue = s.data.pending_purchases;
        if (std::any_of(queue.begin(), queue.end(), [&](const state::PendingPurchase& p) {
                return p.transaction_hash == purchase.transaction_hash;
            }))
            return true;
        queue.push_back(std::move(purchase));
        auto saved = s.save();
        if (!saved) {
            spdlog::error("Failed to save pending purchase: {}", saved.error().to_string());
            // Takes back exactly the entry appended above, since the same write is still running.
            // Memory then matches a file that never got it.
            queue.pop_back();
            return fu::fail(std::move(saved.error()));
        }
        // False means this call added the entry, which makes its caller the one that may remove it
        // again.
        return false;
    });
}

// A failed save is logged and not returned; the entry is out of the list in memory either way.
void drop_pending_purchase(const state::SharedState& st, const std::string& hash) {
    st->write([&](AppState& s) {
        state::remove_pending_by_hash(s.data.pending_purchases, hash);
        if (auto saved = s.save(); !saved)
            spdlog::error("Failed to save pending purchase state: {}", saved.error().to_string());
    });
}

// Runs after the payment is mined. Both successful kinds confirm the purchase, which takes it out
// of the queue; a failure leaves it there for the retry pass.
asio::awaitable<net::Response> handle_purchase_confirmation(const state::SharedState& st, const std::string& hash,
                                                            const std::string& token, const std::string& amount,
                                                            PurchaseResult result) {
    switch (result.kind) {
        case PurchaseResult::Kind::Accepted:
            co_await confirm_purchase(st, hash, token, amount);
            co_return net::Response::json_text(200, std::move(result.text));
        // The backend already knows this hash, so it counts as success and is confirmed like a
        // fresh one.
        case PurchaseResult::Kind::AlreadyProcessed:
            co_await confirm_purchase(st, hash, token, amount);
            co_return net::Response::json(200,
                                          nlohmann::json{{"status", "ok"}, {"note", "purchase already processed"}});
        case PurchaseResult::Kind::Failed: break;
    }
    spdlog::warn("First confirmation attempt failed for {}: {}. Will retry automatically.", hash, result.text);
    st->write([&](AppState& s) {
        auto& queue = s.data.pending_purchases;
        for (auto& p : queue) {
            if (p.transaction_hash != hash) continue;
            // The submission that just failed is counted: with `kMaxRetries` at 10, nine more may
            // fail before the purchase is given up.
            p.retries = 1;
            p.last_error = result.text;
            break;
        }
        if (auto saved = s.save(); !saved)
            spdlog::error("Failed to save pending purchase state: {}", saved.error().to_string());
    });
    // Answers 200 although the submission failed, because the payment itself is already on the
    // chain; `first_error` carries the backend's message.
    co_return net::Response::json(
        200, nlohmann::json{{"status", "pending_confirmation"},
                            {"tx_hash", hash},
                            {"note", "Transaction broadcast successfully. Credits will be applied once backend confirms."},
                            {"first_error", result.text}});
}

}  // namespace

// Up to the transfer call each refusal simply returns, as nothing has been queued yet. After it,
// the outcome decides whether the queue entry is dropped, left waiting or submitted.
asio::awaitable<net::Response> purchase(Call& call) {
    auto req = body_as<PurchaseRequest>(call);
    if (!req) co_return std::move(req.error());
    const state::SharedState st = call.ctx.state;
    if (auto refusal = validate_purchase_token(req->token)) co_return std::move(*refusal);
    if (auto amount = validate_purchase_amount(req->amount); !amount) co_return std::move(amount.error());

    auto prepared = prepare_purchase_context(st, req->chain);
    if (auto* refusal = std::get_if<net::Response>(&prepared)) co_return std::move(*refusal);
    // Refers into `prepared`, which must therefore stay in place across the waits below.
    PurchaseContext& ctx = std::get<PurchaseContext>(prepared);
    const bool solana = ctx.family == ChainFamily::Solana;

    auto receiving = co_await fetch_receiving_address(st, solana);
    if (auto* refusal = std::get_if<net::Response>(&receiving)) co_return std::move(*refusal);
    const std::string to = std::get<std::string>(receiving);

    std::optional<std::string> solana_address;
    std::optional<std::string> solana_signature;
    if (solana) {
        // The signed message is built from the main wallet's EVM address, while the key signing it
        // is the Solana one.
        const std::string evm_address = st->read([](const AppState& s) {
            const auto it = s.evm_addresses.find(wallet::wallet_id(0));
            return it == s.evm_addresses.end() ? std::string() : it->second;
        });
        const std::string message = fu::crypto::solana_link_message(evm_address);
        auto signature = fu::crypto::sign_solana_message(
            fu::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), ctx.key);
        if (!signature) {
            spdlog::error("Failed to sign Solana link message: {}", signature.error().to_string());
            co_return net::Response::error(500, "failed to sign Solana link: " + signature.error().to_string());
        }
        // Address and signature are stored in the queued purchase, so a later retry can submit
        // them without needing the key.
        solana_signature = fu::crypto::base58_encode(*signature);
        solana_address = ctx.address;
    }

    spdlog::info("Purchasing ${} credits with {} on {} -> sending to {}", req->amount, wallet::chain::Token::kSymbol,
                 wallet::chain::to_string(ctx.family), to);
    // The purchase is queued, and so survives a stop, before its payment is
    // broadcast; the retry pass leaves it to this route until the route is done.
    state::PendingPurchase pending{.transaction_hash = {},
                                   .token = req->token,
                                   .amount = req->amount,
                                   .chain_id = ctx.chain_id,
                                   .chain = req->chain,
                                   .solana_address = solana_address,
                                   .solana_signature = solana_signature,
                                   .timestamp = 0,
                                   .retries = 0,
                                   .last_error = std::nullopt,
                                   .journal = {}};
    // Declared outside the hook that fills it, so the claim lasts until the route ends, through
    // the submission too.
    RouteClaim claim;
    // Holds a hash only while an entry added by this route is queued. Removal depends on it, so an
    // entry the payment merely joined is never dropped here.
    std::optional<std::string> queued;
    const net::Request& request = call.request;
    transaction::SendHooks hooks;
    // The hooks refer to locals of this coroutine, which stay alive while the transfer is awaited.
    // An error returned here keeps the payment from going out.
    hooks.journal = [&](const transaction::Journal& j) -> fu::Status {
        // Claimed before the entry is queued, so the retry pass cannot find it there without a
        // claim.
        claim = RouteClaim(j.hash);
        pending.transaction_hash = j.hash;
        pending.timestamp = fu::time::now_seconds();
        // Until the transfer is known to be mined.
        pending.journal = {.awaiting_chain = true, .chain_id = std::nullopt, .sender = j.sender, .nonce = j.nonce,
                           .unseen_since = std::nullopt};
        if (!j.raw.empty()) pending.journal.raw_transaction = j.raw;
        FU_TRY(const bool joined, enqueue_pending_purchase(st, pending));
        // A purchase that was queued before stays for the chain to settle.
        if (!joined) queued = j.hash;
        return {};
    };
    // Clearing `queued` before the drop also keeps the failure branch below from removing the
    // entry a second time.
    hooks.unjournal = [&](const std::string& hash) {
        if (!queued) return;
        queued.reset();
        drop_pending_purchase(st, hash);
    };
    hooks.rejournal = [st](const std::string& hash, const std::string& replacement, const std::string& raw) {
        return journal_replacement(st, hash, replacement, raw);
    };
    hooks.held = [st](const std::string& sender, std::uint64_t chain_id) {
        return held_broadcast(st, sender, chain_id);
    };
    hooks.caller_gone = [&request] { return request.caller_gone(); };
    fu::Result<transaction::Sent> paid;
    if (solana)
        paid = co_await transaction::transfer_usdt_solana(ctx.key, ctx.address, to, req->amount, ctx.rpc_url,
                                                          std::move(hooks));
    else
        paid = co_await transaction::transfer_stablecoin(ctx.key, ctx.address, to, wallet::chain::Token{},
                                                         req->amount, ctx.rpc_url, ctx.chain_id, ctx.gas_limit,
                                                         std::move(hooks));
    if (!paid) {
        // The chain refused the payment: nothing to submit.
        if (queued) drop_pending_purchase(st, *queued);
        spdlog::error("Credit purchase tx failed: {}", paid.error().to_string());
        co_return transfer_failed(paid.error());
    }
    // From here on the hash reported by the transfer counts, which may be a replacement's and not
    // the one first queued.
    const std::string hash = paid->hash;
    using Standing = transaction::Sent::Standing;
    if (paid->standing != Standing::Mined) {
        // It may be mined later: the purchase stays queued, and the retry
        // pass submits it once the chain shows it.
        spdlog::warn("Credit purchase tx {}: {}; left pending", hash, transaction::standing_text(*paid));
        // Only a payment that is simply not mined yet gets the pending answer below; the other
        // standings are worded by `transfer_sent`.
        if (paid->standing != Standing::NotYetMined) co_return transfer_sent(*paid);
        co_return net::Response::json(
            200, nlohmann::json{{"status", "pending_confirmation"},
                                {"tx_hash", hash},
                                {"note", "Transaction broadcast, not yet mined. Credits will be applied once it is "
                                         "mined and the backend confirms."}});
    }
    spdlog::info("Credit purchase tx broadcast: {}", hash);
    // Comes before the submission: if the process stops in between, the queued purchase is already
    // marked as mined and the retry pass may submit it.
    settle_on_chain(st, hash);
    // `pending` is this route's own copy, apart from the queued entry, so it is brought up to date
    // before the submission body is built from it.
    pending.transaction_hash = hash;
    pending.journal.awaiting_chain = false;
    auto result = co_await submit_purchase_to_backend(st, hash, submission_body(pending));
    co_return co_await handle_purchase_confirmation(st, hash, req->token, req->amount, std::move(result));
}

}  // namespace velantrine::server::payments::credits
