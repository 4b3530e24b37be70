/*
 * Reads and writes the stored records (transactions, pending purchases, news, domains, credits)
 * and answers questions about transactions still on their way to the chain. Transactions and
 * purchases share the OnItsWay journal, whose members lie flat beside the record's own and pass
 * through read_journal and write_journal. While a journal is awaiting the chain, trimming spares
 * its record and held_broadcast can hand back its raw bytes; once it is settled, the bytes are no
 * longer written out.
 */
#include "state/records.hpp"

#include <algorithm>
#include <cctype>

namespace velantrine::server::state {

namespace json = fennimar_utils::json;
using fennimar_utils::Status;

// These names are what gets stored, so they must match the table in read_json for
// TransactionRecord. The return after the switch is reached only by a value outside the
// enumerators.
std::string_view to_string(TransactionType t) {
    switch (t) {
        case TransactionType::Fund: return "Fund";
        case TransactionType::Refund: return "Refund";
        case TransactionType::Withdraw: return "Withdraw";
        case TransactionType::Transfer: return "Transfer";
        case TransactionType::Purchase: return "Purchase";
    }
    return "Transfer";
}

std::string_view to_string(TransactionStatus s) {
    switch (s) {
        case TransactionStatus::Confirmed: return "Confirmed";
        case TransactionStatus::Failed: return "Failed";
        case TransactionStatus::Unconfirmed: return "Unconfirmed";
    }
    return "Confirmed";
}

// Keeps the first settled_limit settled records counted from the front, so the list must be
// ordered with the ones worth keeping first. Records awaiting the chain are neither counted nor
// removed: with a limit of 2, [settled, waiting, settled, settled] loses only its last entry. The
// result can thus be longer than the limit.
void trim_history(std::vector<TransactionRecord>& list, std::size_t settled_limit) {
    std::size_t settled = 0;
    std::erase_if(list, [&](const TransactionRecord& r) {
        // The order of the operands matters: the counter moves only for settled records, because
        // && stops at a waiting one.
        return !r.journal.awaiting_chain && ++settled > settled_limit;
    });
}

std::size_t awaiting_chain_count(const std::vector<TransactionRecord>& list) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const TransactionRecord& r) { return r.journal.awaiting_chain; }));
}

// A transaction that was replaced is known by several hashes, so a match on the current one or on
// any in replacements counts.
bool went_out_as(const TransactionRecord& record, std::string_view hash) {
    return record.transaction_hash == hash ||
           std::find(record.journal.replacements.begin(), record.journal.replacements.end(), hash) !=
               record.journal.replacements.end();
}

