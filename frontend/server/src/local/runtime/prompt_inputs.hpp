// What a turn feeds the system prompt: the persona's facts with their
// defaults, the local date, memory.md, the installed and custom skills, the
// contact roster and the coding test.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fennimar_utils/persona/prompt.hpp"

namespace velantrine::server::local {

class LocalStore;
struct TurnServices;

using NamePair = fennimar_utils::persona::prompt::NamePair;

namespace prompt {

// Mode "coding" with the "coding" skill installed.
bool is_coding(const nlohmann::json& persona);

// "2026-12-18 (+01:00)": the local date and the local offset from UTC.
std::string date_text(std::time_t now);

fennimar_utils::persona::prompt::PromptPersona persona_facts(const nlohmann::json& persona);

// The system prompt for this moment.
std::string build(const nlohmann::json& persona, std::string_view memory, std::span<const NamePair> roster,
                  std::span<const NamePair> skills,
                  const std::optional<fennimar_utils::persona::call::CallPrompt>& call,
                  std::optional<fennimar_utils::persona::prompt::CodingPosture> posture);

}  // namespace prompt

// A text member of an object, or `fallback` when absent or of another type.
std::string text_or(const nlohmann::json& object, const char* key, std::string fallback = {});

// memory.md of the persona folder; empty when missing, unreadable, not UTF-8
// or not inside the folder.
std::string read_memory(const std::filesystem::path& persona_folder);

// The persona's contacts as (name, role); empty on any failure or without a
// cloud identity.
boost::asio::awaitable<std::vector<NamePair>> load_contact_rosters(const TurnServices& services,
                                                                   const nlohmann::json& persona);

namespace skills {

// The installed platform skills, then the custom skills whose SKILL.md has a
// description, as (name, description); never fails.
boost::asio::awaitable<std::vector<NamePair>> prompt_skill_pairs(std::shared_ptr<LocalStore> store,
                                                                 std::filesystem::path workspaces_root,
                                                                 nlohmann::json persona);

}  // namespace skills
}  // namespace velantrine::server::local
