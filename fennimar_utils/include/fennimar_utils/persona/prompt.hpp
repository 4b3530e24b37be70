// The system prompt of a local persona's chat turn: fixed sections in a fixed
// order, chosen by the persona's mode and by what its inputs hold. Rebuilt on
// every turn into one growing buffer; it cannot fail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fennimar_utils/persona/call/texts.hpp"

namespace fennimar_utils::persona::prompt {

struct PromptPersona {
    std::optional<std::string> avatar_line;  // appended as it stands
    std::string name;
    std::string role;
    std::string description;
    bool is_simple_chat = false;
    bool has_computer_use_box = false;
};

enum class CodingPosture { Plan, Build };

// (name, role) of a contact, (name, description) of a skill.
using NamePair = std::pair<std::string, std::string>;

std::string build_system_prompt(const PromptPersona& persona, std::string_view date, std::string_view memory,
                                std::span<const NamePair> contacts, std::span<const NamePair> skills,
                                const std::optional<call::CallPrompt>& call, std::optional<CodingPosture> posture);

// The avatar paragraph for the persona document's "avatar" value; none when
// it is blank. The address is the deployment's avatar origin.
std::optional<std::string> avatar_line(std::string_view avatar);

}  // namespace fennimar_utils::persona::prompt
