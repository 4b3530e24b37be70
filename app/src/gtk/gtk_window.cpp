/*
 * Runs the GTK window and its WebKit view and passes what happens there to a WindowEvents object,
 * which acts back on the window through GtkShell. Signal handlers find both through one
 * WindowState that lives on run_window's stack, so they are disconnected before it returns. Other
 * threads reach the window only through a sender that queues idle sources on the main loop. A
 * one-shot timer asks the controller after each wait how long the next one should be. The file
 * also decides where new windows open and which permission requests are granted, by asking the web
 * policy functions, and keeps the web data folders private.
 */
#include "gtk/window_module.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "web_policy.hpp"

namespace velantrine::app::gtk {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared between the window thread and the senders on other threads. Only
// the window thread touches `controller`.
struct Mailbox {
    // Atomic because senders read it on their own threads. It only spares pointless queueing: an
    // event that slips past it as the loop ends still finds a null controller in deliver.
    std::atomic<bool> open{true};
    WindowEvents* controller = nullptr;
};

// One queued event. Its share of the mailbox keeps that alive even if the source is handled or
// destroyed after run_window has dropped its own.
struct Delivery {
    std::shared_ptr<Mailbox> box;
    HostEvent event;
};

// Borrows the window, view and loop without taking references, so it must not be used once
// run_window has torn them down. minimized_ changes only through set_minimized, which
// on_window_state calls; unminimize does not touch it.
class GtkShell final : public WindowShell {
public:
    GtkShell(GtkWindow* window, WebKitWebView* view, GMainLoop* loop) : window_(window), view_(view), loop_(loop) {}

    bool is_active() const override { return gtk_window_is_active(window_); }
    bool is_minimized() const override { return minimized_; }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    void unminimize() override { gtk_window_deiconify(window_); }
    void show() override { gtk_widget_show(GTK_WIDGET(window_)); }
    void focus() override { gtk_window_present(window_); }
    void evaluate_script(const std::string& script) override {
        // No callback is passed, so a script's result or error goes unnoticed. The explicit length
        // means the text need not end at its first zero byte.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    void quit(int exit_code) override {
        // Stored before the loop is told to stop, since run_window returns it afterwards.
        exit_code_ = exit_code;
        g_main_loop_quit(loop_);
    }

