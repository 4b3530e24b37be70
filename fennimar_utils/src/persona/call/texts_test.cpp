/*
 * Pins the exact wording, thresholds and size caps of the call texts. The cases sit on both sides
 * of each limit, so changing a constant or a comparison shows up as a failure here.
 */
#include "fennimar_utils/persona/call/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::persona::call {
namespace {

TEST(CallTexts, FormatChunk) {
    // The blanks around the text check that entries are trimmed before they are quoted.
    const std::vector<Entry> heard = {{81000, "  hello there "}};
    EXPECT_EQ(format_chunk(heard, {}, 83400, 1, true, false),
              "Live call update. Call time 01:23. Microphone on. Camera off.\n\nWhat you heard:\n- 01:21 \"hello there\"\n");
    // With nothing heard, the 99 seconds of silence must not appear. The time checks that minutes
    // run past 59 instead of turning into hours.
    EXPECT_EQ(format_chunk({}, {}, 4500000, 99, true, true),
              "Live call update. Call time 75:00. Microphone on. Camera on.\nThe user is not speaking.\n");
    // The silence line: more than 14 seconds, microphone on, something heard.
    EXPECT_NE(format_chunk(heard, {}, 0, 15, true, false).find("The user had been silent for 15 seconds before this.\n"),
              std::string::npos);
    // Each of these three calls breaks one condition of the silence line: 14 is not above the
    // threshold, then the microphone is off, then nothing was heard.
    EXPECT_EQ(format_chunk(heard, {}, 0, 14, true, false).find("silent"), std::string::npos);
    EXPECT_EQ(format_chunk(heard, {}, 0, 60, false, false).find("silent"), std::string::npos);
    EXPECT_EQ(format_chunk({}, {}, 0, 60, true, false).find("silent"), std::string::npos);

    std::vector<Entry> many;
    // One entry more than the 24 shown, numbered e0 to e24, so e24 is the one that must go
    // missing.
    for (int i = 0; i < 25; ++i) many.push_back({static_cast<std::uint64_t>(i) * 1000, "e" + std::to_string(i)});
    // The same list serves as heard and seen, so the search for e24 covers both caps at once.
    // Quotes around the text tell a heard line from a seen one.
    const std::string both = format_chunk(many, many, 0, 0, true, true);
    EXPECT_NE(both.find("- 00:23 \"e23\"\n"), std::string::npos);
    EXPECT_EQ(both.find("e24"), std::string::npos);
    EXPECT_NE(both.find("\nWhat you saw:\n- 00:00 e0\n"), std::string::npos);
    EXPECT_NE(both.find("- 00:23 e23\n"), std::string::npos);
}

TEST(CallTexts, FormatChunkCutsAtFourThousandCharacters) {
    std::string long_text;
    for (int i = 0; i < 3000; ++i) long_text += "\xE2\x82\xAC";  // three bytes each
    // Two texts of 3000 characters pass the limit together but not singly, so the cut falls inside
    // the seen entry.
    const std::string got = format_chunk(std::vector<Entry>{{0, long_text}}, std::vector<Entry>{{0, long_text}}, 0, 0, true, true);
    // The result is counted in characters; its byte length is far larger, so a cut made by bytes
    // would fail here.
    EXPECT_EQ(utf8::count_chars(got), 4000u);
    EXPECT_TRUE(utf8::valid(got));
    EXPECT_TRUE(got.ends_with("\xE2\x82\xAC"));
}

TEST(CallTexts, PromptSection) {
    // The microphone is off, so even 100 seconds of silence must add no bullet.
    const std::string quiet = prompt_section({0, 100, false, true});
    EXPECT_TRUE(quiet.starts_with("\n## Live Call\n"));
    EXPECT_TRUE(quiet.ends_with(".\n"));
    EXPECT_EQ(quiet.find("silent for"), std::string::npos);
    std::size_t rules = 0;
    // Each rule starts on its own line with a dash, so counting that pattern counts the rules. A
    // rule added to or taken from the prompt needs the number below changed.
    for (std::size_t at = quiet.find("\n- "); at != std::string::npos; at = quiet.find("\n- ", at + 1)) ++rules;
    EXPECT_EQ(rules, 7u);
    EXPECT_NE(quiet.find("- Voice first."), std::string::npos);
    // Comparing with the text built for other microphone and camera values also shows that the
    // fixed part does not depend on them.
    EXPECT_EQ(prompt_section({0, 15, true, false}), quiet + "- The user has been silent for 15 seconds.\n");
    EXPECT_EQ(prompt_section({0, 14, true, false}), quiet);
}

TEST(CallTexts, SanitizeTranscript) {
    // Eight words are the fewest that count as a loop: four repeats of a two-word unit.
    const std::string word8 = "hello hello hello hello hello hello hello hello";
    // One word short of that minimum, so the text must come back unchanged.
    const std::string word7 = "hello hello hello hello hello hello hello";
    // Pairs of input and expected output; an empty second string means the transcript is dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Hi there.  ", "Hi there."},
        {"...", ""},
        {" \xE2\x80\xA6 ", ""},
        {"[BLANK_AUDIO]", ""},
        {"(music) [noise] {x}", ""},
        {"(laughs) okay", "(laughs) okay"},
        {"(unbalanced)) closes twice] fine", "(unbalanced)) closes twice] fine"},
        {"Thank you for watching!", ""},
        {"THANK YOU FOR WATCHING", ""},
        {"Thanks for watching, see you next time", ""},
        {"Subtitles by the Amara.org community", ""},
        {"amara.org", ""},
        {"please like and subscribe", ""},
        {"I said thanks for watching", "I said thanks for watching"},
        {word8, ""},
        {word7, word7},
        {"go on go on go on go on go on go on", ""},
        {"one two three one two three one two three one two three", ""},
        {"a b c d a b c d a b c d a b c d", ""},
        {"go on go on go on go on and then something else entirely here", "go on go on go on go on and then something else entirely here"},
        {"\xD0\x94\xD0\xB0 \xD0\xB4\xD0\xB0", "\xD0\x94\xD0\xB0 \xD0\xB4\xD0\xB0"},
        {"\xD9\xA3", "\xD9\xA3"},  // an Arabic-Indic digit is numeric
    };
    // The input is streamed into the message so that a failure names its case.
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_transcript(in), want) << in;
}

}  // namespace
}  // namespace fennimar_utils::persona::call
