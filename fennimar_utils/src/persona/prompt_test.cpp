/*
 * Tests the prompt at two levels. The matrix test builds the prompt for each combination of mode,
 * memory, contacts, skills, box and call, and compares the ordered headings with a list worked out
 * from the same inputs. The text test then checks exact wording and newlines where blocks join,
 * which the headings cannot show. A last test covers the avatar sentence on its own.
 */
#include "fennimar_utils/persona/prompt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "persona/deployment.hpp"

namespace fennimar_utils::persona::prompt {
namespace {

// Headings missing from this list are ignored by headings(), so a new prompt section has to be
// added here before the matrix can notice it. The filter keeps out headings such as "## User" that
// come from the memory text.
const std::vector<std::string> kHeadings = {
    "## Velantrine",  "## Persona",         "## Your Role",       "## How you talk",  "## How you work",
    "## The Canvas",  "## Skills",          "## Sessions and memory", "## Math and equations",
    "## Plan Mode",   "## Build Mode",      "## Live Call",       "## Grounding",     "## Your Memory",
    "## Confidentiality", "## Your Contacts", "## Available Skills", "## Computer Use (boxes)"};

// The prompt's own level-two headings, in order (memory.md has headings too).
std::vector<std::string> headings(const std::string& prompt) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // Searching with the leading newline finds headings at the start of a line only, so "### " or
    // a "## " inside a sentence does not match.
    while ((at = prompt.find("\n## ", at)) != std::string::npos) {
        const std::size_t end = prompt.find('\n', at + 1);
        std::string line = prompt.substr(at + 1, end - at - 1);
        if (std::find(kHeadings.begin(), kHeadings.end(), line) != kHeadings.end()) out.push_back(std::move(line));
        // Resumes on the newline that ends this heading, not after it, because that same newline
        // may begin the next match, as in "\n## A\n## B\n". If the heading was the last line
        // without a newline, at becomes npos and the next search ends the loop.
        at = end;
    }
    return out;
}

enum class Mode { Simple, Workspace, Plan, Build };

// Runs 4 * 3 * 2 * 4 * 2 * 2 = 384 prompts. The role is the default "Assistant" and the
// description empty throughout, so "## Your Role" is expected in none of them; SectionTexts covers
// it.
TEST(Prompt, SectionMatrix) {
    const std::vector<NamePair> contacts = {{"Ada", "Assistant"}, {"Bo", " Chef "}, {"Cy", ""}};
    const std::vector<NamePair> platform = {{"memory", "keep memory"}}, custom = {{"notes", "my notes"}};
    int checked = 0;
    // The three memories are blank, archive only, and active part plus archive, which are the
    // cases the memory condition tells apart.
    for (Mode mode : {Mode::Simple, Mode::Workspace, Mode::Plan, Mode::Build})
        for (std::string memory : {"  \n", "## Archive\n- old\n", "# Memory\n## User\n- tea\n## Archive\n- old\n"})
            for (bool with_contacts : {false, true})
                for (int skills_kind : {0, 1, 2, 3})  // none, platform, custom, both
                    for (bool box : {false, true})
                        for (bool call : {false, true}) {
                            PromptPersona p{std::nullopt, "Nova", "Assistant", "", mode == Mode::Simple, box};
                            std::optional<CodingPosture> posture;
                            // Simple and Workspace leave the posture empty, which is what marks
                            // them as not coding.
                            if (mode == Mode::Plan) posture = CodingPosture::Plan;
                            if (mode == Mode::Build) posture = CodingPosture::Build;
                            std::vector<NamePair> skills;
                            // skills_kind is read as two bits, 1 for platform and 2 for custom, so
                            // 3 adds both and 0 leaves the list empty.
                            if (skills_kind & 1) skills.insert(skills.end(), platform.begin(), platform.end());
                            if (skills_kind & 2) skills.insert(skills.end(), custom.begin(), custom.end());
                            std::optional<call::CallPrompt> live;
                            if (call) live = call::CallPrompt{0, 3, true, true};
                            const std::string prompt =
                                build_system_prompt(p, "2025-01-02 (+01:00)", memory,
                                                    with_contacts ? contacts : std::vector<NamePair>{}, skills, live, posture);

                            const bool simple = mode == Mode::Simple, coding = posture.has_value();
                            // Archive-only memory counts as shown, since only a blank memory
                            // suppresses the section.
                            const bool memory_shown = !simple && !coding && memory != "  \n";
                            std::vector<std::string> want = {"## Velantrine", "## Persona", "## How you talk", "## How you work"};
                            // "Sessions and memory" is expected for the coding modes alone; the
                            // workspace text on that subject has no heading.
                            if (simple) want.insert(want.end(), {"## Skills", "## Math and equations"});
                            else if (!coding) want.insert(want.end(), {"## The Canvas", "## Skills", "## Math and equations"});
                            else want.insert(want.end(), {"## Skills", "## Sessions and memory"});
                            if (mode == Mode::Plan) want.push_back("## Plan Mode");
                            if (mode == Mode::Build) want.push_back("## Build Mode");
                            if (call) want.push_back("## Live Call");
                            want.push_back("## Grounding");
                            if (memory_shown) want.push_back("## Your Memory");
                            if (!simple) want.push_back("## Confidentiality");
                            if (!simple && with_contacts) want.push_back("## Your Contacts");
                            if (skills_kind) want.push_back("## Available Skills");
                            if (!simple && box) want.push_back("## Computer Use (boxes)");
                            // Fatal, so a wrong section list stops the test at the first failing
                            // combination and prints that one prompt.
                            ASSERT_EQ(headings(prompt), want) << prompt;

                            EXPECT_TRUE(prompt.starts_with("You are Nova, a Persona (AI Agent) on Velantrine Cloud"));
                            EXPECT_NE(prompt.find("Today's date is 2025-01-02 (+01:00).\n"), std::string::npos);
                            // Two of the three memories contain this line under their archive
                            // heading.
                            EXPECT_EQ(prompt.find("- old"), std::string::npos) << "the archive never shows";
                            EXPECT_EQ(prompt.find("Platform skills:\n") != std::string::npos, (skills_kind & 1) != 0);
                            EXPECT_EQ(prompt.find("Custom skills:\n") != std::string::npos, (skills_kind & 2) != 0);
                            ++checked;
                        }
    // Guards the loops themselves: a dimension that lost a value would otherwise go unnoticed.
    EXPECT_EQ(checked, 4 * 3 * 2 * 4 * 2 * 2);
}

// Role, description and contact data are padded with blanks so that the expected strings also
// prove the trimming.
TEST(Prompt, SectionTexts) {
    PromptPersona p{"\nYour Avatar is Fox.\n", "Nova", " Chef ", "  Cooks. ", false, false};
    const std::vector<NamePair> contacts = {{"Ada", "Assistant"}, {"Bo", " Chef "}, {"Cy", ""}};
    // A custom skill stands first on purpose: the output must list the platform group first and
    // still keep memory before tutor.
    const std::vector<NamePair> skills = {{"notes", "my notes"}, {"memory", "keep memory"}, {"tutor", "teach"}};
    const std::string out = build_system_prompt(p, "d", "# Memory\n## User\n- tea  \n\n## Archive\n- old\n", contacts,
                                                skills, std::nullopt, std::nullopt);
    EXPECT_NE(out.find("Today's date is d.\n\nYour Avatar is Fox.\n\n## Your Role\nYour user set you up as: Chef.\n\nCooks.\n\n"
                       "This is your job description and identity."),
              std::string::npos);
    // The blanks after "tea" and the empty line before the archive are gone; the two newlines seen
    // here come from the archive hint.
    EXPECT_NE(out.find("\n## Your Memory\n# Memory\n## User\n- tea\n\nOlder entries live in your Archive section; find "
                       "them with the memory_search tool.\n"),
              std::string::npos);
    // Ada has the default role and Cy an empty one, so neither gets parentheses.
    EXPECT_NE(out.find("(fire-and-forget: the reply lands in your shared contact chat, visible to the user):\n- **Ada**\n"
                       "- **Bo** (Chef)\n- **Cy**\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n## Available Skills\nPlatform skills:\n- **memory**: keep memory\n- **tutor**: teach\n\nCustom "
                       "skills:\n- **notes**: my notes\nUse the load_skill tool to read any skill's full instructions.\n"),
              std::string::npos);
    EXPECT_NE(out.find("(" VTN_PERSONA_MAKER_DOMAIN ")"), std::string::npos);
    // The quoted dash with its parentheses takes 1 + 3 + 1 = 5 bytes in UTF-8, so the search
    // begins right behind it.
    EXPECT_EQ(out.find("\u2014", out.find("(\u2014)") + 5), std::string::npos) << "no em-dash outside the quoted rule";

    // With custom skills alone, the subheading follows the section heading directly, without the
    // blank line used between groups.
    const auto only_custom = build_system_prompt(p, "d", "", {}, std::vector<NamePair>{{"notes", "n"}}, std::nullopt, std::nullopt);
    EXPECT_NE(only_custom.find("## Available Skills\nCustom skills:\n- **notes**: n\n"), std::string::npos);

    // The role: "Assistant" (even with blanks) is unset, "assistant" is set.
    const std::vector<std::pair<std::string, bool>> roles = {{"Assistant", false}, {"  Assistant ", false}, {"", false},
                                                             {"assistant", true}};
    for (const auto& [role, set] : roles) {
        const auto text = build_system_prompt({std::nullopt, "N", role, "", false, false}, "d", "", {}, {}, std::nullopt, std::nullopt);
        EXPECT_EQ(text.find("## Your Role") != std::string::npos, set) << role;
    }
    // A description of one blank counts as none, so a single blank line separates the role from
    // the closing text.
    const auto role_only = build_system_prompt({std::nullopt, "N", "Chef", " ", false, false}, "d", "", {}, {}, std::nullopt, std::nullopt);
    EXPECT_NE(role_only.find("\n## Your Role\nYour user set you up as: Chef.\n\nThis is your job description"), std::string::npos);

    // An archive-only memory still shows the section, with an empty active part.
    const auto archive_only = build_system_prompt({std::nullopt, "N", "", "", false, false}, "d", "## Archive\n- x\n", {}, {},
                                                  std::nullopt, std::nullopt);
    // Three newlines in a row: one ends the heading, nothing comes from the active part, and two
    // open the hint.
    EXPECT_NE(archive_only.find("\n## Your Memory\n\n\nOlder entries live"), std::string::npos);
}

// In the last case the literal is split in two because a hex escape would otherwise take the
// letter a as a further digit. The 20 bytes compared there are the newline, "Your Avatar is " and
// "SSa,".
TEST(Prompt, AvatarLine) {
    EXPECT_EQ(avatar_line("  "), std::nullopt);
    EXPECT_EQ(avatar_line(" fOX "), "\nYour Avatar is Fox, your appearance/likeness. It is served at " VTN_PERSONA_AVATAR_ORIGIN
                                    "/static/img/avatars/fox.jpg.\n");
    // Full upper-casing of the first character: one may become several.
    EXPECT_EQ(avatar_line("\xC3\x9F" "a")->substr(0, 20), "\nYour Avatar is SSa,");
}

}  // namespace
}  // namespace fennimar_utils::persona::prompt
