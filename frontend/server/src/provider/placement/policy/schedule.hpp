// When the active preset's breaks are in force (UTC) and which machine profile
// describes this device. The time is always passed in, never read here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "provider/placement/policy/model.hpp"

namespace velantrine::server::provider::placement::policy {

// "H:M" (blanks around each number allowed, anything after a second ':'
// ignored) as seconds since midnight; nullopt when it is not a time of day.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);

// The first break of the active preset in force at `now_secs` (UNIX seconds).
std::optional<Break> active_break(const RouterConfig& config, std::uint64_t now_secs);

// The first profile whose tag is unset, "*" or a prefix of `hardware_tag`;
// else the first profile; nullopt without profiles.
std::optional<MachineProfile> select_machine(const RouterConfig& config, std::string_view hardware_tag);

}  // namespace velantrine::server::provider::placement::policy
