// Keeps what a session sends the model inside the model's context window:
// when the stored conversation outgrows its budget, the oldest messages are
// summarised by the model and later turns send the summary and the messages
// after the cut. Each compaction summarises only the previous summary and the
// messages since the previous cut, so its request stays bounded.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::local {

class LocalRuntime;

inline constexpr std::string_view kSummarizerPrompt =
    "Summarize the conversation so far for future context. Keep decisions, facts, user preferences and open tasks. "
    "Plain text, concise.";

// How many of `messages` (oldest first) to summarise, or 0 for none: sizes
// are the bytes of the "content" texts, the budget is taken from
// `context_length` as the compaction rules say.
std::size_t compaction_cut(const nlohmann::json& messages, std::uint64_t context_length, bool force);

// True when it compacted: "context_summary" and "context_cut_id" are set in
// `session` and saved (only those two members). False, and the document
// unchanged, when there was nothing to do.
boost::asio::awaitable<fennimar_utils::Result<bool>> compact_session(const LocalRuntime& runtime,
                                                                     const std::string& persona_id,
                                                                     const nlohmann::json& persona,
                                                                     nlohmann::json& session, bool force);

}  // namespace velantrine::server::local
