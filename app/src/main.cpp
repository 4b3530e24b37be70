#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "controller.hpp"
#include "gtk_window.hpp"
#include "lib.hpp"
#include "server.hpp"

namespace {

int serve() {
    auto st = velantrine::server::run_on_own_runtime(velantrine::app::shared_server_config());
    if (st) return 0;
    const auto& msg = st.error().message;
    if (msg && msg->starts_with("failed to start velantrine-server runtime")) {
        std::fprintf(stderr, "%s\n", msg->c_str());
        return 1;
    }
    std::fprintf(stderr, "velantrine-server exited: %s\n", st.error().to_string().c_str());
    return 2;
}

int open_app(int argc, char** argv) {
    namespace app = velantrine::app;
    // Checked before any server is started for a window that cannot open.
    if (!app::gtk::open_display(argc, argv)) {
        std::fprintf(stderr,
                     "velantrine: no display to open the window on (is DISPLAY or WAYLAND_DISPLAY set?); "
                     "run `velantrine --serve` for the headless server\n");
        return 1;
    }
    app::gtk::WindowSetup setup;
    setup.base_url = app::start_local_server();
    setup.device_id = velantrine::server::device_id();
    setup.window_id = velantrine::server::new_window_id();
    setup.hooks.relaunch_requested_since = app::relaunch_marker_since;
    auto code = app::gtk::run_window(std::move(setup));
    if (!code) {
        std::fprintf(stderr, "velantrine: %s\n", code.error().message.value_or("window failed").c_str());
        return 1;
    }
    return *code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--serve") return serve();
    const int code = open_app(argc, argv);
    // An in-process server may still be running on its thread: leave without
    // running static destructors under it.
    std::fflush(nullptr);
    std::_Exit(code);
}
