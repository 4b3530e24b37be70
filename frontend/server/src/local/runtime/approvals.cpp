// The approval operations of LocalRuntime.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <spdlog/spdlog.h>

#include <filesystem>
#include <limits>

#include "fennimar_utils/file_name.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/time.hpp"
#include "local/runtime/files.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace memory = fennimar_utils::persona::memory;

namespace {

// Fills the fields common to both kinds of record and leaves memory_ops unset, which is what marks
// a tool call. The record is not registered yet, so the caller can still complete it before
// another task can find it.
std::shared_ptr<PendingApproval> new_record(const std::string& persona_id, const std::string& session_id,
                                             std::string tool, std::string summary) {
    auto record = std::make_shared<PendingApproval>();
    record->id = boost::uuids::to_string(boost::uuids::random_generator()());
    record->persona_id = persona_id;
    record->session_id = session_id;
    record->tool = std::move(tool);
    record->summary = std::move(summary);
    record->created_at = fennimar_utils::time::now_seconds();
    return record;
}

// memory.md of the persona, or an error text when it would lie outside the
// persona's folder (an unsafe id, or a link pointing elsewhere).
memory::TextResult<fs::path> memory_file(const std::string& workspaces_root, const std::string& persona_id) {
    // The id becomes a path component below, so it is checked before the join. An id that led to
    // another folder would shift the base that the containment check relies on.
    if (!fennimar_utils::file_name::usable(persona_id))
        return std::unexpected(fmt::format("persona id {:?} is not a folder name", persona_id));
    const fs::path folder = fs::path(workspaces_root) / persona_id;
    auto file = fennimar_utils::fs::contained_path(folder, "memory.md");
    if (!file)
        return std::unexpected(fmt::format("`{}` points outside the persona folder", (folder / "memory.md").string()));
    return std::move(*file);
}

// Applies the edits under the persona's memory lock. A file that exists but
// cannot be read, or is not UTF-8 text, discards the edits rather than
// replacing unread content.
void apply_memory_ops(const fs::path& file, std::mutex& lock, const std::vector<memory::MemoryOp>& ops) {
    // Held from the read to the write. Otherwise two proposals for one persona could start from
    // the same text, and the later write would drop the edits of the earlier one.
    std::lock_guard guard(lock);
    // A missing file is not an error here: it yields a text the edits can be applied to, and the
    // write then creates memory.md.
    auto current = read_text_for_change(file.parent_path(), file.filename().native(),
                                        std::numeric_limits<std::size_t>::max());
    if (!current) {
        spdlog::warn("memory proposal discarded: {}", current.error());
        return;
    }
    auto next = memory::apply_ops(*current, ops);
    if (!next) {
        spdlog::warn("memory proposal discarded: {}", next.error());
        return;
    }
    if (auto written = fennimar_utils::fs::write_string_to_file(file, *next); !written)
        spdlog::warn("memory proposal write: {}", written.error().message.value_or(written.error().to_string()));
}

}  // namespace

// Makes the record visible to lookups and deciders. The map takes a copy of the pointer, so the
// registry and the caller share one record.
std::shared_ptr<PendingApproval> LocalRuntime::register_approval(std::shared_ptr<PendingApproval> record) {
    approvals_.write([&](Approvals& all) { all[record->id] = record; });
    return record;
}

// Resolving leaves the record registered, so whoever waits on it must call remove_approval after
// reading the decision.
std::shared_ptr<PendingApproval> LocalRuntime::begin_approval(const std::string& persona_id,
                                                              const std::string& session_id, std::string tool,
                                                              std::string summary) {
    return register_approval(new_record(persona_id, session_id, std::move(tool), std::move(summary)));
}

std::shared_ptr<PendingApproval> LocalRuntime::begin_memory_proposal(const std::string& persona_id,
                                                                     const std::string& session_id,
                                                                     std::vector<memory::MemoryOp> ops,
                                                                     std::string summary) {
    auto record = new_record(persona_id, session_id, "memory", std::move(summary));
    // Set before registering, because a decider can find the record from then on and takes the
    // presence of memory_ops as the sign of a proposal.
    record->memory_ops = std::move(ops);
    return register_approval(std::move(record));
}

// The shared pointer keeps the record alive for the caller even if another task removes it from
// the registry meanwhile. An unknown id gives null.
std::shared_ptr<PendingApproval> LocalRuntime::pending_approval(const std::string& id) const {
    return approvals_.read([&](const Approvals& all) -> std::shared_ptr<PendingApproval> {
        const auto it = all.find(id);
        return it == all.end() ? nullptr : it->second;
    });
}

