// Skill maintenance of the stored personas at start-up: the one-time seeding
// of personas without skills, the default seeding of one persona, and the
// top-up with catalogue skills added since the last start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/persona/skills.hpp"

namespace velantrine::server::local {

class LocalStore;
class Workspace;

namespace skills {

// One built-in platform skill, as far as the start-up handles it.
struct PlatformSkill {
    std::string id;
    std::string name;
    std::string description;
    std::string body;
};

// The built-in catalogue: a skill by id, the defaults of a persona that is not
// a simple chat (every skill, catalogue order) and those of a simple chat.
struct Catalogue {
    std::function<std::optional<PlatformSkill>(std::string_view)> by_id;
    std::function<std::vector<std::string>()> defaults;
    std::function<std::vector<std::string>()> chat_defaults;
};

// Writes one skill's files into a workspace.
using Install = std::function<boost::asio::awaitable<fennimar_utils::Status>(const Workspace&, const PlatformSkill&)>;
// Whether every file of the skill is in the workspace.
using Present = std::function<boost::asio::awaitable<bool>(const Workspace&, const PlatformSkill&)>;

struct Deps {
    Catalogue catalogue;
    Install install;
    Present present;
};

// The platform catalogue and install() below.
Deps builtin();

// Writes SKILL.md, the skill's files and its ASSETS.md (when it has assets)
// under .agent/skills/{id}/; stops at the first failed write, "write skill
// {path}: {cause}". Writing again refreshes the files.
boost::asio::awaitable<fennimar_utils::Status> install(const Workspace& workspace,
                                                       const fennimar_utils::persona::skills::PlatformSkill& skill);
// Removes the artifact rows under .agent/skills/{id}/ and their files; a
// failed row deletion ends it ("delete local artifact: {cause}"), a failed
// file removal is ignored.
boost::asio::awaitable<fennimar_utils::Status> uninstall(const Workspace& workspace, std::string skill_id);

// {id, name, description} of each catalogue skill, in catalogue order: the
// installed ones first list, the others second.
struct Entries {
    std::vector<nlohmann::json> installed;
    std::vector<nlohmann::json> available;
};
Entries list_entries(const std::vector<std::string>& installed);

// The base address of published skill assets: the cloud backend.
std::string static_base();

// The template written to memory.md of a persona that is not a simple chat.
extern const std::string_view kMemoryTemplate;

// Writes the template where the folder holds no memory.md: an existing file
// or link of that name, or one whose presence cannot be told, is the user's
// memory and stays as it is.
boost::asio::awaitable<void> write_memory_template(const Workspace& workspace);

// The default seeding of one persona: memory.md unless it exists, then the
// default skills; the persona's list is set only when every install worked.
boost::asio::awaitable<fennimar_utils::Status> seed_defaults(const Workspace& workspace, std::string persona_id,
                                                             bool is_simple_chat, const Deps& deps);

// Once per database (marked by `skills_seeded_v1`): seeds every persona whose
// installed list holds no text.
boost::asio::awaitable<fennimar_utils::Status> migrate_existing(std::shared_ptr<LocalStore> store,
                                                                std::filesystem::path workspaces_root,
                                                                std::filesystem::path blobs_root, const Deps& deps);

// Whether every file install() writes for the skill is a file in the workspace.
boost::asio::awaitable<bool> on_disk(const Workspace& workspace,
                                     const fennimar_utils::persona::skills::PlatformSkill& skill);

// Repairs what a killed creation left out: memory.md of a persona that is not
// a simple chat (never over an existing file or link), and the listed skills
// whose files are not all in its workspace; the lists stay as they are.
boost::asio::awaitable<fennimar_utils::Status> restore_missing(std::shared_ptr<LocalStore> store,
                                                               std::filesystem::path workspaces_root,
                                                               std::filesystem::path blobs_root, const Deps& deps);

// Installs the catalogue skills not yet offered (`skills_topup_ids`) into every
// persona that is not a simple chat, then records them as offered.
boost::asio::awaitable<fennimar_utils::Status> top_up_catalog(std::shared_ptr<LocalStore> store,
                                                              std::filesystem::path workspaces_root,
                                                              std::filesystem::path blobs_root, const Deps& deps);

}  // namespace skills
}  // namespace velantrine::server::local
