/*
 * Checks how memory.md is edited, measured, summarised and guarded. Most tests build MemoryOp
 * values with three short helpers and compare the text or the error that comes back. The editing
 * tests run a batch through apply_ops, whose result holds either the whole new text or one error.
 * The others cover the way from JSON arguments to operations, the summaries shown to people, the
 * split into active part and archive, and the path check behind the refusal.
 */
#include "fennimar_utils/persona/memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fennimar_utils/utf8.hpp"

namespace fennimar_utils::persona::memory {
namespace {

// The five fields are action, section, content, old_text and new_text. They are filled by
// position, so a reordered struct would silently change the meaning of these helpers.
MemoryOp add(std::string section, std::string content) { return {"add", std::move(section), std::move(content), "", ""}; }
MemoryOp replace(std::string old_text, std::string new_text) { return {"replace", "", "", std::move(old_text), std::move(new_text)}; }
MemoryOp remove(std::string old_text) { return {"remove", "", "", std::move(old_text), ""}; }

// The lengths catch an accidental edit of a fixed text. For the bare template the sum is 10 for
// the title and its blank line, 9 for User, 17 for Relationship and 11 for Ongoing, which gives
// 47.
TEST(Memory, TemplatesAndRefusalHaveTheirLengths) {
    EXPECT_EQ(kTemplate.size(), 251u);
    EXPECT_EQ(kBareTemplate.size(), 47u);
    EXPECT_EQ(kGuardRefusal.size(), 139u);
}

TEST(Memory, ApplyOpsTable) {
    const std::string seeded(kTemplate);
    // One row of the table. An empty want means that only success or failure is checked, not the
    // text.
    struct Case {
        const char* name;
        std::string text;
        std::vector<MemoryOp> ops;
        std::string want;  // the new text, or the error
        bool ok;
    };
    // The rows show which values are normalised. A section name is trimmed and lower-cased, while
    // an action is compared as it stands. A duplicate is a whole trimmed line anywhere in the
    // file, so "tea" clashes with " tea " in the archive but not with "- tea". Replace and remove
    // work on raw text instead: removing "tea" leaves "- " behind, and CRLF survives, whereas an
    // add rewrites the line ends as LF.
    const std::vector<Case> cases = {
        {"add goes after the section's last entry, before the blank line",
         seeded, {add("User", "- likes tea")},
         "# Memory\n\n## User\n[What you know about the user: their name, interests, recurring topics]\n- likes tea\n\n"
         "## Relationship\n[Current tone, emotional state, notable moments in your history together]\n\n"
         "## Ongoing\n[Open threads, unresolved topics, things to follow up on]\n", true},
        {"add to the last section of the bare template", std::string(kBareTemplate), {add("ongoing", "call mum")},
         "# Memory\n\n## User\n\n## Relationship\n\n## Ongoing\ncall mum\n", true},
        {"first archive add creates the section", std::string(kBareTemplate), {add(" Archive ", "old")},
         "# Memory\n\n## User\n\n## Relationship\n\n## Ongoing\n\n## Archive\nold\n", true},
        {"blank file becomes the bare template", " \n\t\n", {add("user", "  tea  ")},
         "# Memory\n\n## User\ntea\n\n## Relationship\n\n## Ongoing\n", true},
        {"blank file and a replace", "  \n", {replace("x", "y")}, "operation 1: old_text not found in memory.md: x", false},
        {"heading in another case is found", "# Memory\n## USER\n- a\n", {add("user", "b")}, "# Memory\n## USER\n- a\nb\n", true},
        {"leading and trailing line feeds of content", seeded, {add("user", "\nabc\n")}, "", true},
        {"multi-line entry", seeded, {add("user", "a\nb")}, "operation 1: each memory entry must be a single line", false},
        {"empty content", seeded, {add("user", " \t")}, "operation 1: add requires a non-empty 'content'", false},
        {"unknown section quotes the lowered value", seeded, {add(" Archives", "x")},
         "operation 1: unknown section 'archives': use user, relationship, ongoing, or archive", false},
        {"action is compared verbatim", seeded, {{"Add", "user", "x", "", ""}},
         "operation 1: unknown action 'Add': use add, replace, or remove", false},
        {"action with a blank", seeded, {{" add", "user", "x", "", ""}},
         "operation 1: unknown action ' add': use add, replace, or remove", false},
        {"duplicate in the archive", "# Memory\n## User\n\n## Archive\n tea \n", {add("user", "tea")},
         "operation 1: entry already present in memory.md: tea", false},
        {"duplicate of a heading", "# Memory\n## User\n", {add("ongoing", "## User")},
         "operation 1: entry already present in memory.md: ## User", false},
        {"a bullet makes another entry", "# Memory\n## User\n- tea\n", {add("user", "tea")}, "# Memory\n## User\n- tea\ntea\n", true},
        {"remove leaves the rest of the line", "## User\n- tea\n", {remove("tea")}, "## User\n- \n", true},
        {"remove a whole line", "## User\n- tea\n- cake\n", {remove("- tea\n")}, "## User\n- cake\n", true},
        {"non-overlapping count", "aaa", {replace("aa", "b")}, "ba", true},
        {"ambiguous old text", "x tea y tea", {remove("tea")},
         "operation 1: old_text matches 2 places in memory.md: provide more surrounding context to make it unique", false},
        {"old text is required", "x", {remove("")}, "operation 1: replace/remove requires 'old_text'", false},
        {"not found is cut to 80 characters", "x", {remove(std::string(100, 'q'))},
         "operation 1: old_text not found in memory.md: " + std::string(80, 'q') + "\u2026", false},
        {"CRLF survives a replace", "## User\r\n- tea\r\n", {replace("tea", "coffee")}, "## User\r\n- coffee\r\n", true},
        {"CRLF goes with an add", "## User\r\n- tea\r\n\r\n", {add("user", "cake")}, "## User\n- tea\ncake\n", true},
        {"second operation fails, nothing applies", seeded, {add("user", "fine"), remove("absent")},
         "operation 2: old_text not found in memory.md: absent", false},
        {"empty batch", seeded, {}, "no operations provided", false},
    };
    for (const auto& c : cases) {
        const auto got = apply_ops(c.text, c.ops);
        // This must be an ASSERT: the comparison below reads either the value or the error, and
        // reading the wrong one is undefined. It also ends the test at the first failing row.
        ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error());
        if (c.want.empty()) continue;
        EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.name;
    }
}

TEST(Memory, LimitsHoldOnTheFinalState) {
    // An active part of 4,990 characters, in multi-byte letters.
    std::string filler;
    // Each letter is two bytes, so this part alone is 9,800 bytes. A limit measured in bytes would
    // already be exceeded.
    for (int i = 0; i < 4900; ++i) filler += "\xC3\xA9";  // 'é'
    const std::string text = "# Memory\n## User\n" + filler + "\n## Ongoing\n- " + std::string(60, 'o') + "\n";
    // The sum is 17 for title and first heading, 4,900 letters, 12 for the next heading with its
    // line feeds, and 63 for the last entry: 4,992.
    const std::size_t active = utf8::count_chars(text);
    ASSERT_LT(active, kActiveLimit);
    // Sized to overshoot: 5000 - 4992 + 10 gives 18 letters, 20 characters with the bullet.
    const std::string entry = "- " + std::string(kActiveLimit - active + 10, 'n');

    // The entry and its line feed bring 4,992 to 5,013, which is the number the message must
    // quote.
    const auto lone = apply_ops(text, std::vector{add("user", entry)});
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error(),
              "the active sections of memory.md (## User, ## Relationship, ## Ongoing) would grow to " +
                  std::to_string(active + utf8::count_chars(entry) + 1) +
                  " chars, over the 5000-char limit for what is shown in your system prompt each turn. Demote dormant "
                  "entries to the ## Archive section in the same operations call (remove from a section, add to "
                  "archive): the limit is checked on the final state, so one call can free active room and archive "
                  "at once.");

