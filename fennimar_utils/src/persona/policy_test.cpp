/*
 * Pins the tool policy by comparing its yes/no functions with the four name lists they must agree
 * with, so the lists act as the reference. Later tests take the per-persona name builders, which
 * filter those lists by installed skills and by the simple-chat flag. The expected sizes are
 * literal numbers, so adding or dropping a tool means updating the counts here as well.
 */
#include "fennimar_utils/persona/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fennimar_utils/persona/skills.hpp"

namespace fennimar_utils::persona::policy {
namespace {

// Linear and exact, so the check needs no sorted list and does no trimming or case folding.
bool in(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST(Policy, ListsHaveTheirSizesAndNoRepeats) {
    EXPECT_EQ(simple_chat_denied().size(), 82u);
    EXPECT_EQ(plan_tools().size(), 54u);
    EXPECT_EQ(approval_tools().size(), 48u);
    EXPECT_EQ(permissionable_tools().size(), 61u);
    // A set drops duplicates, so a repeated name makes it smaller than its list.
    for (auto list : {simple_chat_denied(), plan_tools(), approval_tools(), permissionable_tools()})
        EXPECT_EQ(std::set<std::string_view>(list.begin(), list.end()).size(), list.size());
    // The approval list must be the leading part of the permissionable list, in the same order.
    // With 48 of 61 names shared, 13 remain that can be put under permission but do not need it by
    // default. This form of std::equal takes its length from the first list, so the second must be
    // at least as long.
    EXPECT_TRUE(std::equal(approval_tools().begin(), approval_tools().end(), permissionable_tools().begin()));
}

// Every name of every list, plus the tools no list names, unknown names and
// near misses: each test agrees with list membership.
TEST(Policy, EveryNameAgainstTheLists) {
    // Owning strings in a set, so a name found in several lists is tried once.
    std::set<std::string> names;
    for (auto list : {simple_chat_denied(), plan_tools(), approval_tools(), permissionable_tools()})
        for (auto n : list) names.emplace(n);
    // The near misses vary case, blanks, a trailing underscore, a cut-off end and excess length,
    // which would expose prefix matching or silent normalising.
    for (const char* n : {"respond", "news_list", "speak", "load_skill", "", "unknown_tool", "Memory", "memory ",
                          " memory", "BOX_MCP", "box_mcp_", "file_writ", "x_very_long_name_that_is_longer_than_any_tool_name"})
        names.emplace(n);
    for (const std::string& n : names) {
        // Simple chat works from a deny list, hence the negation; the other three functions work
        // from allow lists.
        EXPECT_EQ(chat_allowed(n), !in(simple_chat_denied(), n)) << n;
        EXPECT_EQ(plan_allowed(n), in(plan_tools(), n)) << n;
        EXPECT_EQ(requires_permission(n), in(approval_tools(), n)) << n;
        EXPECT_EQ(permissionable(n), in(permissionable_tools(), n)) << n;
        // No required skill is a valid answer, but a skill that is named must exist in the
        // catalogue.
        if (auto skill = required_skill(n)) {
            EXPECT_NE(skills::platform_skill_by_id(*skill), nullptr) << n;
        }
    }
    // Spells out the defaults for unlisted names: open in simple chat, closed in plan mode, and
    // free of any skill or permission.
    for (const char* n : {"unknown_tool", "Memory", "memory ", ""}) {
        EXPECT_TRUE(chat_allowed(n));
        EXPECT_FALSE(plan_allowed(n));
        EXPECT_EQ(required_skill(n), std::nullopt);
        EXPECT_FALSE(requires_permission(n));
        EXPECT_FALSE(permissionable(n));
    }
}

// Includes names whose prefix does not reveal the skill, such as message_group needing contacts,
// and tools that need none.
TEST(Policy, SkillGates) {
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
        {"memory", "memory"}, {"memory_search", "memory"}, {"message_group", "contacts"}, {"news_unsubscribe", "feeds"},
        {"send_inline_site", "sites"}, {"studio_get_job", "studio"}, {"studio_extract_video", "studio"},
        {"mining_router", "mining"}, {"box_audio_transcribe", "boxes"}, {"box_list", "boxes"},
        {"file_write", std::nullopt}, {"web_search", std::nullopt}, {"canvas_show", std::nullopt},
    };
    for (const auto& [tool, skill] : cases) EXPECT_EQ(required_skill(tool), skill) << tool;
    // Each comparison adds 0 or 1; a tool without a required skill compares unequal and adds
    // nothing.
    std::size_t studio = 0, boxes = 0;
    for (auto n : simple_chat_denied()) {
        studio += required_skill(n) == "studio";
        boxes += required_skill(n) == "boxes";
    }
    EXPECT_EQ(studio, 14u);
    EXPECT_EQ(boxes, 32u);
}

TEST(Policy, ModesAndNamedCases) {
    // Being available in plan mode does not lift the need for permission.
    EXPECT_TRUE(plan_allowed("mining_router") && requires_permission("mining_router"));
    EXPECT_TRUE(plan_allowed("box_mcp") && requires_permission("box_mcp"));
    EXPECT_TRUE(permissionable("file_write"));
    EXPECT_FALSE(requires_permission("file_write"));
}

TEST(Policy, ToolNamesForAPersona) {
    // Every platform skill is installed here, so whatever disappears below is removed by the
    // simple-chat flag.
    const std::vector<std::string> all = skills::default_installed_platform_skills();
    // A simple chat with the boxes skill still gets no box tool.
    for (const auto& names : {gated_tool_names(all, true), permissionable_tool_names(all, true)})
        for (const std::string& n : names) {
            EXPECT_FALSE(n.starts_with("box_")) << n;
            EXPECT_TRUE(chat_allowed(n)) << n;
        }
    // Vector equality also fixes the order; five of the 48 approval names survive in a simple
    // chat.
    EXPECT_EQ(gated_tool_names(all, true),
              (std::vector<std::string>{"web_search", "web_fetch", "web_download", "news_subscribe", "news_unsubscribe"}));
    // With all skills and no simple chat nothing is filtered, so the sizes equal those of the full
    // lists.
    EXPECT_EQ(gated_tool_names(all, false).size(), 48u);
    EXPECT_EQ(permissionable_tool_names(all, false).size(), 61u);
    // Without installed skills only the ungated names stay.
    const auto bare = permissionable_tool_names({}, false);
    // The loop alone would pass on an empty result, so the two counts below show that a gated name
    // went and an ungated one stayed.
    for (const std::string& n : bare) EXPECT_EQ(required_skill(n), std::nullopt) << n;
    EXPECT_EQ(std::count(bare.begin(), bare.end(), "memory"), 0);
    EXPECT_EQ(std::count(bare.begin(), bare.end(), "file_write"), 1);
    // Ungated names may be in the result too, so the count looks at the box_ prefix and not at the
    // size.
    const std::vector<std::string> boxes_only = {"boxes"};
    const auto with_boxes = gated_tool_names(boxes_only, false);
    EXPECT_EQ(std::count_if(with_boxes.begin(), with_boxes.end(), [](auto& n) { return n.starts_with("box_"); }), 18);
}

}  // namespace
}  // namespace fennimar_utils::persona::policy
