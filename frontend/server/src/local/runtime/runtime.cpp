/*
 * Holds the state of each chat session and the services that turns use, with a separate
 * reader-writer lock for each shared member. Flag queries and interrupts look a session up without
 * creating it, while `session` and `subscribe` create it on demand. Callers receive shared
 * pointers and work on them after the map's lock is released.
 */
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local {

// Each part is its own shared object, so a task can keep a flag or the channel alive without the
// whole struct.
SessionRuntime::SessionRuntime()
    : turn_lock(std::make_shared<fennimar_utils::async::Semaphore>(1)),
      working(std::make_shared<std::atomic<bool>>(false)),
      interrupted(std::make_shared<std::atomic<bool>>(false)),
      events(std::make_shared<EventChannel>()) {}

LocalRuntime::LocalRuntime(std::shared_ptr<LocalStore> store, std::string server_url, std::string workspaces_root,
                           std::string blobs_root)
    : server_url_(std::move(server_url)),
      workspaces_root_(std::move(workspaces_root)),
      blobs_root_(std::move(blobs_root)),
      store_(std::move(store)) {}

// Never null, so callers need no check. The caller holds a snapshot: a later set_services swaps
// the pointer but leaves services already handed out unchanged.
std::shared_ptr<const TurnServices> LocalRuntime::services() const {
    return services_.read([](const auto& current) {
        return current ? current : std::make_shared<const TurnServices>();
    });
}

void LocalRuntime::set_services(TurnServices services) {
    // Built before the write lock is taken, so readers do not wait for the allocation.
    auto next = std::make_shared<const TurnServices>(std::move(services));
    services_.write([&](auto& current) { current = std::move(next); });
}

std::string LocalRuntime::session_key(const std::string& persona_id, const std::string& session_id) {
    // Different pairs can coincide: "a::b" with "c" and "a" with "b::c" both give "a::b::c" and
    // share one entry.
    return persona_id + "::" + session_id;
}

std::shared_ptr<SessionRuntime> LocalRuntime::find(const std::string& key) const {
    return sessions_.read([&](const auto& map) -> std::shared_ptr<SessionRuntime> {
        auto it = map.find(key);
        return it == map.end() ? nullptr : it->second;
    });
}

std::shared_ptr<SessionRuntime> LocalRuntime::session(const std::string& persona_id, const std::string& session_id) {
    const std::string key = session_key(persona_id, session_id);
    if (auto found = find(key)) return found;
    return sessions_.write([&](auto& map) {
        // Another caller may have inserted the key between the read above and this write lock.
        // try_emplace then keeps that entry, and only the caller that really inserted allocates a
        // runtime.
        auto [it, inserted] = map.try_emplace(key, nullptr);
        if (inserted) it->second = std::make_shared<SessionRuntime>();
        return it->second;
    });
}

bool LocalRuntime::is_working(const std::string& persona_id, const std::string& session_id) const {
    auto found = find(session_key(persona_id, session_id));
    return found && found->working->load();
}

bool LocalRuntime::is_interrupted(const std::string& persona_id, const std::string& session_id) const {
    auto found = find(session_key(persona_id, session_id));
    return found && found->interrupted->load();
}

void LocalRuntime::interrupt(const std::string& persona_id, const std::string& session_id) {
    if (auto found = find(session_key(persona_id, session_id))) found->interrupted->store(true);
}

EventChannel::Receiver LocalRuntime::subscribe(const std::string& persona_id, const std::string& session_id) {
    // Creates the session if needed, so a listener that arrives before the first turn is on the
    // channel that turn will use.
    return session(persona_id, session_id)->events->subscribe();
}

std::string LocalRuntime::workspace_mode(const std::string& persona_id, const std::string& session_id) const {
    return workspace_modes_.read([&](const auto& map) {
        auto it = map.find(session_key(persona_id, session_id));
        return it == map.end() ? std::string("mine") : it->second;
    });
}

void LocalRuntime::set_workspace_mode(const std::string& persona_id, const std::string& session_id,
                                      const std::string& mode) {
    // The mode is stored as given, with no check of its value, and no session runtime is created.
    workspace_modes_.write([&](auto& map) { map.insert_or_assign(session_key(persona_id, session_id), mode); });
}

}  // namespace velantrine::server::local