    void set_minimized(bool minimized) { minimized_ = minimized; }
    int exit_code() const { return exit_code_; }

private:
    GtkWindow* window_;
    WebKitWebView* view_;
    GMainLoop* loop_;
    bool minimized_ = false;
    int exit_code_ = 0;
};

// Everything the signal handlers reach, alive for the whole loop.
struct WindowState {
    std::string base_url;
    GtkShell* shell = nullptr;
    WindowEvents* controller = nullptr;
    // Id of the one pending timeout, replaced at each arming so that run_window can remove the
    // live one.
    guint timer = 0;
    GSimpleAction* pair_action = nullptr;  // "Pair a watch" in the page's context menu
};

void note_event(WindowState* state) {
    if (state->controller) state->controller->note_event(SteadyClock::now());
}

gboolean on_wait_elapsed(gpointer data);

void arm_timer(WindowState* state, std::chrono::milliseconds delay) {
    state->timer = g_timeout_add(static_cast<guint>(delay.count()), on_wait_elapsed, state);
}

gboolean on_wait_elapsed(gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    // Arms a fresh timeout because each wait may differ in length, for example 600 ms after an
    // early wake and 1000 ms after a full one. Removing this source then leaves exactly one timer.
    arm_timer(state, state->controller->on_wait_elapsed(SteadyClock::now()));
    return G_SOURCE_REMOVE;
}

// Every event the display sends us moves the quiet deadline.
void on_gdk_event(GdkEvent* event, gpointer data) {
    note_event(static_cast<WindowState*>(data));
    // This handler replaces GTK's own, so without the forwarding no widget would receive an event.
    gtk_main_do_event(event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowState*>(data)->controller->on_close_requested();
    // TRUE stops GTK from destroying the window; the controller ends the loop and run_window
    // destroys it in order.
    return TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowState*>(data)->controller->on_focus_changed(true);
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowState*>(data)->controller->on_focus_changed(false);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    // The event carries the full new state, so this both sets and clears the flag.
    state->shell->set_minimized((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    return FALSE;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    const auto& base_url = static_cast<WindowState*>(data)->base_url;
    auto kind = PermissionKind::Other;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Screen capture arrives as the same request type as camera and microphone, so it is
        // sorted out first and stays Other.
        if (!webkit_user_media_permission_is_for_display_device(media) &&
            (webkit_user_media_permission_is_for_audio_device(media) ||
             webkit_user_media_permission_is_for_video_device(media)))
            kind = PermissionKind::Media;
    }
    // The address is null while the view has no page; the policy then gets an empty string.
    const char* uri = webkit_web_view_get_uri(view);
    switch (answer_permission(kind, uri ? uri : "", base_url)) {
    case PermissionAnswer::Grant:
        webkit_permission_request_allow(request);
        return TRUE;
    case PermissionAnswer::Deny:
        webkit_permission_request_deny(request);
        return TRUE;
    case PermissionAnswer::Default:
        break;
    }
    // FALSE leaves the request to WebKit's default handling.
    return FALSE;
}

void open_in_browser(const std::string& url) {
    // The address is passed as one argument without a shell, so characters such as & or ; in it
    // are not interpreted.
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    // Only a failure to start xdg-open is reported; what it does later is not watched. GLib reaps
    // the child, as no flag asks to do so here.
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "could not open %s in the browser: %s\n", url.c_str(), error->message);
        g_error_free(error);
    }
}

// "Pair a watch" (Ctrl+Shift+P, or the page's context menu): the user's own
// act, which opens pairing even when a page's read may not; no script can
// press a key of the window or choose one of its menu items.
constexpr const char* kPairAccelerator = "<Control><Shift>p";
// The shortcut is spelled out by hand, so change it together with kPairAccelerator.
constexpr const char* kPairLabel = "Pair a watch (Ctrl+Shift+P)";

gboolean on_pair_accel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    static_cast<WindowState*>(data)->controller->on_pair_watch();
    // TRUE marks the key press as handled.
    return TRUE;
}

void on_pair_action(GSimpleAction*, GVariant*, gpointer data) {
    static_cast<WindowState*>(data)->controller->on_pair_watch();
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_gaction(G_ACTION(state->pair_action), kPairLabel, nullptr));
    // FALSE lets WebKit show the menu with the added items; TRUE would suppress it.
    return FALSE;
}

void connect_view(WebKitWebView* view, WindowState* state);

void on_popup_ready(WebKitWebView* view, gpointer) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // Width and height fall back separately: a page that asks for 400 wide and gives no height
    // gets 400 by 768.
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width > 0 ? geometry.width : 1024,
                                geometry.height > 0 ? geometry.height : 768);
    // At 0, 0 the window is not moved, which leaves its place to the window manager.
    if (geometry.x > 0 || geometry.y > 0) gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
}

