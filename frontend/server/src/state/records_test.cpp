#include "state/records.hpp"

#include <gtest/gtest.h>

#include "state/metrics.hpp"

namespace velantrine::server::state {
namespace {

namespace json = fennimar_utils::json;

// One table per record: the text and the error it must give (nullptr: accepted).
struct Case {
    std::string text;
    const char* error;
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = json::parse_record<T>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message->find(c.error), std::string::npos) << c.text << ": " << *r.error().message;
    }
}

TEST(RecordsTest, TransactionRecordDefaultsAndWriting) {
    const std::string base =
        R"("amount": "1.5", "token": "USDT", "from_label": "Main Wallet", "to_label": "Credits", "transaction_hash": "0xh", "timestamp": 10)";
    check_cases<TransactionRecord>({
        {"{\"transaction_type\": \"Purchase\", " + base + "}", nullptr},
        {"{\"transaction_type\": \"fund\", " + base + "}", "unknown variant `fund`"},
        {"{\"transaction_type\": \"Fund\", \"status\": \"Pending\", " + base + "}", "unknown variant `Pending`"},
        {"{\"transaction_type\": \"Fund\", \"status\": \"Failed\", \"error\": \"x\", " + base + "}", nullptr},
        {"{\"transaction_type\": \"Fund\", \"status\": \"Unconfirmed\", \"error\": \"x\", " + base + "}", nullptr},
        {R"({"transaction_type": "Fund", "amount": "1"})", "missing field"},
        {"{\"transaction_type\": \"Fund\", \"timestamp\": -1, " + base.substr(0, base.find(", \"timestamp\"")) + "}",
         "invalid value"},
    });
    auto r = json::parse_record<TransactionRecord>("{\"transaction_type\": \"Purchase\", " + base + "}");
    EXPECT_EQ(r->status, TransactionStatus::Confirmed);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(nlohmann::ordered_json(*r).dump(),
              R"({"transaction_type":"Purchase","amount":"1.5","token":"USDT","from_label":"Main Wallet","to_label":"Credits","transaction_hash":"0xh","timestamp":10,"status":"Confirmed","error":null})");
}

TEST(RecordsTest, PendingPurchaseDefaults) {
    check_cases<PendingPurchase>({
        {R"({"transaction_hash": "h", "token": "USDT", "amount": "5", "timestamp": 1, "retries": 0})", nullptr},
        {R"({"transaction_hash": "h", "token": "USDT", "amount": "5", "timestamp": 1})", "missing field `retries`"},
        {R"({"transaction_hash": "h", "token": "USDT", "amount": "5", "retries": 0})", "missing field `timestamp`"},
        {R"({"transaction_hash": "h", "token": "USDT", "amount": "5", "timestamp": 1, "retries": 4294967296})",
         "invalid value"},
    });
    auto p = json::parse_record<PendingPurchase>(
        R"({"transaction_hash": "h", "token": "USDT", "amount": "5", "timestamp": 1, "retries": 0})");
    EXPECT_EQ(p->chain_id, 999u);
    EXPECT_FALSE(p->chain || p->solana_address || p->solana_signature || p->last_error);
    // Awaiting the chain: written only while it holds, so files stay as before otherwise.
    EXPECT_FALSE(p->journal.awaiting_chain);
    EXPECT_EQ(nlohmann::ordered_json(*p).dump().find("awaiting_chain"), std::string::npos);
    p->journal = {.awaiting_chain = true, .chain_id = std::nullopt, .sender = "0xs", .nonce = 7, .unseen_since = 9};
    auto again = json::parse_record<PendingPurchase>(nlohmann::ordered_json(*p).dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->journal, p->journal);
}

