// The server's one shared state record behind its reader-writer lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::server::state {

struct AppState {
    // Bearer keys of the local API; memory only, never saved.
    std::unordered_set<std::string> admin_tokens;
};

using StateLock = fennimar_utils::async::RwLock<AppState>;
using SharedState = std::shared_ptr<StateLock>;

// "{home}/.velantrine"; no fallback.
fennimar_utils::Result<std::string> get_runtime_path();
// Makes sure the data directory and its folders "bin", "themes", "agents" exist.
fennimar_utils::Result<std::string> verify_runtime();

}  // namespace velantrine::server::state
