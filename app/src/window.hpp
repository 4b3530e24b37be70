// The app's native window: a GTK window with a WebKitGTK web view on the web
// application, driven by AppController. The toolkit lives in a module beside
// the executable (libvelantrine-window.so), loaded only when a window opens,
// so the headless server never maps GTK and WebKit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "controller.hpp"
#include "fennimar_utils/error.hpp"
#include "gtk/window_module.hpp"

namespace velantrine::app::gtk {

// Loads the window module once. Errors: "cannot load the window module {}: {}".
fennimar_utils::Result<const WindowModule*> load_window_module();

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

// Opens the window and runs its event loop on this thread (after the module's
// open_display). Returns the loop's exit code; an error when the window or the
// web view cannot be built.
fennimar_utils::Result<int> run_window(const WindowModule& module, WindowSetup setup);

}  // namespace velantrine::app::gtk