// A record written before its broadcast keeps what its lookup needs; the
// members are extra ones, which a reader that does not know them skips.
TEST(RecordsTest, JournalOfATransferRecordRoundTrips) {
    TransactionRecord r;
    r.transaction_hash = "0xh";
    r.status = TransactionStatus::Unconfirmed;
    r.journal = {.awaiting_chain = true, .chain_id = 8453, .sender = "0xs", .nonce = 0, .unseen_since = std::nullopt};
    const std::string text = nlohmann::ordered_json(r).dump();
    EXPECT_NE(text.find(R"("status":"Unconfirmed","error":null,"awaiting_chain":true,"journal_chain_id":8453,)"
                        R"("sender":"0xs","nonce":0})"),
              std::string::npos)
        << text;
    auto again = json::parse_record<TransactionRecord>(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, r);

    // What the retry passes learnt, and the hashes of the same payment signed again.
    r.journal.passed_at_block = 1200;
    r.journal.absent_passes = 1;
    r.journal.replacements = {"0xr1", "0xr2"};
    const std::string passed = nlohmann::ordered_json(r).dump();
    EXPECT_NE(passed.find(R"("nonce":0,"passed_at_block":1200,"absent_passes":1,"replacements":["0xr1","0xr2"]})"),
              std::string::npos)
        << passed;
    auto read_back = json::parse_record<TransactionRecord>(passed);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, r);

    // Its signed bytes, kept while it awaits the chain and dropped once settled.
    r.journal.raw_transaction = "0x02f8";
    auto with_bytes = json::parse_record<TransactionRecord>(nlohmann::ordered_json(r).dump());
    ASSERT_TRUE(with_bytes);
    EXPECT_EQ(*with_bytes, r);
    r.journal.awaiting_chain = false;
    const std::string settled = nlohmann::ordered_json(r).dump();
    EXPECT_EQ(settled.find("raw_transaction"), std::string::npos) << settled;
}

// The bytes a lane takes after a restart: the sender's highest nonce still
// awaiting on that chain, from the history or the purchase queue.
TEST(RecordsTest, HeldBroadcastIsTheSendersLastAwaitingPayment) {
    const auto way = [](std::uint64_t nonce, const char* sender, std::optional<std::string> raw, bool awaiting = true) {
        OnItsWay w{.awaiting_chain = awaiting, .chain_id = 8453, .sender = sender, .nonce = nonce};
        w.raw_transaction = std::move(raw);
        return w;
    };
    const auto record = [](OnItsWay w) {
        TransactionRecord r;
        r.journal = std::move(w);
        return r;
    };
    std::vector<TransactionRecord> history = {record(way(3, "0xAb", "0x03")), record(way(9, "0xab", "0x09", false)),
                                              record(way(8, "0xab", std::nullopt)), record(way(7, "0xcd", "0x07"))};
    TransactionRecord other_chain = record(way(6, "0xab", "0x06"));
    other_chain.journal.chain_id = 1;
    history.push_back(other_chain);
    std::vector<PendingPurchase> queue(1);
    queue[0].chain_id = 8453;
    queue[0].journal = way(4, "0xAB", "0x04");
    queue[0].journal.chain_id.reset();  // as a purchase journals it

    EXPECT_EQ(held_broadcast(history, queue, "0xab", 8453), "0x04");
    EXPECT_EQ(held_broadcast(history, {}, "0xAB", 8453), "0x03");
    EXPECT_EQ(held_broadcast(history, queue, "0xcd", 8453), "0x07");
    EXPECT_EQ(held_broadcast(history, queue, "0xab", 1), "0x06");
    EXPECT_EQ(held_broadcast(history, queue, "0xef", 8453), std::nullopt);
}