// Picks, among the transactions still awaiting the chain for this sender and chain, the one with
// the highest nonce, and returns a copy of its raw bytes. The result is empty when nothing
// qualifies.
std::optional<std::string> held_broadcast(const std::vector<TransactionRecord>& transactions,
                                          const std::vector<PendingPurchase>& purchases, std::string_view sender,
                                          std::uint64_t chain_id) {
    // Ignores letter case, since the same hex address may be written with or without checksum
    // capitals: "0xAB" equals "0xab". A journal without a sender never matches. The casts are
    // needed because tolower is undefined for negative char values.
    const auto same_sender = [sender](const std::optional<std::string>& of) {
        return of && std::ranges::equal(*of, sender, [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    // Points into the caller's vectors, which stay untouched until the bytes are copied out at the
    // end.
    const OnItsWay* best = nullptr;
    const auto consider = [&](const OnItsWay& way, std::uint64_t chain) {
        // An entry lacking its bytes or nonce cannot be used. Chain 0 stands for "unknown", so it
        // is refused even when chain_id is 0 as well; otherwise records of unknown chains would
        // match each other.
        if (!way.awaiting_chain || !way.raw_transaction || !way.nonce || chain != chain_id || chain == 0 ||
            !same_sender(way.sender))
            return;
        // Strictly greater, so on equal nonces the first one seen wins. With nonces 4, 7 and 7 the
        // first 7 is kept, and transactions go before purchases.
        if (!best || *way.nonce > *best->nonce) best = &way;
    };
    // A transaction knows its chain only through the journal, whereas a purchase has a chain_id of
    // its own, and that is the one used.
    for (const auto& r : transactions) consider(r.journal, r.journal.chain_id.value_or(0));
    for (const auto& p : purchases) consider(p.journal, p.chain_id);
    if (!best) return std::nullopt;
    return best->raw_transaction;
}

// Removes every entry with this hash, not just the first. Earlier hashes in replacements are not
// looked at, unlike in went_out_as.
void remove_pending_by_hash(std::vector<PendingPurchase>& list, std::string_view hash) {
    std::erase_if(list, [hash](const PendingPurchase& p) { return p.transaction_hash == hash; });
}

namespace {

// No member is required, so records stored without a journal still read. The chain is stored as
// "journal_chain_id" because PendingPurchase already has a "chain_id" in the same object.
void read_journal(json::RecordReader& r, OnItsWay& out) {
    r.defaulted("awaiting_chain", out.awaiting_chain)
        .optional("journal_chain_id", out.chain_id)
        .optional("sender", out.sender)
        .optional("nonce", out.nonce)
        .optional("unseen_since", out.unseen_since)
        .optional("passed_at_block", out.passed_at_block)
        .defaulted("absent_passes", out.absent_passes)
        .defaulted("replacements", out.replacements)
        .optional("raw_transaction", out.raw_transaction);
}

// Written only while they hold: files stay as older builds wrote them.
void write_journal(nlohmann::ordered_json& j, const OnItsWay& w) {
    // A skipped member reads back as its default, so false, zero and empty lose nothing by being
    // left out.
    if (w.awaiting_chain) j.emplace("awaiting_chain", true);
    if (w.chain_id) j.emplace("journal_chain_id", *w.chain_id);
    if (w.sender) j.emplace("sender", *w.sender);
    if (w.nonce) j.emplace("nonce", *w.nonce);
    if (w.unseen_since) j.emplace("unseen_since", *w.unseen_since);
    if (w.passed_at_block) j.emplace("passed_at_block", *w.passed_at_block);
    if (w.absent_passes) j.emplace("absent_passes", w.absent_passes);
    if (!w.replacements.empty()) j.emplace("replacements", w.replacements);
    // Settled, the bytes are of no more use: state.json stays small.
    if (w.awaiting_chain && w.raw_transaction) j.emplace("raw_transaction", *w.raw_transaction);
}

}  // namespace

Status read_json(const json::Value& v, TransactionRecord& out) {
    json::RecordReader r(v, "struct TransactionRecord");
    r.custom("transaction_type", json::Presence::Required,
             [&out](const json::Value& x) {
                 // Must list the same spellings as to_string above; a new type needs an entry in
                 // both, or saved records will not read back.
                 return json::read_enum(x, out.transaction_type,
                                        {{"Fund", TransactionType::Fund},
                                         {"Refund", TransactionType::Refund},
                                         {"Withdraw", TransactionType::Withdraw},
                                         {"Transfer", TransactionType::Transfer},
                                         {"Purchase", TransactionType::Purchase}});
             })
        .required("amount", out.amount)
        .required("token", out.token)
        .required("from_label", out.from_label)
        .required("to_label", out.to_label)
        .required("transaction_hash", out.transaction_hash)
        .required("timestamp", out.timestamp)
        .custom("status", json::Presence::Optional,
                [&out](const json::Value& x) {
                    // Unlike the type, the status may be absent from a stored record.
                    return json::read_enum(x, out.status,
                                           {{"Confirmed", TransactionStatus::Confirmed},
                                            {"Failed", TransactionStatus::Failed},
                                            {"Unconfirmed", TransactionStatus::Unconfirmed}});
                })
        .optional("error", out.error);
    // Has to come before finish(), so that a bad journal member also makes the whole record fail.
    read_journal(r, out.journal);
    return r.finish();
}

Status read_json(const json::Value& v, PendingPurchase& out) {
    json::RecordReader r(v, "struct PendingPurchase");
    r.required("transaction_hash", out.transaction_hash)
        .required("token", out.token)
        .required("amount", out.amount)
        .defaulted("chain_id", out.chain_id)
        .optional("chain", out.chain)
        .optional("solana_address", out.solana_address)
        .optional("solana_signature", out.solana_signature)
        .required("timestamp", out.timestamp)
        .required("retries", out.retries)
        .optional("last_error", out.last_error);
    read_journal(r, out.journal);
    return r.finish();
}

// Only the link may be missing; to_json leaves the key out in that case, so the two agree.
Status read_json(const json::Value& v, NewsItem& out) {
    json::RecordReader r(v, "struct NewsItem");
    r.required("id", out.id)
        .required("timestamp", out.timestamp)
        .required("category", out.category)
        .required("headline", out.headline)
        .required("summary", out.summary)
        .required("source", out.source)
        .optional("link", out.link);
    return r.finish();
}

Status read_json(const json::Value& v, DomainEntry& out) {
    json::RecordReader r(v, "struct DomainEntry");
    r.required("id", out.id)
        .required("subdomain", out.subdomain)
        .required("full_domain", out.full_domain)
        .required("created_at", out.created_at)
        .optional("local_port", out.local_port)
        .required("tunnel_active", out.tunnel_active)
        .defaulted("kind", out.kind)
        .defaulted("verified", out.verified);
    return r.finish();
}

// Every member has a default, so an empty object is accepted.
Status read_json(const json::Value& v, SpecialCredits& out) {
    json::RecordReader r(v, "struct SpecialCredits");
    r.defaulted("free_persona_credits", out.free_persona_credits)
        .defaulted("free_domains_credits", out.free_domains_credits)
        .defaulted("free_web_search_credits", out.free_web_search_credits);
    return r.finish();
}

void to_json(nlohmann::ordered_json& j, const TransactionRecord& r) {
    j = nlohmann::ordered_json::object();
    j.emplace("transaction_type", to_string(r.transaction_type));
    j.emplace("amount", r.amount);
    j.emplace("token", r.token);
    j.emplace("from_label", r.from_label);
    j.emplace("to_label", r.to_label);
    j.emplace("transaction_hash", r.transaction_hash);
    j.emplace("timestamp", r.timestamp);
    j.emplace("status", to_string(r.status));
    j.emplace("error", r.error);
    // Comes last, so the journal members follow the record's own and, when there is nothing to
    // journal, the object ends at "error".
    write_journal(j, r.journal);
}

// The purchase's own members are written whether set or not; only the journal ones depend on their
// values. A purchase can carry both "chain_id" and "journal_chain_id".
void to_json(nlohmann::ordered_json& j, const PendingPurchase& p) {
    j = nlohmann::ordered_json::object();
    j.emplace("transaction_hash", p.transaction_hash);
    j.emplace("token", p.token);
    j.emplace("amount", p.amount);
    j.emplace("chain_id", p.chain_id);
    j.emplace("chain", p.chain);
    j.emplace("solana_address", p.solana_address);
    j.emplace("solana_signature", p.solana_signature);
    j.emplace("timestamp", p.timestamp);
    j.emplace("retries", p.retries);
    j.emplace("last_error", p.last_error);
    write_journal(j, p.journal);
}

// Type and status are written as the entry holds them, without passing through the to_string
// functions above.
void to_json(nlohmann::ordered_json& j, const CreditTransactionEntry& c) {
    j = nlohmann::ordered_json::object();
    j.emplace("tx_type", c.tx_type);
    j.emplace("amount", c.amount);
    j.emplace("timestamp", c.timestamp);
    j.emplace("status", c.status);
}

void to_json(nlohmann::ordered_json& j, const NewsItem& n) {
    j = nlohmann::ordered_json::object();
    j.emplace("id", n.id);
    j.emplace("timestamp", n.timestamp);
    j.emplace("category", n.category);
    j.emplace("headline", n.headline);
    j.emplace("summary", n.summary);
    j.emplace("source", n.source);
    // The key is left out entirely when there is no link, whereas an unset local_port of a domain
    // still gets its key.
    if (n.link) j.emplace("link", *n.link);
}

void to_json(nlohmann::ordered_json& j, const DomainEntry& d) {
    j = nlohmann::ordered_json::object();
    j.emplace("id", d.id);
    j.emplace("subdomain", d.subdomain);
    j.emplace("full_domain", d.full_domain);
    j.emplace("created_at", d.created_at);
    j.emplace("local_port", d.local_port);
    j.emplace("tunnel_active", d.tunnel_active);
    j.emplace("kind", d.kind);
    j.emplace("verified", d.verified);
}

void to_json(nlohmann::ordered_json& j, const SpecialCredits& s) {
    j = nlohmann::ordered_json::object();
    j.emplace("free_persona_credits", s.free_persona_credits);
    j.emplace("free_domains_credits", s.free_domains_credits);
    j.emplace("free_web_search_credits", s.free_web_search_credits);
}

}  // namespace velantrine::server::state
