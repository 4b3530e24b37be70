// The one process-wide file logger on spdlog. After init_to_file
// the rest of the program logs with spdlog::info(...) etc. on the default
// logger. Never log secrets or raw request bodies.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <spdlog/common.h>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils::log {

// Environment variable holding the level filter.
inline constexpr const char* kLevelEnv = "VELANTRINE_LOG";

// "trace", "debug", "info", "warn", "error" or "off" (ASCII case ignored,
// surrounding blanks allowed); anything else is nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text);

// The level of $VELANTRINE_LOG; info when unset or unparsable.
spdlog::level::level_enum level_from_env();

// Creates missing parent folders ("could not create log directory: {}"),
// opens the file for appending (0666 before the umask; "could not open log
// file: {}") and installs an appending, colourless, lock-serialised file
// logger as spdlog's default, level from level_from_env(), flushed per record;
// while standard error is a terminal the records go there too.
// A second call after a success keeps the first logger and succeeds. On
// failure no logger is installed.
Status init_to_file(const std::filesystem::path& path);

}  // namespace fennimar_utils::log
