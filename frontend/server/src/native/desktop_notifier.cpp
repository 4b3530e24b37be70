// libnotify runs on a thread of its own whose GLib main context is the
// thread-default one for every libnotify call: posts never block the caller,
// and the server's "default" action signals are dispatched there.
#include <libnotify/notify.h>

#include <pthread.h>

#include <spdlog/spdlog.h>

#include <map>
#include <thread>

#include "native/notifier.hpp"

namespace velantrine::server::native {

namespace {

// Public calls only pack their work into run(), which hands it to the notifier's thread, so
// permission answers and clicks are called from that thread. shown_ keeps this class's reference
// to each notification until it is closed, fails to show or the notifier is destroyed.
class DesktopNotifier final : public Notifier, public std::enable_shared_from_this<DesktopNotifier> {
public:
    explicit DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "vtn-notifier");
            // Pushed before the loop starts, so it is already the default when the first task
            // calls libnotify; GLib delivers signals to the context that was the default when they
            // were subscribed to.
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    // The process-wide notifier lives until the process ends.
    ~DesktopNotifier() override {
        g_main_loop_quit(loop_);
        // The join comes before the cleanup: once the thread has ended nothing else touches
        // shown_, so it needs no lock here.
        if (thread_.joinable()) thread_.join();
        for (auto& [id, n] : shown_) g_object_unref(n);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void request_permission(std::function<void(bool)> answer) override {
        run([this, answer = std::move(answer)] {
            bool granted = false;
            // Permission here means that a notification server answers. If none does, granted is
            // false and name may still be null, which g_free accepts.
            if (notify_is_initted() || notify_init(app_name_.c_str())) {
                char* name = nullptr;
                granted = notify_get_server_info(&name, nullptr, nullptr, nullptr);
                g_free(name);
            }
            answer(granted);
        });
    }

    void deliver(const std::string& title, const std::string& body, const std::string& identifier,
                 Clicked on_click) override {
        // Captured by value, because the task can run after the caller's strings are gone.
        run([this, title, body, identifier, on_click = std::move(on_click)] {
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            // Owned by the action from here on: libnotify calls the deleter when it drops the
            // action, so on_action() must not delete it.
            auto* click = new Click{identifier, on_click};
            notify_notification_add_action(n, "default", "Open", &DesktopNotifier::on_action, click,
                                           [](gpointer p) { delete static_cast<Click*>(p); });
            const auto key = reinterpret_cast<std::uintptr_t>(n);
            shown_[key] = n;
            g_signal_connect(n, "closed", G_CALLBACK(&DesktopNotifier::on_closed), this);
            GError* error = nullptr;
            if (!notify_notification_show(n, &error)) {
                spdlog::debug("desktop notification not shown: {}", error ? error->message : "unknown error");
                if (error) g_error_free(error);
                // A notification that was not shown gets no "closed" signal to release it, so the
                // entry and its reference are dropped here.
                shown_.erase(key);
                g_object_unref(n);
            }
        });
    }

private:
    struct Click {
        std::string identifier;
        Clicked on_click;
    };

    static void on_action(NotifyNotification*, char*, gpointer data) {
        auto* click = static_cast<Click*>(data);
        if (click->on_click) click->on_click(click->identifier);
    }
    static void on_closed(NotifyNotification* n, gpointer self) {
        auto* me = static_cast<DesktopNotifier*>(self);
        // erase() returns 0 for an entry already gone, so the reference is given up only once.
        if (me->shown_.erase(reinterpret_cast<std::uintptr_t>(n))) g_object_unref(n);
    }

    template <class F>
    void run(F f) {
        // GLib carries a single pointer, so the task lives on the heap until the destroy callback
        // below frees it.
        auto* task = new std::function<void()>(std::move(f));
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                // Makes the task run once; G_SOURCE_CONTINUE would repeat it.
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    std::string app_name_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    // Touched only on the notifier's thread; a notification stays alive until
    // the server closes it, so its action can still be invoked.
    std::map<std::uintptr_t, NotifyNotification*> shown_;
};

}  // namespace

std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name) {
    return std::make_shared<DesktopNotifier>(std::move(app_name));
}

}  // namespace velantrine::server::native
