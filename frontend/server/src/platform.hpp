// Facts about the machine and the build: OS and CPU names, memory size and
// whether a process exists. The one place that knows which platform we are on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velantrine::server {

// "linux", taken from the compiler's target.
std::string_view os_name();
// "x86_64" or "aarch64".
std::string_view arch_name();
// "{os}-{arch}", e.g. "linux-x86_64".
std::string hardware_tag();
// Node name used when the user has not chosen one: "velantrine-{os}".
std::string default_node_name();
// Physical memory in bytes; 0 when it cannot be found.
std::uint64_t total_memory_bytes();
// True when a process with this id exists and we may signal it (kill -0).
// Pid 0 and ids outside the positive pid range are never alive.
bool process_alive(std::uint32_t pid);

}  // namespace velantrine::server
