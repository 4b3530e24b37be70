#include "fennimar_utils/persona/skills.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fennimar_utils::persona::skills {
namespace {

// The level-one heading and the level-two headings of a Markdown text, in order.
std::vector<std::string> headings(std::string_view text) {
    std::vector<std::string> out;
    bool fenced = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with("```")) fenced = !fenced;
        if (!fenced && (line.starts_with("# ") || line.starts_with("## "))) out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

TEST(Skills, CatalogueOrderAndDefaults) {
    const std::vector<std::string> ids = {"memory", "coding", "research", "feeds", "sites", "velantrine",
                                          "studio", "boxes", "contacts", "mining", "tutor"};
    ASSERT_EQ(catalogue().size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(catalogue()[i].id, ids[i]);
        EXPECT_EQ(catalogue()[i].name, ids[i]);
    }
    EXPECT_EQ(default_installed_platform_skills(), ids);
    EXPECT_EQ(default_chat_installed_platform_skills(), (std::vector<std::string>{"research", "velantrine", "feeds"}));
    EXPECT_EQ(platform_skill_by_id("memory")->description,
              "How to keep your memory.md accurate and useful across conversations");
    for (const char* bad : {"Memory", " memory", ""}) EXPECT_EQ(platform_skill_by_id(bad), nullptr) << bad;
}

TEST(Skills, BodiesHaveFrontMatterAndHeadings) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"memory", {"# Keeping Memory", "## Tools", "## How to write", "## The two zones", "## What to keep out",
                    "## Checking yourself", "## Privacy in multi-person rooms"}},
        {"coding", {"# Coding Mode", "## Reading a project", "## Changing code", "## Project layout", "## Planning well",
                    "## Building well", "## Memory while coding"}},
        {"research", {"# Researching the Web", "## The procedure", "## Notes", "## Keep what you find"}},
        {"feeds", {"# Following the News", "## Reading the feed", "## Building a news index", "## Briefing your user"}},
        {"sites", {"# Building and Hosting a Website", "## The procedure", "## Custom domains the user adds",
                   "## What to publish", "## Quality bar", "## Publishing from a group", "## Hosting without a domain",
                   "## Showing a site inside the chat", "## Taking a site down", "## Seeing what you have", "## Pitfalls"}},
        {"velantrine", {"# Velantrine", "## Surfaces your user has outside your tools"}},
        {"studio", {"# Generating Images, Video, and Music (Studio)", "## The tools", "## The procedure", "## Notes",
                    "## Chaining generations", "## Generating music", "## Delivering and keeping the result",
                    "## Extracting audio from a video", "## Sound and narration round-trips",
                    "## Extracting a clip from a video", "## Stitching clips together", "## Audio on videos",
                    "## Creating Animations (Velantrine Studio Vectors)"}},
        {"boxes", {"# Boxes", "## Discovery", "## The core loop: observe \u2192 act \u2192 verify", "## Two tool tiers",
                   "## The desktop (VelantrineOS)", "## Working alongside the owner",
                   "## Element-grounded work via box_mcp (the advanced path)",
                   "## Read the verdict: effect / escalation / verified", "## box_mcp tool catalog", "## Ground rules",
                   "## Input conventions for the simple tools", "## Sending screenshots to the user",
                   "## Screen recording (box_record / box_record_stop)", "## Shell (advanced)",
                   "## Files on a box (box_file_*)", "## Working directory on a box (box_set_working_dir)",
                   "## File transfer (box_scp / box_rsync)", "## Bridging box work into your workspace",
                   "## Efficiency: tokens and round-trips", "## When something fails", "## Safety"}},
        {"contacts", {"# Contacts and Groups", "## Your roster", "## Messaging a contact", "## Waiting for a reply",
                      "## Reading a chat", "## Group turns", "## Group shared workspace",
                      "## Sending to a group outside your turn"}},
        {"mining", {"# Shaping How the Machine Shares Its GPU", "## Looking before changing", "## Switching presets",
                    "## Saving presets the user can reuse", "## Talking about it"}},
        {"tutor", {"# Teaching the User", "## The teaching turn", "## Give each medium its job", "## The voice note",
                   "## The written block", "## Diagrams and charts with Vectors", "## The canvas: the student's notepad",
                   "## Interactive inline sites", "## Check understanding", "## Adapt to the learner",
                   "## Read their material first", "## Course mode", "## Keep the work", "## Use the other tools",
                   "## When a tool is missing"}},
    };
    const std::vector<std::string> differs = {"memory", "sites", "studio", "boxes", "contacts"};
    for (const auto& [id, heads] : want) {
        const PlatformSkill& s = *platform_skill_by_id(id);
        EXPECT_TRUE(s.body.starts_with("---\nname: " + id + "\ndescription: ")) << id;
        EXPECT_EQ(headings(s.body), heads) << id;
        const auto description = parse_frontmatter_description(s.body);
        ASSERT_TRUE(description) << id;
        const bool same = *description == s.description;
        EXPECT_EQ(same, std::find(differs.begin(), differs.end(), id) == differs.end()) << id << ": " << *description;
        EXPECT_EQ(s.body.find("{{"), std::string_view::npos) << id << ": a deployment placeholder was left";
    }
    EXPECT_NE(platform_skill_by_id("memory")->body.find("across sessions"), std::string_view::npos);
}

