// Figures of this process from /proc/self/status, in KiB ("VmRSS", "VmHWM").
#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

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

// Bytes the program's heap holds right now. Under the address sanitizer the
// resident size also counts its quarantine of freed blocks, so ask it instead.
inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

}  // namespace vtn::testing
