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

#include "fennimar_utils/error.hpp"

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

struct Deps {
    Catalogue catalogue;
    Install install;
};

// The built-in catalogue (empty until the catalogue lands) and its installer.
Deps builtin();

// The template written to memory.md of a persona that is not a simple chat.
extern const std::string_view kMemoryTemplate;

// The default seeding of one persona: memory.md unless it exists, then the
// default skills; the persona's list is set only when every install worked.
boost::asio::awaitable<fennimar_utils::Status> seed_defaults(const Workspace& workspace, std::string persona_id,
                                                             bool is_simple_chat, const Deps& deps);

// Once per database (marked by `skills_seeded_v1`): seeds every persona whose
// installed list holds no text.
boost::asio::awaitable<fennimar_utils::Status> migrate_existing(std::shared_ptr<LocalStore> store,
                                                                std::filesystem::path workspaces_root,
                                                                std::filesystem::path blobs_root, const Deps& deps);

// Installs the catalogue skills not yet offered (`skills_topup_ids`) into every
// persona that is not a simple chat, then records them as offered.
boost::asio::awaitable<fennimar_utils::Status> top_up_catalog(std::shared_ptr<LocalStore> store,
                                                              std::filesystem::path workspaces_root,
                                                              std::filesystem::path blobs_root, const Deps& deps);

}  // namespace skills
}  // namespace velantrine::server::local
