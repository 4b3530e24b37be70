/*
 * Pins the exact text that a memory search returns, and the digests, prompt and reply parsing of a
 * memory review. Small builders make sessions and messages as JSON, find_in hands them to
 * render_memory_search, and the tests compare the result as a whole or by its start and end. The
 * review tests follow the data from messages and archive into the prompt, and from a model reply
 * back to MemoryOp values. Each test builds its own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::persona::memory {
namespace {

using nlohmann::json;

// nlohmann::json reads a brace list of pairs that each start with a string as an object, so this
// yields one message object and not an array of arrays.
json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

// A null created_at leaves the key out altogether, which is how a session without a time is made.
// An empty name falls back to the id, so expected output can quote the id.
json session(const std::string& id, json created_at, std::vector<json> messages, std::string name = "") {
    json s = {{"id", id}, {"messages", messages}};
    if (!created_at.is_null()) s["created_at"] = created_at;
    s["name"] = name.empty() ? id : name;
    return s;
}

std::string find_in(std::string_view q, std::string_view memory, const std::vector<json>& sessions,
                   std::optional<std::string_view> filter = std::nullopt, std::size_t limit = 10) {
    return render_memory_search(q, memory, sessions, filter, limit);
}

TEST(MemorySearch, MemoryLinesWithTheirSections) {
    // The doubled marker in "## ## Odd" is stripped completely, so the label is "Odd". Matching
    // ignores case, which is why "Likes TEA" counts.
    const std::string memory = "# Memory\n\n## User\n- Likes TEA\n## ## Odd\ntea again\n## Archive\n- old tea\n";
    EXPECT_EQ(find_in("tea", memory, {}),
              "Matches for \"tea\" (3):\n\n- memory.md (User)\n> - Likes TEA\n- memory.md (Odd)\n> tea again\n"
              "- memory.md (Archive)\n> - old tea");
    // Text above the first "##" heading has no section of its own and is labelled "Active".
    EXPECT_EQ(find_in("memory", memory, {}), "Matches for \"memory\" (1):\n\n- memory.md (Active)\n> # Memory");
    // Twelve matching lines, a limit of 10: the eleventh ends the scan.
    std::string many = "## User\n";
    for (int i = 0; i < 12; ++i) many += "x" + std::to_string(i) + "\n";
    const std::string got = find_in("x", many, {});
    EXPECT_TRUE(got.starts_with("Matches for \"x\" (10):")) << got;
    // Numbering starts at x0, so x10 is the eleventh matching line.
    EXPECT_EQ(got.find("x10"), std::string::npos);
    // A limit of 0 is taken literally: twelve lines match, yet the answer is the no-match text.
    for (std::size_t limit : {0u}) EXPECT_EQ(find_in("x", many, {}, std::nullopt, limit), "(no matches in memory or past sessions)");
    // Asking for 25 still gives 10, so the argument can lower the cap on memory lines but not
    // raise it.
    EXPECT_TRUE(find_in("x", many, {}, std::nullopt, 25).starts_with("Matches for \"x\" (10):"));
}

TEST(MemorySearch, SessionsNewestFirstWithLimitsAndContext) {
    // The input order is deliberately not the output order. The list also holds a matching tool
    // message, a matching system message, a blank message and one without a role.
    const std::vector<json> sessions = {
        session("old", 5, {msg("user", "tea one"), msg("tool", "tea tool"), msg("assistant", "tea two")}),
        session("new", 9, {msg("system", "tea"), msg("user", "  "), msg("assistant", "Tea three"), {{"content", "x"}}}),
        session("same-a", json(), {msg("user", "tea a")}),
        session("same-b", -3, {msg("user", "tea b")}),
    };
    // Five hits: "Tea three", "tea one", "tea two", "tea a" and "tea b". The tool message is shown
    // as a neighbour but is no hit itself, and the system message is neither. A missing role
    // prints as "?". The session without a time comes after the dated 9 and 5 and before the one
    // at -3.
    EXPECT_EQ(find_in("tea", "", sessions),
              "Matches for \"tea\" (5):\n\n"
              "- session \"new\"\n  user: \n> assistant: Tea three\n  ?: x\n\n"
              "- session \"old\"\n> user: tea one\n  tool: tea tool\n\n"
              "- session \"old\"\n  tool: tea tool\n> assistant: tea two\n\n"
              "- session \"same-a\"\n> user: tea a\n\n"
              "- session \"same-b\"\n> user: tea b");
    // A filter skips memory.md and other sessions; an unknown one finds nothing.
    EXPECT_EQ(find_in("tea", "tea", sessions, "same-b"), "Matches for \"tea\" (1):\n\n- session \"same-b\"\n> user: tea b");
    EXPECT_EQ(find_in("tea", "tea", sessions, "nobody"), "(no matches in memory or past sessions)");

    // Five matches give three hits; a limit of 2 stops inside the first session.
    std::vector<json> five;
    for (int i = 0; i < 5; ++i) five.push_back(msg("user", "tea " + std::to_string(i)));
    const std::string three = find_in("tea", "", {session("s", 1, five)});
    EXPECT_TRUE(three.starts_with("Matches for \"tea\" (3):")) << three;
    // Session "a" alone could fill the limit of 2, so the older session "b" must not appear.
    const std::string two = find_in("tea", "", {session("a", 2, {msg("user", "tea 1"), msg("user", "tea 2"), msg("user", "tea 3")}),
                                               session("b", 1, {msg("user", "tea 4")})}, std::nullopt, 2);
    EXPECT_TRUE(two.starts_with("Matches for \"tea\" (2):")) << two;
    EXPECT_EQ(two.find("session \"b\""), std::string::npos);
}

TEST(MemorySearch, TheFiftyFirstSessionIsNeverSearched) {
    std::vector<json> sessions;
    // Times run from 100 to 150, so the first element is the oldest and the last the newest.
    for (int i = 0; i < 51; ++i) sessions.push_back(session("s" + std::to_string(i), 100 + i, {msg("user", "nothing")}));
    sessions.front()["messages"] = json::array({msg("user", "needle")});  // the oldest of 51
    EXPECT_EQ(find_in("needle", "", sessions), "(no matches in memory or past sessions)");
    // Dropping the newest, s50, leaves 50 sessions, and s0 with the needle moves inside the
    // window.
    sessions.pop_back();  // now it is among the 50 newest
    EXPECT_TRUE(find_in("needle", "", sessions).starts_with("Matches for \"needle\" (1):"));
}

TEST(MemorySearch, BudgetCutKeepsTheCount) {
    // Lines of 300 multi-byte characters: the budget counts characters, not bytes.
    std::string memory = "## User\n";
    for (int i = 0; i < 10; ++i) {
        // Each line is one letter, a digit and 400 more letters: 402 characters but 803 bytes.
        memory += "\xC3\xA9" + std::to_string(i);
        for (int k = 0; k < 400; ++k) memory += "\xC3\xA9";
        memory += "\n";
    }
    std::vector<json> sessions;
    for (int i = 0; i < 10; ++i) {
        std::string long_text;
        for (int k = 0; k < 400; ++k) long_text += "\xE2\x82\xAC";
        // Only the user message holds the queried letter; the long assistant text just adds bulk
        // as context.
        sessions.push_back(session("s" + std::to_string(i), 10 - i, {msg("user", "\xC3\xA9 " + long_text), msg("assistant", long_text)}));
    }
    const std::string got = find_in("\xC3\x89", memory, sessions);  // upper-case query matches lower-case text
    // Ten memory lines and ten session hits make 20, so the limit of 10 applies to each source
    // separately. The header keeps the full count although the text below it is cut.
    EXPECT_TRUE(got.starts_with("Matches for \"\xC3\x89\" (20):")) << got.substr(0, 40);
    EXPECT_TRUE(got.ends_with("\u2026(output truncated)"));
    // The closing marker is 19 characters long and comes on top of the budget, hence the slack of
    // 20.
    EXPECT_LE(utf8::count_chars(got), 8000u + 20u);
    EXPECT_GT(got.size(), 8000u);  // bytes run past the budget, characters do not
}

TEST(MemorySearch, ReviewDigest) {
    std::vector<json> messages;
    for (int i = 0; i < 6; ++i) messages.push_back(msg("user", "dropped " + std::to_string(i)));
    messages.push_back(msg("assistant", " a\nb "));
    messages.push_back(msg("assistant", ""));
    messages.push_back({{"role", "assistant"}, {"content", nullptr},
                        {"tool_calls", json::array({{{"function", {{"name", "web_search"}}}}})}});
    messages.push_back(msg("user", "  "));
    // The digest must show only that a result came back, never this content.
    messages.push_back({{"role", "tool"}, {"content", "secret output"}, {"tool_name", "file_read"}});
    messages.push_back({{"role", "tool"}, {"content", "x"}});
    messages.push_back(msg("system", "sys"));
    messages.push_back(msg("user", std::string(600, 'u')));
    for (int i = 0; i < 16; ++i) messages.push_back(msg("user", "k"));
    ASSERT_EQ(messages.size(), 30u);
    // The window is the last 24 of 30 messages, taken before blank user and system messages are
    // skipped. Filtering first would leave 28 messages and let "dropped 4" and "dropped 5" back
    // in. An empty assistant message counts as a tool call, named "tool" when no name is given.
    std::string want = "ASSISTANT: a b\nASSISTANT: [calls tool]\nASSISTANT: [calls web_search]\nTOOL file_read: [result]\n"
                       "TOOL tool: [result]\nUSER: " + std::string(500, 'u') + "\u2026\n";
    for (int i = 0; i < 16; ++i) want += "USER: k\n";
    EXPECT_EQ(build_review_digest(messages), want);
    EXPECT_EQ(build_review_digest({}), "");
}

TEST(MemorySearch, ArchiveDigestAndReviewPrompt) {
    EXPECT_EQ(build_archive_digest("## Archive"), "(archive is empty)");
    std::string archive = "## Archive\n";
    for (int i = 1; i <= 151; ++i) archive += (i == 151 ? std::string(90, 'z') : "e" + std::to_string(i)) + "\n";
    const std::string digest = build_archive_digest(archive);
    // Entries are listed newest first, counting the end of the file as newest. Entry 151 is 90
    // characters and is cut to 80, and the 150 kept entries end with e2, so e1 falls out.
    EXPECT_TRUE(digest.starts_with("(showing the 150-most-recent of 151 archive entries)\n" + std::string(80, 'z') + "\u2026\ne150\n"));
    EXPECT_TRUE(digest.ends_with("\ne3\ne2"));

    // An empty active part gets a placeholder line. The conversation digest goes in unchanged, so
    // its own line feed produces the blank line before the closing tag.
    EXPECT_EQ(build_review_prompt("## Archive\n- a\n", "USER: hi\n", std::nullopt),
              "Current memory.md:\n<memory-active>\n(empty: no active memory entries yet)\n</memory-active>\n"
              "<memory-archive-digest>\n- a\n</memory-archive-digest>\n\nRecent conversation digest:\n<digest>\n"
              "USER: hi\n\n</digest>\n\nDecide whether any memory.md change is warranted by this conversation. If "
              "yes, propose the changes with memory tool calls (a single batched operations call is preferred). If "
              "nothing is worth keeping, respond without calling any tool.");
    // The optional third argument becomes a paragraph between the archive digest and the
    // conversation digest.
    const std::string with = build_review_prompt("# Memory\n", "d", "Compacted.");
    EXPECT_NE(with.find("<memory-active>\n# Memory\n\n</memory-active>"), std::string::npos);
    EXPECT_NE(with.find("</memory-archive-digest>\n\nCompacted.\n\nRecent conversation digest:"), std::string::npos);
}

TEST(MemorySearch, ReviewToolCalls) {
    const auto reply = [](json calls) { return json{{"choices", json::array({{{"message", {{"tool_calls", calls}}}}})}}; };
    const auto call = [](std::string name, json arguments) {
        return json{{"function", {{"name", name}, {"arguments", arguments}}}};
    };
    const json good = R"({"action": "add", "section": "user", "content": "tea"})";
    // The tool name must be exactly "memory"; another case or another tool is ignored, and no
    // operations at all gives nullopt.
    EXPECT_EQ(parse_review_tool_calls(reply({call("Memory", good.dump()), call("memory_search", good.dump())})), std::nullopt);
    // One bad call does not spoil the others. The unparsable string is skipped, and the arguments
    // given as an object instead of a JSON string add no second "add", so two operations remain,
    // in call order.
    const auto ops = parse_review_tool_calls(reply({call("memory", "{not json"), call("memory", good.dump()),
                                                    call("memory", good), call("memory", R"({"operations": [{"action": "remove", "old_text": "x"}]})")}));
    ASSERT_TRUE(ops);
    EXPECT_EQ(*ops, (std::vector<MemoryOp>{{"add", "user", "tea", "", ""}, {"remove", "", "", "x", ""}}));
    EXPECT_EQ(parse_review_tool_calls(json{{"choices", json::array()}}), std::nullopt);
    EXPECT_EQ(parse_review_tool_calls(reply("not an array")), std::nullopt);
}

}  // namespace
}  // namespace fennimar_utils::persona::memory
