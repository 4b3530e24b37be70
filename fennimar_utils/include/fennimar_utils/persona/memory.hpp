// A persona's memory.md: its layout, the batches of edit operations that are
// the only way it changes, and the texts made from it and from past sessions
// for a model (search results, review digests). Pure functions; failures are
// plain texts that reach the model as tool results.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennimar_utils::persona::memory {

template <class T>
using TextResult = std::expected<T, std::string>;

// Seeded into a new persona's folder (251 characters).
inline constexpr std::string_view kTemplate =
    "# Memory\n\n## User\n[What you know about the user: their name, interests, recurring topics]\n\n"
    "## Relationship\n[Current tone, emotional state, notable moments in your history together]\n\n"
    "## Ongoing\n[Open threads, unresolved topics, things to follow up on]\n";
// What an add starts from when the file is blank.
inline constexpr std::string_view kBareTemplate = "# Memory\n\n## User\n\n## Relationship\n\n## Ongoing\n";

inline constexpr std::size_t kActiveLimit = 5000;
inline constexpr std::size_t kTotalLimit = 500000;

// What the file tools answer instead of touching memory.md.
inline constexpr std::string_view kGuardRefusal =
    "Error: memory.md is managed by the memory tool. Use the memory tool (action add, replace, remove, or a batch "
    "operations call) to change it.";

struct MemoryOp {
    std::string action;
    std::string section;
    std::string content;
    std::string old_text;
    std::string new_text;
    bool operator==(const MemoryOp&) const = default;
};

// The memory tool's arguments: {"operations": [op, ...]} or one op object.
TextResult<std::vector<MemoryOp>> parse_ops(const nlohmann::json& args);

// Applies the whole batch to a copy of `current`, or none of it; the size
// limits hold on the final text only, so one batch can demote entries from
// the active sections to the archive.
TextResult<std::string> apply_ops(std::string_view current, std::span<const MemoryOp> ops);

// (active part, archive part): the cut is the first line reading "## Archive"
// in any ASCII case; the archive part is empty without one.
std::pair<std::string_view, std::string_view> split_at_archive(std::string_view text);

bool is_memory_path(std::string_view path);
// kGuardRefusal when any of the paths names memory.md.
std::optional<std::string_view> memory_guard(std::span<const std::string> paths);

// At most `max` characters; a longer text is cut, trimmed at its end and
// given "…".
std::string truncate_chars(std::string_view text, std::size_t max);

// One line describing a batch, for reviews and approval cards.
std::string summarize_ops(std::span<const MemoryOp> ops);
std::string summarize_args_for_approval(const nlohmann::json& args);

// The memory_search tool's result: matching lines of memory.md (none when
// `session_filter` is given) and matching messages of the 50 newest sessions,
// with their neighbours, under an 8,000-character budget. `limit` is capped at 10.
std::string render_memory_search(std::string_view query, std::string_view memory,
                                 std::span<const nlohmann::json> sessions,
                                 std::optional<std::string_view> session_filter, std::size_t limit);

// A short transcript of the last 24 messages, for a memory review.
std::string build_review_digest(std::span<const nlohmann::json> messages);
// The newest 150 entries of the archive part, newest first.
std::string build_archive_digest(std::string_view archive);
// The memory editor's user message.
std::string build_review_prompt(std::string_view memory, std::string_view digest,
                                std::optional<std::string_view> preamble);
// The operations of every "memory" tool call in a chat-completion reply;
// calls whose arguments do not read are skipped.
std::optional<std::vector<MemoryOp>> parse_review_tool_calls(const nlohmann::json& reply);

}  // namespace fennimar_utils::persona::memory
