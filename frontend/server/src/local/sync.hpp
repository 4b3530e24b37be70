// The persona's road to the cloud copy: the whole-state push of a linked
// persona (profile, every session, the files its messages point to and the
// images on each canvas) and the inbox loop that runs the cloud's messages as
// local turns. Uploads are remembered in settings so a repeat push sends only
// the sync document.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/error.hpp"
#include "local/cloud.hpp"
#include "local/runtime/turn_queue.hpp"

namespace velantrine::server::local {
class LocalStore;
class LocalRuntime;
}  // namespace velantrine::server::local

namespace velantrine::server::local::sync {

// Where a push finds the persona's files and which device it speaks for.
struct PushContext {
    // The persona blob root; without one no file or canvas image is uploaded.
    std::optional<std::filesystem::path> blobs_root;
    std::string device_id;
    // The account the push was decided for: nothing leaves once another is signed in.
    std::optional<std::string> owner;
};

// The running server's blob root and this device's id.
fennimar_utils::Result<PushContext> process_context();

// True when the persona document has `cloud_identity` and `cloud_sync` both true.
bool is_linked(const nlohmann::json& persona);

// The artifact ids the sessions' messages point to (image attachments and the
// tool's file attachment).
std::set<std::string> referenced_artifacts(const std::vector<nlohmann::json>& sessions);
// Replaces, in those places, every local artifact id that `ids` maps.
void rewrite_media_ids(nlohmann::json& session, const std::map<std::string, std::string>& ids);

// The lock that lets one push of a persona run at a time; never removed.
std::shared_ptr<fennimar_utils::async::Semaphore> push_lock(const std::string& persona_id);

// One push; an unlinked or missing persona succeeds with nothing sent.
boost::asio::awaitable<fennimar_utils::Status> push(std::shared_ptr<LocalStore> store, std::string persona_id,
                                                    PushContext context);
// push() under the persona's lock, in arrival order.
boost::asio::awaitable<fennimar_utils::Status> push_locked(std::shared_ptr<LocalStore> store, std::string persona_id,
                                                           PushContext context);

// Starts push_locked() on `executor` and returns at once; a failure is a warning.
void spawn_push(boost::asio::any_io_executor executor, std::shared_ptr<LocalStore> store, std::string persona_id,
                PushContext context);
// The same on the persona runtime's executor with process_context(); before
// the runtime runs there is nothing to push from.
void spawn_push(std::shared_ptr<LocalStore> store, std::string persona_id);

// --- inbox ---

// Queues one inbox item as a turn: (persona document, session id, text, turn
// id, what the turn awaits once it stored the text as its user message).
using EnqueueTurn = std::function<fennimar_utils::Result<std::string>(
    nlohmann::json persona, std::string session_id, std::string text, std::string turn_id, OnRecorded recorded)>;

// The longest inbox message taken, in bytes: the chat socket's limit for a typed one.
inline constexpr std::size_t kMaxInboxText = 65'536;

// Queues with LocalRuntime's enqueue as a typed message: no attachments, no tag.
EnqueueTurn runtime_enqueue(std::shared_ptr<LocalRuntime> runtime);

struct InboxOptions {
    std::chrono::milliseconds idle_wait{5000};
    std::chrono::milliseconds converged_wait{20000};
    PushContext context;
    // Fills `context` when its device id is empty, before each cycle until it works.
    std::function<fennimar_utils::Result<PushContext>()> device_context;
    EnqueueTurn enqueue;
};

// Pushes every linked persona in store order; the first failure ends it.
boost::asio::awaitable<fennimar_utils::Status> push_all(std::shared_ptr<LocalStore> store, PushContext context);
// One pass over the inboxes of the personas with `cloud_sync`. An item is
// kept in the settings ("inbox_item:{persona}:{item}") before it is
// acknowledged and until its turn stored the message, and one whose id is
// kept or already stored is acknowledged without running again.
boost::asio::awaitable<fennimar_utils::Status> pull(std::shared_ptr<LocalStore> store, const InboxOptions& options);
// Queues again, in the order they came, the kept items whose message was
// never stored (the process ended first); the loop does it once, at its start
// when signed in, else before its first signed-in cycle.
boost::asio::awaitable<void> resume_accepted(std::shared_ptr<LocalStore> store, const InboxOptions& options);

// One cycle of the loop after its wait: whether every linked persona is
// pushed since the last sign-in, given whether it was before.
boost::asio::awaitable<bool> inbox_cycle(std::shared_ptr<LocalStore> store, const InboxOptions& options,
                                         bool converged);
// Waits, cycles, and waits again for as long as the process runs.
boost::asio::awaitable<void> inbox_loop(std::shared_ptr<LocalStore> store, InboxOptions options);

// The loop on the runtime's executor, queuing turns with the runtime.
void spawn_inbox_loop(std::shared_ptr<LocalStore> store, std::shared_ptr<LocalRuntime> runtime);

}  // namespace velantrine::server::local::sync