void on_popup_close(WebKitWebView* view, gpointer) {
    // A view without a parent is its own toplevel, so the type check skips a popup closed before
    // on_popup_ready gave it a window.
    if (GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(window))
        gtk_widget_destroy(window);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    // WebKitGTK hands over the window features only once the new view exists,
    // so the line says where the window goes instead.
    const auto decision = new_window_action(url, state->base_url);
    const char* where = decision == NewWindowAction::OpenInApp       ? "in the app"
                        : decision == NewWindowAction::OpenInBrowser ? "in the system browser"
                                                                   : "refused";
    // The address is logged as a JSON literal, so a line break in it shows as \n and the entry
    // stays on one line.
    std::fprintf(stderr, "new window request: %s %s\n", json_string_literal(url).c_str(), where);
    switch (decision) {
    case NewWindowAction::OpenInApp: {
        // WebKit requires the view returned from "create" to be related to the one that asked.
        auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
        // The popup gets the same permission, new-window and menu handling, so a popup opened from
        // a popup passes the same policy. Closing its window does not reach on_delete, which
        // belongs to the main window.
        connect_view(popup, state);
        g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
        g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
        return GTK_WIDGET(popup);
    }
    case NewWindowAction::OpenInBrowser:
        open_in_browser(url);
        // Returning no view tells WebKit that no window was opened in the app.
        return nullptr;
    case NewWindowAction::Refuse:
        return nullptr;
    }
    return nullptr;
}

void connect_view(WebKitWebView* view, WindowState* state) {
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), state);
    g_signal_connect(view, "create", G_CALLBACK(on_create), state);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), state);
}

gboolean deliver(gpointer data) {
    auto* delivery = static_cast<Delivery*>(data);
    if (WindowEvents* controller = delivery->box->controller) {
        // Noted before handling, because a host event does not pass through on_gdk_event and would
        // otherwise not move the quiet deadline.
        controller->note_event(SteadyClock::now());
        controller->on_host_event(delivery->event);
    }
    return G_SOURCE_REMOVE;
}

HostEventSender make_sender(std::shared_ptr<Mailbox> box) {
    return [box = std::move(box)](HostEvent event) {
        if (!box->open.load()) return;
        // An idle source on the default context: thread-safe, and it wakes the loop.
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new Delivery{box, std::move(event)},
                        [](gpointer p) { delete static_cast<Delivery*>(p); });
    };
}

std::filesystem::path web_data_dir() {
    const char* base = g_get_user_data_dir();
    // With no usable base folder the data goes under the temporary directory.
    return std::filesystem::path(base && *base ? base : g_get_tmp_dir()) / "velantrine";
}

std::filesystem::path web_cache_dir() {
    const char* base = g_get_user_cache_dir();
    return std::filesystem::path(base && *base ? base : g_get_tmp_dir()) / "velantrine";
}

// What pages keep (local storage, IndexedDB, cookies, the cache) is the
// user's alone: the folder 0700, what an earlier run left in it 0700 and
// 0600, links not followed.
void keep_private(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
    // increment sets ec anew, so a failed status skips one entry, while a failed step ends the
    // walk and leaves the rest as it was.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        // chmod follows links, so without this skip it would change a target that may lie outside
        // the folder.
        if (ec || fs::is_symlink(status)) continue;
        ::chmod(it->path().c_str(), fs::is_directory(status) ? 0700 : 0600);
    }
}

// WebKit's processes write those files under the umask they start with:
// the window starts them under 077 and gives the user's back once the first
// page is in, so that anything else the window makes keeps the user's.
mode_t g_user_umask = 022;

void on_first_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    ::umask(g_user_umask);
    // Once is enough, so the handler removes itself. The last argument must match the null data it
    // was connected with, or nothing is disconnected.
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_commit), nullptr);
}

// The check variant returns false when no display can be opened, where gtk_init would end the
// process.
bool open_display(int& argc, char**& argv) { return gtk_init_check(&argc, &argv); }

