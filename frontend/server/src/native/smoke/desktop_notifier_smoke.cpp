// The libnotify notifier against a notification server on a private session
// bus (run under dbus-run-session): the title and body arrive, and the
// server's "default" action reaches navigate.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "native/notifier.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace velantrine::server::native {
namespace {

// Asks the bus itself whether some process owns the name. No bus, an error or no reply within 1000
// ms all count as "not owned", so a caller can simply poll.
bool name_has_owner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    // GLib writes a gboolean, which is an int, through this pointer; a C++ bool would be too small
    // for it.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

TEST(DesktopNotifier, ShowsAndAClickNavigates) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    vtn::testing::TempDir dir;
    const std::string log = (dir.path() / "shown").string();
    std::string seconds = "20";
    char* argv[] = {const_cast<char*>(FAKE_NOTIFICATION_SERVER), const_cast<char*>(log.c_str()), seconds.data(), nullptr};
    pid_t server = 0;
    ASSERT_EQ(::posix_spawn(&server, FAKE_NOTIFICATION_SERVER, nullptr, nullptr, argv, environ), 0);
    // The spawned process needs time to claim its name, and the first post asks for permission at
    // once, so a server must be there to answer.
    ASSERT_TRUE(vtn::testing::eventually([] { return name_has_owner("org.freedesktop.Notifications"); }));

    // Declared before the center, so both are destroyed after it; the click may arrive on another
    // thread.
    std::mutex mutex;
    std::vector<std::string> navigated;
    NotificationCenter center(make_desktop_notifier("velantrine-test"), [&](std::string route) {
        std::lock_guard lock(mutex);
        navigated.push_back(std::move(route));
    });
    center.post("Approval needed", "A tool waits", "personas/a/chat/b", "approval:1");

    // The log is opened afresh on each poll, and getline fails while the file is missing or empty.
    EXPECT_TRUE(vtn::testing::eventually([&] {
        std::ifstream in(log);
        std::string line;
        return std::getline(in, line) && line == "Approval needed\tA tool waits";
    }));
    // The whole vector is compared, so a wrong route or a second navigation already recorded does
    // not match.
    EXPECT_TRUE(vtn::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return navigated == std::vector<std::string>{"personas/a/chat/b"};
    }));
    // The center started as Unknown, so this value can only come from the answer to the request
    // that post made.
    EXPECT_EQ(center.permission(), NotificationCenter::Permission::Granted);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

}  // namespace
}  // namespace velantrine::server::native
