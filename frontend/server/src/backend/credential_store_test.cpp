/*
 * Runs the credential store once with no usable session bus and once against a real Secret
 * Service. The first test clears the process-wide store before and after each round, because
 * credential_store() keeps what it built and would not log its warning again.
 */
#include "backend/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "log_capture_test.hpp"
#include "support/scoped_env.hpp"

namespace velantrine::server::backend::credentials {
namespace {

using vtn::testing::ScopedEnv;

TEST(CredentialStore, WithoutASecretServiceSecretsStayInMemoryWithAWarning) {
    // The two rounds fail at different steps: with no address, session_bus_present() returns
    // false, while the given address passes that check and secret_service_get_sync() is what
    // fails.
    for (const char* bus : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/velantrine/bus"}) {
        SCOPED_TRACE(bus ? bus : "no bus");
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus);
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(open_secret_service_store(), nullptr);

        set_credential_store(nullptr);
        testing::LogCapture log;
        auto store = credential_store();
        EXPECT_NE(dynamic_cast<MemoryCredentialStore*>(store.get()), nullptr);
        EXPECT_FALSE(store->lasting());
        EXPECT_TRUE(log.contains("warning no system credential store available; sessions are kept in memory only"));
        ASSERT_TRUE(store->put("item", "one"));
        // The second put takes the replace path, and the second remove below finds nothing yet
        // still succeeds.
        ASSERT_TRUE(store->put("item", "two"));
        EXPECT_EQ(*store->get("item"), "two");
        ASSERT_TRUE(store->remove("item"));
        ASSERT_TRUE(store->remove("item"));
        EXPECT_EQ(*store->get("item"), std::nullopt);
        set_credential_store(nullptr);
    }
}

// Runs against the user's Secret Service when one answers, e.g. under
// `dbus-run-session` with an unlocked gnome-keyring-daemon.
TEST(CredentialStore, SecretServiceRoundTrip) {
    auto store = open_secret_service_store();
    // Skips rather than fails, since a null store only means that no service answered here.
    if (!store) GTEST_SKIP() << "no Secret Service on the session bus";
    const std::string name = "velantrine-test-item";
    ASSERT_TRUE(store->put(name, "first"));
    ASSERT_TRUE(store->put(name, "second"));
    auto got = store->get(name);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, "second");
    ASSERT_TRUE(store->remove(name));
    EXPECT_EQ(*store->get(name), std::nullopt);
    EXPECT_TRUE(store->remove(name));
}

}  // namespace
}  // namespace velantrine::server::backend::credentials
