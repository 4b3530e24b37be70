// The second step of a credit purchase, shared by the purchase route and the
// backend connector's retries: submitting a paid purchase to the backend,
// confirming or giving it up locally, and the retry pass over the queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "state/state.hpp"

namespace velantrine::server::payments::credits {

// Submissions of one purchase that may fail before it is given up.
inline constexpr std::uint32_t kMaxRetries = 10;

struct PurchaseResult {
    enum class Kind { Accepted, AlreadyProcessed, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // Accepted: the answer body; Failed: the message
};

// The submission body of a queued purchase (members in alphabetical order).
nlohmann::json submission_body(const state::PendingPurchase& purchase);

// POST /api/credits/purchase once; logs the outcome.
boost::asio::awaitable<PurchaseResult> submit_purchase_to_backend(state::SharedState state, std::string hash,
                                                                  nlohmann::json body);
// Out of the queue, a confirmed purchase into the history, the balance fetched again.
boost::asio::awaitable<void> confirm_purchase(state::SharedState state, std::string hash, std::string token,
                                              std::string amount);
// Out of the queue, a failed purchase with `message` into the history.
void fail_purchase(const state::SharedState& state, const std::string& hash, const std::string& token,
                   const std::string& amount, std::uint64_t timestamp, const std::string& message);

// The payment that went out as `hash` (its own or a replacement's) was signed
// again as `replacement`: every record and queued purchase of it goes by
// both from now on, and holds its signed bytes (`raw`, hex). Saved before the
// replacement goes out.
fennimar_utils::Status journal_replacement(const state::SharedState& state, const std::string& hash,
                                           const std::string& replacement, const std::string& raw);
// state::held_broadcast over the history and the purchase queue.
std::optional<std::string> held_broadcast(const state::SharedState& state, const std::string& sender,
                                          std::uint64_t chain_id);

// The queued purchase's transfer is known to be mined: it may be submitted.
void settle_on_chain(const state::SharedState& state, const std::string& hash);

// How long a node may answer that it has none of a transaction before its
// record reads "not sent (unverified)": longer than a node keeps a
// transaction in its pool.
inline constexpr std::uint64_t kUnseenAgeSecs = 3 * 3600;

// How long a record reading "not sent (unverified)" is still looked up,
// from the first pass that found none of it; then it is settled as it reads.
inline constexpr std::uint64_t kGiveUpAgeSecs = 7 * 24 * 3600;

// Every history record that may be on its way, looked up by each hash it
// went out under: mined (a receipt of its own), confirmed; failed on chain
// (receipt status 0), failed; "not sent" only when the sender's mined count
// has passed its nonce and, on two passes at a node at least 12 blocks past
// where that was first seen, neither a receipt nor the transaction is found;
// unknown to the node on every pass for kUnseenAgeSecs, "not sent
// (unverified)" and still looked up until kGiveUpAgeSecs. Any other answer,
// one missing answer included, leaves it awaiting. Records whose route is
// busy with them are left to it. Never fails.
boost::asio::awaitable<void> settle_transfers(state::SharedState state);

// Settles the history's transfers, then submits every queued purchase once:
// one still awaiting its transfer only once the chain shows it mined (its
// failed submissions count from then on); one whose transfer failed there,
// or that the chain shows was not sent (by the rule above), is given up; those that failed
// ten times are given up. Purchases whose own route is still busy with them
// are left to it. Never fails.
boost::asio::awaitable<void> retry_pending_purchases(state::SharedState state);

// Marks a purchase, or a transfer record, as handled by its route until the guard goes.
class RouteClaim {
public:
    RouteClaim() = default;
    explicit RouteClaim(std::string hash);
    RouteClaim(RouteClaim&& other) noexcept;
    RouteClaim& operator=(RouteClaim&& other) noexcept;
    RouteClaim(const RouteClaim&) = delete;
    RouteClaim& operator=(const RouteClaim&) = delete;
    ~RouteClaim();

private:
    void release();
    std::string hash_;
};

}  // namespace velantrine::server::payments::credits
