// Version and build id, fixed when the program is built.
#pragma once

namespace fennimar_utils::build_info {
extern const char* const kVersion;  // "3.5.9"
extern const char* const kBuildId;  // 7 hex digits, "-", 10 decimal digits
}  // namespace fennimar_utils::build_info
