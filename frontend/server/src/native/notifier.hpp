// Desktop notifications without the toolkit: the permission state, the
// identifier counter and the routes that a click opens, over a Notifier that
// talks to the desktop's notification server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velantrine::server::native {

// The toolkit side. Both calls return at once; answers and clicks arrive on
// any thread.
class Notifier {
public:
    using Clicked = std::function<void(const std::string& identifier)>;
    virtual ~Notifier() = default;
    // Whether notifications can be shown: true once a notification server answered.
    virtual void request_permission(std::function<void(bool granted)> answer) = 0;
    // Shows one notification; a click on it calls `on_click` with its identifier.
    virtual void deliver(const std::string& title, const std::string& body, const std::string& identifier,
                         Clicked on_click) = 0;
};

class NotificationCenter {
public:
    enum class Permission : std::uint8_t { Unknown = 0, Granted = 1, Denied = 2 };
    static constexpr std::size_t kMaxRoutes = 256;

    NotificationCenter(std::shared_ptr<Notifier> notifier, std::function<void(std::string)> navigate);

    // Records the route (when not empty) under the identifier and shows the
    // notification once permission is known to be granted; never waits.
    void post(const std::string& title, const std::string& body, const std::string& route,
              const std::string& identifier);
    // A click: the identifier's route, used once.
    void clicked(const std::string& identifier);

    Permission permission() const { return auth_.load(std::memory_order_relaxed); }
    std::size_t route_count() const;

private:
    std::shared_ptr<Notifier> notifier_;
    std::function<void(std::string)> navigate_;
    std::atomic<Permission> auth_{Permission::Unknown};
    mutable std::mutex routes_mutex_;
    std::map<std::string, std::string> routes_;
};

// The next number of "vtn-notify-{n}"; the first is 0.
std::uint64_t next_notification_number();

// The process's notification center, built on first use over the desktop's
// notification server; posts go through it.
NotificationCenter& notification_center();
// Replaces the process's center with one over `notifier` (tests).
void set_notifier(std::shared_ptr<Notifier> notifier);

// The desktop's notification server over D-Bus (libnotify), driven from a
// thread of its own with its own GLib main context.
std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name);

}  // namespace velantrine::server::native
