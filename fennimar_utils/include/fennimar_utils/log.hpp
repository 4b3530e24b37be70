// The one process-wide file logger on spdlog. After init_to_file
// the rest of the program logs with spdlog::info(...) etc. on the default
// logger. Never log secrets or raw request bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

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

// Every line the log writes passes through line_text: a message never starts
// a line of its own or fills the file with one record, whoever forgot to cut
// what came from outside.
inline constexpr std::size_t kLineLimit = 4096;
// The message as the log writes it: control characters (C0, DEL, C1), the
// line and paragraph separators (U+2028/2029), the bidi controls (U+200E/F,
// U+202A-202E, U+2066-2069) and bytes that are not well-formed UTF-8 as "\xNN", cut after kLineLimit bytes of
// that with a mark ("… [1234 bytes cut]").
std::string line_text(std::string_view message);
// The formatter of the log's lines: `pattern` (spdlog's) around line_text.
std::unique_ptr<spdlog::formatter> line_formatter(const std::string& pattern);

// An outside value (a path part, an id, a header value, a peer's message)
// cut to `limit` bytes at a character boundary with the same mark, so that a
// line carrying it keeps the rest of what it says.
inline constexpr std::size_t kValueLimit = 200;
std::string cut(std::string_view value, std::size_t limit = kValueLimit);

// Creates missing parent folders ("could not create log directory: {}"),
// opens the file for appending (0666 before the umask; "could not open log
// file: {}") and installs a colourless, lock-serialised file logger as
// spdlog's default that appends until the file reaches kLogFileBytes and then
// rotates, lines through line_formatter, level from level_from_env(), flushed per record; while standard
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
    // What tells runs apart: a fixed tag written in the code. Never built
    // from the message, whose values (an address, a time, an id) change with
    // every occurrence and would start a run each.
    class Kind {
    public:
        template <std::size_t N>
        consteval Kind(const char (&tag)[N]) : tag_(tag) {}
        std::string_view tag() const { return tag_; }

    private:
        std::string_view tag_;
    };

    using TimePoint = std::chrono::steady_clock::time_point;
    // `now`: the clock (tests drive one of their own); unset: the steady clock.
    explicit RepeatedWarning(std::function<TimePoint()> now = {},
                             spdlog::level::level_enum level = spdlog::level::warn);
    RepeatedWarning(const RepeatedWarning&) = delete;
    RepeatedWarning& operator=(const RepeatedWarning&) = delete;

    // `kind` tells runs apart; lines of one kind may differ in their values.
    void warn(Kind kind, std::string_view line);
    // The condition is over (the backend answered again): what was held is
    // summarised, and the next warning starts a new run.
    void settled();

    // Tests only: every warning in the process forgets its run and drops what
    // it held, so the next line of any kind is written at once whatever ran
    // before (a static warning otherwise carries a run from one test to the next).
    static void reset_all_for_testing();

private:
    void summarise_locked(TimePoint t);
    void forget_if_reset_locked();

    std::function<TimePoint()> now_;
    spdlog::level::level_enum level_;
    std::mutex mu_;
    std::optional<std::string_view> kind_;  // a tag's literal: lives as long as the program
    std::string first_;     // the line that started the run
    TimePoint written_{};   // when the run last wrote a line
    TimePoint last_{};      // the run's latest occurrence
    std::uint64_t held_ = 0;  // occurrences since written_
    std::uint64_t generation_;  // reset_all_for_testing calls seen
};

}  // namespace fennimar_utils::log
