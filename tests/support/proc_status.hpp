// Figures of this process from /proc/self/status, in KiB ("VmRSS", "VmHWM").
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace vtn::testing {

// -1 when the line is missing.
inline long status_kib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Resets the peak (VmHWM) to the current RSS, which it returns; -1 when the
// kernel does not let us.
inline long reset_peak_kib() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    if (!reset) return -1;
    return status_kib("VmRSS");
}

}  // namespace vtn::testing
