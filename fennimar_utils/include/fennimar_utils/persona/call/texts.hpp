// What a persona is told during a live call: the update turns, the prompt's
// "## Live Call" section, and the cleaning of speech-to-text output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fennimar_utils::persona::call {

// Something heard or seen, at milliseconds since the call's start.
struct Entry {
    std::uint64_t at_ms = 0;
    std::string text;
    bool operator==(const Entry&) const = default;
};

// The live-call state the system prompt shows.
struct CallPrompt {
    std::uint64_t started_ms = 0;
    std::uint64_t silent_secs = 0;
    bool mic = false;
    bool camera = false;
};

// "mm:ss" from call milliseconds; minutes are not capped.
std::string call_time(std::uint64_t ms);

// One update turn from what was heard and seen since the last one; at most
// 4,000 characters.
std::string format_chunk(std::span<const Entry> heard, std::span<const Entry> seen, std::uint64_t call_ms,
                         std::uint64_t silent_secs, bool mic, bool camera);

std::string prompt_section(const CallPrompt& call);

// The trimmed transcript, or the empty text when it holds no speech: only
// punctuation or bracketed tags, a recogniser's stock phrase, or a loop.
std::string sanitize_transcript(std::string_view text);

}  // namespace fennimar_utils::persona::call
