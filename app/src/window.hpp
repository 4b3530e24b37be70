// The app's native window: a GTK window with a WebKitGTK web view on the web
// application, driven by AppController.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "controller.hpp"
#include "fennimar_utils/error.hpp"

namespace velantrine::app::gtk {

// Connects the toolkit to the display. False when there is none.
bool open_display(int& argc, char**& argv);

struct WindowSetup {
    std::string base_url;  // "http://localhost:{port}"; the page is {base_url}/web/
    std::string device_id;
    std::string window_id;
    DesktopHooks hooks;
    // True while the window has focus and is not minimised.
    std::shared_ptr<std::atomic<bool>> focus_flag = std::make_shared<std::atomic<bool>>(false);
    // Called on the window's thread, before the loop runs, with the sender
    // that carries host events into the loop.
    std::function<void(HostEventSender)> on_ready;
};

// Opens the window and runs its event loop on this thread (after
// open_display). Returns the loop's exit code; an error when the window or the
// web view cannot be built.
fennimar_utils::Result<int> run_window(WindowSetup setup);

}  // namespace velantrine::app::gtk