    const std::string older = "- " + std::string(60, 'o');
    // The first operation alone goes over the limit, so this passes only because sizes are checked
    // after the last one. Removing the old entry frees 63 characters. The removal must come before
    // the archive add, since the same line would otherwise be refused as already present.
    const auto batch = apply_ops(text, std::vector{add("user", entry), remove(older + "\n"), add("archive", older)});
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_LE(utf8::count_chars(split_at_archive(*batch).first), kActiveLimit);

    // Exactly at the limit passes; the whole file has its own limit.
    std::string at_limit = "# Memory\n## User\n";
    // Leaves room for three more characters: 17 + 4979 + 1 is 4,997. "ab" with its line feed lands
    // on 5,000 and passes, "abc" makes 5,001 and fails.
    at_limit += std::string(kActiveLimit - utf8::count_chars(at_limit) - 4, 'x') + "\n";
    EXPECT_TRUE(apply_ops(at_limit, std::vector{add("user", "ab")}));
    EXPECT_FALSE(apply_ops(at_limit, std::vector{add("user", "abc")}));
    // The bulk sits in the archive, so the active limit stays out of play. The text has 20 +
    // 499,970 + 1 = 499,991 characters, and 20 more with a line feed give 500,012.
    const std::string big = "# Memory\n## Archive\n" + std::string(kTotalLimit - 30, 'z') + "\n";
    const auto total = apply_ops(big, std::vector{add("archive", std::string(20, 'y'))});
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(),
              "memory.md would grow to 500012 chars, over the 500000-char total limit. Consolidate first: merge "
              "similar archive entries, shorten wordy ones, or remove stale ones. A single operations call can remove "
              "and add, and the limit is checked on the final state.");
}