std::expected<int, std::string> run_window(ModuleSetup setup) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
        g_main_loop_unref(loop);
        return std::unexpected("could not create the window");
    }
    gtk_window_set_title(GTK_WINDOW(window), "Velantrine");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    // Handed to make_events as the start time.
    const auto started = std::chrono::system_clock::now();

    // Must come before the folders and the web context are made, so that neither is created with
    // wider permissions.
    g_user_umask = ::umask(077);
    const auto data_dir = web_data_dir();
    const auto cache_dir = web_cache_dir();
    keep_private(data_dir);
    keep_private(cache_dir);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string& script = setup.init_script;
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view holds its own references by now, so the local ones are given up on the failure path
    // too.
    g_object_unref(content);
    g_object_unref(context);
    g_object_unref(data_manager);
    if (!view) {
        ::umask(g_user_umask);
        gtk_widget_destroy(window);
        g_main_loop_unref(loop);
        return std::unexpected("could not create the web view");
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_first_commit), nullptr);
    // getUserMedia is off in WebKitGTK unless asked for.
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);

    GtkShell shell(GTK_WINDOW(window), view, loop);
    // Declared after shell, so it is destroyed first and the reference it may keep to the shell
    // stays valid.
    std::unique_ptr<WindowEvents> events = setup.make_events(shell, started);
    WindowEvents& controller = *events;
    WindowState state{.base_url = setup.base_url, .shell = &shell, .controller = &controller};
    state.pair_action = g_simple_action_new("pair-watch", nullptr);
    g_signal_connect(state.pair_action, "activate", G_CALLBACK(on_pair_action), &state);
    GtkAccelGroup* accels = gtk_accel_group_new();
    guint pair_key = 0;
    GdkModifierType pair_mods{};
    gtk_accelerator_parse(kPairAccelerator, &pair_key, &pair_mods);
    gtk_accel_group_connect(accels, pair_key, pair_mods, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(on_pair_accel), &state, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window), accels);

    // Connected before the load below, so no permission or new-window request from the page goes
    // unhandled.
    connect_view(view, &state);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &state);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), &state);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &state);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, (setup.base_url + "/web/").c_str());
    gtk_widget_show_all(window);

    // The window has only just been shown and may not have the keyboard yet; a later focus-in
    // event then corrects this first reading.
    controller.start();
    auto box = std::make_shared<Mailbox>();
    box->controller = &controller;
    // Senders may be used before the loop runs: their events wait as idle sources and are
    // delivered once it does.
    if (setup.on_ready) setup.on_ready(make_sender(box));

    gdk_event_handler_set(on_gdk_event, &state, nullptr);
    // Gives the quiet second a real starting point that matches the first one-second timer.
    controller.note_event(SteadyClock::now());
    arm_timer(&state, std::chrono::seconds(1));
    // Blocks until GtkShell::quit. The umask is restored after it as well, which covers a window
    // closed before its first page was committed.
    g_main_loop_run(loop);
    ::umask(g_user_umask);

    // From here on host events are dropped.
    box->open.store(false);
    // Events already queued check this pointer, so clearing it keeps them from a controller that
    // is about to be destroyed.
    box->controller = nullptr;
    // The quit may have come from inside on_wait_elapsed, which still arms a new timer afterwards;
    // it must go before state does.
    g_source_remove(state.timer);
    // Plain forwarding takes over, since the old handler holds the address of state.
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    // Disconnected before the window is destroyed, so that signals sent during the teardown do not
    // reach the controller.
    g_signal_handlers_disconnect_by_data(window, &state);
    g_signal_handlers_disconnect_by_data(view, &state);
    g_signal_handlers_disconnect_by_data(state.pair_action, &state);
    gtk_window_remove_accel_group(GTK_WINDOW(window), accels);
    g_object_unref(accels);
    g_object_unref(state.pair_action);
    gtk_widget_destroy(window);
    g_main_loop_unref(loop);
    return shell.exit_code();
}

}  // namespace
}  // namespace velantrine::app::gtk

// C linkage keeps the symbol's name unmangled and default visibility exports it, so a loader can
// look it up by name.
extern "C" __attribute__((visibility("default"))) const velantrine::app::gtk::WindowModule* velantrine_window_module() {
    namespace gtk = velantrine::app::gtk;
    // Static, so the returned pointer stays valid for as long as the module is loaded.
    static const gtk::WindowModule module{gtk::kWindowModuleAbi, gtk::open_display, gtk::run_window};
    return &module;
}
