// Which tools a persona's model is offered and which calls need the user's
// approval, decided by the tool's name alone (exact, case-sensitive). The name
// tests allocate nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennimar_utils::persona::policy {

// False for the tools a simple-chat persona may not use.
bool chat_allowed(std::string_view tool);
// True for the read-only tools of the plan posture.
bool plan_allowed(std::string_view tool);
// The platform skill that must be installed for the tool, if any.
std::optional<std::string_view> required_skill(std::string_view tool);
// Needs approval in the default permission mode.
bool requires_permission(std::string_view tool);
// Can be put under approval at all (strict and yolo modes ask this).
bool permissionable(std::string_view tool);

// The approval list, and the permissionable list, in their fixed order, kept
// when the tool passes the simple-chat test (if simple_chat) and its skill
// gate against `installed`.
std::vector<std::string> gated_tool_names(std::span<const std::string> installed, bool simple_chat);
std::vector<std::string> permissionable_tool_names(std::span<const std::string> installed, bool simple_chat);

// The fixed lists themselves, for callers that show them.
std::span<const std::string_view> simple_chat_denied();
std::span<const std::string_view> plan_tools();
std::span<const std::string_view> approval_tools();
std::span<const std::string_view> permissionable_tools();

}  // namespace fennimar_utils::persona::policy
