#include "window.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace velantrine::app::gtk {

fennimar_utils::Result<const WindowModule*> load_window_module() {
    static std::once_flag once;
    static fennimar_utils::Result<const WindowModule*> loaded = fennimar_utils::err("not loaded");
    std::call_once(once, [] {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::string path = (self.parent_path() / kWindowModuleFile).string();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            loaded = fennimar_utils::err(fmt::format("cannot load the window module {}: {}", path, why ? why : "unknown"));
            return;
        }
        using Entry = const WindowModule* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleEntry));
        const WindowModule* module = entry ? entry() : nullptr;
        if (!module || module->abi != kWindowModuleAbi || !module->open_display || !module->run_window) {
            loaded = fennimar_utils::err(
                fmt::format("cannot load the window module {}: it is from another build", path));
            return;
        }
        loaded = module;  // never unloaded: its code runs until the process ends
    });
    return loaded;
}

fennimar_utils::Result<int> run_window(const WindowModule& module, WindowSetup setup) {
    ModuleSetup m;
    m.base_url = setup.base_url;
    m.init_script = init_script(setup.base_url, setup.device_id, setup.window_id);
    m.make_events = [hooks = std::move(setup.hooks), focus = setup.focus_flag](
                        WindowShell& shell, std::chrono::system_clock::time_point started) {
        return std::make_unique<AppController>(shell, hooks, focus, started);
    };
    m.on_ready = std::move(setup.on_ready);
    auto code = module.run_window(std::move(m));
    if (!code) return fennimar_utils::err(code.error());
    return *code;
}

}  // namespace velantrine::app::gtk