TEST(Memory, ParseOpsShapesAndErrors) {
    using nlohmann::json;
    // Unknown keys, here "extra" and "note", are ignored, and the array order is kept.
    const auto ops = parse_ops(json::parse(R"({"operations": [{"action": "remove", "old_text": "a"},
        {"action": "add", "section": "archive", "content": "a", "extra": 1}], "note": "x"})"));
    ASSERT_TRUE(ops);
    EXPECT_EQ(*ops, (std::vector<MemoryOp>{remove("a"), add("archive", "a")}));
    EXPECT_EQ(parse_ops(json::parse(R"({"action": "add", "section": "user", "content": "c"})")).value(),
              std::vector{add("user", "c")});
    // "operations" that is no array reads the object itself.
    EXPECT_EQ(parse_ops(json::parse(R"({"operations": 5, "action": "remove", "old_text": "q"})")).value(),
              std::vector{remove("q")});

    // The error must start with prefix and contain mentions. An empty mentions is found in any
    // string, so it checks nothing.
    struct Bad {
        json args;
        std::string prefix;
        std::string mentions;
    };
    // The prefix tells where the problem lies: in an element of the array, or in the argument
    // object itself. A null content is an error and is not treated as a missing key.
    const std::vector<Bad> bad = {
        {json::parse(R"({"operations": []})"), "`operations` must be a non-empty array", ""},
        {json::parse(R"({"operations": [{"action": "add"}, {"content": "x"}]})"), "invalid operation entry: ", "action"},
        {json::parse(R"({"operations": [{"action": "add", "content": null}]})"), "invalid operation entry: ", "null"},
        {json::parse(R"({"section": "user"})"), "invalid arguments: ", "action"},
        {json::parse(R"({"action": 3})"), "invalid arguments: ", "integer"},
        {json::parse(R"("add")"), "invalid arguments: ", "string"},
    };
    for (const auto& b : bad) {
        const auto got = parse_ops(b.args);
        ASSERT_FALSE(got) << b.args;
        EXPECT_TRUE(got.error().starts_with(b.prefix)) << got.error();
        EXPECT_NE(got.error().find(b.mentions), std::string::npos) << got.error();
    }
}

TEST(Memory, SummariesForReviewsAndApprovals) {
    // Fields are trimmed before they are cut, content at 60 characters and the old text of a
    // replace at 40. An action that is not known is printed as its bare name.
    EXPECT_EQ(summarize_ops(std::vector{add(" User ", "  " + std::string(70, 'a')), remove(" x "),
                                        replace(std::string(50, 'o'), "n"), MemoryOp{"odd", "", "", "", ""}}),
              "add to user: " + std::string(60, 'a') + "\u2026; remove: x; replace: " + std::string(40, 'o') +
                  "\u2026 \u2192 n; odd");
    using nlohmann::json;
    // Arguments that give no usable operation fall back to the action followed by " memory", so an
    // empty batch without an action leaves just " memory". A bare "add" still takes the normal
    // route and prints its empty fields.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::parse(R"({"action": "list"})"), "list memory"},
        {json::parse(R"({"action": "add"})"), "add to : "},
        {json::parse(R"({"operations": []})"), " memory"},
        {json::parse(R"({"action": "bogus", "content": 1})"), "bogus memory"},
        {json::parse(R"({"operations": [{"action": "remove", "old_text": "t"}]})"), "remove: t"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(summarize_args_for_approval(args), want) << args;
}

TEST(Memory, SplitTruncateAndGuard) {
    EXPECT_EQ(split_at_archive("# Memory\n## Archive\n- old"),
              std::make_pair(std::string_view("# Memory\n"), std::string_view("## Archive\n- old")));
    // The heading is recognised with blanks around it and in any case. Its indent is not part of
    // the first half.
    EXPECT_EQ(split_at_archive("a\n  ## ARCHIVE  \nb").first, "a\n");
    // Extra words or a third "#" make it another heading, so the whole text stays in the active
    // half.
    EXPECT_EQ(split_at_archive("a\n## Archive old\n### Archive\n").second, "");
    EXPECT_EQ(split_at_archive("a\r\n## archive\r\nb").second, "## archive\r\nb");

    const std::string eighty(80, 'e');
    // Blanks left at the cut are trimmed before the ellipsis: five characters of "abc   def" end
    // in two blanks and become "abc…". Text of exactly the maximum length gets no ellipsis, and
    // two blanks cut to one leave only the ellipsis.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cuts = {
        {"abc   def", 5, "abc\u2026"},
        {eighty, 80, eighty},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\u2026"},  // cut in characters, never inside one
        {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80\u2026"},
        {"  ", 1, "\u2026"},
    };
    for (const auto& [text, max, want] : cuts) EXPECT_EQ(truncate_chars(text, max), want) << text;

    // Slashes at either end and letter case do not matter, but a file of that name inside a folder
    // is a different file.
    for (const char* yes : {"memory.md", "/memory.md", "MEMORY.MD/", "//Memory.md"}) EXPECT_TRUE(is_memory_path(yes)) << yes;
    for (const char* no : {"./memory.md", "notes/memory.md", "memory.md.bak", ""}) EXPECT_FALSE(is_memory_path(no)) << no;
    // One matching path among several is enough to refuse the whole list; nullopt means that there
    // is no objection.
    EXPECT_EQ(memory_guard(std::vector<std::string>{"notes.txt", "/Memory.MD"}), kGuardRefusal);
    EXPECT_EQ(memory_guard(std::vector<std::string>{"dir/memory.md"}), std::nullopt);
}

}  // namespace
}  // namespace fennimar_utils::persona::memory
