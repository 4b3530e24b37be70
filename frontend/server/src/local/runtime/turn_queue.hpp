// The way into a persona's chat: every turn is queued here, returns at once
// with its id, and runs as a detached task that waits for the session's turn
// lock, records the user's message, runs the agent turn and records how it
// ended, announcing each step on the session's event channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "local/runtime/turn_slots.hpp"

namespace velantrine::server::local {

class LocalRuntime;

inline constexpr std::string_view kContinueText =
    "Continue working on whatever you were doing, or call done if you have nothing left to do.";

// Awaited by the turn once its user message is stored, before the agent runs.
using OnRecorded = std::function<boost::asio::awaitable<void>()>;

// The turn's id, or "persona id missing"; fails too before the runtime has
// an executor to run turns on. The turn waits for a slot of its kind
// (TurnSlots) once it has its session's lock, unless it comes with `slot`,
// one taken when the turn was claimed.
fennimar_utils::Result<std::string> enqueue(std::shared_ptr<LocalRuntime> runtime, nlohmann::json persona,
                                            std::string session_id, std::string text,
                                            std::optional<std::string> turn_id, std::vector<nlohmann::json> attachments,
                                            std::optional<std::string> tag, bool record_message,
                                            OnRecorded on_recorded = {}, TurnKind kind = TurnKind::User,
                                            TurnSlots::Slot slot = {});

// A turn on the fixed nudge, with no stored message.
fennimar_utils::Status continue_turn(std::shared_ptr<LocalRuntime> runtime, nlohmann::json persona,
                                     std::string session_id);

// A recorded turn whose message carries `tag` as its input mode.
fennimar_utils::Result<std::string> send_tagged(std::shared_ptr<LocalRuntime> runtime, nlohmann::json persona,
                                                std::string session_id, std::string text,
                                                std::optional<std::string> turn_id,
                                                std::vector<nlohmann::json> attachments, std::string tag);

}  // namespace velantrine::server::local
