#include "local/runtime/event_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "local/history_gate.hpp"
#include "support/fake_http_server.hpp"
#include "support/ws_client.hpp"

namespace velantrine::server::local {
namespace {

using nlohmann::json;

// Counts the pieces a frame is made of on their way to the socket.
class CountedPieces final : public net::WsPieces {
public:
    explicit CountedPieces(net::WsPieces& inner) : inner_(inner) {}
    bool next(std::string& piece) override {
        const bool more = inner_.next(piece);
        ++count;
        largest = std::max(largest, piece.size());
        return more;
    }
    std::size_t count = 0;
    std::size_t largest = 0;

private:
    net::WsPieces& inner_;
};

std::shared_ptr<GrowingText> text_of(std::string_view text, std::size_t step) {
    auto grown = std::make_shared<GrowingText>();
    for (std::size_t at = 0; at < text.size(); at += step) grown->append(text.substr(at, step));
    return grown;
}

// A frame written in pieces through a real socket reaches the page as the one
// text message page_frame makes, and that message is the gated event's own
// text: escapes, characters cut between two pieces or falling across a
// block's end, empty texts, reasoning shown or stubbed, and events that are
// plain JSON values, long strings and bad UTF-8 among them. No piece is
// larger than asked.
TEST(FramePieces, AFrameWrittenInPiecesReachesThePageAsTheWholeFrame) {
    // Two- and three-byte characters throughout, so that most cuts between
    // pieces fall inside one; the first block ends inside "é…" too, and the
    // prefix just after it.
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "é…\"\\\n\t\x01\x1f ";
    const std::string content = std::string(GrowingText::kFirstBlock - 1, 'a') + accented;
    const auto long_text = text_of(content, 7);
    const auto reasoning = text_of("naïve thought, \"quoted\"", 5);
    const json head{{"id", "lm-1"}, {"role", "assistant"}, {"created_at", 5}};

    const std::vector<std::pair<const char*, SessionEvent>> events{
        {"text and reasoning", StreamedMessage{head, TextPrefix{long_text, long_text->size()}, TextPrefix{reasoning, reasoning->size()}}},
        {"a prefix of the text", StreamedMessage{head, TextPrefix{long_text, GrowingText::kFirstBlock + 4}, std::nullopt}},
        {"empty text", StreamedMessage{head, TextPrefix{long_text, 0}, TextPrefix{}}},
        {"no text yet", StreamedMessage{head, TextPrefix{}, std::nullopt}},
        {"a tool call", json{{"type", "delta"},
                             {"messages", {{{"id", "c"}, {"role", "assistant"}, {"content", ""}, {"reasoning", "why"},
                                            {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", "{\"q\":\"é…\"}"}}}}}}}}}}},
        {"a state", json{{"type", "state"}, {"state", "idle"}}},
        {"a long tool result", json{{"type", "delta"},
                                    {"messages", {{{"id", "r"}, {"role", "tool"}, {"content", content}, {"tool_name", "fs_read"}}}}}},
        {"a long answer stored differently", json{{"type", "delta"},
                                                  {"messages", {{{"id", "a"}, {"role", "assistant"}, {"content", content}, {"reasoning", content}}}}}},
        // Bad UTF-8 in a long string is mended as dump() mends it.
        {"a long string of bad bytes", json{{"type", "delta"},
                                            {"messages", {{{"id", "b"}, {"role", "assistant"}, {"content", content + "\xff\xc3"}}}}}},
    };
    struct Case {
        std::string name;
        const SessionEvent* event;
        bool details;
        std::size_t piece;
    };
    std::vector<Case> cases;
    for (const auto& [name, event] : events)
        for (const bool details : {false, true})
            for (const std::size_t piece : {std::size_t{6}, std::size_t{7}, std::size_t{64}, std::size_t{4099}, FramePieces::kPiece})
                cases.push_back({std::string(name) + (details ? ", details" : "") + ", pieces of " + std::to_string(piece),
                                 &event, details, piece});

    // The server tells how many pieces each frame took, and the largest, last.
    vtn::testing::FakeHttpServer server;
    server.on_ws("/frames", [&](std::unique_ptr<net::WebSocket> ws) -> boost::asio::awaitable<void> {
        json made = json::array();
        for (const Case& c : cases) {
            FramePieces frame(*c.event, c.details, c.piece);
            CountedPieces counted(frame);
            if (!co_await ws->write_pieces(net::WsMessage::Kind::Text, counted)) co_return;
            made.push_back({counted.count, counted.largest});
        }
        net::WsMessage counts{.kind = net::WsMessage::Kind::Text, .data = made.dump()};
        if (!co_await ws->write(std::move(counts))) co_return;
        (void)co_await ws->read();
    });
    auto ws = vtn::testing::WsClient::connect(server.port(), "/frames");
    ASSERT_TRUE(ws) << ws.error().to_string();
    std::vector<std::string> received;
    for (std::size_t i = 0; i <= cases.size(); ++i) {
        auto message = (*ws)->read();
        ASSERT_TRUE(message) << i << ": " << message.error().to_string();
        received.push_back(std::move(*message));
    }
    const json made = json::parse(received.back());
    ASSERT_EQ(made.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string whole = page_frame(*c.event, c.details);
        EXPECT_EQ(received[i], whole);
        EXPECT_EQ(received[i], gate::apply_frame(c.event->to_json(), c.details).dump(-1, ' ', false, json::error_handler_t::replace))
            << "the gated event's own text";
        EXPECT_LE(made[i][1].get<std::size_t>(), c.piece);
        EXPECT_GE(made[i][0].get<std::size_t>(), (whole.size() + c.piece - 1) / c.piece);
    }
}

}  // namespace
}  // namespace velantrine::server::local
