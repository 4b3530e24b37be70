/*
 * Pins down the wire format of the envelope in both directions. The reading test runs a table of
 * texts through the record parser and compares each outcome with the expected error. The writing
 * test builds a small state, cuts the payload out of its frame and compares it with the text a
 * sorted JSON value gives.
 */
#include "websocket.hpp"

#include "state/ui_state.hpp"

#include <gtest/gtest.h>

namespace velantrine::server::websocket {
namespace {

namespace json = fennimar_utils::json;

TEST(WebSocketEnvelopeTest, ReadingForms) {
    struct Case {
        const char* text;
        // Matched as a part of the message, so a row can name just the words that matter.
        const char* error;  // nullptr: accepted
    };
    for (const auto& c : std::vector<Case>{
             {R"({"type": "ui", "timestamp": 1, "payload": null, "extra": 2})", nullptr},
             {R"(["ui", 1, {"type": "Lock"}])", nullptr},
             {R"(["ui", 1])", "invalid length 2, expected struct WebSocketEnvelope with 3 elements"},
             {R"(["ui", 1, {}, 4])", "invalid length"},
             {R"({"type": "ui", "timestamp": 1})", "missing field `payload`"},
             {R"({"type": "ui", "type": "ui", "timestamp": 1, "payload": 1})", "duplicate field `type`"},
             {R"({"type": "ui", "timestamp": -1, "payload": 1})", "invalid value"},
             {R"("ui")", "expected struct WebSocketEnvelope"},
         }) {
        auto env = json::parse_record<WebSocketEnvelope>(c.text);
        if (!c.error) {
            EXPECT_TRUE(env) << c.text << ": " << env.error().to_string();
            continue;
        }
        // Must stop the test on failure, because the next line reads the error, which an accepted
        // envelope does not have.
        ASSERT_FALSE(env) << c.text;
        EXPECT_NE(env.error().message->find(c.error), std::string::npos) << c.text << ": " << *env.error().message;
    }
}

TEST(WebSocketEnvelopeTest, SnapshotFrameIsTheSortedSnapshot) {
    state::AppState s;
    s.data.transactions.push_back({.amount = "1", .token = "USDT", .timestamp = 3});
    s.news_items.push_back({.id = "n", .link = "https://example.net/a"});
    s.wallets.push_back({.id = "wallet-0", .solana_address = "So1", .balances = {{"USDT", "1.00"}}});
    s.update_version = "3.6.0";
    const std::string frame = snapshot_frame(s);
    // Only the fixed start is compared, since the timestamp that follows is the current time.
    ASSERT_TRUE(frame.starts_with(R"({"type":"ui_state","timestamp":)")) << frame;
    // The payload is exactly what a generic (sorted) JSON value of the snapshot writes.
    const auto payload_at = frame.find(R"(,"payload":)");
    ASSERT_NE(payload_at, std::string::npos);
    // The marker ,"payload": is 11 characters long, so the payload starts 11 after it. The length
    // takes off 12, those 11 and the closing brace of the envelope.
    const std::string payload = frame.substr(payload_at + 11, frame.size() - payload_at - 12);
    EXPECT_EQ(payload, nlohmann::json(nlohmann::ordered_json(s.to_ui_state())).dump());
    // Objects inside an array inside an object, to show that sorting reaches every level.
    auto sorted = sort_keys(nlohmann::ordered_json::parse(R"({"b": [{"z": 1, "a": {"y": 2, "x": 3}}], "a": null})"));
    EXPECT_EQ(sorted.dump(), R"({"a":null,"b":[{"a":{"x":3,"y":2},"z":1}]})");
}

}  // namespace
}  // namespace velantrine::server::websocket
