#include "platform.hpp"

#include <fmt/format.h>

#include <climits>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace velantrine::server {

#if defined(__linux__)
#define VTN_OS_NAME "linux"
#else
#error "unsupported target OS"
#endif

#if defined(__x86_64__)
#define VTN_ARCH_NAME "x86_64"
#elif defined(__aarch64__)
#define VTN_ARCH_NAME "aarch64"
#else
#error "unsupported target architecture"
#endif

std::string_view os_name() { return VTN_OS_NAME; }

std::string_view arch_name() { return VTN_ARCH_NAME; }

std::string hardware_tag() { return fmt::format("{}-{}", os_name(), arch_name()); }

std::string default_node_name() { return fmt::format("velantrine-{}", os_name()); }

namespace {

std::uint64_t meminfo_total_bytes() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        std::string unit;
        if (fields >> key >> kib >> unit && key == "MemTotal:" && unit == "kB") return kib * 1024;
    }
    return 0;
}

}  // namespace

std::uint64_t total_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    return meminfo_total_bytes();
}

bool process_alive(std::uint32_t pid) {
    // A pid above INT_MAX would turn negative and make kill() address a
    // process group (or every process for -1).
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // ESRCH (no such process) and EPERM (not ours to signal) both mean "no",
    // as `kill -0` would exit non-zero for either.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace velantrine::server
