// Chat turns over the persona chat WebSocket: the waiting turn (`chat`), the
// background turn feeding TurnStream (`send`), the read mark, and the two
// message functions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "velantrine/net/http_types.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch {

inline constexpr auto kReplyWait = std::chrono::seconds(180);
inline constexpr auto kPollEvery = std::chrono::milliseconds(1500);
inline constexpr auto kTurnReaderLimit = std::chrono::seconds(600);
inline constexpr auto kReadMarkLinger = std::chrono::seconds(3);

// Opens the chat socket of a session and sends `first_frame`; the failure text otherwise.
boost::asio::awaitable<std::expected<std::shared_ptr<net::WebSocket>, std::string>> open_chat_socket(
    std::string persona_id, std::string session_id, std::string first_frame);

boost::asio::awaitable<std::expected<std::string, std::string>> relay_chat(std::string persona_id,
                                                                           std::string message);
boost::asio::awaitable<std::expected<void, std::string>> ws_send_turn(std::string persona_id, std::string session_id,
                                                                      std::string message);
boost::asio::awaitable<std::expected<void, std::string>> mark_session_read(std::string persona_id,
                                                                           std::string session_id);

// One chat-socket event applied to the session's TurnStream.
void apply_turn_event(const std::string& session_id, nlohmann::json event);
// The answer of the events route: {"cursor", "messages", "status"}, the
// messages after position `cursor` (those fetched in full in their place).
nlohmann::json turn_events(const TurnStream& turn, std::uint64_t cursor);

std::optional<std::string> assistant_reply(const nlohmann::json& message);
nlohmann::json strip_message_for_watch(const nlohmann::json& message);

}  // namespace velantrine::server::watch
