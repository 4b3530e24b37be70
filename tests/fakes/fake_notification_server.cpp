// A desktop notification server on the session bus for tests: it owns
// org.freedesktop.Notifications, appends "{summary}\t{body}" of every Notify
// call to the file named by argv[1], and invokes the "default" action of each
// notification that offers one, as a click would. It exits after argv[2]
// seconds (default 30).
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GIO checks incoming calls against these signatures before on_call runs, so the format string
// that unpacks Notify must stay in step with them.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

std::string g_shown_file;
// Starts at 1 because the notification protocol does not allow 0 as an id.
guint32 g_next_id = 1;

// Runs on the main loop, one call at a time, so the globals need no lock. Each branch has to
// complete the invocation, or the caller waits until its call times out.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "GetCapabilities") {
        const gchar* caps[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (m == "CloseNotification") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Notify") {
        const gchar *summary = nullptr, *body = nullptr;
        GVariant* actions = nullptr;
        // The "&s" strings are borrowed from params and must not be freed, while "@as" hands over
        // a reference that is released below. The replaced id is skipped, so an update also gets a
        // new id.
        g_variant_get(params, "(&su&s&s&s@asa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, &actions, nullptr,
                      nullptr);
        // Opened and closed for each call, and before the reply, so a test whose Notify has
        // returned can already read the line.
        if (FILE* f = std::fopen(g_shown_file.c_str(), "a")) {
            std::fprintf(f, "%s\t%s\n", summary, body);
            std::fclose(f);
        }
        const guint32 id = g_next_id++;
        // The reply goes out before the signal, so the client knows the id when ActionInvoked
        // names it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        bool has_default = false;
        GVariantIter it;
        const gchar* a = nullptr;
        g_variant_iter_init(&it, actions);
        // The strings are borrowed from actions, so its unref has to wait until the loop is over.
        while (g_variant_iter_next(&it, "&s", &a))
            if (std::string(a) == "default") has_default = true;
        g_variant_unref(actions);
        // The signal is addressed to the caller alone, not broadcast to the session.
        if (has_default)
            g_dbus_connection_emit_signal(connection, sender, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "ActionInvoked",
                                          g_variant_new("(us)", id, "default"), nullptr);
    }
}

}  // namespace

// Exit codes tell a test what happened: 2 for a missing file argument, 3 when the bus or the name
// is not to be had or is lost, 0 when the time is up.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_shown_file = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Static, so that the lambda below can use it without a capture; a lambda with captures would
    // not convert to a GIO callback.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The first callback runs once the bus is connected but before the name is requested, so a
    // client that sees the name also finds the object. The info pointer reaches it as user data.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* c, const gchar*, gpointer data) {
            g_dbus_connection_register_object(c, "/org/freedesktop/Notifications",
                                              static_cast<GDBusNodeInfo*>(data)->interfaces[0], &vtable, nullptr,
                                              nullptr, nullptr);
        },
        nullptr, [](GDBusConnection*, const gchar*, gpointer) { std::exit(3); }, info, nullptr);
    g_timeout_add_seconds(seconds, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    return 0;
}
