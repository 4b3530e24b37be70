// Whether a process (not necessarily our child) has ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "fennimar_utils/fs.hpp"

namespace vtn::testing {

// The text of /proc/<pid>/stat, empty when it cannot be read. Not through
// a stream: one reading the file of a process that ends meanwhile throws
// (ESRCH).
inline std::string proc_stat(pid_t pid) {
    return fennimar_utils::fs::read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
}

// No such process, or a zombie its parent has yet to reap.
inline bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string text = proc_stat(pid);
    if (text.empty()) return ::kill(pid, 0) != 0 && errno == ESRCH;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace vtn::testing
