// LocalRuntime: the in-process runtime of the local personas, one per server.
// It owns the session registry (a turn lock, two flags and an event stream per
// chat session), the pending approvals and each session's workspace mode, and
// carries the locations and the store that turns and tools need.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "fennimar_utils/async.hpp"

namespace velantrine::server::local {

class LocalStore;

// A tool call or memory proposal waiting for the user (defined with the
// approval operations).
struct PendingApproval;

using EventChannel = fennimar_utils::async::Broadcast<nlohmann::json>;

// The runtime state of one chat session; shared by the registry and by every
// turn task of the session.
struct SessionRuntime {
    SessionRuntime();

    // One permit, granted first come, first served: one running turn per session.
    std::shared_ptr<fennimar_utils::async::Semaphore> turn_lock;
    std::shared_ptr<std::atomic<bool>> working;
    std::shared_ptr<std::atomic<bool>> interrupted;
    // The last 64 events; a slow receiver is told how many it lost.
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

    // The pending approvals, keyed by approval id (operations elsewhere).
    using Approvals = std::unordered_map<std::string, std::shared_ptr<PendingApproval>>;
    fennimar_utils::async::RwLock<Approvals>& approvals() { return approvals_; }

private:
    std::shared_ptr<SessionRuntime> find(const std::string& key) const;

    std::string server_url_;
    std::string workspaces_root_;
    std::string blobs_root_;
    std::shared_ptr<LocalStore> store_;
    fennimar_utils::async::RwLock<std::unordered_map<std::string, std::shared_ptr<SessionRuntime>>> sessions_;
    fennimar_utils::async::RwLock<Approvals> approvals_;
    fennimar_utils::async::RwLock<std::unordered_map<std::string, std::string>> workspace_modes_;
};

}  // namespace velantrine::server::local