TEST(Skills, FilesAndAssets) {
    const PlatformSkill& studio = *platform_skill_by_id("studio");
    ASSERT_EQ(studio.files.size(), 27u);
    EXPECT_EQ(studio.files[0].path, "samples/animations/velantrine-chat.js");
    EXPECT_EQ(studio.files[4].path, "VECTORS.md");
    EXPECT_EQ(studio.files[26].path, "samples/assets/modality/arrow.svg");
    for (const SkillFile& f : studio.files) {
        EXPECT_FALSE(f.text.empty()) << f.path;
        if (f.path.ends_with(".svg")) {
            EXPECT_TRUE(f.text.starts_with("<?xml")) << f.path;
            EXPECT_NE(f.text.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string_view::npos) << f.path;
            EXPECT_TRUE(f.text.ends_with("</svg>\n")) << f.path;
        }
    }
    const PlatformSkill& boxes = *platform_skill_by_id("boxes");
    ASSERT_EQ(boxes.files.size(), 1u);
    EXPECT_EQ(boxes.files[0].path, "CUA-REFERENCE.md");
    EXPECT_TRUE(boxes.files[0].text.starts_with("---\nname: cua-reference\n"));
    for (const PlatformSkill& s : catalogue()) {
        if (s.id != "studio" && s.id != "boxes") {
            EXPECT_TRUE(s.files.empty()) << s.id;
        }
    }

    EXPECT_EQ(assets_manifest(boxes, "https://b"), std::nullopt);
    const std::string manifest = *assets_manifest(studio, "https://cloud.example//");
    const std::string header =
        "# studio sample assets\n\nThese files are published by the platform and are not installed with the skill. "
        "Download only the ones you need with the web_download tool, giving each a workspace path, then reference "
        "that path from your work.\n\n";
    ASSERT_TRUE(manifest.starts_with(header));
    std::vector<std::string> lines;
    for (std::size_t at = header.size(); at < manifest.size();) {
        const std::size_t end = manifest.find('\n', at);
        lines.push_back(manifest.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 120u);
    EXPECT_EQ(lines[0], "- `samples/assets/audio/pdoom.mp3` (audio/mpeg)");
    EXPECT_EQ(lines[1], "  https://cloud.example/static/persona/skills/studio/samples/assets/audio/pdoom.mp3");
    EXPECT_EQ(lines[6], "- `samples/assets/liquid/chat-coins.webp` (image/webp)");
    EXPECT_EQ(lines[58], "- `samples/assets/neon/alert.png` (image/png)");
    EXPECT_EQ(lines[78], "- `samples/assets/neon/dance.mp4` (video/mp4)");
    EXPECT_EQ(lines[88], "- `samples/assets/neon/foom-basilisk.webp` (image/webp)");
    EXPECT_EQ(lines[114], "- `samples/assets/velantrine-logo.png` (image/png)");
    EXPECT_EQ(lines[118], "- `samples/assets/plates/station.webp` (image/webp)");
}

TEST(Skills, PathsFrontMatterAndAddresses) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
        {".agent/skills/memory/SKILL.md", "memory"}, {"skills/notes/SKILL.md", "notes"}, {"SKILL.md", std::nullopt},
        {"skills/SKILL.md", std::nullopt}, {"a/b/c/d/SKILL.md", "d"}, {"skills//SKILL.md", ""}, {"/x/SKILL.md", "x"},
    };
    for (const auto& [path, want] : names) EXPECT_EQ(skill_name_from_path(path), want) << path;

    const std::vector<std::pair<std::string, std::optional<std::string>>> texts = {
        {"---\nname: x\ndescription: Does things\n---\n", "Does things"},
        {"intro\n---\r\ndescription:plain\r\n", "plain"},
        {"---\nname: x\n---\ndescription: late\n", std::nullopt},
        {"no front matter\ndescription: x\n", std::nullopt},
        {" ---\ndescription: x\n", std::nullopt},
        {"---\ndescription: \"'quoted'\"\n---", "quoted"},
        {"---\ndescription:   \ndescription: second\n", "second"},
        {"---\nDescription: upper\n", std::nullopt},
        {"---\ndescription: unclosed", "unclosed"},
    };
    for (const auto& [text, want] : texts) EXPECT_EQ(parse_frontmatter_description(text), want) << text;

    EXPECT_EQ(static_url("https://b.example///", "studio", "//a/b.png"), "https://b.example/static/persona/skills/studio/a/b.png");
    EXPECT_EQ(static_url("", "x", "y"), "/static/persona/skills/x/y");
}

}  // namespace
}  // namespace fennimar_utils::persona::skills
