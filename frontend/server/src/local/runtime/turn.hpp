// One agent turn of a local persona: tools, prompt and history gathered, the
// model's answer streamed into the session as events, every assistant and tool
// message stored in the session document, a notification and a cloud push at
// the end. The turn queue runs it under the session's turn lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "fennimar_utils/error.hpp"
#include "local/agent.hpp"

namespace velantrine::server::local {

class LocalRuntime;
struct SessionRuntime;

struct TurnInput {
    std::shared_ptr<LocalRuntime> runtime;
    nlohmann::json persona;
    nlohmann::json* session = nullptr;  // the turn task's document, changed in place
    std::string session_id;
    std::string text;
    nlohmann::json attachments = nlohmann::json::array();
    std::shared_ptr<SessionRuntime> session_runtime;
};

// Fails when the tool list cannot be built or the model stream failed.
boost::asio::awaitable<fennimar_utils::Status> run_turn(TurnInput input);

// Pushes onto "messages" and sets "message_count"; drops it without an array.
void append_message(nlohmann::json& session, nlohmann::json message);

// The model-side user message: the text, then the pixels of each attachment
// marked for the model that reads as an image inside the persona's folder.
nlohmann::json user_message(const std::filesystem::path& workspaces_root, const std::string& persona_id,
                            const std::string& text, const nlohmann::json& attachments);

// The stored tool message's "content" and "tool_metadata" for a result.
struct ToolDisplay {
    std::string content;
    nlohmann::json metadata;  // object or null
};
ToolDisplay display_tool_result(const std::string& tool, const agent::ToolOutcome& outcome);

}  // namespace velantrine::server::local
