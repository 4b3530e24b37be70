// The speech, vision and transcription tools, and the form posts that the
// box media tools share with them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/multipart.hpp"
#include "local/agent.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_speech_vision_tools(Catalogue& catalogue);

struct ServiceReply {
    int status = 0;
    nlohmann::json body;  // null when not JSON
};

// POSTs the form to {base}{route}. A part type the form cannot carry fails
// (other); an unsent request fails with "{what}: {client text}" (network).
boost::asio::awaitable<std::expected<ServiceReply, agent::ToolFailure>> post_form(
    std::string url, std::vector<fennimar_utils::multipart::FormPart> parts, std::chrono::seconds timeout,
    std::string what);

// The parts of a vision and of a speech-to-text request.
std::vector<fennimar_utils::multipart::FormPart> vision_form(std::string bytes, std::string file_name,
                                                             std::string mime, std::string model,
                                                             std::string prompt);
std::vector<fennimar_utils::multipart::FormPart> stt_form(std::string bytes, std::string file_name,
                                                          std::string mime, std::string model);

// The reply's "text" when a string, else empty; and its "error", else
// "unknown error".
std::string reply_text(const nlohmann::json& body);
std::string reply_error(const nlohmann::json& body);

// "mp3", "wav" or "ogg" for a speech file's exact MIME type.
std::string_view speech_extension(std::string_view mime);

}  // namespace velantrine::server::local::tools