// Scans the whole registry. The map is unordered, so with several records waiting in one session
// it is unspecified which one comes back.
std::shared_ptr<PendingApproval> LocalRuntime::first_of_session(const std::string& persona_id,
                                                                const std::string& session_id) const {
    return approvals_.read([&](const Approvals& all) -> std::shared_ptr<PendingApproval> {
        for (const auto& [id, record] : all)
            if (record->persona_id == persona_id && record->session_id == session_id) return record;
        return nullptr;
    });
}

std::optional<PendingSummary> LocalRuntime::pending_for_session(const std::string& persona_id,
                                                                const std::string& session_id) const {
    const auto record = first_of_session(persona_id, session_id);
    if (!record) return std::nullopt;
    return PendingSummary{record->id, record->tool, record->summary};
}

std::optional<std::uint64_t> LocalRuntime::pending_age(const std::string& persona_id,
                                                       const std::string& session_id) const {
    const auto record = first_of_session(persona_id, session_id);
    if (!record) return std::nullopt;
    const auto now = fennimar_utils::time::now_seconds();
    // Both times are unsigned, so a plain subtraction would wrap if the clock went back: created
    // at 100 and read at 90 gives 0, read at 130 gives 30.
    return now > record->created_at ? now - record->created_at : 0;
}

asio::awaitable<bool> LocalRuntime::resolve_approval(const std::string& id, ApprovalDecision decision) {
    const auto record = pending_approval(id);
    if (!record) co_return false;
    // Stored before the wake-up, so that a woken waiter finds the decision in place. A later call
    // for the same id overwrites it.
    record->decide(decision);
    record->notify.notify_waiters();
    co_return true;
}

// Answers a record and, for a memory proposal, also handles the edits and removes it. True means
// the record was found and answered, not that memory.md changed.
asio::awaitable<bool> LocalRuntime::resolve_approval_with_effects(const std::string& id, ApprovalDecision decision) {
    const auto record = pending_approval(id);
    if (!record) co_return false;
    if (!co_await resolve_approval(id, decision)) co_return false;
    // A tool call ends here and stays registered, because its waiter still has to read the
    // decision.
    if (!record->memory_ops) co_return true;
    if (decision != ApprovalDecision::Deny) {
        if (auto file = memory_file(workspaces_root_, record->persona_id); !file)
            spdlog::warn("memory proposal discarded: {}", file.error());
        else
            apply_memory_ops(*file, *memory_lock(record->persona_id), *record->memory_ops);
    }
    // Reached after a denial and after discarded edits too, so an answered proposal does not stay
    // listed as pending.
    remove_approval(id);
    co_return true;
}

asio::awaitable<void> LocalRuntime::deny_pending_for_session(const std::string& persona_id,
                                                             const std::string& session_id) {
    // The ids are copied out first: resolving a proposal erases from this same map, which would
    // invalidate a running iteration, and the loop below can suspend, which must not happen under
    // the registry lock.
    const auto ids = approvals_.read([&](const Approvals& all) {
        std::vector<std::string> out;
        for (const auto& [id, record] : all)
            if (record->persona_id == persona_id && record->session_id == session_id) out.push_back(id);
        return out;
    });
    for (const auto& id : ids) {
        const auto record = pending_approval(id);
        // Another task may have removed the record since the ids were copied.
        if (!record) continue;
        if (record->memory_ops) co_await resolve_approval_with_effects(id, ApprovalDecision::Deny);
        else co_await resolve_approval(id, ApprovalDecision::Deny);
    }
}

std::optional<std::string> LocalRuntime::approval_persona(const std::string& id) const {
    auto record = pending_approval(id);
    if (!record) return std::nullopt;
    return record->persona_id;
}

void LocalRuntime::remove_approval(const std::string& id) {
    approvals_.write([&](Approvals& all) { all.erase(id); });
}

// Creates the mutex on first use. Lookup and creation share one write lock, so racing callers get
// the same mutex instead of each locking its own.
std::shared_ptr<std::mutex> LocalRuntime::memory_lock(const std::string& persona_id) {
    return memory_locks_.write([&](auto& locks) {
        auto& lock = locks[persona_id];
        if (!lock) lock = std::make_shared<std::mutex>();
        return lock;
    });
}

}  // namespace velantrine::server::local
