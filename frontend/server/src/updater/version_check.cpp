/*
 * Polls the backend for its latest release on a steady-clock schedule and puts a newer version
 * with its notes into the shared state. Each pass first awaits the shutdown receiver with the time
 * left until the next tick as the timeout, so one await is both the sleep and the stop signal. A
 * failed lookup or an absent record costs a debug line, and the loop carries on with the next
 * tick.
 */
#include "updater/version_check.hpp"

#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "fennimar_utils/build_info.hpp"
#include "updater/updater.hpp"

namespace velantrine::server::updater {

// The period must be above zero, because the catch-up step adds it until next_tick lies past now.
// With a period of 1h, a tick due at 10:00 and a lookup that ends at 12:30, the check runs at once
// and the following tick is 13:00.
boost::asio::awaitable<void> version_check_loop(state::SharedState state,
                                                fennimar_utils::async::Watch<bool>::Receiver shutdown,
                                                std::chrono::steady_clock::duration period) {
    using Clock = std::chrono::steady_clock;
    const std::string current = fennimar_utils::build_info::kVersion;
    spdlog::info("Version check loop started");
    // The first tick is due already, so the first wait is zero.
    auto next_tick = Clock::now();
    for (;;) {
        // A slow lookup can leave next_tick in the past; the clamp keeps the timeout from going
        // negative.
        const auto wait = std::max(Clock::duration::zero(), next_tick - Clock::now());
        if (auto changed = co_await fennimar_utils::async::with_timeout(shutdown.changed(), wait)) {
            (void)changed;  // a change, or the sender gone: either ends the loop
            spdlog::info("Version check loop shutting down");
            co_return;
        }
        // A late tick is not made up for: the schedule skips to the next one.
        const auto now = Clock::now();
        while (next_tick <= now) next_tick += period;

        auto lookup = co_await fetch_latest_release(backend::backend_url());
        if (!lookup) {
            spdlog::debug("Version check: {}", lookup.error());
        } else if (!*lookup) {
            spdlog::debug("Version check: no release record from backend");
        } else if (const ReleaseInfo& release = **lookup; is_newer(release.version, current)) {
            spdlog::info("Update available: v{} -> v{}", current, release.version);
            // The up-to-date branch does not touch these fields, so a notice once set stays in
            // place.
            state->write([&](state::AppState& s) {
                s.update_version = release.version;
                s.update_release_notes = release.release_notes;
            });
        } else {
            spdlog::debug("Version check: up to date (local: v{}, remote: v{})", current, release.version);
        }
    }
}

}  // namespace velantrine::server::updater
