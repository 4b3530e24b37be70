// The platform skills that ship with the application: instructions a persona
// loads on demand, installed per persona under .agent/skills/{id}/. A skill
// is only text; its published sample assets are listed by address, never
// fetched here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennimar_utils::persona::skills {

struct SkillFile {
    std::string_view path;  // relative to the skill's folder
    std::string_view text;
};

struct SkillAsset {
    std::string_view path;
    std::string_view mime;
};

struct PlatformSkill {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view body;  // the whole SKILL.md
    std::span<const SkillFile> files;
    std::span<const SkillAsset> assets;
};

// The eleven records, in the order of every listing.
std::span<const PlatformSkill> catalogue();
const PlatformSkill* platform_skill_by_id(std::string_view id);

std::vector<std::string> default_installed_platform_skills();
std::vector<std::string> default_chat_installed_platform_skills();

// The folder name of ".agent/skills/{id}/SKILL.md" or "skills/{name}/SKILL.md":
// the piece before the last of a path of three or more pieces.
std::optional<std::string> skill_name_from_path(std::string_view path);
// The "description:" value of a SKILL.md's front matter.
std::optional<std::string> parse_frontmatter_description(std::string_view text);

// "{base}/static/persona/skills/{id}/{path}".
std::string static_url(std::string_view base, std::string_view id, std::string_view path);
// The ASSETS.md text of a skill with published assets.
std::optional<std::string> assets_manifest(const PlatformSkill& skill, std::string_view base);

}  // namespace fennimar_utils::persona::skills
