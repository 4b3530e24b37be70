// Tool calls and memory proposals waiting for the user's decision. The side
// that waits (the approval gate) polls `decision` and sleeps on `notify`; the
// sides that decide store a decision and wake it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/persona/memory.hpp"

namespace velantrine::server::local {

enum class ApprovalDecision : std::uint8_t { Once, Always, Deny };

struct PendingApproval {
    std::string id;
    std::string persona_id;
    std::string session_id;
    std::string tool;  // "memory" for a memory proposal
    std::string summary;
    std::optional<std::vector<fennimar_utils::persona::memory::MemoryOp>> memory_ops;
    std::uint64_t created_at = 0;

    // Held only for one read or one write, never across a wait.
    std::optional<ApprovalDecision> decided() const {
        std::lock_guard lock(mutex);
        return decision;
    }
    void decide(ApprovalDecision value) {
        std::lock_guard lock(mutex);
        decision = value;
    }

    fennimar_utils::async::Notify notify;

private:
    mutable std::mutex mutex;
    std::optional<ApprovalDecision> decision;
};

// The three texts of a waiting record, for status views.
struct PendingSummary {
    std::string id;
    std::string tool;
    std::string summary;
    bool operator==(const PendingSummary&) const = default;
};

}  // namespace velantrine::server::local
