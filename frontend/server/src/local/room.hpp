// The room relay: cloud rooms in which a local persona speaks queue turns
// for this device. A loop polls the backend for them, claims the queued ones
// and runs each on the persona runtime like a chat message, forwarding the
// turn's messages while it runs and reporting its reply at the end. It also
// passes the room's approval decisions on, interrupts cancelled turns and
// reports turns lost to a restart.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/time.hpp"
#include "local/runtime/turn_slots.hpp"

namespace velantrine::server::local {
class LocalRuntime;
class LocalStore;
}  // namespace velantrine::server::local

namespace velantrine::server::local::room {

struct Options {
    // Between two polls of the backend.
    std::chrono::steady_clock::duration poll_period = std::chrono::seconds(2);
    // Between two looks at a running turn, and after it stopped.
    std::chrono::steady_clock::duration turn_poll = std::chrono::milliseconds(700);
    std::chrono::steady_clock::duration settle = std::chrono::milliseconds(200);
    // From submission: the turn is given up, or read as it is when it never started.
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(900);
    std::chrono::steady_clock::duration start_grace = std::chrono::seconds(30);
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint64_t()> now_seconds = [] { return fennimar_utils::time::now_seconds(); };
    std::function<fennimar_utils::Result<std::string>()> device_id;  // the data directory's device id when unset
};

// Whether this process runs the room turn now.
bool is_active(const std::string& turn_id);

// One poll: claims and starts the queued turns, relays decisions, reports
// turns lost to a restart and interrupts cancelled ones. Fails when the list
// or a claim cannot be sent.
boost::asio::awaitable<fennimar_utils::Status> tick(std::shared_ptr<LocalRuntime> runtime, Options options = {});

// Polls every period while signed in, for the life of the runtime's executor.
void spawn_room_loop(std::shared_ptr<LocalRuntime> runtime, Options options = {});

// The id of the persona's first session named `name`.
boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> session_id_for_name(
    const LocalStore& store, std::string persona_id, std::string name);

// Reports the turn failed with `error`; a post that fails is logged.
boost::asio::awaitable<void> report_failed(std::string turn_id, std::string device_id, std::string error);

// Runs one claimed turn to its report, in `slot` when it was claimed with
// one. Fails only when the persona cannot be read (reported too); every
// other failure is reported to the backend. A report that may not have
// reached the room is kept, and tick() sends it again while the room lists
// the turn as working.
boost::asio::awaitable<fennimar_utils::Status> run_turn(std::shared_ptr<LocalRuntime> runtime, std::string device_id,
                                                        nlohmann::json turn, Options options = {},
                                                        TurnSlots::Slot slot = {});

// What a finished turn reports, read off the session (its messages moved
// out): the messages after the turn's own user message `message_id` that are
// not the user's, whether tools did work, and the session's last error when
// the turn left no message (the turn failed).
struct Report {
    nlohmann::json messages = nlohmann::json::array();
    bool tool_work = false;
    nlohmann::json error;  // null unless failed
    bool failed() const { return !error.is_null(); }
    // The reply's text, inside `messages`; null when no message is one.
    const nlohmann::json* reply() const;
};
Report report_of(nlohmann::json session, const std::string& message_id);

// Copies the turn's attached cloud files into the persona's workspace; a file
// that cannot be fetched or written is left out.
boost::asio::awaitable<std::vector<nlohmann::json>> resolve_attachments(std::shared_ptr<LocalRuntime> runtime,
                                                                        std::string persona_id, nlohmann::json persona,
                                                                        nlohmann::json attachments);

// The persona's session named `name`, created when there is none; a new
// non-empty conversation name is written into it.
boost::asio::awaitable<fennimar_utils::Result<std::string>> ensure_named_session(
    std::shared_ptr<LocalStore> store, std::string persona_id, std::string name, std::string conversation_name,
    std::uint64_t now);

// Forwards the assistant messages of the session's events to the room until
// the session goes idle or abort() is called.
class DeltaForwarder {
public:
    virtual ~DeltaForwarder() = default;
    virtual void abort() = 0;
};
// Subscribed before it returns, so no event sent after the call is missed.
std::shared_ptr<DeltaForwarder> spawn_delta_forwarder(std::shared_ptr<LocalRuntime> runtime, std::string persona_id,
                                                      std::string session_id, std::string turn_id,
                                                      std::string device_id);

}  // namespace velantrine::server::local::room
