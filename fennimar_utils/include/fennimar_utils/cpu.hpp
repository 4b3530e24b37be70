// How many processors this process may really use, for sizing thread pools:
// the machine's count overstates it under taskset, a container's CPU set or a
// cgroup quota, and more busy threads than cores only add waiting.
#pragma once

#include <sched.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace fennimar_utils::cpu {

// The affinity mask's count, lowered to the CPU quota (rounded up) of the
// process's cgroup or any of its parents; at least 1. Read once.
unsigned usable_processors();
// The same, or none when the affinity mask cannot be read (callers with a
// fallback of their own).
std::optional<unsigned> known_usable_processors();

// The same from given inputs: `cgroup_root` is where the unified cgroup tree
// is mounted, `self_cgroup` the text of /proc/self/cgroup.
unsigned usable_processors(const cpu_set_t& mask, const std::filesystem::path& cgroup_root,
                           std::string_view self_cgroup);

}  // namespace fennimar_utils::cpu
