/*
 * Runs single idle ticks against states that differ in idle time and session, and checks both the
 * returned flag and whether the admin tokens were cleared.
 */
#include "tasks.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "fennimar_utils/time.hpp"

namespace velantrine::server::tasks {
namespace {

TEST(IdleAutoLock, LocksAnUnlockedWalletAtNineHundredSeconds) {
    struct Case {
        std::int64_t idle;
        bool active;
        bool external;
        bool locked;
    };
    for (const Case& k : {Case{899, true, false, false}, Case{900, true, false, true}, Case{5000, true, false, true},
                          Case{5000, false, true, false}, Case{5000, false, false, false}}) {
        SCOPED_TRACE(k.idle);
        auto shared = std::make_shared<state::StateLock>();
        shared->write([&](state::AppState& s) {
            s.session_active = k.active;
            if (k.external) s.external_address = "0xext";
            s.admin_tokens.insert("t");
        });
        // Moving the last activity back replaces real waiting: 899 s stays below the limit of 900,
        // while 900 s already reaches it.
        LAST_ACTIVITY.store(static_cast<std::int64_t>(fennimar_utils::time::now_seconds()) - k.idle);
        EXPECT_EQ(idle_lock_tick(shared), k.locked);
        EXPECT_EQ(shared->read([](const state::AppState& s) { return s.admin_tokens.empty(); }), k.locked);
    }
    // LAST_ACTIVITY outlives this test, so the faked idle time must not leak into later ones.
    touch_activity();
}

}  // namespace
}  // namespace velantrine::server::tasks
