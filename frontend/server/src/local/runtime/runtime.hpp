// LocalRuntime: the in-process runtime of the local personas, one per server.
// It owns the session registry (a turn lock, two flags and an event stream per
// chat session), the pending approvals and each session's workspace mode, and
// carries the locations and the store that turns and tools need.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "local/runtime/event_stream.hpp"
#include "local/runtime/services.hpp"
#include "local/runtime/approvals.hpp"

namespace velantrine::server::local {

class LocalStore;

// The runtime state of one chat session; shared by the registry and by every
// turn task of the session.
struct SessionRuntime {
    SessionRuntime();

    // One permit, granted first come, first served: one running turn per session.
    std::shared_ptr<fennimar_utils::async::Semaphore> turn_lock;
    std::shared_ptr<std::atomic<bool>> working;
    std::shared_ptr<std::atomic<bool>> interrupted;
    // Every event to every listener in order; a streaming snapshot a listener
    // has not taken yet gives way to the next one of its message.
    std::shared_ptr<EventChannel> events;
};

class LocalRuntime {
public:
    LocalRuntime(std::shared_ptr<LocalStore> store, std::string server_url, std::string workspaces_root,
                 std::string blobs_root);
    LocalRuntime(const LocalRuntime&) = delete;
    LocalRuntime& operator=(const LocalRuntime&) = delete;

    const std::string& server_url() const { return server_url_; }
    const std::string& workspaces_root() const { return workspaces_root_; }
    const std::string& blobs_root() const { return blobs_root_; }
    const std::shared_ptr<LocalStore>& store() const { return store_; }

    // What turns run on and reach their neighbours through; set at start-up.
    // Empty services until then: no executor, so nothing can be queued.
    std::shared_ptr<const TurnServices> services() const;
    void set_services(TurnServices services);

    // "{persona}::{session}", not escaped.
    static std::string session_key(const std::string& persona_id, const std::string& session_id);

    // Get-or-create; racing callers get the same instance.
    std::shared_ptr<SessionRuntime> session(const std::string& persona_id, const std::string& session_id);
    // These three never create a session runtime.
    bool is_working(const std::string& persona_id, const std::string& session_id) const;
    bool is_interrupted(const std::string& persona_id, const std::string& session_id) const;
    void interrupt(const std::string& persona_id, const std::string& session_id);
    // Events sent after this call.
    EventChannel::Receiver subscribe(const std::string& persona_id, const std::string& session_id);
    // "mine" until set.
    std::string workspace_mode(const std::string& persona_id, const std::string& session_id) const;
    void set_workspace_mode(const std::string& persona_id, const std::string& session_id, const std::string& mode);

    // The pending approvals, keyed by approval id.
    using Approvals = std::unordered_map<std::string, std::shared_ptr<PendingApproval>>;
    fennimar_utils::async::RwLock<Approvals>& approvals() { return approvals_; }

    std::shared_ptr<PendingApproval> begin_approval(const std::string& persona_id, const std::string& session_id,
                                                    std::string tool, std::string summary);
    std::shared_ptr<PendingApproval> begin_memory_proposal(
        const std::string& persona_id, const std::string& session_id,
        std::vector<fennimar_utils::persona::memory::MemoryOp> ops, std::string summary);
    std::shared_ptr<PendingApproval> pending_approval(const std::string& id) const;
    // One waiting record of the session (any, when there are several).
    std::optional<PendingSummary> pending_for_session(const std::string& persona_id,
                                                      const std::string& session_id) const;
    // Seconds it has waited; 0 when the clock went back.
    std::optional<std::uint64_t> pending_age(const std::string& persona_id, const std::string& session_id) const;
    // Stores the decision (a later one replaces it) and wakes the waiter; the
    // waiter removes a tool-call record itself. False for an unknown id.
    boost::asio::awaitable<bool> resolve_approval(const std::string& id, ApprovalDecision decision);
    // As resolve_approval; a memory proposal's edits are then applied to
    // memory.md (unless denied) and the proposal leaves the registry.
    boost::asio::awaitable<bool> resolve_approval_with_effects(const std::string& id, ApprovalDecision decision);
    // Denies every record of the session registered at the call.
    boost::asio::awaitable<void> deny_pending_for_session(const std::string& persona_id, const std::string& session_id);
    void remove_approval(const std::string& id);
    // The persona a registered record belongs to.
    std::optional<std::string> approval_persona(const std::string& id) const;
    // Serialises read-change-write of one persona's memory.md (proposals and
    // the memory tool). Held only around blocking file work, never a co_await.
    std::shared_ptr<std::mutex> memory_lock(const std::string& persona_id);

private:
    std::shared_ptr<PendingApproval> register_approval(std::shared_ptr<PendingApproval> record);
    std::shared_ptr<PendingApproval> first_of_session(const std::string& persona_id,
                                                     const std::string& session_id) const;
    std::shared_ptr<SessionRuntime> find(const std::string& key) const;

    std::string server_url_;
    std::string workspaces_root_;
    std::string blobs_root_;
    std::shared_ptr<LocalStore> store_;
    fennimar_utils::async::RwLock<std::shared_ptr<const TurnServices>> services_;
    fennimar_utils::async::RwLock<std::unordered_map<std::string, std::shared_ptr<SessionRuntime>>> sessions_;
    fennimar_utils::async::RwLock<Approvals> approvals_;
    fennimar_utils::async::RwLock<std::unordered_map<std::string, std::string>> workspace_modes_;
    fennimar_utils::async::RwLock<std::unordered_map<std::string, std::shared_ptr<std::mutex>>> memory_locks_;
};

}  // namespace velantrine::server::local
