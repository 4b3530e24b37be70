// The window's behaviour without the toolkit: host events, the page's script
// texts, focus tracking and the relaunch check, over a WindowShell.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace velantrine::app {

struct NavigateEvent {
    std::string route;
};
struct MessageBannerEvent {
    nlohmann::json value;
};
// Sent from any thread, handled on the window's thread.
using HostEvent = std::variant<NavigateEvent, MessageBannerEvent>;

// Thread-safe; an event sent after the window loop has ended is dropped.
using HostEventSender = std::function<void(HostEvent)>;

// `text` as a JSON string literal; "\"\"" when it is not valid UTF-8.
inline std::string json_string_literal(std::string_view text) {
    try {
        return nlohmann::json(std::string(text)).dump();
    } catch (const nlohmann::json::exception&) {
        return "\"\"";
    }
}
// Runs before the page's own scripts and hands it its API address and ids.
std::string init_script(std::string_view base_url, std::string_view device_id, std::string_view window_id);
std::string navigate_script(std::string_view route);
std::string message_banner_script(const nlohmann::json& value);

// What the controller needs of the native window and its web view.
class WindowShell {
public:
    virtual ~WindowShell() = default;
    virtual bool is_active() const = 0;  // has the keyboard focus
    virtual bool is_minimized() const = 0;
    virtual bool is_visible() const = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void focus() = 0;  // raise and give it the keyboard
    virtual void evaluate_script(const std::string& script) = 0;
    virtual void quit(int exit_code) = 0;  // ends the event loop
};

// Services of the desktop side that the window reports to or asks.
struct DesktopHooks {
    std::function<void(bool)> set_window_focused;
    // True when the updater asked for a relaunch at or after the given time.
    std::function<bool(std::chrono::system_clock::time_point)> relaunch_requested_since;
    // The window's "Pair a watch": has the server open pairing, then shows the
    // pairing view. Returns at once.
    std::function<void()> open_pairing;
};

// What the window's event loop reports; the loop reaches it only through
// this interface, so the window module links nothing of ours.
class WindowEvents {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    virtual ~WindowEvents() = default;
    virtual void start() = 0;
    virtual void on_close_requested() = 0;
    virtual void on_focus_changed(bool gained) = 0;
    virtual void on_host_event(const HostEvent& event) = 0;
    // The user chose "Pair a watch" in the window.
    virtual void on_pair_watch() = 0;
    virtual void note_event(SteadyTime now) = 0;
    virtual std::chrono::milliseconds on_wait_elapsed(SteadyTime now) = 0;
};

class AppController final : public WindowEvents {
public:

    AppController(WindowShell& shell, DesktopHooks hooks, std::shared_ptr<std::atomic<bool>> focus_flag,
                  std::chrono::system_clock::time_point started);

    // Takes the window's initial focus.
    void start() override;
    void on_close_requested() override;
    void on_focus_changed(bool gained) override;
    void on_host_event(const HostEvent& event) override;
    void on_pair_watch() override;

    // Every event of the loop moves the quiet deadline.
    void note_event(SteadyTime now) override;
    // The loop's wait ended: after a full quiet second, refreshes the focus
    // flag and runs the relaunch check. Returns how long to wait next.
    std::chrono::milliseconds on_wait_elapsed(SteadyTime now) override;

private:
    void refresh_focus();
    void check_relaunch();

    WindowShell& shell_;
    DesktopHooks hooks_;
    std::shared_ptr<std::atomic<bool>> focus_flag_;
    std::chrono::system_clock::time_point started_;
    bool last_focus_ = false;
    SteadyTime last_event_{};
};

}  // namespace velantrine::app
