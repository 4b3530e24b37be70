// What the executable and the window module agree on. The module holds only
// the toolkit code and reaches the app through WindowEvents; both sides are
// built together, and `abi` catches a module left from another build.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "controller.hpp"

namespace velantrine::app::gtk {

inline constexpr int kWindowModuleAbi = 2;
inline constexpr const char* kWindowModuleFile = "libvelantrine-window.so";
inline constexpr const char* kWindowModuleEntry = "velantrine_window_module";

struct ModuleSetup {
    std::string base_url;
    std::string init_script;  // runs before the page's own scripts
    // Builds the controller over the window once it exists.
    std::function<std::unique_ptr<WindowEvents>(WindowShell&, std::chrono::system_clock::time_point started)>
        make_events;
    std::function<void(HostEventSender)> on_ready;
};

struct WindowModule {
    int abi = 0;
    // Connects the toolkit to the display. False when there is none.
    bool (*open_display)(int& argc, char**& argv) = nullptr;
    std::expected<int, std::string> (*run_window)(ModuleSetup setup) = nullptr;
};

}  // namespace velantrine::app::gtk

extern "C" const velantrine::app::gtk::WindowModule* velantrine_window_module();
