// Money movements and the backend-fed lists the UI shows: local transaction
// history, pending credit purchases, credit history, news, domains, free allowances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::state {

// What a record that may be on its way needs to be looked up on chain.
struct OnItsWay {
    bool awaiting_chain = false;  // no receipt or status has settled it yet
    std::optional<std::uint64_t> chain_id;  // EVM; 0 on Solana
    std::optional<std::string> sender;
    std::optional<std::uint64_t> nonce;  // EVM
    // UNIX seconds of the first lookup the node answered with nothing.
    std::optional<std::uint64_t> unseen_since;
    // EVM: the node's block number when its `latest` count was first seen
    // past the nonce with nothing of the transaction at the node, and the
    // passes since, at least 12 blocks later, that found nothing of it.
    std::optional<std::uint64_t> passed_at_block;
    std::uint32_t absent_passes = 0;
    // EVM: hashes of the same payment signed again at the same nonce with a
    // higher fee; whichever is mined settles the record.
    std::vector<std::string> replacements;
    // EVM: the signed bytes (hex) of its latest signing, broadcast again after
    // a restart when the node has dropped them; written only while awaiting.
    std::optional<std::string> raw_transaction;

    bool operator==(const OnItsWay&) const = default;
};

enum class TransactionType : std::uint8_t { Fund, Refund, Withdraw, Transfer, Purchase };
// Unconfirmed: it may have gone out, and the node could not be asked.
enum class TransactionStatus : std::uint8_t { Confirmed, Failed, Unconfirmed };

std::string_view to_string(TransactionType t);
std::string_view to_string(TransactionStatus s);

struct TransactionRecord {
    TransactionType transaction_type = TransactionType::Transfer;
    std::string amount;
    std::string token;
    std::string from_label;
    std::string to_label;
    std::string transaction_hash;
    std::uint64_t timestamp = 0;
    TransactionStatus status = TransactionStatus::Confirmed;
    std::optional<std::string> error;
    // Written before the broadcast; until the chain settles it (members absent
    // in files of older builds, written only while they hold).
    OnItsWay journal;

    bool operator==(const TransactionRecord&) const = default;
};

// A credit purchase paid on chain and not yet confirmed by the backend.
struct PendingPurchase {
    std::string transaction_hash;
    std::string token;
    std::string amount;
    // Absent in old files: the payment went over HyperEVM.
    std::uint64_t chain_id = 999;
    std::optional<std::string> chain;
    std::optional<std::string> solana_address;
    std::optional<std::string> solana_signature;
    std::uint64_t timestamp = 0;
    std::uint32_t retries = 0;
    std::optional<std::string> last_error;
    // Paid, or about to be, and not yet known to be mined: submitted only once
    // its receipt (or status) says so. Absent in files of older builds.
    OnItsWay journal;

    bool operator==(const PendingPurchase&) const = default;
};

// Keeps every record awaiting the chain and the first `settled_limit` of the
// rest (the history is newest first); the order stays.
void trim_history(std::vector<TransactionRecord>& list, std::size_t settled_limit);
std::size_t awaiting_chain_count(const std::vector<TransactionRecord>& list);
// Whether the record went out under `hash`: its own, or a replacement's.
bool went_out_as(const TransactionRecord& record, std::string_view hash);

// The signed bytes (hex) of the highest-nonce payment from `sender` (any
// case) on EVM chain `chain_id` still awaiting the chain, in either list.
std::optional<std::string> held_broadcast(const std::vector<TransactionRecord>& transactions,
                                          const std::vector<PendingPurchase>& purchases, std::string_view sender,
                                          std::uint64_t chain_id);

// Removes every entry whose hash equals `hash` byte for byte; the rest keep their order.
void remove_pending_by_hash(std::vector<PendingPurchase>& list, std::string_view hash);

// One row of the backend's credit history; built field by field, never read from JSON.
struct CreditTransactionEntry {
    std::string tx_type;
    std::string amount;
    std::uint64_t timestamp = 0;
    std::optional<std::string> status;

    bool operator==(const CreditTransactionEntry&) const = default;
};

struct NewsItem {
    std::string id;
    std::uint64_t timestamp = 0;
    std::string category;
    std::string headline;
    std::string summary;
    std::string source;
    std::optional<std::string> link;  // left out of the written object when absent

    bool operator==(const NewsItem&) const = default;
};

struct DomainEntry {
    std::string id;
    std::string subdomain;
    std::string full_domain;
    std::uint64_t created_at = 0;
    std::optional<std::uint16_t> local_port;
    bool tunnel_active = false;
    std::string kind;
    bool verified = false;

    bool operator==(const DomainEntry&) const = default;
};

struct SpecialCredits {
    std::string free_persona_credits;
    std::string free_domains_credits;
    std::string free_web_search_credits;

    bool operator==(const SpecialCredits&) const = default;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, TransactionRecord& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, PendingPurchase& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, NewsItem& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, DomainEntry& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, SpecialCredits& out);

void to_json(nlohmann::ordered_json& j, const TransactionRecord& r);
void to_json(nlohmann::ordered_json& j, const PendingPurchase& p);
void to_json(nlohmann::ordered_json& j, const CreditTransactionEntry& c);
void to_json(nlohmann::ordered_json& j, const NewsItem& n);
void to_json(nlohmann::ordered_json& j, const DomainEntry& d);
void to_json(nlohmann::ordered_json& j, const SpecialCredits& s);

}  // namespace velantrine::server::state
