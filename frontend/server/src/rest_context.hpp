// The application data every REST handler can reach.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/async.hpp"
#include "state/state.hpp"

namespace velantrine::server {

struct ShutdownHandles;
namespace backend::proxy {
class WebSessionStore;
struct Upstream;
}
namespace domains {
struct DomainsApp;
}
namespace wallet {
class UnlockPacer;
}

struct RestContext {
    state::SharedState state;
    std::shared_ptr<ShutdownHandles> shutdown;
    std::shared_ptr<fennimar_utils::async::Notify> sync_nudge;
    // The one shared web session of the cloud web application.
    std::shared_ptr<backend::proxy::WebSessionStore> web_sessions;
    // The backend proxy's upstream, read once at start-up.
    std::shared_ptr<const backend::proxy::Upstream> upstream;
    bool native = false;
    std::optional<std::string> dist_dir;
    // The web-session rule: true while a cloud web session may stand in for the
    // bearer key (no wallet, or an unlocked one). Absent: never.
    std::function<bool()> web_session_serves;
    // The domain routes' tunnel map and backend link.
    std::shared_ptr<const domains::DomainsApp> domains;
    // The pace of wrong passphrases at the unlock route.
    std::shared_ptr<wallet::UnlockPacer> unlock_pacer;
};

}  // namespace velantrine::server
