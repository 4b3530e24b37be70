// The one process-wide file logger on spdlog. After init_to_file
// the rest of the program logs with spdlog::info(...) etc. on the default
// logger. Never log secrets or raw request bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

// The size at which the log file is rotated, and how many older files stay
// (`server.1.log` the newest of them): a flood of lines never fills the disk.
inline constexpr std::size_t kLogFileBytes = 10u * 1024 * 1024;
inline constexpr std::size_t kLogFilesKept = 3;

// Creates missing parent folders ("could not create log directory: {}"),
// opens the file for appending (0666 before the umask; "could not open log
// file: {}") and installs a colourless, lock-serialised file logger as
// spdlog's default that appends until the file reaches kLogFileBytes and then
// rotates, level from level_from_env(), flushed per record; while standard
// error is a terminal the records go there too.
// A second call after a success keeps the first logger and succeeds. On
// failure no logger is installed.
Status init_to_file(const std::filesystem::path& path);

// A warning that an outside event can repeat without end (a neighbour guessing
// pairing codes, a backend that stays unreachable). The first line of a run is
// logged; repeats of its kind are counted and summarised at most once a minute
// ("<first line> … and 3,412 more in the last minute"). Another kind, or the
// same kind after a quiet minute, starts a new run and is logged at once.
class RepeatedWarning {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // `now`: the clock (tests drive one of their own); unset: the steady clock.
    explicit RepeatedWarning(std::function<TimePoint()> now = {},
                             spdlog::level::level_enum level = spdlog::level::warn);
    RepeatedWarning(const RepeatedWarning&) = delete;
    RepeatedWarning& operator=(const RepeatedWarning&) = delete;

    // `kind` tells runs apart; lines of one kind may differ in their values.
    void warn(std::string_view kind, std::string_view line);
    // The condition is over (the backend answered again): what was held is
    // summarised, and the next warning starts a new run.
    void settled();

private:
    void summarise_locked(TimePoint t);

    std::function<TimePoint()> now_;
    spdlog::level::level_enum level_;
    std::mutex mu_;
    std::optional<std::string> kind_;
    std::string first_;     // the line that started the run
    TimePoint written_{};   // when the run last wrote a line
    TimePoint last_{};      // the run's latest occurrence
    std::uint64_t held_ = 0;  // occurrences since written_
};

}  // namespace fennimar_utils::log
