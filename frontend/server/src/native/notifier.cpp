/*
 * Holds a notification back until the desktop has said whether it may be shown, and turns a later
 * click into one navigation. A post stores its route under the identifier, then delivers, drops or
 * asks for permission; the click takes the route out again and hands it to the navigate callback.
 * Answers and clicks may arrive on other threads, so the route map has a mutex and the permission
 * is atomic. A second mutex guards which center is current.
 */
#include "native/notifier.hpp"

#include "native/native.hpp"

namespace velantrine::server::native {

NotificationCenter::NotificationCenter(std::shared_ptr<Notifier> notifier, std::function<void(std::string)> navigate)
    : notifier_(std::move(notifier)), navigate_(std::move(navigate)) {}

void NotificationCenter::post(const std::string& title, const std::string& body, const std::string& route,
                              const std::string& identifier) {
    if (!route.empty()) {
        std::lock_guard lock(routes_mutex_);
        // A full map is emptied, not trimmed: with 256 routes held, the next one ends up alone,
        // and clicks on the older notifications open nothing.
        if (routes_.size() >= kMaxRoutes) routes_.clear();
        routes_[identifier] = route;
    }
    auto on_click = [this](const std::string& id) { clicked(id); };
    switch (permission()) {
        case Permission::Granted:
            notifier_->deliver(title, body, identifier, on_click);
            return;
        case Permission::Denied:
            return;
        case Permission::Unknown:
            // The callback owns copies of the texts, because the answer may come after this call
            // has returned.
            notifier_->request_permission([this, title, body, identifier, on_click](bool granted) {
                auth_.store(granted ? Permission::Granted : Permission::Denied, std::memory_order_relaxed);
                if (granted) notifier_->deliver(title, body, identifier, on_click);
            });
            return;
    }
}

void NotificationCenter::clicked(const std::string& identifier) {
    std::string route;
    {
        std::lock_guard lock(routes_mutex_);
        auto it = routes_.find(identifier);
        if (it == routes_.end()) return;
        // The route is taken out under the lock but used after it, so navigate_ may call back into
        // this object. A second click finds no entry.
        route = std::move(it->second);
        routes_.erase(it);
    }
    if (!route.empty() && navigate_) navigate_(std::move(route));
}

std::size_t NotificationCenter::route_count() const {
    std::lock_guard lock(routes_mutex_);
    return routes_.size();
}

namespace {
std::atomic<std::uint64_t> g_counter{0};
std::mutex g_center_mutex;
// Centers are kept for the life of the process: a late answer or click may
// still reach a replaced one.
std::vector<std::unique_ptr<NotificationCenter>>& centers() {
    static std::vector<std::unique_ptr<NotificationCenter>> all;
    return all;
}
NotificationCenter* g_center = nullptr;
}  // namespace

std::uint64_t next_notification_number() { return g_counter.fetch_add(1); }

// The reference outlives a later replacement, since centers are held by pointer and not removed
// from the list.
NotificationCenter& notification_center() {
    std::lock_guard lock(g_center_mutex);
    if (!g_center) {
        centers().push_back(std::make_unique<NotificationCenter>(make_desktop_notifier("Velantrine"),
                                                                 [](std::string route) { navigate(std::move(route)); }));
        g_center = centers().back().get();
    }
    return *g_center;
}

void set_notifier(std::shared_ptr<Notifier> notifier) {
    std::lock_guard lock(g_center_mutex);
    centers().push_back(std::make_unique<NotificationCenter>(std::move(notifier),
                                                             [](std::string route) { navigate(std::move(route)); }));
    g_center = centers().back().get();
}

}  // namespace velantrine::server::native
