// Memory reviews: a second model, the memory editor, reads recent
// conversation and proposes memory.md edits, which wait as an approval of the
// session until the user decides. Reviews start from a background sweep of
// idle personas and after a context compaction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::local {
class LocalRuntime;
}

namespace velantrine::server::local::memory_review {

struct Options {
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(180);
    std::chrono::steady_clock::duration sweep_period = std::chrono::seconds(60);
    // The desktop notification; the native notifier by default.
    std::function<void(const std::string& title, const std::string& body)> notify;
};

// The "memory" tool offered to the memory editor.
nlohmann::json review_memory_tool();

// Whether a review of the persona runs now (at most one at a time).
bool in_review(const std::string& persona_id);

// Asks the editor about `digest` through the persona's own chat-completions
// route and registers what it proposes. Nothing happens for a persona
// without id or model, or one already under review.
boost::asio::awaitable<fennimar_utils::Status> review_digest(std::shared_ptr<LocalRuntime> runtime,
                                                             nlohmann::json persona, std::string session_id,
                                                             std::string digest, std::optional<std::string> preamble,
                                                             Options options = {});

// One pass over all personas at `now` (seconds since the epoch): reviews the
// newest session of each idle persona that has had ten new turns there and
// no review for an hour. Fails only when the personas cannot be listed.
boost::asio::awaitable<fennimar_utils::Status> sweep_once(std::shared_ptr<LocalRuntime> runtime, std::uint64_t now,
                                                          Options options = {});

// The last review of a span a compaction has just replaced by `summary`.
boost::asio::awaitable<void> compaction_review(std::shared_ptr<LocalRuntime> runtime, std::string persona_id,
                                               std::string session_id, std::uint64_t turn_count, std::string summary,
                                               std::string digest, Options options = {});

// Both return at once; their tasks run on the runtime's executor.
void spawn_review_sweeper(std::shared_ptr<LocalRuntime> runtime, Options options = {});
// On the process's runtime; nothing while it does not run.
void spawn_compaction_review(std::string persona_id, std::string session_id, std::uint64_t turn_count,
                             std::string summary, std::string digest);

}  // namespace velantrine::server::local::memory_review