TEST(RecordsTest, NewsDomainsAndAllowances) {
    const std::string news = R"("timestamp": 5, "category": "c", "headline": "h", "summary": "s", "source": "src")";
    check_cases<NewsItem>({
        {"{\"id\": \"n1\", " + news + "}", nullptr},
        {"{\"id\": \"n1\", \"link\": null, " + news + "}", nullptr},
        {"{\"id\": 1, " + news + "}", "invalid type"},
    });
    auto item = json::parse_record<NewsItem>("{\"id\": \"n1\", \"link\": null, " + news + "}");
    EXPECT_FALSE(item->link);
    EXPECT_EQ(nlohmann::ordered_json(*item).dump().find("link"), std::string::npos);

    const std::string domain = R"("id": "d", "subdomain": "s", "full_domain": "s.example", "created_at": 3)";
    check_cases<DomainEntry>({
        {"{" + domain + ", \"tunnel_active\": true}", nullptr},
        {"{" + domain + ", \"tunnel_active\": true, \"local_port\": null}", nullptr},
        {"{" + domain + ", \"tunnel_active\": true, \"local_port\": 70000}", "invalid value"},
        {"{" + domain + "}", "missing field `tunnel_active`"},
        {R"({"id": "d", "subdomain": "s", "full_domain": "f", "tunnel_active": false})", "missing field `created_at`"},
    });
    auto d = json::parse_record<DomainEntry>("{" + domain + ", \"tunnel_active\": true, \"local_port\": null}");
    EXPECT_EQ(d->kind, "");
    EXPECT_FALSE(d->verified);
    EXPECT_EQ(nlohmann::ordered_json(*d).dump(),
              R"({"id":"d","subdomain":"s","full_domain":"s.example","created_at":3,"local_port":null,"tunnel_active":true,"kind":"","verified":false})");

    check_cases<SpecialCredits>({
        {R"({})", nullptr},
        {R"({"free_persona_credits": "3"})", nullptr},
        {R"({"free_persona_credits": 3})", "invalid type"},
        {R"({"free_domains_credits": null})", "invalid type"},
    });
}

TEST(MetricsRecordsTest, StrictReading) {
    const std::string summary_tail =
        R"("total_tokens_24h": 5, "total_requests_24h": 6, "total_cost_24h": "0.1", "cost_by_service": [{"service": "chat", "cost": "0.1", "tokens": 5, "extra": 1}])";
    const auto summary = [&](const std::string& runway, const std::string& boxes) {
        return R"({"credits_balance": "1", "burn_rate_per_hour": "0.5", )" + runway +
               R"("active_services": {"domains": 1, "feeds": 0, "tunnels": 0, "boxes": )" + boxes + "}, " +
               summary_tail + "}";
    };
    check_cases<MetricsSummary>({
        {summary(R"("runway_hours": 2, )", "1"), nullptr},
        {summary(R"("runway_hours": 2.5, )", "4294967295"), nullptr},
        {summary("", "1"), "missing field `runway_hours`"},
        {summary(R"("runway_hours": 2, )", "-1"), "invalid value"},
        {summary(R"("runway_hours": 2, )", "4294967296"), "invalid value"},
    });

    const std::string required =
        R"("timestamp": 1, "chat_tokens": 2, "chat_cost": "0", "feed_cost": "0", "domain_cost": "0", "requests": 3)";
    check_cases<MetricsHistoryResponse>({
        {R"({"period_hours": 1, "buckets": [{"stt_cost": "0", )" + required + "}]}", nullptr},
        {R"({"period_hours": 1, "buckets": []})", nullptr},
        {R"({"period_hours": 1, "buckets": [{"stt_cost": "0", )" + required + "}, {" + required + "}]}",
         "missing field `stt_cost`"},
        {R"({"period_hours": 1, "buckets": [{"stt_cost": "0", "tts_cost": null, )" + required + "}]}",
         "invalid type: null"},
        {R"({"period_hours": 1, "buckets": [{"stt_cost": 0.5, )" + required + "}]}", "invalid type"},
        {R"({"buckets": []})", "missing field `period_hours`"},
    });
    auto h = json::parse_record<MetricsHistoryResponse>(R"({"period_hours": 1, "buckets": [{"stt_cost": "0", )" +
                                                        required + "}]}");
    EXPECT_EQ(h->buckets.at(0).box_cost, "");
    EXPECT_EQ(nlohmann::ordered_json(h->buckets[0]).size(), 15u);

    EXPECT_EQ(window_query("1H"), (std::pair<std::uint32_t, std::uint32_t>{1, 5}));
    EXPECT_EQ(window_query("7D"), (std::pair<std::uint32_t, std::uint32_t>{168, 1440}));
    EXPECT_EQ(window_query("30D"), (std::pair<std::uint32_t, std::uint32_t>{720, 1440}));
    EXPECT_EQ(window_query("24h"), (std::pair<std::uint32_t, std::uint32_t>{24, 60}));
}

}  // namespace
}  // namespace velantrine::server::state
