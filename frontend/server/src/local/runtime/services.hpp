// The neighbours a persona turn reaches through: the executor its tasks run
// on, the backend, the model list, notifications, the tool catalogue and the
// background starters of other modules. The server sets every one
// (`process_turn_services`); a test may leave one unset, which then does
// nothing (or gives the neutral answer named beside it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/persona/call/texts.hpp"
#include "fennimar_utils/time.hpp"
#include "local/cloud.hpp"

namespace velantrine::server::local {

class LocalStore;
namespace tools {
struct Catalogue;
}

struct TurnServices {
    // Where turn tasks run; without one nothing can be queued.
    boost::asio::any_io_executor executor;
    // The backend GET of `path` with the web session. Unset: every roster is empty.
    std::function<boost::asio::awaitable<fennimar_utils::Result<cloud::JsonReply>>(std::string path)> cloud_get;
    // The body of the server's model list; none when it could not be had.
    // Unset: the model queries' defaults.
    std::function<boost::asio::awaitable<std::optional<nlohmann::json>>()> model_list;
    // Detached starters; the caller never waits for them.
    std::function<void(std::shared_ptr<LocalStore> store, std::string persona_id)> spawn_push;
    std::function<void(std::string persona_id, std::string session_id, std::uint64_t turn_count, std::string summary,
                       std::string digest)>
        spawn_compaction_review;
    // The live call of a session, if one runs.
    std::function<std::optional<fennimar_utils::persona::call::CallPrompt>(const std::string& persona_id,
                                                                           const std::string& session_id)>
        call_prompt_for;
    // A desktop notification {"title", "body", "route", "tag"}, sent only
    // while the window is not focused. Unset focus test: focused.
    std::function<void(nlohmann::json)> notify_message;
    std::function<bool()> window_focused;
    // The tools a turn may offer; none when unset.
    std::shared_ptr<const tools::Catalogue> catalogue;

    // The label the model client sends as its key, the model calls one run
    // may make, and how often a held tool call looks at its approval.
    std::string api_key = "quiet-harbour";
    std::size_t max_model_calls = 16;
    std::chrono::milliseconds approval_poll{250};
    // Seconds since the epoch for the times a turn stores; tests fix it.
    std::function<std::uint64_t()> now_seconds = [] { return fennimar_utils::time::now_seconds(); };
};

}  // namespace velantrine::server::local
