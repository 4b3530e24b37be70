/*
 * Produces the texts exchanged between a live call and a language model. format_chunk turns recent
 * speech and camera entries into one size-capped update, and prompt_section supplies the standing
 * rules for the call. sanitize_transcript runs the other way: it takes recognised speech and
 * returns it trimmed, or returns an empty string when the text holds no real words, opens with a
 * stock phrase or merely repeats itself. The functions share no mutable state and can be called in
 * any order.
 */
#include "fennimar_utils/persona/call/texts.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::persona::call {
namespace {

constexpr std::size_t kEntriesShown = 24;
constexpr std::size_t kChunkChars = 4000;
// The comparison is strictly greater in both users of this value: 14 seconds adds no line, 15
// does.
constexpr std::uint64_t kSilenceWorthSaying = 14;

bool has_alphanumeric(std::string_view text) {
    // next_char moves i forward itself, so the loop header has no increment.
    for (std::size_t i = 0; i < text.size();)
        if (utf8::is_alphanumeric(utf8::next_char(text, i))) return true;
    return false;
}

// The text without bracketed asides; any closer closes any opener.
std::string without_brackets(std::string_view text) {
    std::string kept;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = utf8::next_char(text, i);
        // A closer at depth 0 is dropped without lowering the depth, which would wrap an unsigned
        // zero. An opener that is never closed discards the rest of the text.
        if (c == U'(' || c == U'[' || c == U'{') ++depth;
        else if (c == U')' || c == U']' || c == U'}') depth -= depth > 0;
        else if (depth == 0) kept.append(text.substr(at, i - at));
    }
    return kept;
}

// Lower-cased alphanumeric words.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) out.push_back(utf8::to_lower(word));
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // The original bytes are copied and lowered later in flush. Anything not alphanumeric ends
        // a word, so "amara.org" gives "amara" and "org".
        if (utf8::is_alphanumeric(utf8::next_char(text, i))) word.append(text.substr(at, i - at));
        else flush();
    }
    // The last word has no separator after it and would be lost without this call.
    flush();
    return out;
}

// Detects text that is one unit of 2 to 4 words said at least four times from the start, with at
// most one unit's worth of words left over. Six times "go on" is n = 12, u = 2, r = 6, and 12 >=
// 10 holds. Four times "go on" followed by six other words is n = 14, and 8 >= 12 fails. A single
// repeated word is caught by u = 2 once there are eight of it.
bool is_loop(const std::vector<std::string>& w) {
    const std::size_t n = w.size();
    for (const std::size_t u : {2u, 3u, 4u}) {
        // Too few words for four repeats; this also keeps n - u below from wrapping.
        if (n < 4 * u) continue;
        std::size_t r = 1;
        while ((r + 1) * u <= n && std::equal(w.begin(), w.begin() + u, w.begin() + r * u)) ++r;
        if (r >= 4 && u * r >= n - u) return true;
    }
    return false;
}

}  // namespace

// Minutes are not folded into hours and part seconds are dropped: 83400 gives 01:23, 4500000 gives
// 75:00.
std::string call_time(std::uint64_t ms) { return fmt::format("{:02}:{:02}", ms / 60000, (ms / 1000) % 60); }

std::string format_chunk(std::span<const Entry> heard, std::span<const Entry> seen, std::uint64_t call_ms,
                         std::uint64_t silent_secs, bool mic, bool camera) {
    std::string out = fmt::format("Live call update. Call time {}. Microphone {}. Camera {}.\n", call_time(call_ms),
                                  mic ? "on" : "off", camera ? "on" : "off");
    if (!heard.empty()) {
        // Silence is mentioned only ahead of new speech, and only with the microphone on, since a
        // muted user is silent by choice of switch.
        if (mic && silent_secs > kSilenceWorthSaying)
            out += fmt::format("The user had been silent for {} seconds before this.\n", silent_secs);
        out += "\nWhat you heard:\n";
        // The earliest entries of the span are kept; from the 25th on they are left out.
        for (const Entry& e : heard.first(std::min(heard.size(), kEntriesShown)))
            out += fmt::format("- {} \"{}\"\n", call_time(e.at_ms), utf8::trim_white_space(e.text));
    } else {
        out += "The user is not speaking.\n";
    }
    if (!seen.empty()) {
        out += "\nWhat you saw:\n";
        for (const Entry& e : seen.first(std::min(seen.size(), kEntriesShown)))
            out += fmt::format("- {} {}\n", call_time(e.at_ms), utf8::trim_white_space(e.text));
    }
    // The limit counts characters while resize needs bytes, so the byte length of the
    // 4000-character prefix is used. This keeps a multi-byte character from being split.
    out.resize(utf8::take_chars(out, kChunkChars).size());
    return out;
}

std::string prompt_section(const CallPrompt& call) {
    std::string out =
        "\n## Live Call\n"
        "You are on a live call with your user inside this same conversation session. Their voice and camera reach "
        "you as short time-stamped updates of what you just heard and saw; the user did not type them. While the "
        "call is live, these rules come before the general guidance on how you talk and work.\n"
        "\n"
        "- Voice first. Answer whatever the user says or sends during the call, typed messages and uploaded images "
        "or files included, with the speak tool, in one or two natural sentences. Spoken text carries no markdown, "
        "emoji or formatting.\n"
        "- When the user sends an image or a file, acknowledge it out loud straight away, then look at it and "
        "answer.\n"
        "- The user may move between the call screen and the text chat without ending the call. Typed messages and "
        "uploads during the call belong to the call and are answered out loud.\n"
        "- When nothing needs a reaction, call done without speaking. Do not fill silence.\n"
        "- When a voice update reads garbled or unclear, do not guess: ask the user to say it again, or stay "
        "silent.\n"
        "- Before a tool that takes a while, say one short line first. Every tool stays available, and canvas_show "
        "puts a picture in front of the user on the call screen.\n"
        "- Each update says whether the microphone and the camera are on. With the microphone off and work still "
        "pending, carry on with the work and speak only when you have something useful to say.\n";
    // The fixed text ends in a newline, so this can follow as one more bullet.
    if (call.mic && call.silent_secs > kSilenceWorthSaying)
        out += fmt::format("- The user has been silent for {} seconds.\n", call.silent_secs);
    return out;
}

std::string sanitize_transcript(std::string_view text) {
    const std::string_view t = utf8::trim_white_space(text);
    // The second test drops text whose only words sit inside brackets, such as "[BLANK_AUDIO]".
    // Brackets are removed for this test alone: "(laughs) okay" is returned whole.
    if (!has_alphanumeric(t) || !has_alphanumeric(without_brackets(t))) return {};
    const std::vector<std::string> w = words(t);
    std::string normal;
    for (const std::string& word : w) {
        if (!normal.empty()) normal += ' ';
        normal += word;
    }
    // Phrases must be written as words() yields them, lower case, without punctuation and joined
    // by single spaces, or they can never match.
    static constexpr std::array kStockPhrases = {
        std::string_view("thank you for watching"), std::string_view("thanks for watching"),
        std::string_view("please subscribe"),       std::string_view("please like and subscribe"),
        std::string_view("subtitles by"),           std::string_view("transcription by"),
        std::string_view("amara org")};
    for (std::string_view phrase : kStockPhrases)
        if (std::string_view(normal).starts_with(phrase)) return {};
    if (is_loop(w)) return {};
    return std::string(t);
}

}  // namespace fennimar_utils::persona::call
