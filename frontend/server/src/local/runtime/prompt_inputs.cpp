/*
 * Collects what a persona's system prompt is made from and hands it to build_system_prompt. The
 * persona's JSON gives the facts, its folder the memory and its own skills, the cloud the contact
 * names, and the store the list of skill files. `build` loads none of this itself: memory, roster
 * and skills are loaded beforehand and passed in. An input that is missing or cannot be read is
 * left out or empty, so it does not stop the prompt from being built.
 */
#include "local/runtime/prompt_inputs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "fennimar_utils/persona/skills.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/runtime/files.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/runtime/services.hpp"
#include "local/db.hpp"

namespace velantrine::server::local {

namespace asio = boost::asio;
namespace persona_prompt = fennimar_utils::persona::prompt;
using nlohmann::json;
using tools::text_or;

namespace {

// Limits for read_inside, which returns nothing for a larger file instead of cutting it: a
// memory.md over 4 MiB reads as empty, and a skill over 1 MiB is not listed.
constexpr std::size_t kMaxMemoryBytes = 4u << 20;
constexpr std::size_t kMaxSkillBytes = 1u << 20;

bool has_text(const json& list, std::string_view value) {
    return list.is_array() && std::any_of(list.begin(), list.end(), [&](const json& item) {
               return item.is_string() && item.get_ref<const std::string&>() == value;
           });
}

}  // namespace

namespace prompt {

// Needs both the mode and the installed skill. The json() defaults let a field of an unexpected
// type compare as unequal, where a typed default would make value() throw; is_object comes first
// because value() throws on anything else.
bool is_coding(const json& persona) {
    return persona.is_object() && persona.value("mode", json()) == "coding" &&
           has_text(persona.value("installed_platform_skills", json()), "coding");
}

std::string date_text(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    // Seconds east of UTC. The sign is split off first, since dividing a negative offset would put
    // a minus on the minutes too: -12600 becomes 210 minutes and prints as "-03:30".
    const long offset = local.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{} ({}{:02}:{:02})", date, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

persona_prompt::PromptPersona persona_facts(const json& persona) {
    persona_prompt::PromptPersona facts;
    const std::string avatar = text_or(persona, "avatar", "");
    facts.avatar_line = persona_prompt::avatar_line(avatar);
    facts.name = text_or(persona, "name", "Assistant");
    facts.role = text_or(persona, "role", "Assistant");
    facts.description = text_or(persona, "description", "");
    if (persona.is_object()) {
        // Only a JSON true counts; the string "true" does not.
        facts.is_simple_chat = persona.value("is_simple_chat", json()) == true;
        const json box = persona.value("has_computer_use_box", json());
        const json ids = persona.value("box_ids", json());
        // An explicit boolean wins over the list: false with a filled `box_ids` stays false. The
        // list decides only when the field is absent or not a boolean.
        facts.has_computer_use_box = box.is_boolean() ? box.get<bool>() : (ids.is_array() && !ids.empty());
    }
    return facts;
}

std::string build(const json& persona, std::string_view memory, std::span<const NamePair> roster,
                  std::span<const NamePair> skills, const std::optional<fennimar_utils::persona::call::CallPrompt>& call,
                  std::optional<persona_prompt::CodingPosture> posture) {
    // The date is taken at each call, in the server's local time zone.
    return persona_prompt::build_system_prompt(persona_facts(persona), date_text(std::time(nullptr)), memory, roster,
                                               skills, call, posture);
}

}  // namespace prompt

std::string read_memory(const std::filesystem::path& persona_folder) {
    auto text = read_inside(persona_folder, "memory.md", kMaxMemoryBytes);
    // Missing, too large and not UTF-8 all give an empty memory, so this result must not be the
    // base for rewriting the file; read_text_for_change tells those cases apart.
    if (!text || !fennimar_utils::utf8::valid(*text)) return {};
    return std::move(*text);
}

// Both parameters are references, so the caller keeps them alive until the awaited call has
// finished.
asio::awaitable<std::vector<NamePair>> load_contact_rosters(const TurnServices& services, const json& persona) {
    std::vector<NamePair> roster;
    // Without a cloud identity or a `cloud_get` to call, no request is made.
    if (!persona.is_object() || persona.value("cloud_identity", json()) != true || !services.cloud_get) co_return roster;
    const std::string path =
        fmt::format("/api/web/contacts/{}", fennimar_utils::url::percent_encode(text_or(persona, "id", "")));
    auto reply = co_await services.cloud_get(path);
    if (!reply || reply->status < 200 || reply->status > 299) co_return roster;
    const json& body = reply->body;
    const auto contacts = body.is_object() ? body.find("contacts") : body.end();
    // The object test comes first, so the iterator is looked at only when find() produced it.
    if (!body.is_object() || contacts == body.end() || !contacts->is_array()) co_return roster;
    for (const auto& contact : *contacts) {
        // This check also guards the next line: operator[] on a const object requires the key to
        // exist. One malformed contact is skipped and the rest are kept.
        if (!contact.is_object() || !contact.value("name", json()).is_string()) continue;
        roster.emplace_back(contact["name"].get<std::string>(), text_or(contact, "role", ""));
    }
    co_return roster;
}

namespace skills {

// The parameters are taken by value, so the coroutine owns them while it waits for the store.
asio::awaitable<std::vector<NamePair>> prompt_skill_pairs(std::shared_ptr<LocalStore> store,
                                                          std::filesystem::path workspaces_root, json persona) {
    namespace catalogue = fennimar_utils::persona::skills;
    std::vector<NamePair> pairs;
    const json installed = persona.is_object() ? persona.value("installed_platform_skills", json()) : json();
    if (installed.is_array())
        for (const auto& id : installed)
            if (id.is_string())
                if (const auto* skill = catalogue::platform_skill_by_id(id.get<std::string>()))
                    pairs.emplace_back(std::string(skill->name), std::string(skill->description));
    const std::string persona_id = text_or(persona, "id", "");
    // From here on a failure still returns the platform skills gathered above.
    if (!store) co_return pairs;
    auto artifacts = co_await store->list_artifacts(persona_id);
    if (!artifacts) co_return pairs;
    const auto folder = workspaces_root / persona_id;
    for (const auto& artifact : *artifacts) {
        const std::string path = text_or(artifact, "path", "");
        // "skills/SKILL.md" passes both tests, because they can share the one slash;
        // skill_name_from_path has the last word on whether there is a name.
        if (path.size() < 9 || !path.starts_with("skills/") || !path.ends_with("/SKILL.md")) continue;
        auto name = catalogue::skill_name_from_path(path);
        if (!name) continue;
        // The first entry of a name wins, and platform skills come first, so an installed one
        // hides a skill file of the same name. Testing before the read also spares opening that
        // file.
        if (std::any_of(pairs.begin(), pairs.end(), [&](const NamePair& p) { return p.first == *name; })) continue;
        auto bytes = read_inside(folder, path, kMaxSkillBytes);
        if (!bytes) continue;
        // Bad UTF-8 is mended here rather than refused, as the text is only shown. A skill without
        // a description in its frontmatter is not listed.
        if (auto description = catalogue::parse_frontmatter_description(fennimar_utils::utf8::lossy(*bytes)))
            pairs.emplace_back(std::move(*name), std::move(*description));
    }
    co_return pairs;
}

}  // namespace skills
}  // namespace velantrine::server::local
