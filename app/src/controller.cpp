/*
 * Turns what the window reports into calls on a WindowShell and keeps a shared focus flag in step.
 * Host events become script text for the page to run, and focus changes go to the flag and to an
 * optional hook. Periodic work hangs on one timestamp: note_event moves it, and on_wait_elapsed
 * only hands back the remaining time until a full second has passed since then.
 */
#include "controller.hpp"

#include <fmt/format.h>

#include "announce.hpp"
#include "config.hpp"
#include "fennimar_utils/fs.hpp"
#include "raw_request.hpp"

namespace velantrine::app {

namespace {
constexpr std::chrono::seconds kQuiet{1};
}

std::string init_script(std::string_view base_url, std::string_view device_id, std::string_view window_id) {
    // The placeholders carry no quotes because json_string_literal adds them: the id win"2 arrives
    // in the script as "win\"2".
    return fmt::format("window.VTN_API_URL = {}; window.VTN_DEVICE_ID = {}; window.VTN_WINDOW_ID = {};",
                       json_string_literal(base_url), json_string_literal(device_id),
                       json_string_literal(window_id));
}

std::string navigate_script(std::string_view route) {
    // The guard makes this a no-op on a page that has not defined the function; the route is not
    // kept for later.
    return fmt::format("window.__vtnNavigate && window.__vtnNavigate({});", json_string_literal(route));
}

std::string message_banner_script(const nlohmann::json& value) {
    // Text that is not UTF-8 becomes U+FFFD rather than losing the banner.
    return fmt::format("window.__vtnMessageBanner && window.__vtnMessageBanner({});",
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

AppController::AppController(WindowShell& shell, DesktopHooks hooks, std::shared_ptr<std::atomic<bool>> focus_flag,
                             std::chrono::system_clock::time_point started)
    : shell_(shell), hooks_(std::move(hooks)), focus_flag_(std::move(focus_flag)), started_(started) {}

void AppController::start() {
    last_focus_ = shell_.is_active() && !shell_.is_minimized();
    focus_flag_->store(last_focus_);
    if (hooks_.set_window_focused) hooks_.set_window_focused(last_focus_);
}

void AppController::on_close_requested() { shell_.quit(0); }

void AppController::on_focus_changed(bool gained) {
    last_focus_ = gained && !shell_.is_minimized();
    focus_flag_->store(last_focus_);
    if (hooks_.set_window_focused) hooks_.set_window_focused(last_focus_);
}

void AppController::on_host_event(const HostEvent& event) {
    if (const auto* nav = std::get_if<NavigateEvent>(&event)) {
        if (shell_.is_minimized()) shell_.unminimize();
        shell_.show();
        if (shell_.is_visible() && !shell_.is_minimized()) shell_.focus();
        shell_.evaluate_script(navigate_script(nav->route));
    } else if (const auto* banner = std::get_if<MessageBannerEvent>(&event)) {
        shell_.evaluate_script(message_banner_script(banner->value));
    }
}

void AppController::on_pair_watch() {
    if (hooks_.open_pairing) hooks_.open_pairing();
}

void AppController::note_event(SteadyTime now) { last_event_ = now; }

std::chrono::milliseconds AppController::on_wait_elapsed(SteadyTime now) {
    const auto due = last_event_ + kQuiet;
    // Rounding up keeps the next wake from landing before the deadline: 0.3 ms left gives 1 ms,
    // not a zero wait that would spin.
    if (now < due) return std::chrono::ceil<std::chrono::milliseconds>(due - now);
    // The wake itself starts the next quiet second.
    last_event_ = now;
    refresh_focus();
    check_relaunch();
    return kQuiet;
}

void AppController::refresh_focus() {
    // last_focus_ holds the last reported focus, so a window minimised and then restored regains
    // its flag without a new focus event. The hook is not called here.
    if (last_focus_) {
        const bool focused = !shell_.is_minimized();
        if (focus_flag_->load() != focused) focus_flag_->store(focused);
    } else if (focus_flag_->load()) {
        focus_flag_->store(false);
    }
}

void AppController::check_relaunch() {
    // An unset hook counts as no request.
    if (!hooks_.relaunch_requested_since || !hooks_.relaunch_requested_since(started_)) return;
    // Only a server announced under the user's home is asked to stop.
    if (fennimar_utils::fs::get_home_path()) {
        if (auto port = server::read_announce_port()) send_shutdown_no_wait(*port);
    }
    // Quits even when no port was found.
    shell_.quit(0);
}

}  // namespace velantrine::app
